// Writes the seed inputs of fuzz/seeds/ from the example platforms, and the inputs of
// fuzz/replay/ (run from the source tree: build-fuzz/seed_writer fuzz/seeds). The platform targets
// get the example board as the driver sees it, with the SPD through the HOB and through
// ReadSpdByte, its table in handle order and reversed, and with spare bytes; the protocol and
// table-edit targets get the bare board's table (in order, reversed, with spare bytes) and a
// dual-socket server's (tests/support/server_table.h) with a run of every operation before and
// after ready-to-boot, and, to be replayed only, a generated table of ten thousand structures with
// ten thousand operations; the readers get small descriptions and scripts.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/platform_seeds.h"
#include "tests/support/server_table.h"
#include "tools/description_writer.h"
#include "tools/hex.h"

namespace {

using fuzz::Bytes;
namespace fs = std::filesystem;

void Write(const fs::path& file, const Bytes& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  std::printf("%s: %zu bytes\n", file.c_str(), bytes.size());
}

// The structures of a table, end-of-table structure last.
std::vector<Bytes> Split(const Bytes& table) {
  std::vector<Bytes> all;
  std::size_t at = 0;
  while (at + 4 <= table.size()) {
    std::size_t p = at + table[at + 1];
    while (p + 1 < table.size() && !(table[p] == 0 && table[p + 1] == 0))
      ++p;
    all.emplace_back(table.begin() + at, table.begin() + p + 2);
    if (table[at] == 127) break;
    at = p + 2;
  }
  return all;
}

Bytes Reversed(const Bytes& table) {
  std::vector<Bytes> all = Split(table);
  Bytes out;
  for (auto it = all.rbegin() + 1; it != all.rend(); ++it)
    out.insert(out.end(), it->begin(), it->end());
  out.insert(out.end(), all.back().begin(), all.back().end());
  return out;
}

Bytes Platform(tools::PlatformDescription d, const Bytes& legacyTrailer = {}) {
  fuzz::Output out;
  fuzz::WritePlatform(d, out);
  out.Raw(legacyTrailer);
  return out.Result();
}

// One operation in the protocol and table-edit targets' format.
void Op(fuzz::Output& out, std::uint8_t op, std::uint16_t handle, std::uint16_t argument,
        const Bytes& payload, std::uint8_t flags = 0) {
  out.U8(op);
  out.U8(flags);
  out.U16(handle);
  out.U16(argument);
  out.Sized(payload);
}

const Bytes kOem = {11, 5, 0, 0, 1, 'O', 'E', 'M', 0, 0};

// Every operation of the protocol target, before and after ready-to-boot, on a table whose
// structures hold the handles `some` and `other`.
Bytes ProtocolRun(const Bytes& image, std::uint16_t some, std::uint16_t other,
                  std::uint8_t build = 0, std::uint8_t board = 0) {
  // In a table out of handle order the first structure's handle may belong further on: its
  // replacement by itself then moves the structures after it while its record is read.
  const auto first = static_cast<std::uint16_t>(image[2] | image[3] << 8);
  fuzz::Output out;
  fuzz::WriteRawImage(image, out);
  out.U8(0);      // no start-up failure
  out.U8(build);  // the entry points
  out.U8(board);  // memory above 4 GiB, the legacy parties
  for (int phase = 0; phase < 2; ++phase) {
    Op(out, 0, 0, 1, Bytes(kOem.begin(), kOem.end() - 2));          // Add, automatic handle
    Op(out, 3, 0xFFFE, 0, {});                                      // GetNext from the start
    Op(out, 3, 0, 1, {});                                           // GetNext, continued
    Op(out, 3, 0xFFFE, 0x1106, {});                                 // GetNext of type 17
    Op(out, 1, some, 2, {'N', 'e', 'w', ' ', 'n', 'a', 'm', 'e'});  // UpdateString
    Op(out, 1, some, 256, {'X'});                                   // UpdateString 256
    Op(out, 8, 0, 0, kOem);                                         // InsertAutoHandle
    Op(out, 9, 0x0200, 0, kOem);                                    // InsertWithHandle
    Op(out, 11, 0x0200, 0, {});                                     // CopyOutByHandle
    Op(out, 12, 17, 2, {});                                         // CopyOutByType
    Op(out, 13, 0x0200, 0, kOem);                                   // ReplaceByHandle
    Op(out, 0, 0, 0, {1}, 0x40);                                    // Add a live structure
    Op(out, 9, 0x7000, 0, {1, 2}, 0x40);                            // InsertWithHandle of one
    Op(out, 13, first, 0, {}, 0x40);                                // Replace the first by itself
    Op(out, 10, 0x0200, 0, {});                                     // EraseByHandle
    Op(out, 2, other, 0, {});                                       // Remove
    Op(out, 0, 0, 0, Bytes(kOem.begin(), kOem.end() - 2), 0x80);    // Add, allocation fails
    Op(out, 9, 0x0300, 0, kOem, 0x10);                              // InsertWithHandle, no record
    Op(out, 7, 0, 0, {});                                           // FindFreeHandle
    Op(out, 4, 0, 0, {});
    Op(out, 5, 0, 0, {});
    Op(out, 6, 0, 0, {});
    Op(out, 14, 0, 0, {});
    if (phase == 0)
      Op(out, 15, 0, 0, {});  // ready-to-boot
    else
      Op(out, 8, 0, 0, kOem, 0x82);  // UnLock fails
  }
  return out.Result();
}

// An OEM structure of exactly `size` bytes (at least 8): Length 5, one string of `fill` that
// takes the rest.
Bytes OemOfSize(std::size_t size, char fill) {
  Bytes s = {0x80, 5, 0, 0, 1};
  s.insert(s.end(), size - 7, static_cast<std::uint8_t>(fill));
  s.insert(s.end(), {0, 0});
  return s;
}

// The table's buffer at the most it may hold: the image with spare bytes up to 65535 less a
// 16-byte record, which an insertion then brings to exactly 65535 bytes.
constexpr std::size_t kFillRecord = 16;

Bytes FilledImage(const Bytes& table) {
  Bytes image = table;
  image.resize(0xFFFF - kFillRecord, 0);
  return image;
}

// Edits at the 65535-byte limit in the protocol target: an insertion that reaches it and one that
// would pass it, replacements of the same span and of one byte more, an UpdateString of the same
// length, an erase and an Add that reaches the limit again, then ready-to-boot.
Bytes ProtocolFillRun(const Bytes& table) {
  const Bytes record = OemOfSize(kFillRecord, 'F');
  fuzz::Output out;
  fuzz::WriteRawImage(FilledImage(table), out);
  out.U8(0);                                            // no start-up failure
  out.U8(0);                                            // the 2.x entry point
  out.U8(0);                                            // memory below 4 GiB, every legacy party
  Op(out, 9, 0x7F00, 0, record);                        // InsertWithHandle: 65535
  Op(out, 8, 0, 0, kOem);                               // InsertAutoHandle: refused
  Op(out, 13, 0x7F00, 0, OemOfSize(kFillRecord, 'G'));  // ReplaceByHandle, same span
  Op(out, 13, 0x7F00, 0, OemOfSize(kFillRecord + 1, 'H'));         // one byte more: refused
  Op(out, 1, 0x7F00, 1, Bytes(kFillRecord - 7, 'U'));              // UpdateString, same length
  Op(out, 10, 0x7F00, 0, {});                                      // EraseByHandle
  Op(out, 0, 0x7F00, 0, Bytes(record.begin(), record.end() - 2));  // Add: 65535 again
  Op(out, 15, 0, 0, {});                                           // ready-to-boot
  return out.Result();
}

// A replacement in the legacy region, edited in place, whose record is a structure of the live
// table lying between the replaced structure and where the record lands (handles out of order):
// the replaced structure is shorter than the record, so the structures between move down over
// the record before it is placed, and it must come from the table as it stood. Spare bytes give
// the longer table room.
Bytes ProtocolReplaceInPlaceRun() {
  Bytes table = support::Table()
                    .Add(0, 0x0000, {1}, {"Firmware"})
                    .Add(0x80, 0x0050, {1}, {})
                    .Add(1, 0x0010, {1}, {"System"})
                    .Add(2, 0x0020, {1}, {"A board name longer than the OEM structure"})
                    .Add(3, 0x0060, {1}, {"Chassis"})
                    .End()
                    .Build();
  table.resize(table.size() + 0x100, 0);
  fuzz::Output out;
  fuzz::WriteRawImage(table, out);
  out.U8(0);                                  // no start-up failure
  out.U8(0);                                  // the 2.x entry point
  out.U8(0);                                  // memory below 4 GiB, every legacy party
  Op(out, 15, 0, 0, {});                      // ready-to-boot: the table moves into the region
  Op(out, 13, 0x0050, 0, Bytes(3, 0), 0x40);  // ReplaceByHandle by structure 3 (0x0020)
  Op(out, 3, 0xFFFE, 0, {});                  // GetNext from the start
  return out.Result();
}

// The table-edit target: the image in a pool buffer or in place, then its ten operations.
Bytes EditRun(const Bytes& image, bool inPlace, std::uint16_t some, std::uint16_t other,
              std::uint8_t entryPoints = 0) {
  fuzz::Output out;
  fuzz::WriteRawImage(image, out);
  out.U8(static_cast<std::uint8_t>((inPlace ? 1 : 0) | entryPoints));
  out.U16(0x100);
  Op(out, 0, 0x0400, 0, kOem);                            // InsertWithHandle
  Op(out, 1, 0, 0, kOem);                                 // InsertAutoHandle
  Op(out, 5, some, 1, {'A', 'B'});                        // UpdateString
  Op(out, 4, 0x0400, 0, kOem);                            // ReplaceByHandle
  Op(out, 6, 0, 7, Bytes(kOem.begin(), kOem.end() - 2));  // Add
  Op(out, 7, some, 0, {});                                // CopyOutByHandle
  Op(out, 8, 17, 1, {});                                  // CopyOutByType
  Op(out, 9, 0xFFFE, 0x111, {});                          // GetNext of type 17
  Op(out, 2, 0x0400, 0, {});                              // EraseByHandle
  Op(out, 3, other, 0, {}, 0x81);                         // Remove, allocation fails
  Op(out, 3, other, 0, {});                               // Remove
  return out.Result();
}

// The same edits at the 65535-byte limit in the table-edit target, in a pool buffer.
Bytes EditFillRun(const Bytes& table) {
  const Bytes record = OemOfSize(kFillRecord, 'F');
  fuzz::Output out;
  fuzz::WriteRawImage(FilledImage(table), out);
  out.U8(0);
  out.U16(0);
  Op(out, 0, 0x7F00, 0, record);                                   // InsertWithHandle: 65535
  Op(out, 1, 0, 0, kOem);                                          // InsertAutoHandle: refused
  Op(out, 4, 0x7F00, 0, OemOfSize(kFillRecord, 'G'));              // ReplaceByHandle, same span
  Op(out, 4, 0x7F00, 0, OemOfSize(kFillRecord + 1, 'H'));          // one byte more: refused
  Op(out, 5, 0x7F00, 1, Bytes(kFillRecord - 7, 'U'));              // UpdateString, same length
  Op(out, 2, 0x7F00, 0, {});                                       // EraseByHandle
  Op(out, 6, 0x7F00, 0, Bytes(record.begin(), record.end() - 2));  // Add: 65535 again
  return out.Result();
}

// Ten thousand 6-byte structures, shuffled handles, and ten thousand operations on them: the
// input a target must get through within its time limit.
Bytes LargeRun() {
  fuzz::Output out;
  // 157 << 6 = 10,048 structures, handles 0, 2, 4, ... shuffled.
  fuzz::WriteGeneratedImage(157, 6, 2, 0, 2, 0x40, {}, out);
  out.U8(0);  // no start-up failure
  out.U8(0);  // the 2.x entry point
  out.U8(0);  // a board with a CSM, its memory below 4 GiB
  const std::uint8_t ops[] = {3, 11, 1, 10, 9, 6, 12, 13, 0, 2};
  for (std::uint16_t i = 0; i < 10000; ++i) {
    const std::uint8_t op = ops[i % sizeof ops];
    const auto handle = static_cast<std::uint16_t>((i * 7919u) % 20200);
    Op(out, op, handle, static_cast<std::uint16_t>(i % 3),
       op == 0 || op == 9 || op == 13 ? kOem : Bytes{});
  }
  return out.Result();
}

Bytes FileBytes(const fs::path& file) {
  std::string error;
  return tools::ReadFileBytes(file.string(), &error).value_or(Bytes{});
}

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_writer SEEDS-FOLDER (from the source tree)\n");
    return 2;
  }
  const fs::path seeds = argv[1];
  const tools::PlatformDescription example =
      tools::LoadPlatformDescription("examples/platform.yaml");
  const tools::PlatformDescription bare = tools::LoadPlatformDescription("examples/bare.yaml");

  tools::PlatformDescription throughReads = example;
  throughReads.spdHob = tools::PlatformDescription::SpdHob::Absent;
  tools::PlatformDescription unsorted = example;
  unsorted.table.table = Reversed(example.table.table);
  tools::PlatformDescription spare = throughReads;
  spare.table.table.resize(spare.table.table.size() + 0x80, 0);

  tools::PlatformDescription serverBoard = bare;
  serverBoard.table.table = support::ServerTable();
  serverBoard.table.table.resize(serverBoard.table.table.size() + 0x100, 0);
  // Today's example boards (a DDR4 server with the SPD HOB, a DDR5 desktop read through
  // ReadSpdByte, a board without a CSM publishing the SMBIOS 3 entry point alone, its memory
  // above 4 GiB), each in both SPD modes; the DDR ones also with a driver built without DDR4
  // and DDR5 decoding.
  struct Today {
    std::string name;
    tools::PlatformDescription d;
  };
  std::vector<Today> today;
  for (const char* name : {"ddr4", "ddr5", "uefi-only"}) {
    const tools::PlatformDescription d =
        tools::LoadPlatformDescription(std::string("examples/") + name + ".yaml");
    for (const bool hob : {true, false}) {
      tools::PlatformDescription mode = d;
      mode.spdHob = hob ? tools::PlatformDescription::SpdHob::FromModules
                        : tools::PlatformDescription::SpdHob::Absent;
      today.push_back({std::string("example-") + name + (hob ? "-hob" : "-spd-reads"), mode});
      const bool asGiven = hob == (d.spdHob != tools::PlatformDescription::SpdHob::Absent);
      if (std::string(name) != "uefi-only" && asGiven) {
        mode.settings.DecodeDdr4Ddr5 = 0;
        today.push_back({std::string("example-") + name + "-not-decoded", mode});
      }
    }
  }
  for (const char* target : {"startup_fuzzer", "ready_to_boot_fuzzer"}) {
    Write(seeds / target / "server.bin", Platform(serverBoard));
    Write(seeds / target / "example-hob.bin", Platform(example));
    Write(seeds / target / "example-spd-reads.bin", Platform(throughReads));
    Write(seeds / target / "example-unsorted.bin", Platform(unsorted));
    Write(seeds / target / "bare.bin", Platform(bare));
    for (const Today& board : today)
      Write(seeds / target / (board.name + ".bin"), Platform(board.d));
  }
  // The legacy side: function 6 fails; the module finds no room; a decoy signature.
  Write(seeds / "ready_to_boot_fuzzer" / "spare-csm-error.bin",
        Platform(spare, {0x01, 0x86, 0x00, 0, 0, 0, 0, 0, 0}));
  Write(seeds / "ready_to_boot_fuzzer" / "spare-no-module-room.bin",
        Platform(spare, {0x10, 0, 0, 0, 0, 0, 0, 0, 0}));
  Write(seeds / "ready_to_boot_fuzzer" / "decoy.bin",
        Platform(throughReads, {0x04, 0, 0, 0, 0, 0, 0, 0x00, 0x0F}));

  // The server board and the rest of the input space (platform_seeds.h).
  for (const fuzz::PlatformSeed& seed : fuzz::StartUpSeeds(".")) {
    Write(seeds / "startup_fuzzer" / (seed.name + ".bin"), Platform(seed.platform));
  }
  for (const fuzz::PlatformSeed& seed : fuzz::ReadyToBootSeeds(".")) {
    Write(seeds / "ready_to_boot_fuzzer" / (seed.name + ".bin"),
          Platform(seed.platform, seed.legacyTrailer));
  }

  // The bare board's table: BIOS 0x0000, system 0x0001, ... (fuzz/seeds/ documents nothing
  // else of it); the server's: a DIMM at 0x0100, a slot at 0x0205.
  Bytes roomy = bare.table.table;
  roomy.resize(roomy.size() + 0x40, 0);
  Bytes server = support::ServerTable();
  Bytes roomyServer = server;
  roomyServer.resize(roomyServer.size() + 0x400, 0);
  Write(seeds / "protocol_fuzzer" / "bare.bin", ProtocolRun(bare.table.table, 1, 0));
  Write(seeds / "protocol_fuzzer" / "bare-unsorted.bin",
        ProtocolRun(Reversed(bare.table.table), 1, 0));
  Write(seeds / "protocol_fuzzer" / "bare-spare.bin", ProtocolRun(roomy, 1, 0));
  Write(seeds / "protocol_fuzzer" / "server.bin", ProtocolRun(server, 0x0100, 0x0205));
  Write(seeds / "protocol_fuzzer" / "server-spare.bin", ProtocolRun(roomyServer, 0x0100, 0x0205));
  // The 2.x and SMBIOS 3 entry points (3.2.0), and SMBIOS 3 alone.
  Write(seeds / "protocol_fuzzer" / "server-smbios3.bin",
        ProtocolRun(roomyServer, 0x0100, 0x0205, 1 | 2 << 2));
  Write(seeds / "protocol_fuzzer" / "bare-smbios3-only.bin", ProtocolRun(roomy, 1, 0, 2));
  // The pool above 4 GiB: the 2.x entry point's table in pages below, its AllocatePages and
  // FreePages made to fail; SMBIOS 3 alone, the table left above; boards without a CSM, or
  // without a Legacy BIOS.
  Write(seeds / "protocol_fuzzer" / "server-above-4gib.bin",
        ProtocolRun(roomyServer, 0x0100, 0x0205, 1 | 2 << 2, 0x01 | 0x08));
  Write(seeds / "protocol_fuzzer" / "bare-smbios3-only-uefi-only.bin",
        ProtocolRun(roomy, 1, 0, 2 | 3 << 2, 0x01 | 1 << 1));
  Write(seeds / "protocol_fuzzer" / "server-no-legacy-bios.bin",
        ProtocolRun(roomyServer, 0x0100, 0x0205, 1, 2 << 1));
  Write(seeds / "protocol_fuzzer" / "bare-no-legacy-region.bin",
        ProtocolRun(roomy, 1, 0, 1, 0x01 | 3 << 1 | 0x08));
  // The last structure's handle plus one is held: sealed past it, to 0x0402.
  const Bytes heldSeal = support::Table()
                             .Add(0, 0x0000, {1}, {"Firmware"})
                             .Add(1, 0x0401, {1}, {"System"})
                             .Add(2, 0x0400, {1}, {"Board"})
                             .End()
                             .Build();
  Write(seeds / "protocol_fuzzer" / "sealed-past-held.bin", ProtocolRun(heldSeal, 0x0401, 0x0400));
  Write(seeds / "table_edit_fuzzer" / "sealed-past-held.bin",
        EditRun(heldSeal, false, 0x0401, 0x0400));
  Write(seeds / "protocol_fuzzer" / "server-fills-65535.bin", ProtocolFillRun(server));
  Write(seeds / "protocol_fuzzer" / "replace-in-place-by-a-later-structure.bin",
        ProtocolReplaceInPlaceRun());
  Write(seeds / "table_edit_fuzzer" / "server-fills-65535.bin", EditFillRun(server));
  // Handles in every quarter of the handle space, which the image check marks a quarter at a
  // time, and the same table with a handle of the top quarter held twice, which is refused.
  const auto quarterTable = [](std::uint16_t third) {
    return support::Table()
        .Add(4, 0xFFFD, {1}, {"Processor"})
        .Add(0, 0x0000, {1}, {"Firmware"})
        .Add(1, 0x4001, {1}, {"System"})
        .Add(2, third, {1}, {"Board"})
        .Add(3, 0xC003, {1}, {"Chassis"})
        .End()
        .Build();
  };
  for (const auto& [name, third] : {std::pair{"handles-every-quarter.bin", 0x8002},
                                    std::pair{"handle-twice-top-quarter.bin", 0xC003}}) {
    const Bytes table = quarterTable(static_cast<std::uint16_t>(third));
    Write(seeds / "protocol_fuzzer" / name, ProtocolRun(table, 0x4001, 0x0000));
    Write(seeds / "table_edit_fuzzer" / name, EditRun(table, false, 0x4001, 0x0000));
  }
  // Too slow an input to mutate, so not a seed: replayed only (fuzz/replay/).
  Write(seeds.parent_path() / "replay" / "protocol_fuzzer" / "large.bin", LargeRun());
  Write(seeds / "table_edit_fuzzer" / "bare.bin", EditRun(bare.table.table, false, 1, 0));
  Write(seeds / "table_edit_fuzzer" / "bare-in-place.bin", EditRun(roomy, true, 1, 0));
  Write(seeds / "table_edit_fuzzer" / "server.bin", EditRun(server, false, 0x0100, 0x0205));
  // Both entry points (SMBIOS 3.2), and SMBIOS 3 alone, in pool and in place.
  Write(seeds / "table_edit_fuzzer" / "server-smbios2-and-3.bin",
        EditRun(server, false, 0x0100, 0x0205, 1 << 1 | 2 << 3));
  Write(seeds / "table_edit_fuzzer" / "server-smbios3-only.bin",
        EditRun(server, false, 0x0100, 0x0205, 2 << 1));
  Write(seeds / "table_edit_fuzzer" / "bare-in-place-smbios3-only.bin",
        EditRun(roomy, true, 1, 0, 2 << 1 | 3 << 3));
  Write(seeds / "table_edit_fuzzer" / "server-in-place.bin",
        EditRun(Reversed(server), true, 0x0100, 0x0205));

  Write(seeds / "platform_reader_fuzzer" / "bare.yaml", FileBytes("examples/bare.yaml"));
  Write(seeds / "platform_reader_fuzzer" / "board.yaml",
        Text("name: small\ntable:\n  structures:\n    - type: 1\n      fields:\n"
             "        Manufacturer: Fabrikam\n    - type: 9\n      handle: 0x20\n"
             "      fields:\n        Slot Designation: PCIEX16_1\n"
             "board:\n  slot_count: 1\n  memory_arrays: [2]\n"
             "memory:\n  hob: true\n  arrays:\n    - devices:\n"
             "        - {smbus: 0xA0, spd: spd/kingston-kvr1333d3n9-2g.bin}\n"
             "variables:\n  - {name: PlatformLang, text: en-US}\n"
             "faults:\n  - {service: UnLock, nth: 2, status: EFI_DEVICE_ERROR}\n"));
  // The server boards, as the description writer writes them.
  for (bool ddr2 : {false, true}) {
    const fs::path file =
        seeds / "platform_reader_fuzzer" / (ddr2 ? "server-ddr2.yaml" : "server.yaml");
    tools::WritePlatformDescription(fuzz::ServerBoard(".", ddr2), file);
    std::printf("%s\n", file.c_str());
  }
  Write(seeds / "script_reader_fuzzer" / "protocol-calls.jsonl",
        FileBytes("examples/protocol-calls.jsonl"));
  Write(seeds / "script_reader_fuzzer" / "extended.jsonl",
        Text("{\"call\": \"InsertWithHandle\", \"handle\": 300, \"record\": \"0B 05 00 00 01 41 00 "
             "00\"}\n"
             "{\"call\": \"ReplaceByHandle\", \"handle\": 300, \"record\": \"0B 05 00 00 00 00\", "
             "\"size\": 6}\n{\"call\": \"CopyOutByHandle\", \"handle\": 300}\n"
             "{\"call\": \"EraseByHandle\", \"handle\": 300}\n{\"call\": \"FindFreeHandle\"}\n"
             "{\"call\": \"QueryTableSize\"}\n{\"call\": \"RefreshEntryPoint\"}\n"));
  return 0;
}

// Writes the seed inputs of fuzz/seeds/ from the example platforms (run from the source tree:
// build-fuzz/seed_writer fuzz/seeds). The platform targets get the example board as the driver
// sees it, with the SPD through the HOB and through ReadSpdByte, its table in handle order and
// reversed, and with spare bytes; the protocol target gets the bare board's table with a run of
// every operation before and after ready-to-boot; the readers get small descriptions and
// scripts.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/platform_seeds.h"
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

// One protocol operation in the protocol target's format.
void Op(fuzz::Output& out, std::uint8_t op, std::uint16_t handle, std::uint8_t argument,
        const Bytes& payload, std::uint8_t fault = 0) {
  out.U8(op);
  out.U8(fault);
  out.U16(handle);
  out.U8(argument);
  out.Sized(payload);
}

Bytes ProtocolRun(const Bytes& table) {
  const Bytes oem = {11, 5, 0, 0, 1, 'O', 'E', 'M', 0, 0};
  fuzz::Output out;
  out.Sized(table);
  for (int phase = 0; phase < 2; ++phase) {
    Op(out, 0, 0, 1, Bytes(oem.begin(), oem.end() - 2));         // Add, automatic handle
    Op(out, 0, 9, 0x32, Bytes(oem.begin(), oem.end() - 2));      // Add, automatic (0xFFFE)
    Op(out, 3, 0xFFFE, 0, {});                                   // GetNext from the start
    Op(out, 3, 0, 1, {});                                        // GetNext, continued
    Op(out, 1, 1, 2, {'N', 'e', 'w', ' ', 'n', 'a', 'm', 'e'});  // UpdateString
    Op(out, 8, 0, 0, oem);                                       // InsertAutoHandle
    Op(out, 9, 0x0200, 0, oem);                                  // InsertWithHandle
    Op(out, 11, 0x0200, 0, {});                                  // CopyOutByHandle
    Op(out, 12, 11, 1, {});                                      // CopyOutByType
    Op(out, 13, 0x0200, 0, oem);                                 // ReplaceByHandle
    Op(out, 0, 0, 0x40, {1});                                    // Add a live structure
    Op(out, 10, 0x0200, 0, {});                                  // EraseByHandle
    Op(out, 2, 1, 0, {});                                        // Remove
    Op(out, 0, 0, 0, Bytes(oem.begin(), oem.end() - 2), 0x80);   // Add, allocation fails
    Op(out, 7, 0, 0, {});                                        // FindFreeHandle
    Op(out, 4, 0, 0, {});
    Op(out, 5, 0, 0, {});
    Op(out, 6, 0, 0, {});
    Op(out, 14, 0, 0, {});
    if (phase == 0)
      Op(out, 15, 0, 0, {});  // ready-to-boot
    else
      Op(out, 8, 0, 0, oem, 0x82);  // UnLock fails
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

  for (const char* target : {"startup_fuzzer", "ready_to_boot_fuzzer"}) {
    Write(seeds / target / "example-hob.bin", Platform(example));
    Write(seeds / target / "example-spd-reads.bin", Platform(throughReads));
    Write(seeds / target / "example-unsorted.bin", Platform(unsorted));
    Write(seeds / target / "bare.bin", Platform(bare));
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

  Write(seeds / "protocol_fuzzer" / "bare.bin", ProtocolRun(bare.table.table));
  Write(seeds / "protocol_fuzzer" / "bare-unsorted.bin", ProtocolRun(Reversed(bare.table.table)));
  Bytes roomy = bare.table.table;
  roomy.resize(roomy.size() + 0x40, 0);
  Write(seeds / "protocol_fuzzer" / "bare-spare.bin", ProtocolRun(roomy));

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

// The table checks and the decision between the two kinds of verdict, on small hand-built
// tables: handle fields against the structures they name, fields naming or counting strings the
// structure does not hold, the memory update's strings against their placeholders, and which
// findings of a published table the driver is to blame for.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/table_builder.h"
#include "tests/tools/tool_run.h"
#include "tools/memory_update_model.h"
#include "tools/platform_description.h"
#include "tools/table_findings.h"
#include "tools/table_image.h"
#include "tools/verdicts.h"

namespace {

using support::Bytes;

// A formatted area of `length` bytes (header included) with 16-bit values at given offsets.
Bytes Fields(std::size_t length, std::initializer_list<std::pair<std::size_t, std::uint16_t>> words,
             std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes = {}) {
  Bytes fields(length - 4, 0);
  for (const auto& [offset, value] : words) {
    fields[offset - 4] = static_cast<std::uint8_t>(value);
    fields[offset - 3] = static_cast<std::uint8_t>(value >> 8);
  }
  for (const auto& [offset, value] : bytes)
    fields[offset - 4] = value;
  return fields;
}

// The structures handle fields may name: chassis 0x03, cache 0x07, array 0x10, device 0x11,
// 32-bit error information 0x12, array mapped address 0x13.
support::Table Named() {
  support::Table t;
  t.Add(3, 0x03, Fields(0x15, {}));
  t.Add(7, 0x07, Fields(0x13, {}));
  t.Add(16, 0x10, Fields(0x17, {{0x0B, 0xFFFE}}));
  t.Add(17, 0x11, Fields(0x22, {{0x04, 0x10}, {0x06, 0xFFFE}}));
  t.Add(18, 0x12, Fields(0x17, {}));
  t.Add(19, 0x13, Fields(0x1F, {{0x0C, 0x10}}));
  return t;
}

std::vector<std::string> Messages(const std::vector<tools::TableFinding>& findings) {
  std::vector<std::string> messages;
  for (const tools::TableFinding& f : findings)
    messages.push_back(f.message);
  return messages;
}

TEST(TableFindings, EveryHandleFieldNamesAStructureOfItsType) {
  const struct {
    const char* what;
    std::uint8_t type;
    std::size_t length;
    std::initializer_list<std::pair<std::size_t, std::uint16_t>> words;
    std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes;
    std::vector<std::string> expected;  // the messages, in order
  } kCases[] = {
      {"baseboard in its chassis", 2, 0x0F, {{0x0B, 0x03}}, {}, {}},
      {"baseboard naming an array",
       2,
       0x0F,
       {{0x0B, 0x10}},
       {},
       {"Chassis Handle names handle 0x0010, a type 16 (Physical Memory Array) structure; it "
        "names a type 3 (System Enclosure or Chassis)"}},
      {"baseboard naming nothing",
       2,
       0x0F,
       {{0x0B, 0x50}},
       {},
       {"Chassis Handle names handle 0x0050, which no structure holds"}},
      {"baseboard naming a reserved handle",
       2,
       0x0F,
       {{0x0B, 0xFFFF}},
       {},
       {"Chassis Handle names 0xFFFF, a reserved handle no structure holds; it names a type 3 "
        "(System Enclosure or Chassis)"}},
      {"contained objects, one missing",
       2,
       0x13,
       {{0x0B, 0x03}, {0x0F, 0x07}, {0x11, 0x77}},
       {{0x0E, 2}},
       {"Contained Object Handle 2 names handle 0x0077, which no structure holds"}},
      {"contained objects beyond the Length",
       2,
       0x11,
       {{0x0B, 0x03}, {0x0F, 0x07}},
       {{0x0E, 2}},
       {}},
      {"processor caches, one absent (0xFFFF)",
       4,
       0x2A,
       {{0x1A, 0x07}, {0x1C, 0xFFFF}, {0x1E, 0x03}},
       {},
       {"L3 Cache Handle names handle 0x0003, a type 3 (System Enclosure or Chassis) structure; "
        "it names a type 7 (Cache Information)"}},
      {"processor of SMBIOS 2.0, without cache handles", 4, 0x1A, {}, {}, {}},
      {"array error information: not provided, no error, a structure, nothing",
       16,
       0x17,
       {{0x0B, 0x50}},
       {},
       {"Memory Error Information Handle names handle 0x0050, which no structure holds"}},
      {"device in its array, error information given",
       17,
       0x22,
       {{0x04, 0x10}, {0x06, 0x12}},
       {},
       {}},
      {"device naming a mapped address as its array",
       17,
       0x22,
       {{0x04, 0x13}, {0x06, 0xFFFF}},
       {},
       {"Physical Memory Array Handle names handle 0x0013, a type 19 (Memory Array Mapped "
        "Address) structure; it names a type 16 (Physical Memory Array)"}},
      {"error information of the wrong type",
       17,
       0x22,
       {{0x04, 0x10}, {0x06, 0x07}},
       {},
       {"Memory Error Information Handle names handle 0x0007, a type 7 (Cache Information) "
        "structure; it names a type 18 (32-bit Memory Error Information) or 33 (64-bit Memory "
        "Error Information)"}},
      {"mapped address of a device",
       19,
       0x1F,
       {{0x0C, 0x11}},
       {},
       {"Memory Array Handle names handle 0x0011, a type 17 (Memory Device) structure; it names "
        "a type 16 (Physical Memory Array)"}},
      {"device mapped address, both right", 20, 0x23, {{0x0C, 0x11}, {0x0E, 0x13}}, {}, {}},
      {"device mapped address, both wrong",
       20,
       0x23,
       {{0x0C, 0x10}, {0x0E, 0x99}},
       {},
       {"Memory Device Handle names handle 0x0010, a type 16 (Physical Memory Array) structure; "
        "it names a type 17 (Memory Device)",
        "Memory Array Mapped Address Handle names handle 0x0099, which no structure holds"}},
  };
  for (const auto& c : kCases) {
    support::Table t = Named();
    t.Add(c.type, 0x40, Fields(c.length, c.words, c.bytes));
    const tools::TableWalk walk = tools::WalkTable(t.End(0x41).Build());
    const std::vector<tools::TableFinding> findings = tools::ContentFindings(walk);
    EXPECT_EQ(Messages(findings), c.expected) << c.what;
    for (const tools::TableFinding& f : findings) {
      EXPECT_EQ(f.check, "reference") << c.what;
      EXPECT_EQ(f.handle, 0x40) << c.what;
      EXPECT_EQ(f.offset, walk.structures[6].offset + *f.fieldOffset) << c.what;
    }
  }
}

TEST(TableFindings, FieldsThatNameOrCountMissingStrings) {
  const struct {
    const char* what;
    std::uint8_t type;
    Bytes fields;
    std::vector<std::string> strings;
    std::vector<std::string> expected;
  } kCases[] = {
      {"chassis asset tag past the strings",
       3,
       Fields(0x15, {}, {{0x04, 1}, {0x08, 3}}),
       {"LENOVO", "PF3ABCDE"},
       {"Asset Tag Number names string 3, but the structure holds 2"}},
      {"string field beyond a short Length", 1, Fields(0x08, {}, {{0x04, 1}}), {"x"}, {}},
      {"OEM strings counting one too many",
       11,
       Fields(0x05, {}, {{0x04, 3}}),
       {"a", "b"},
       {"Count is 3, but the structure holds 2 strings"}},
      {"language structure",
       13,
       Fields(0x16, {}, {{0x04, 4}, {0x15, 4}}),
       {"en|US|iso8859-1", "fr|FR|iso8859-1", "de|DE|iso8859-1"},
       {"Installable Languages is 4, but the structure holds 3 strings",
        "Current Language names string 4, but the structure holds 3"}},
      {"no strings, none named", 17, Fields(0x22, {{0x04, 0x10}, {0x06, 0xFFFE}}), {}, {}},
  };
  for (const auto& c : kCases) {
    support::Table t = Named();
    t.Add(c.type, 0x40, c.fields, c.strings);
    const std::vector<tools::TableFinding> findings =
        tools::ContentFindings(tools::WalkTable(t.End(0x41).Build()));
    EXPECT_EQ(Messages(findings), c.expected) << c.what;
    for (const tools::TableFinding& f : findings)
      EXPECT_EQ(f.check, "missing_string") << c.what;
  }
}

// A type-17 structure: Manufacturer, Serial Number, Asset Tag and Part Number name the given
// strings.
tools::WalkedStructure Device(std::uint8_t manufacturer, std::uint8_t serial, std::uint8_t asset,
                              std::uint8_t part, const std::vector<std::string>& strings) {
  support::Table t;
  t.Add(17, 0x11,
        Fields(0x22, {{0x04, 0x10}, {0x06, 0xFFFE}},
               {{0x10, 1}, {0x17, manufacturer}, {0x18, serial}, {0x19, asset}, {0x1A, part}}),
        strings);
  return tools::WalkTable(t.End(0x12).Build()).structures.at(0);
}

TEST(StringWrites, TheTextsAgainstThePlaceholdersAndTheirFields) {
  const std::vector<tools::StringWrite> ddr3 = {
      {"manufacturer", 3, 0x17, "Kingston", "a module"},
      {"serial number", 4, 0x18, "8A3F12C7", "a module"},
      {"part number", 6, 0x1A, "99U5471-012.A00LF ", "a module"},
  };
  // A module of today: a 20-character part number, written into the same string.
  const std::vector<tools::StringWrite> ddr4 = {
      {"part number", 6, 0x1A, "M393A2K43BB1-CTD    ", "a module"}};
  const std::string pad19(19, ' '), pad18(18, ' ');
  const struct {
    const char* what;
    tools::WalkedStructure device;
    std::vector<tools::StringWrite> writes;
    std::vector<std::string> expected;
  } kCases[] = {
      {"placeholders wide enough",
       Device(3, 4, 5, 6, {"A1", "B0", pad19, "00000000", "-", pad18}),
       ddr3,
       {}},
      {"a real board's \"Unknown\", Part Number string 5",
       Device(3, 4, 0, 5, {"A1", "B0", "Unknown", "Unknown", "Unknown", "Unknown"}),
       ddr3,
       {"the memory update writes the manufacturer \"Kingston\" (8 characters, from a module) "
        "into string 3, which holds 7 (\"Unknown\"): it will read \"Kingsto\"",
        "the memory update writes the serial number \"8A3F12C7\" (8 characters, from a module) "
        "into string 4, which holds 7 (\"Unknown\"): it will read \"8A3F12C\"",
        "the memory update writes the part number \"99U5471-012.A00LF \" (18 characters, from a "
        "module) into string 6, which holds 7 (\"Unknown\"): it will read \"99U5471\"",
        "Part Number names string 5, but the memory update writes the part number into string 6, "
        "which no field names"}},
      {"the part number's string named by Asset Tag",
       Device(3, 4, 6, 5, {"A1", "B0", pad19, "00000000", pad18, pad18}),
       ddr3,
       {"Part Number names string 5, but the memory update writes the part number into string 6, "
        "which Asset Tag names"}},
      {"five strings: nowhere to write the part number",
       Device(3, 4, 0, 0, {"A1", "B0", pad19, "00000000", "-"}),
       ddr3,
       {"the memory update writes the part number \"99U5471-012.A00LF \" (18 characters, from a "
        "module) into string 6, but the structure holds 5 strings: nothing is written",
        "Part Number names no string, but the memory update writes the part number into string 6, "
        "which no field names"}},
      {"a 20-character part number in an 18-character placeholder",
       Device(3, 4, 5, 6, {"A1", "B0", pad19, "00000000", "-", pad18}),
       ddr4,
       {"the memory update writes the part number \"M393A2K43BB1-CTD    \" (20 characters, from "
        "a module) into string 6, which holds 18 (\"" +
        pad18 + "\"): it will read \"M393A2K43BB1-CTD  \""}},
  };
  for (const auto& c : kCases) {
    const std::vector<tools::TableFinding> findings =
        tools::CheckStringWrites(c.device, 0, c.writes);
    EXPECT_EQ(Messages(findings), c.expected) << c.what;
    for (const tools::TableFinding& f : findings)
      EXPECT_EQ(f.check, "module_string") << c.what;
  }
}

// The model of the memory update against the update itself: on the example boards (the DDR4 and
// DDR5 ones with a driver built to decode them), in either SPD mode, every string the model says
// a socket gets is what the boot published there (padded with blanks to the placeholder's width).
TEST(StringWrites, TheModelWritesWhatTheBootWrites) {
  const e2e::ScratchDir s;
  std::filesystem::create_directory_symlink(e2e::Source("examples/spd"), s.Path("spd"));
  const struct {
    const char* example;
    const char* hobLine;  // as the example has it
    bool decoding;        // DDR4 and DDR5 decoding as the example has it, or off
    std::size_t strings;  // written in all
  } kBoards[] = {
      {"examples/platform.yaml", "  hob: true", false, 9},  // three modules; one socket empty
      {"examples/ddr4.yaml", "  hob: true", true, 12},      // four modules; four sockets empty
      {"examples/ddr5.yaml", "  hob: false", true, 6},      // two modules; two sockets empty
      {"examples/ddr5.yaml", "  hob: false", false, 0},     // modules the driver leaves alone
  };
  for (const auto& board : kBoards)
    for (const char* hob : {"  hob: true", "  hob: false"}) {
      std::string yaml =
          e2e::Replace(e2e::ReadText(e2e::Source(board.example)), board.hobLine, hob);
      if (!board.decoding && yaml.find("ddr4_ddr5: true") != std::string::npos)
        yaml = e2e::Replace(yaml, "ddr4_ddr5: true", "ddr4_ddr5: false");
      const std::string file = s.Write("board.yaml", yaml);
      ASSERT_EQ(
          e2e::RunTool("smbios-boot", {file, "--quiet", "--dump-bin", s.Path("p.bin")}).exitStatus,
          0);
      const std::vector<unsigned char> dump = e2e::ReadBytes(s.Path("p.bin"));
      const tools::TableWalk published = tools::WalkTable(Bytes(dump.begin() + 0x20, dump.end()));
      const tools::PlatformDescription d = tools::LoadPlatformDescription(file);
      const tools::TableWalk offered = tools::WalkTable(d.table.table);
      std::size_t written = 0;
      for (const tools::MemorySocket& socket : tools::ModelMemoryUpdate(d, offered).sockets) {
        const tools::WalkedStructure& after = published.structures.at(socket.structureIndex);
        for (const tools::StringWrite& w : tools::SocketStringWrites(d, socket)) {
          const std::string& placeholder =
              offered.structures[socket.structureIndex].strings.at(w.position - 1);
          EXPECT_EQ(after.strings.at(w.position - 1),
                    w.text + std::string(placeholder.size() - w.text.size(), ' '))
              << board.example << hob << board.decoding << " " << w.what;
          ++written;
        }
      }
      EXPECT_EQ(written, board.strings) << board.example << hob << board.decoding;
    }
}

// ---- Which findings of a published table are the driver's
// ----------------------------------------

// A 2.x entry point for a table at address 0 (the walk, not the address, is what is checked).
Bytes EntryPointFor(const Bytes& table, std::uint16_t lengthDelta = 0) {
  const tools::TableWalk walk = tools::WalkTable(table);
  std::size_t largest = 0;
  for (const tools::WalkedStructure& s : walk.structures) {
    if (s.type != 127) largest = std::max(largest, s.span);
  }
  Bytes ep(31, 0);
  const char kAnchors[] = "_SM_";
  std::copy(kAnchors, kAnchors + 4, ep.begin());
  const char kDmi[] = "_DMI_";
  std::copy(kDmi, kDmi + 5, ep.begin() + 0x10);
  ep[0x05] = 0x1F;
  ep[0x06] = 2;
  ep[0x07] = 7;
  ep[0x08] = static_cast<std::uint8_t>(largest);
  const std::size_t length = table.size() + lengthDelta;
  ep[0x16] = static_cast<std::uint8_t>(length);
  ep[0x17] = static_cast<std::uint8_t>(length >> 8);
  ep[0x1C] = static_cast<std::uint8_t>(walk.structures.size());
  auto checksum = [&ep](std::size_t from, std::size_t count, std::size_t at) {
    unsigned sum = 0;
    for (std::size_t i = from; i < from + count; ++i)
      sum += i == at ? 0 : ep[i];
    ep[at] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
  };
  checksum(0x10, 0x0F, 0x15);
  checksum(0, 0x1F, 0x04);
  return ep;
}

// An array 0x10 and its device 0x11, whose Device Locator names `locator`; then `extra`.
Bytes MemoryTable(std::uint8_t locator, std::uint16_t arrayHandle = 0x10,
                  const std::vector<Bytes>& extra = {}, std::uint16_t end = 0x12) {
  support::Table t;
  t.Add(16, arrayHandle, Fields(0x17, {{0x0B, 0xFFFE}}));
  t.Add(17, 0x11, Fields(0x22, {{0x04, 0x10}, {0x06, 0xFFFE}}, {{0x10, locator}}), {"DIMM_A1"});
  for (const Bytes& b : extra)
    t.AddRaw(b);
  return t.End(end).Build();
}

TEST(PublishedVerdicts, TheDriverIsBlamedOnlyForWhatNothingElseAccountsFor) {
  const Bytes sound = MemoryTable(1);
  const Bytes missingString = MemoryTable(2);
  const Bytes arrayGone = MemoryTable(1, 0x20);  // the device names 0x10, which is gone
  const Bytes twice = MemoryTable(1, 0x10, {support::Structure(11, 0x11, {0x01}, {"x"})});
  // The structure before the end-of-table holds 0xFFFD: sealing would give the reserved 0xFFFE.
  const Bytes unsealable = MemoryTable(1, 0x10, {support::Structure(11, 0xFFFD, {0x01}, {"x"})});
  const struct {
    const char* what;
    Bytes offered, published;
    std::set<std::uint16_t> scriptTouched;
    std::uint16_t lengthDelta;
    std::vector<std::string> invariants;
    // The verdicts: kind, check, and for findings what accounts for them.
    std::vector<std::tuple<tools::VerdictKind, std::string, std::string>> expected;
  } kCases[] = {
      {"sound, as offered", sound, sound, {}, 0, {}, {}},
      {"a missing string the offered table had",
       missingString,
       missingString,
       {},
       0,
       {},
       {{tools::VerdictKind::TableFinding, "missing_string", "offered_image"}}},
      {"a missing string nothing accounts for",
       sound,
       missingString,
       {},
       0,
       {},
       {{tools::VerdictKind::DriverFault, "unaccounted", ""}}},
      {"a missing string in a structure the script changed",
       sound,
       missingString,
       {0x11},
       0,
       {},
       {{tools::VerdictKind::TableFinding, "missing_string", "script"}}},
      {"a reference left dangling by the script's removal",
       sound,
       arrayGone,
       {0x10, 0x20},
       0,
       {},
       {{tools::VerdictKind::TableFinding, "reference", "script"}}},
      {"the same, with nothing of the script's",
       sound,
       arrayGone,
       {},
       0,
       {},
       {{tools::VerdictKind::DriverFault, "unaccounted", ""}}},
      {"a handle held twice",
       sound,
       twice,
       {0x11},
       0,
       {},
       {{tools::VerdictKind::DriverFault, "walk", ""}}},
      {"sound, but refused if offered again",
       sound,
       unsealable,
       {0xFFFD},
       0,
       {},
       {{tools::VerdictKind::TableFinding, "refused_as_image", ""}}},
      {"an entry point giving the wrong length",
       sound,
       sound,
       {},
       1,
       {},
       {{tools::VerdictKind::DriverFault, "entry_point", ""}}},
      {"an invariant of the driver's state",
       sound,
       sound,
       {},
       0,
       {"legacy region pages left unlocked: 0xE0000"},
       {{tools::VerdictKind::DriverFault, "invariant", ""}}},
  };
  for (const auto& c : kCases) {
    tools::Publication p;
    p.offered = &c.offered;
    p.table = c.published;
    p.entryPoint = EntryPointFor(c.published, c.lengthDelta);
    p.scriptTouched = c.scriptTouched;
    p.invariantViolations = c.invariants;
    const std::vector<tools::Verdict> verdicts = tools::PublishedVerdicts(p);
    std::vector<std::tuple<tools::VerdictKind, std::string, std::string>> got;
    for (const tools::Verdict& v : verdicts)
      got.emplace_back(v.kind, v.check, v.accountedFor);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(
        tools::HasDriverFault(verdicts),
        !c.expected.empty() && std::get<0>(c.expected.front()) == tools::VerdictKind::DriverFault)
        << c.what;
  }
}

// The SMBIOS 3 entry point of a table: its maximum size and address as given, its checksum
// mended afterwards unless `breakChecksum`.
Bytes Smbios3EntryPointFor(std::uint32_t maxSize, std::uint64_t address, bool breakChecksum) {
  Bytes ep(0x18, 0);
  const char kAnchor[] = "_SM3_";
  std::copy(kAnchor, kAnchor + 5, ep.begin());
  ep[0x06] = 0x18;
  ep[0x07] = 3;
  ep[0x0A] = 1;
  for (int i = 0; i < 4; ++i)
    ep[0x0C + i] = static_cast<std::uint8_t>(maxSize >> (8 * i));
  for (int i = 0; i < 8; ++i)
    ep[0x10 + i] = static_cast<std::uint8_t>(address >> (8 * i));
  unsigned sum = 0;
  for (std::uint8_t b : ep)
    sum += b;
  ep[0x05] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF) + (breakChecksum ? 1 : 0));
  return ep;
}

TEST(PublishedVerdicts, EachEntryPointOfTheBuildDescribesTheOneTable) {
  const Bytes table = MemoryTable(1);
  const auto size = static_cast<std::uint32_t>(table.size());
  constexpr std::uint64_t kAt = 0xE8000;
  using Kind = tools::VerdictKind;
  const struct {
    const char* what;
    bool with2;
    Bytes entryPoint3;  // empty: none
    std::uint64_t table3Address;
    std::vector<std::string> missing;
    std::vector<std::pair<Kind, std::string>> expected;  // kind, check
  } kCases[] = {
      {"both, one table", true, Smbios3EntryPointFor(size, kAt, false), kAt, {}, {}},
      {"SMBIOS 3 alone", false, Smbios3EntryPointFor(size, kAt, false), kAt, {}, {}},
      {"the SMBIOS 3 checksum broken",
       true,
       Smbios3EntryPointFor(size, kAt, true),
       kAt,
       {},
       {{Kind::DriverFault, "entry_point"}}},
      {"a maximum size that is not the table's",
       false,
       Smbios3EntryPointFor(size + 1, kAt, false),
       kAt,
       {},
       {{Kind::DriverFault, "entry_point"}}},
      {"two tables",
       true,
       Smbios3EntryPointFor(size, 0xE9000, false),
       0xE9000,
       {},
       {{Kind::DriverFault, "entry_point"}}},
      {"an entry point the build publishes is missing",
       true,
       {},
       0,
       {"no SMBIOS3_TABLE_GUID configuration table entry"},
       {{Kind::DriverFault, "entry_point"}}},
  };
  for (const auto& c : kCases) {
    tools::Publication p;
    p.offered = &table;
    p.table = table;
    p.tableAddress = kAt;
    if (c.with2) p.entryPoint = EntryPointFor(table);
    p.entryPoint3 = c.entryPoint3;
    if (!c.entryPoint3.empty()) {
      p.table3 = table;
      p.table3Address = c.table3Address;
    }
    p.missingEntryPoints = c.missing;
    std::vector<std::pair<Kind, std::string>> got;
    for (const tools::Verdict& v : tools::PublishedVerdicts(p))
      got.emplace_back(v.kind, v.check);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

}  // namespace

// What the tools say about a table is true, and says who caused it: each case a real machine's
// kind of table, built small, and the tool's exit status and message. None of these tables is
// published wrongly; the table's own content is a finding (a warning, an error with --werror),
// never a driver fault.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/table_builder.h"
#include "tests/tools/tool_run.h"
#include "tools/table_image.h"

namespace {

using nlohmann::json;
using support::Bytes;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Hex4(std::size_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04zX", value);
  return text;
}

// The table of a --dump-bin file (the entry point at 0, the table at 0x20).
tools::TableWalk DumpWalk(const std::string& path) {
  const std::vector<unsigned char> dump = e2e::ReadBytes(path);
  return tools::WalkTable(
      Bytes(dump.begin() + std::min<std::size_t>(0x20, dump.size()), dump.end()));
}

// A laptop's SMBIOS 3.2 table: its chassis structure's Asset Tag Number names string 3 while it
// holds two strings, and its end-of-table structure has handle 0xFEFF.
Bytes LaptopTable() {
  support::Table t;
  t.Add(0, 0x0000, {0x01, 0x02, 0x00, 0xE8, 0x03, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00},
        {"LENOVO", "N2HET70W (1.53 )", "03/04/2024"});
  Bytes system(0x1B - 4, 0);
  system[0] = 1;
  system[1] = 2;
  system[0x18 - 4] = 0x06;
  t.Add(1, 0x0001, system, {"LENOVO", "20XW"});
  // Manufacturer 1, Type 0x0A (Notebook), Serial Number 2, Asset Tag Number 3.
  Bytes chassis(0x16 - 4, 0);
  chassis[0] = 1;
  chassis[1] = 0x0A;
  chassis[3] = 2;
  chassis[4] = 3;
  for (std::size_t i = 5; i < 9; ++i)
    chassis[i] = 0x03;
  t.Add(3, 0x0002, chassis, {"LENOVO", "PF3ABCDE"});
  return t.End(0xFEFF).Build();
}

// A bare description: the board record absent and no variables, so the driver publishes the
// table it is offered but for the sealed end-of-table handle.
std::string BareDescription(const e2e::ScratchDir& s) {
  return s.Write("bare.yaml",
                 "name: bare\ntable:\n  structures: [{type: 127}]\nboard: {present: false}\n");
}

TEST(Verdicts, ATablesOwnMissingStringIsAFindingNotADriverFault) {
  const e2e::ScratchDir s;
  const Bytes table = LaptopTable();
  const std::string laptop = s.Path("laptop.bin");
  e2e::WriteBytes(laptop, e2e::Dump3(table, static_cast<std::uint32_t>(table.size())));
  const tools::TableWalk walk = tools::WalkTable(table);
  const std::string finding =
      laptop + ": offset " + Hex4(walk.structures[2].offset + 8) +
      ": type 3 (System Enclosure or Chassis), handle 0x0002: Asset Tag Number names string 3, "
      "but the structure holds 2";

  const e2e::Run boot =
      e2e::RunTool("smbios-boot", {BareDescription(s), "--table-image", laptop, "--no-dmidecode",
                                   "--dump-bin", s.Path("published.bin")});
  EXPECT_EQ(boot.exitStatus, 0) << boot.err;
  EXPECT_TRUE(Has(boot.err, "smbios-boot: warning: " + finding)) << boot.err;
  EXPECT_FALSE(Has(boot.err, "not sound")) << boot.err;
  EXPECT_TRUE(Has(boot.out, "driver faults (the driver caused them; exit status 1): none"))
      << boot.out;
  EXPECT_TRUE(Has(boot.out,
                  "Asset Tag Number names string 3, but the structure holds 2 (the "
                  "offered image had it)"))
      << boot.out;
  // Published byte for byte, but for the end-of-table handle sealing gives (0x0002 plus one).
  Bytes expected = table;
  expected[expected.size() - 4] = 0x03;
  expected[expected.size() - 3] = 0x00;
  const std::vector<unsigned char> dump = e2e::ReadBytes(s.Path("published.bin"));
  EXPECT_EQ(Bytes(dump.begin() + 0x20, dump.end()), expected);

  const e2e::Run report = e2e::RunTool(
      "smbios-boot", {BareDescription(s), "--table-image", laptop, "--no-dmidecode", "--json"});
  ASSERT_EQ(report.exitStatus, 0) << report.err;
  const json verdicts = json::parse(report.out)["verdicts"];
  ASSERT_EQ(verdicts.size(), 2u) << verdicts.dump(1);
  for (const auto& [table, where] :
       {std::pair{"offered", finding.substr(0, finding.find(": type"))},
        std::pair{"published", std::string("offset ") + Hex4(walk.structures[2].offset + 8)}}) {
    const auto v = std::find_if(verdicts.begin(), verdicts.end(),
                                [&](const json& j) { return j["table"] == table; });
    ASSERT_NE(v, verdicts.end()) << table;
    EXPECT_EQ((*v)["kind"], "table_finding") << table;
    EXPECT_EQ((*v)["check"], "missing_string") << table;
    EXPECT_EQ((*v)["handle"], 2) << table;
    EXPECT_EQ((*v)["type"], 3) << table;
    EXPECT_EQ((*v)["where"], where) << table;
  }
  EXPECT_EQ(verdicts[1].value("in_offered_image", false), true);

  const e2e::Run strict = e2e::RunTool(
      "smbios-boot", {BareDescription(s), "--table-image", laptop, "--no-dmidecode", "--werror"});
  EXPECT_EQ(strict.exitStatus, 2);
  EXPECT_EQ(strict.out, "");  // refused before the boot
  EXPECT_TRUE(Has(strict.err, "smbios-boot: error: " + finding)) << strict.err;
  EXPECT_TRUE(Has(strict.err, "1 warning treated as errors (--werror)")) << strict.err;

  for (const bool werror : {false, true}) {
    std::vector<std::string> arguments = {"show", laptop};
    if (werror) arguments.push_back("--werror");
    const e2e::Run show = e2e::RunTool("smbios-image", arguments);
    EXPECT_EQ(show.exitStatus, werror ? 1 : 0) << show.out;
    EXPECT_TRUE(Has(show.out, "no problem the driver's load refuses the table for")) << show.out;
    EXPECT_TRUE(Has(show.out, "offset " + Hex4(walk.structures[2].offset + 8) +
                                  ": type 3 (System Enclosure or Chassis), handle 0x0002: Asset "
                                  "Tag Number names string 3, but the structure holds 2"))
        << show.out;
  }
}

// An insertion into a table whose handles are not in ascending order raises the end-of-table
// handle past the held ones: the published table is sound. Whether offering it again as an image
// would be refused (the handle before the end-of-table structure plus one is held) is a finding
// about that table, never a driver fault.
TEST(Verdicts, AnInsertionIntoAnUnsortedTableIsSound) {
  const e2e::ScratchDir s;
  const std::string unsorted = s.Write("unsorted.yaml", R"(name: unsorted
table:
  structures:
    - {type: 11, handle: 0x000D, fields: {Count: 1}, strings: [first]}
    - {type: 11, handle: 0x000B, fields: {Count: 1}, strings: [second]}
    - {type: 127}
board: {present: false}
)");
  const std::string add =
      s.Write("add.jsonl", "{\"call\": \"Add\", \"record\": \"0B 05 00 00 01 41 00 00\"}\n");
  const e2e::Run boot = e2e::RunTool(
      "smbios-boot", {unsorted, "--script", add, "--no-dmidecode", "--dump-bin", s.Path("p.bin")});
  EXPECT_EQ(boot.exitStatus, 0) << boot.err;
  EXPECT_FALSE(Has(boot.err, "not sound")) << boot.err;
  EXPECT_FALSE(Has(boot.err, "driver fault")) << boot.err;
  EXPECT_TRUE(Has(boot.out, "driver faults (the driver caused them; exit status 1): none"));
  const tools::TableWalk walk = DumpWalk(s.Path("p.bin"));
  ASSERT_EQ(walk.structures.size(), 4u);
  EXPECT_EQ(walk.structures[2].handle, 0x000C);  // the automatic handle
  EXPECT_TRUE(walk.problems.empty() || walk.problems.front().kind == tools::ProblemKind::Load);
  if (Has(boot.err, "sealed")) {
    EXPECT_TRUE(Has(boot.err, "smbios-boot: warning: the published table: offset ")) << boot.err;
    EXPECT_TRUE(Has(boot.err,
                    "offered again as an image, the driver's load would refuse this "
                    "table"))
        << boot.err;
  }
}

// A real board's memory devices: strings of "Unknown" (7 characters), the Part Number field
// naming string 5 (the update writes the 6th).
Bytes BoardTable() {
  auto array = [](std::uint16_t handle) {
    Bytes f(0x17 - 4, 0);
    f[0] = f[1] = f[2] = 0x03;
    f[0x07 - 4] = 0x80;  // 8 GB
    f[0x0B - 4] = f[0x0C - 4] = 0xFE;
    f[0x0C - 4] = 0xFF;
    f[0x0D - 4] = 2;
    return support::Structure(16, handle, f);
  };
  auto mapped = [](std::uint16_t handle, std::uint16_t arrayHandle) {
    Bytes f(0x1F - 4, 0);
    f[0x0C - 4] = static_cast<std::uint8_t>(arrayHandle);
    f[0x0E - 4] = 1;
    return support::Structure(19, handle, f);
  };
  auto device = [](std::uint16_t handle, std::uint16_t arrayHandle, const std::string& locator) {
    Bytes f(0x22 - 4, 0);
    f[0x04 - 4] = static_cast<std::uint8_t>(arrayHandle);
    f[0x06 - 4] = 0xFE;
    f[0x07 - 4] = 0xFF;
    f[0x0E - 4] = 0x09;
    f[0x10 - 4] = 1;
    f[0x11 - 4] = 2;
    f[0x12 - 4] = 0x02;
    f[0x17 - 4] = 3;
    f[0x18 - 4] = 4;
    f[0x1A - 4] = 5;
    return support::Structure(17, handle, f,
                              {locator, "BANK 0", "Unknown", "Unknown", "Unknown", "Unknown"});
  };
  support::Table t;
  t.AddRaw(array(0x10)).AddRaw(mapped(0x11, 0x10));
  t.AddRaw(device(0x12, 0x10, "DIMM0")).AddRaw(device(0x13, 0x10, "DIMM1"));
  t.AddRaw(array(0x14)).AddRaw(mapped(0x15, 0x14));
  t.AddRaw(device(0x16, 0x14, "DIMM2")).AddRaw(device(0x17, 0x14, "DIMM3"));
  return t.End(0x18).Build();
}

TEST(Verdicts, ModuleStringsTheUpdateTruncatesAreNamedBeforeTheBoot) {
  const e2e::ScratchDir s;
  std::filesystem::create_directory_symlink(e2e::Source("examples/spd"), s.Path("spd"));
  const Bytes table = BoardTable();
  const std::string board = s.Path("board.bin");
  e2e::WriteBytes(board, table);
  const std::size_t dimm0 = tools::WalkTable(table).structures[2].offset;
  const std::string at = board + ": offset ";
  const std::string device = ": type 17 (Memory Device) \"DIMM0\", handle 0x0012: ";
  const std::vector<std::string> expected = {
      at + Hex4(dimm0 + 0x17) + device +
          "the memory update writes the manufacturer \"Kingston\" (8 characters, from SPD HOB "
          "record 0) into string 3, which holds 7 (\"Unknown\"): it will read \"Kingsto\"",
      at + Hex4(dimm0 + 0x18) + device +
          "the memory update writes the serial number \"8A3F12C7\" (8 characters, from SPD HOB "
          "record 0) into string 4, which holds 7 (\"Unknown\"): it will read \"8A3F12C\"",
      at + Hex4(dimm0 + 0x1A) + device +
          "Part Number names string 5, but the memory update writes the part number into string "
          "6, which no field names",
  };
  const std::string example = e2e::Source("examples/platform.yaml");
  const e2e::Run boot = e2e::RunTool(
      "smbios-boot",
      {example, "--table-image", board, "-v", "--no-dmidecode", "--dump-bin", s.Path("p.bin")});
  EXPECT_EQ(boot.exitStatus, 0) << boot.err;
  for (const std::string& warning : expected)
    EXPECT_TRUE(Has(boot.err, "smbios-boot: warning: " + warning)) << warning << "\n" << boot.err;
  // What the boot published is what the warnings said.
  const tools::WalkedStructure published = DumpWalk(s.Path("p.bin")).structures.at(2);
  EXPECT_EQ(published.strings, (std::vector<std::string>{"DIMM0", "BANK 0", "Kingsto", "8A3F12C",
                                                         "Unknown", "99U5471"}));
  const e2e::Run strict =
      e2e::RunTool("smbios-boot", {example, "--table-image", board, "--werror", "--quiet"});
  EXPECT_EQ(strict.exitStatus, 2) << strict.err;
  EXPECT_TRUE(Has(strict.err, "smbios-boot: error: " + expected[0])) << strict.err;

  // A description whose placeholder is one character short, in either SPD mode.
  const std::string shorter =
      e2e::Replace(e2e::ReadText(example), "Serial Number: {text: \"00000000\", width: 8}",
                   "Serial Number: {text: \"0000000\", width: 7}");
  const std::string short7 =
      "yaml:154:7: table.structures[14]: type 17 (Memory Device) \"DIMM_A1\", handle 0x000E: the "
      "memory update writes the serial number \"8A3F12C7\" (8 characters, from ";
  const std::string tail = ") into string 4, which holds 7 (\"0000000\"): it will read \"8A3F12C\"";
  for (const auto& [hob, source] : {std::pair{"  hob: true", "SPD HOB record 0"},
                                    std::pair{"  hob: false", "the SPD at SMBus address 0xA0"}}) {
    const std::string file = s.Write("short.yaml", e2e::Replace(shorter, "  hob: true", hob));
    for (const char* tool : {"smbios-boot", "smbios-image"}) {
      const bool isBoot = std::string(tool) == "smbios-boot";
      std::vector<std::string> arguments =
          isBoot ? std::vector<std::string>{file, "--quiet"}
                 : std::vector<std::string>{"build", file, "-o", s.Path("t.bin")};
      const e2e::Run run = e2e::RunTool(tool, arguments);
      EXPECT_EQ(run.exitStatus, 0) << tool << " " << hob << "\n" << run.err;
      EXPECT_TRUE(Has(run.err, short7 + source + tail)) << tool << " " << hob << "\n" << run.err;
      arguments.push_back("--werror");
      EXPECT_EQ(e2e::RunTool(tool, arguments).exitStatus, 2) << tool << " " << hob;
    }
  }
}

TEST(Verdicts, TheLanguageReadsAreEachVariablesOwn) {
  const e2e::ScratchDir s;
  std::filesystem::create_directory_symlink(e2e::Source("examples/spd"), s.Path("spd"));
  const std::string example = e2e::ReadText(e2e::Source("examples/platform.yaml"));
  std::string codes = "[en-US";
  for (int i = 1; i < 54; ++i)
    codes += ", fr-FR";
  codes += "]";
  const struct {
    const char* what;
    std::string description;
    std::string text;  // in the report
    json codesReads, langReads;
  } kCases[] = {
      {"PlatformLang absent",
       e2e::Replace(example, "  platform_lang: en-US\n", ""),
       "PlatformLangCodes EFI_SUCCESS, PlatformLang EFI_NOT_FOUND\n",
       {"EFI_SUCCESS"},
       {"EFI_NOT_FOUND"}},
      {"54 codes, read again into pool",
       e2e::Replace(example, "[en-US, fr-FR, de-DE]", codes),
       "PlatformLangCodes EFI_SUCCESS (read again after EFI_BUFFER_TOO_SMALL), PlatformLang "
       "EFI_SUCCESS\n",
       {"EFI_BUFFER_TOO_SMALL", "EFI_SUCCESS"},
       {"EFI_SUCCESS"}},
  };
  for (const auto& c : kCases) {
    const std::string file = s.Write("lang.yaml", c.description);
    const e2e::Run text = e2e::RunTool("smbios-boot", {file, "--no-dmidecode"});
    EXPECT_EQ(text.exitStatus, 0) << c.what << "\n" << text.err;
    EXPECT_TRUE(Has(text.out, c.text)) << c.what << "\n" << text.out;
    const e2e::Run report = e2e::RunTool("smbios-boot", {file, "--no-dmidecode", "--json"});
    const json language = json::parse(report.out)["ready_to_boot"]["language"];
    EXPECT_EQ(language["PlatformLangCodes_reads"], c.codesReads) << c.what;
    EXPECT_EQ(language["PlatformLang_reads"], c.langReads) << c.what;
    EXPECT_EQ(language["PlatformLangCodes_read"], c.codesReads.back()) << c.what;
    EXPECT_EQ(language["PlatformLang_read"], c.langReads.back()) << c.what;
  }
}

TEST(Verdicts, WarningsAboutAnOfferedFileNameTheFileAndTheOffset) {
  const e2e::ScratchDir s;
  std::filesystem::create_directory_symlink(e2e::Source("examples/spd"), s.Path("spd"));
  ASSERT_EQ(e2e::RunTool("smbios-boot", {"--quiet", "--dump-bin", s.Path("d.bin")}).exitStatus, 0);
  // The example's published table with the System Information's Wake-up Type cleared.
  std::vector<unsigned char> dump = e2e::ReadBytes(s.Path("d.bin"));
  const tools::TableWalk walk = DumpWalk(s.Path("d.bin"));
  const std::size_t wakeUp = walk.structures.at(1).offset + 0x18;
  dump[0x20 + wakeUp] = 0;
  const std::vector<unsigned char> ep(dump.begin(), dump.begin() + 0x1F);
  const std::string t = s.Path("t.bin");
  e2e::WriteBytes(t, std::vector<unsigned char>(dump.begin() + 0x20, dump.end()));
  const std::string warning = t + ": offset " + Hex4(wakeUp) +
                              ": type 1 (System Information) Wake-up Type is 0x00, a value "
                              "SMBIOS does not define";
  const std::string viaImage =
      s.Write("image.yaml", "name: image\ntable: {image: t.bin}\nboard: {present: false}\n");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{e2e::Source("examples/platform.yaml"), "--table-image", t},
        std::vector<std::string>{viaImage}}) {
    std::vector<std::string> strict = arguments;
    strict.push_back("--werror");
    const e2e::Run run = e2e::RunTool("smbios-boot", strict);
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_TRUE(Has(run.err, "smbios-boot: error: " + warning)) << run.err;
    EXPECT_FALSE(Has(run.err, "platform.yaml:")) << run.err;
  }
}

TEST(Verdicts, ARefusedTableGetsTheTableChecksReason) {
  const e2e::ScratchDir s;
  support::Table t;
  t.Add(11, 0x0001, {0x01}, {"a"}).Add(11, 0x0003, {0x01}, {"b"}).Add(11, 0x0003, {0x01}, {"c"});
  const std::string dup = s.Path("dup.bin");
  e2e::WriteBytes(dup, t.End(0x0004).Build());
  const std::string reason = "handle 0x0003 is used twice (also at offset 0x0008)";
  const e2e::Run boot = e2e::RunTool("smbios-boot", {"--table-image", dup, "--no-dmidecode"});
  EXPECT_EQ(boot.exitStatus, 1);
  EXPECT_TRUE(Has(boot.err, "smbios-boot: driver start-up failed: EFI_VOLUME_CORRUPTED\n"))
      << boot.err;
  EXPECT_TRUE(Has(boot.err, "smbios-boot: the driver refuses the table at load: " + dup +
                                ": offset 0x0010: type 11 (OEM Strings), handle 0x0003: " + reason))
      << boot.err;
  EXPECT_TRUE(Has(boot.out, "  refused at load: " + dup + ": offset 0x0010: ")) << boot.out;
  const e2e::Run report = e2e::RunTool("smbios-boot", {"--table-image", dup, "--json"});
  const json verdict = json::parse(report.out)["verdicts"].at(0);
  EXPECT_EQ(verdict["kind"], "table_finding");
  EXPECT_EQ(verdict["check"], "refused_as_image");
  EXPECT_EQ(verdict["blocking"], true);
  // The same reason smbios-image gives.
  const e2e::Run show = e2e::RunTool("smbios-image", {"show", dup});
  EXPECT_EQ(show.exitStatus, 1);
  EXPECT_TRUE(Has(show.out, "offset 0x0010: " + reason)) << show.out;
}

TEST(Verdicts, TheInputFormAndVersionAreTold) {
  const e2e::ScratchDir s;
  const Bytes table = LaptopTable();
  const auto size = static_cast<std::uint32_t>(table.size());
  e2e::WriteBytes(s.Path("d32.bin"), e2e::Dump3(table, size));
  e2e::WriteBytes(s.Path("d24.bin"), e2e::Dump2(table, 2, 4));
  e2e::WriteBytes(s.Path("raw.bin"), table);
  std::filesystem::create_directory(s.Path("sys"));
  e2e::WriteBytes(s.Path("sys/smbios_entry_point"), e2e::EntryPoint3(size, 0x7A000000, 3, 5));
  e2e::WriteBytes(s.Path("sys/DMI"), table);
  const struct {
    const char* file;
    std::string form;
    json version;
  } kCases[] = {
      {"d32.bin", "dump with an SMBIOS 3.x entry point", "3.2"},
      {"d24.bin", "dump with an SMBIOS 2.x entry point", "2.4"},
      {"sys", "folder of tables (smbios_entry_point and DMI)", "3.5"},
      {"raw.bin", "raw SMBIOS structure table", nullptr},
  };
  for (const auto& c : kCases) {
    const std::vector<std::string> arguments = {BareDescription(s), "--table-image", s.Path(c.file),
                                                "--no-dmidecode"};
    const e2e::Run text = e2e::RunTool("smbios-boot", arguments);
    EXPECT_EQ(text.exitStatus, 0) << c.file << "\n" << text.err;
    const std::string version = c.version.is_null() ? "" : c.version.get<std::string>();
    EXPECT_TRUE(Has(
        text.out, "  read as: " + c.form + (version.empty() ? "\n" : ", SMBIOS " + version + "\n")))
        << c.file << "\n"
        << text.out;
    EXPECT_EQ(Has(text.out, "  the offered table was SMBIOS " + version + " (" + c.form +
                                "); the published entry point says SMBIOS 2.7\n"),
              !version.empty())
        << c.file << "\n"
        << text.out;
    std::vector<std::string> asJson = arguments;
    asJson.push_back("--json");
    const json report = json::parse(e2e::RunTool("smbios-boot", asJson).out);
    EXPECT_EQ(report["loaded"]["form"], c.form) << c.file;
    EXPECT_EQ(report["loaded"]["version"], c.version) << c.file;
    EXPECT_EQ(report["published"]["version"], "2.7") << c.file;
  }
}

TEST(Verdicts, HandleFieldsAreCheckedAtTheirLineOrOffset) {
  const e2e::ScratchDir s;
  std::filesystem::create_directory_symlink(e2e::Source("examples/spd"), s.Path("spd"));
  // The first array's mapped address names the first device instead of the array.
  const std::string file =
      s.Write("ref.yaml", e2e::Replace(e2e::ReadText(e2e::Source("examples/platform.yaml")),
                                       "        Memory Array Handle: 0x000C",
                                       "        Memory Array Handle: 0x000E"));
  const std::string message =
      "type 19 (Memory Array Mapped Address), handle 0x000D: Memory Array Handle names handle "
      "0x000E, a type 17 (Memory Device) structure; it names a type 16 (Physical Memory Array)";
  const std::string line = file + ":151:7: table.structures[13]: " + message;
  const e2e::Run build = e2e::RunTool("smbios-image", {"build", file, "-o", s.Path("t.bin")});
  EXPECT_EQ(build.exitStatus, 0) << build.err;
  EXPECT_TRUE(Has(build.err, "smbios-image: warning: " + line)) << build.err;
  const e2e::Run strict =
      e2e::RunTool("smbios-image", {"build", file, "--werror", "-o", s.Path("w.bin")});
  EXPECT_EQ(strict.exitStatus, 2);
  EXPECT_FALSE(std::filesystem::exists(s.Path("w.bin")));
  const e2e::Run boot = e2e::RunTool("smbios-boot", {file, "--quiet"});
  EXPECT_EQ(boot.exitStatus, 0);
  EXPECT_TRUE(Has(boot.err, "smbios-boot: warning: " + line)) << boot.err;
  const std::size_t mapped =
      tools::WalkTable(e2e::ReadBytes(s.Path("t.bin"))).structures[13].offset;
  for (const bool werror : {false, true}) {
    std::vector<std::string> arguments = {"show", s.Path("t.bin")};
    if (werror) arguments.push_back("--werror");
    const e2e::Run show = e2e::RunTool("smbios-image", arguments);
    EXPECT_EQ(show.exitStatus, werror ? 1 : 0);
    EXPECT_FALSE(Has(show.out, "no problems found")) << show.out;
    EXPECT_TRUE(Has(show.out, "offset " + Hex4(mapped + 0x0C) + ": " + message)) << show.out;
  }
}

TEST(NamedReferences, AHandleFieldNamesAStructureResolvedAtBuildTime) {
  const e2e::ScratchDir s;
  const std::string named = s.Write("named.yaml", R"(name: named
table:
  structures:
    - {type: 2, fields: {Chassis Handle: tower, Board Type: 0x0A}}
    - {type: 3, name: tower, fields: {Type: 0x03}}
    - {type: 16, name: DIMM-array-1, handle: 0x0030, fields: {Memory Error Information Handle: 0xFFFE}}
    - {type: 19, fields: {Memory Array Handle: DIMM-array-1}}
    - {type: 17, fields: {Physical Memory Array Handle: DIMM-array-1, Memory Error Information Handle: 0xFFFE}}
    - {type: 127}
)");
  const e2e::Run build = e2e::RunTool("smbios-image", {"build", named, "-o", s.Path("t.bin")});
  ASSERT_EQ(build.exitStatus, 0) << build.err;
  const tools::TableWalk walk = tools::WalkTable(e2e::ReadBytes(s.Path("t.bin")));
  ASSERT_EQ(walk.structures.size(), 6u);
  auto word = [&](std::size_t i, std::size_t offset) {
    return walk.structures[i].bytes[offset] | walk.structures[i].bytes[offset + 1] << 8;
  };
  EXPECT_EQ(word(0, 0x0B), 0x0001);  // the chassis, written after it
  EXPECT_EQ(word(3, 0x0C), 0x0030);
  EXPECT_EQ(word(4, 0x04), 0x0030);
  EXPECT_EQ(walk.structures[3].handle, 0x0031);

  const std::string text = e2e::ReadText(named);
  const struct {
    const char* what;
    std::string from, to, message;
  } kCases[] = {
      {"a name no structure has", "Memory Array Handle: DIMM-array-1}",
       "Memory Array Handle: DIMM-array-2}",
       "table.structures[3].fields.Memory Array Handle: no structure is named "
       "\"DIMM-array-2\" (names: DIMM-array-1, tower)"},
      {"a structure of another type", "Physical Memory Array Handle: DIMM-array-1",
       "Physical Memory Array Handle: tower",
       "table.structures[4].fields.Physical Memory Array Handle: \"tower\" is a type 3 (System "
       "Enclosure or Chassis) structure; Physical Memory Array Handle names a type 16 (Physical "
       "Memory Array)"},
      {"a name given twice", "{type: 3, name: tower,", "{type: 3, name: DIMM-array-1,",
       "table.structures[2].name: another structure is named \"DIMM-array-1\" already"},
      {"a name that reads as a number", "name: tower,", "name: 3tower,",
       "table.structures[1].name: a structure's name is a text that does not begin with a digit"},
      {"a name in a field that holds no handle", "Board Type: 0x0A", "Board Type: tower",
       "table.structures[0].fields.Board Type: expected an integer"},
  };
  for (const auto& c : kCases) {
    const std::string file = s.Write("named.yaml", e2e::Replace(text, c.from, c.to));
    const e2e::Run run = e2e::RunTool("smbios-image", {"build", file, "-o", s.Path("x.bin")});
    EXPECT_EQ(run.exitStatus, 2) << c.what;
    EXPECT_TRUE(Has(run.err, c.message)) << c.what << "\n" << run.err;
    EXPECT_FALSE(std::filesystem::exists(s.Path("x.bin"))) << c.what;
  }
}

// A server's SMBIOS 2.1 table: its structures fill the file exactly, with no end-of-table
// structure (the type came with SMBIOS 2.2).
Bytes ServerTable() {
  support::Table t;
  t.Add(0, 0x0000, {0x01, 0x02, 0x00, 0xF0, 0x03, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0},
        {"Contoso", "A07", "06/18/1998"});
  t.Add(1, 0x0100, {0x01, 0x02, 0x00, 0x03}, {"Contoso", "PowerServer 6300", "SN-0042"});
  Bytes array(0x0F - 4, 0);
  array[0] = array[1] = array[2] = 0x03;
  array[0x0B - 4] = 0xFE;  // error information not provided
  array[0x0C - 4] = 0xFF;
  t.Add(16, 0x1000, array);
  Bytes device(0x15 - 4, 0);
  device[0] = 0x00;
  device[1] = 0x10;  // array 0x1000
  device[2] = device[3] = 0xFE;
  device[3] = 0xFF;
  device[0x0E - 4] = 0x09;  // DIMM
  device[0x10 - 4] = 1;
  device[0x12 - 4] = 0x02;  // Unknown
  t.Add(17, 0x1100, device, {"DIMM_A"});
  return t.Build();
}

TEST(Verdicts, ATableFromBeforeEndOfTableStructuresIsAccepted) {
  const e2e::ScratchDir s;
  const Bytes table = ServerTable();
  e2e::WriteBytes(s.Path("raw.bin"), table);
  e2e::WriteBytes(s.Path("dump21.bin"), e2e::Dump2(table, 2, 1));
  Bytes cut(table.begin(), table.end() - 3);  // inside the last structure's string-set
  e2e::WriteBytes(s.Path("cut.bin"), cut);
  const struct {
    const char* file;
    const char* which;
  } kCases[] = {{"raw.bin", "the raw table"},
                {"dump21.bin", "the table under the 2.x entry point"}};
  for (const auto& c : kCases) {
    const e2e::Run boot =
        e2e::RunTool("smbios-boot", {BareDescription(s), "--table-image", s.Path(c.file), "--quiet",
                                     "--werror", "--dump-bin", s.Path("p.bin")});
    EXPECT_EQ(boot.exitStatus, 0) << c.file << "\n" << boot.err;
    EXPECT_EQ(boot.err, "smbios-boot: note: " + s.Path(c.file) + ": " + c.which +
                            " has no end-of-table structure; one is appended at offset " +
                            Hex4(table.size()) + "\n");
    // Published as offered, with the end-of-table structure after the last one.
    const std::vector<unsigned char> dump = e2e::ReadBytes(s.Path("p.bin"));
    Bytes expected = table;
    expected.insert(expected.end(), {127, 4, 0x01, 0x11, 0, 0});
    EXPECT_EQ(Bytes(dump.begin() + 0x20, dump.end()), expected) << c.file;
    const e2e::Run show = e2e::RunTool("smbios-image", {"show", s.Path(c.file)});
    EXPECT_EQ(show.exitStatus, 0) << c.file << "\n" << show.out;
    EXPECT_TRUE(Has(show.out, "no problems found")) << show.out;
  }
  const e2e::Run cutBoot = e2e::RunTool("smbios-boot", {"--table-image", s.Path("cut.bin")});
  EXPECT_EQ(cutBoot.exitStatus, 2);
  EXPECT_TRUE(Has(cutBoot.err, "cut.bin: offset " +
                                   Hex4(tools::WalkTable(table).structures[3].offset) +
                                   ": type 17 structure, handle 0x1100: its string-set has no "
                                   "closing double NUL"))
      << cutBoot.err;
}

}  // namespace

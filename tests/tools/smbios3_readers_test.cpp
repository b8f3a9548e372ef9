// The SMBIOS 3 entry point as the readers an operating system user runs see it, on the example
// board in each form the build settings and the board give it: with and without a CSM, with the
// 2.x entry point beside it or alone, with the firmware's memory below or above 4 GiB.
//
//   - dmidecode --from-dump reads the --dump-bin of each entry point ("SMBIOS 3.0.0 present"),
//     and both dumps decode to the same structures;
//   - biosdecode finds both anchors in the F segment of a CSM board's --low-memory image, and
//     both name the same table;
//   - hwinfo, lshw and dmidecode read a --sysfs folder bound over /sys/firmware in a private
//     mount namespace (as root; skipped with a message where that is not allowed), and report
//     the same memory modules, system and BIOS.
#include <unistd.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tools/tool_run.h"

namespace {

using e2e::Installed;
using e2e::RunProgram;
using e2e::RunTool;
using nlohmann::json;

constexpr std::uint64_t kFourGiB = 0x100000000;

// One form of the example board.
struct BoardForm {
  const char* name;
  const char* entryPoints;  // the settings' entry_points
  bool csm;                 // the legacy region, the legacy BIOS and the legacy-support driver
  bool memoryAbove4GiB;
};

void PrintTo(const BoardForm& form, std::ostream* os) {
  *os << form.name;
}

const BoardForm kForms[] = {
    {"both entry points, CSM board", "2+3", true, false},
    {"both entry points, no CSM, memory above 4 GiB", "2+3", false, true},
    {"SMBIOS 3 only, no CSM, memory above 4 GiB", "3", false, true},
    {"SMBIOS 3 only, CSM board, memory above 4 GiB", "3", true, true},
};

// The example platform in the form: its description with the sections that make the form
// appended (the module files named by their place in the source tree).
std::string Describe(const BoardForm& form, const e2e::ScratchDir& scratch) {
  std::string text = e2e::ReadText(e2e::Source("examples/platform.yaml"));
  for (std::size_t at; (at = text.find("file: spd/")) != std::string::npos;)
    text.replace(at, 10, "file: " + e2e::Source("examples/spd") + "/");
  // The example's own legacy section says every party exists; a board without a CSM drops it.
  const std::size_t legacy = text.find("\nlegacy:");
  if (!form.csm && legacy != std::string::npos) {
    text = text.substr(0, legacy + 1) +
           "legacy:\n  region2: false\n  bios: false\n  image_service: false\n";
  }
  text += std::string("\nsettings:\n  entry_points: \"") + form.entryPoints + "\"\n";
  if (form.memoryAbove4GiB) text += "firmware_memory:\n  above_4gib: true\n";
  return scratch.Write("board.yaml", text);
}

// What one boot of a form wrote: the report, a dump of each published entry point, the sysfs
// folder and the low-memory image.
struct Booted {
  e2e::Run boot;
  json report;
  std::string dump2, dump3, sysfs, lowMemory;
};

Booted Boot(const BoardForm& form, const e2e::ScratchDir& scratch) {
  Booted b;
  const std::string description = Describe(form, scratch);
  b.dump2 = scratch.Path("dump2.bin");
  b.dump3 = scratch.Path("dump3.bin");
  b.sysfs = scratch.Path("firmware/dmi/tables");
  b.lowMemory = scratch.Path("low.bin");
  b.boot = RunTool("smbios-boot",
                   {description, "--json", "--no-dmidecode", "--dump-bin", b.dump3,
                    "--dump-entry-point", "3", "--sysfs", b.sysfs, "--low-memory", b.lowMemory});
  if (b.boot.exitStatus == 0) b.report = json::parse(b.boot.out);
  if (std::string(form.entryPoints) == "2+3") {
    const e2e::Run two = RunTool("smbios-boot", {description, "--quiet", "--dump-bin", b.dump2});
    EXPECT_EQ(two.exitStatus, 0) << two.err;
  }
  return b;
}

// dmidecode's structures, from the first "Handle" line on.
std::string Structures(const std::string& output) {
  const std::size_t at = output.find("Handle 0x");
  return at == std::string::npos ? "" : output.substr(at);
}

class Smbios3Readers : public testing::TestWithParam<BoardForm> {};

TEST_P(Smbios3Readers, DumpsAndTheLowMemoryImageReadThroughTheSmbios3EntryPoint) {
  const BoardForm& form = GetParam();
  e2e::ScratchDir scratch;
  const Booted b = Boot(form, scratch);
  ASSERT_EQ(b.boot.exitStatus, 0) << b.boot.err;
  const bool both = std::string(form.entryPoints) == "2+3";

  // Where each entry point put the table: the same table; below 4 GiB wherever a 2.x entry point
  // names it, above it on a board whose memory lies there and that publishes none.
  const json& three = b.report["published_smbios3"];
  ASSERT_TRUE(three.contains("table_address")) << three.dump();
  const std::uint64_t table = three["table_address"];
  if (both) {
    EXPECT_EQ(b.report["published"]["table_address"].get<std::uint64_t>(), table);
    EXPECT_LT(table, kFourGiB);
  } else {
    EXPECT_TRUE(b.report["published"].contains("error"));
    EXPECT_EQ(table >= kFourGiB, form.memoryAbove4GiB && !form.csm);
  }

  if (!Installed("dmidecode")) GTEST_SKIP() << "dmidecode is not installed";
  const e2e::Run from3 = RunProgram(*Installed("dmidecode"), {"--from-dump", b.dump3});
  EXPECT_EQ(from3.exitStatus, 0) << from3.err;
  EXPECT_NE(from3.out.find("SMBIOS 3.0.0 present."), std::string::npos) << from3.out;
  EXPECT_NE(Structures(from3.out).find("Memory Device"), std::string::npos);
  if (both) {
    const e2e::Run from2 = RunProgram(*Installed("dmidecode"), {"--from-dump", b.dump2});
    EXPECT_NE(from2.out.find("SMBIOS 2.7 present."), std::string::npos) << from2.out;
    EXPECT_EQ(Structures(from2.out), Structures(from3.out));
  }

  // A legacy operating system's scan of the F segment finds each entry point the board placed.
  if (!Installed("biosdecode")) GTEST_SKIP() << "biosdecode is not installed";
  const e2e::Run scan = RunProgram(*Installed("biosdecode"), {"-d", b.lowMemory});
  EXPECT_EQ(scan.out.find("SMBIOS 3.0.0 present.") != std::string::npos, form.csm) << scan.out;
  EXPECT_EQ(scan.out.find("SMBIOS 2.7 present.") != std::string::npos, form.csm && both)
      << scan.out;
  if (form.csm) {
    // Both name the table the CSM16 placed in the E segment.
    EXPECT_NE(scan.out.find("Structure Table 64-bit Address: 0x00000000000E8000"),
              std::string::npos)
        << scan.out;
    if (both) {
      EXPECT_NE(scan.out.find("Structure Table Address: 0x000E8000"), std::string::npos)
          << scan.out;
    }
  }
}

TEST(Smbios3Readers, ADumpOfAnEntryPointTheBoardDoesNotPublishIsRefused) {
  e2e::ScratchDir scratch;
  const e2e::Run run =
      RunTool("smbios-boot", {e2e::Source("examples/uefi-only.yaml"), "--quiet", "--dump-bin",
                              scratch.Path("dump.bin"), "--dump-entry-point", "2"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("--dump-bin: the driver published no SMBIOS 2.x entry point"),
            std::string::npos)
      << run.err;
  // Without the option the dump holds the entry point there is.
  const e2e::Run plain = RunTool("smbios-boot", {e2e::Source("examples/uefi-only.yaml"), "--quiet",
                                                 "--dump-bin", scratch.Path("d.bin")});
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;
  const std::vector<unsigned char> dump = e2e::ReadBytes(scratch.Path("d.bin"));
  ASSERT_GE(dump.size(), 0x20u);
  EXPECT_EQ(std::string(dump.begin(), dump.begin() + 5), "_SM3_");
}

// ---- hwinfo, lshw and dmidecode on the sysfs folder ---------------------------------------------

// What a reader says of the board: the modules by socket (manufacturer, serial, part number,
// size in MB), the system and the BIOS.
struct Inventory {
  std::map<std::string, std::string> modules;  // locator -> "manufacturer|serial|part|MB"
  std::string system;                          // "manufacturer|product|version|serial"
  std::string bios;                            // "vendor|version|date"
};

std::string Trim(std::string text) {
  const std::size_t first = text.find_first_not_of(" \t\"");
  const std::size_t last = text.find_last_not_of(" \t\"");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// "2 GB", "2048 MB", "2GiB" as megabytes; 0 when no size is given.
unsigned long Megabytes(const std::string& text) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(text, &used);
  const std::string unit = Trim(text.substr(used));
  if (unit == "GB" || unit == "GiB") return value * 1024;
  if (unit == "kB" || unit == "KiB") return value / 1024;
  return value;
}

std::size_t Indentation(const std::string& line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t'))
    ++n;
  return n;
}

// Blocks of "key: value" lines, each block starting at a line that starts with `opener` and
// running over the lines indented deeper, up to the next node lshw opens ("*-").
std::vector<std::map<std::string, std::string>> Blocks(const std::string& output,
                                                       const std::string& opener) {
  std::vector<std::map<std::string, std::string>> blocks;
  std::istringstream lines(output);
  std::string line;
  bool inside = false;
  std::size_t depth = 0;
  while (std::getline(lines, line)) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty()) continue;
    if (trimmed.rfind(opener, 0) == 0) {
      blocks.emplace_back();
      inside = true;
      depth = Indentation(line);
      continue;
    }
    if (Indentation(line) <= depth || trimmed.rfind("*-", 0) == 0) inside = false;
    const std::size_t colon = trimmed.find(':');
    if (inside && colon != std::string::npos) {
      blocks.back()[Trim(trimmed.substr(0, colon))] = Trim(trimmed.substr(colon + 1));
    }
  }
  return blocks;
}

std::string Field(const std::map<std::string, std::string>& block, const std::string& key) {
  const auto found = block.find(key);
  return found == block.end() ? "" : found->second;
}

// Where a reader's text gives each item: the line that opens a block and the keys in it.
struct ReaderKeys {
  const char* memoryDevice;
  const char* emptySize;  // a Size value that says the socket is empty
  const char* locator;
  const char* manufacturer;
  const char* serial;
  const char* part;
  const char* system;
  const char* product;
  const char* systemSerial;
  const char* bios;
  const char* date;
};
constexpr ReaderKeys kDmidecode = {"Memory Device",      "No Module",     "Locator",
                                   "Manufacturer",       "Serial Number", "Part Number",
                                   "System Information", "Product Name",  "Serial Number",
                                   "BIOS Information",   "Release Date"};
constexpr ReaderKeys kHwinfo = {"Memory Device:", "No Memory",   "Location",     "Manufacturer",
                                "Serial",         "Part Number", "System Info:", "Product",
                                "Serial",         "BIOS Info:",  "Date"};

Inventory FromText(const std::string& out, const ReaderKeys& k) {
  Inventory inventory;
  for (const auto& device : Blocks(out, k.memoryDevice)) {
    const std::string size = Field(device, "Size");
    if (size.empty() || size.find(k.emptySize) != std::string::npos) continue;
    inventory.modules[Field(device, k.locator)] =
        Field(device, k.manufacturer) + "|" + Field(device, k.serial) + "|" +
        Field(device, k.part) + "|" + std::to_string(Megabytes(size));
  }
  for (const auto& system : Blocks(out, k.system)) {
    inventory.system = Field(system, "Manufacturer") + "|" + Field(system, k.product) + "|" +
                       Field(system, "Version") + "|" + Field(system, k.systemSerial);
  }
  for (const auto& bios : Blocks(out, k.bios)) {
    inventory.bios =
        Field(bios, "Vendor") + "|" + Field(bios, "Version") + "|" + Field(bios, k.date);
  }
  return inventory;
}

// lshw's nodes ("*-bank:0", "*-firmware", the top node) as blocks.
Inventory FromLshw(const std::string& out) {
  Inventory inventory;
  for (const auto& bank : Blocks(out, "*-bank")) {
    if (Field(bank, "size").empty()) continue;  // an empty socket
    inventory.modules[Field(bank, "slot")] = Field(bank, "vendor") + "|" + Field(bank, "serial") +
                                             "|" + Field(bank, "product") + "|" +
                                             std::to_string(Megabytes(Field(bank, "size")));
  }
  for (const auto& firmware : Blocks(out, "*-firmware")) {
    inventory.bios = Field(firmware, "vendor") + "|" + Field(firmware, "version") + "|" +
                     Field(firmware, "date");
  }
  // The top node, named by the host, comes first; its product carries the SKU in brackets:
  // "Fabrikam D-2350 Desktop (D2350-...)".
  const auto top = Blocks(out, Trim(out.substr(0, out.find('\n'))));
  if (!top.empty()) {
    std::string product = Field(top[0], "product");
    if (const std::size_t bracket = product.find(" ("); bracket != std::string::npos)
      product = product.substr(0, bracket);
    inventory.system = Field(top[0], "vendor") + "|" + product + "|" + Field(top[0], "version") +
                       "|" + Field(top[0], "serial");
  }
  return inventory;
}

// Whether this process may make a private mount namespace and bind a folder there (root, and a
// kernel and container that allow it); the reason when not.
std::string NamespaceRefusal(const std::string& unshare) {
  if (geteuid() != 0) return "not running as root";
  const e2e::Run probe = RunProgram(unshare, {"-m", "true"});
  if (probe.exitStatus != 0) return "unshare -m is refused here: " + probe.err;
  return "";
}

TEST_P(Smbios3Readers, HwinfoLshwAndDmidecodeAgreeOnTheSysfsFolder) {
  const BoardForm& form = GetParam();
  for (const char* program : {"unshare", "dmidecode", "hwinfo", "lshw"}) {
    if (!Installed(program)) GTEST_SKIP() << program << " is not installed";
  }
  if (const std::string refusal = NamespaceRefusal(*Installed("unshare")); !refusal.empty()) {
    GTEST_SKIP() << "cannot bind a folder over /sys/firmware in a private mount namespace ("
                 << refusal << "); the sysfs readers are not run";
  }
  e2e::ScratchDir scratch;
  const Booted b = Boot(form, scratch);
  ASSERT_EQ(b.boot.exitStatus, 0) << b.boot.err;
  EXPECT_EQ(e2e::ReadBytes(b.sysfs + "/smbios_entry_point").size(), 0x18u);

  // The folder stands where Linux keeps it, in a namespace of its own, so that the readers find
  // the board's table and nothing of the machine the test runs on.
  const std::string firmware = scratch.Path("firmware");
  const auto inNamespace = [&](const std::string& command) {
    return RunProgram(
        *Installed("unshare"),
        {"-m", "sh", "-c", "mount --bind '" + firmware + "' /sys/firmware && " + command});
  };
  const e2e::Run dmidecode = inNamespace(*Installed("dmidecode"));
  ASSERT_EQ(dmidecode.exitStatus, 0) << dmidecode.err;
  EXPECT_NE(dmidecode.out.find("Getting SMBIOS data from sysfs."), std::string::npos)
      << dmidecode.out;
  EXPECT_NE(dmidecode.out.find("SMBIOS 3.0.0 present."), std::string::npos) << dmidecode.out;
  const e2e::Run hwinfo = inNamespace(*Installed("hwinfo") + " --bios");
  const e2e::Run lshw = inNamespace(*Installed("lshw") + " -class system -class memory");
  ASSERT_EQ(hwinfo.exitStatus, 0) << hwinfo.err;
  ASSERT_EQ(lshw.exitStatus, 0) << lshw.err;
  EXPECT_NE(hwinfo.out.find("SMBIOS Version: 3.0"), std::string::npos) << hwinfo.out;
  EXPECT_NE(lshw.out.find("smbios-3.0.0"), std::string::npos) << lshw.out;

  const Inventory expected = FromText(dmidecode.out, kDmidecode);
  // The example board's three modules, the fourth socket empty.
  ASSERT_EQ(expected.modules.size(), 3u) << dmidecode.out;
  EXPECT_EQ(expected.modules.at("DIMM_A2"), "Hynix Semiconductor|214E0B95|HMT325U6CFR8C-H9|2048");
  for (const auto& [reader, inventory] : {std::pair{"hwinfo", FromText(hwinfo.out, kHwinfo)},
                                          std::pair{"lshw", FromLshw(lshw.out)}}) {
    EXPECT_EQ(inventory.modules, expected.modules) << reader;
    EXPECT_EQ(inventory.system, expected.system) << reader;
    EXPECT_EQ(inventory.bios, expected.bios) << reader;
  }
}

INSTANTIATE_TEST_SUITE_P(BoardForms, Smbios3Readers, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<BoardForm>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace

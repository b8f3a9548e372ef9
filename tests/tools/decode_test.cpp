// The published table of the example platform as the operating system's decoders see it:
// dmidecode reads the --dump-bin file, and dmidecode -d and biosdecode -d find the entry point
// in the F segment of the --low-memory image and read the same table from the legacy region.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/tools/tool_run.h"

namespace {

using e2e::Installed;
using e2e::RunProgram;
using e2e::RunTool;

// dmidecode's output, one block per structure ("Handle 0x000E, DMI type 17, 34 bytes" to the
// next "Handle" line), keyed by handle.
std::map<std::string, std::string> Blocks(const std::string& output) {
  std::map<std::string, std::string> blocks;
  std::size_t at = output.find("Handle 0x");
  while (at != std::string::npos) {
    // The leading newline ties the match to the start of a line. It is left out of the block, and
    // next + 1 below steps over it, so each pass begins at the H of "Handle".
    const std::size_t next = output.find("\nHandle 0x", at + 1);
    const std::string block =
        output.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // "Handle " is 7 characters long and the handle after it 6, so "Handle 0x000E, DMI type 17" is
    // stored under "0x000E". If a handle came up twice, the later block would replace the earlier.
    blocks[block.substr(7, 6)] = block;
    at = next == std::string::npos ? next : next + 1;
  }
  return blocks;
}

// The decoding after the lines that name the source ("Reading ... from file", "Scanning ...").
std::string Structures(const std::string& output) {
  const std::size_t at = output.find("Handle 0x");
  return at == std::string::npos ? "" : output.substr(at);
}

// Boots the example once and shares the dumps and the result among all the tests. The tests only
// read these files; one that needs another boot makes its own scratch folder.
class ExamplePlatformDecoded : public testing::Test {
 protected:
  // The scratch folder has to exist first because the boot writes both files into it. The exit
  // status is not checked here but in SetUp, so each test reports a failed boot with the tool's
  // error text.
  static void SetUpTestSuite() {
    scratch_ = new e2e::ScratchDir;
    boot_ =
        new e2e::Run(RunTool("smbios-boot", {"--quiet", "--dump-bin", scratch_->Path("dump.bin"),
                                             "--low-memory", scratch_->Path("low.bin")}));
  }
  static void TearDownTestSuite() {
    delete boot_;
    delete scratch_;
  }
  void SetUp() override {
    // Checked before the skip, so a failed boot shows as a failure even on a machine without
    // dmidecode. Skipping in SetUp also keeps the test body from running, which is why the tests
    // can dereference Installed("dmidecode") without another check.
    ASSERT_EQ(boot_->exitStatus, 0) << boot_->err;
    if (!Installed("dmidecode")) GTEST_SKIP() << "dmidecode is not installed";
  }
  static std::string FromDump() {
    return RunProgram(*Installed("dmidecode"), {"--from-dump", scratch_->Path("dump.bin")}).out;
  }

  // Static pointers, since SetUpTestSuite runs before any fixture object exists. They are valid
  // from there until TearDownTestSuite deletes them.
  static e2e::ScratchDir* scratch_;
  static e2e::Run* boot_;
};
e2e::ScratchDir* ExamplePlatformDecoded::scratch_ = nullptr;
e2e::Run* ExamplePlatformDecoded::boot_ = nullptr;

TEST_F(ExamplePlatformDecoded, EveryStructureIsDecodedWithoutComplaint) {
  const e2e::Run dmidecode =
      RunProgram(*Installed("dmidecode"), {"--from-dump", scratch_->Path("dump.bin")});
  EXPECT_EQ(dmidecode.exitStatus, 0) << dmidecode.err;
  EXPECT_EQ(dmidecode.err, "");
  EXPECT_NE(dmidecode.out.find("SMBIOS 2.7 present."), std::string::npos);
  // The counts per type below add up to the same 21, so together they leave no room for a
  // structure of another type.
  EXPECT_NE(dmidecode.out.find("21 structures occupying 1239 bytes."), std::string::npos)
      << dmidecode.out;
  // What dmidecode says of a table whose entry point, lengths or strings do not add up.
  for (const char* complaint : {"Invalid", "Wrong DMI", "checksum", "OUT OF SPEC", "BAD INDEX",
                                "Bad", "truncated", "Unknown Type"}) {
    // The last pattern is "Unknown Type" and not just "Unknown", because the empty slot DIMM_B2
    // properly decodes with "Type: Unknown".
    EXPECT_EQ(dmidecode.out.find(complaint), std::string::npos) << complaint << "\n"
                                                                << dmidecode.out;
  }
  const struct {
    const char* type;
    int count;
  } kStructures[] = {{"0", 1},  {"1", 1},  {"2", 1},  {"3", 1},  {"4", 1},  {"9", 3},  {"10", 1},
                     {"13", 1}, {"16", 2}, {"17", 4}, {"19", 2}, {"41", 2}, {"127", 1}};
  for (const auto& s : kStructures) {
    // The comma ends the number: without it, "DMI type 1" would also count types 10, 13, 16, 17,
    // 19 and 127.
    const std::string tag = std::string("DMI type ") + s.type + ",";
    int found = 0;
    for (std::size_t at = dmidecode.out.find(tag); at != std::string::npos;
         at = dmidecode.out.find(tag, at + 1)) {
      ++found;
    }
    EXPECT_EQ(found, s.count) << "type " << s.type;
  }
}

TEST_F(ExamplePlatformDecoded, ShowsTheValuesTheDynamicUpdatesWrote) {
  const auto blocks = Blocks(FromDump());
  // Some entries span a line break to tie a status to the device named just above it, as with
  // "Type: Sound\n\tStatus: Disabled". The address ranges fit together: 0x000D starts at 0 and
  // covers 4 GB with two 2 GB modules, so 0x0011 starts at 0x00100000000, which is 4 GB, and
  // covers the one module of the second array.
  const struct {
    const char* handle;
    std::vector<std::string> lines;
  } kCases[] = {
      {"0x0005", {"Designation: PCIEX16_1", "Current Usage: In Use", "Bus Address: 0000:01:00.0"}},
      {"0x0006",
       {"Designation: PCIEX1_1", "Current Usage: Available", "Bus Address: 0000:02:00.0"}},
      {"0x0007", {"Designation: PCI1", "Current Usage: In Use", "Bus Address: 0000:04:00.0"}},
      {"0x0008",
       {"Type: Video\n\tStatus: Enabled", "Type: Ethernet\n\tStatus: Enabled",
        "Type: Sound\n\tStatus: Disabled"}},
      {"0x0009", {"Onboard LAN", "Type: Ethernet\n\tStatus: Enabled", "Bus Address: 0000:03:00.0"}},
      {"0x000A", {"Onboard SATA", "Status: Enabled", "Bus Address: 0000:00:1f.2"}},
      {"0x000B",
       {"Installable Languages: 3", "\t\ten|US|iso8859-1\n\t\tfr|FR|iso8859-1\n\t\tde|DE|iso8859-1",
        "Currently Installed Language: en|US|iso8859-1"}},
      {"0x000C", {"Error Correction Type: None", "Maximum Capacity: 8 GB", "Number Of Devices: 2"}},
      {"0x000D", {"Starting Address: 0x00000000000", "Range Size: 4 GB", "Partition Width: 2"}},
      {"0x000E",
       {"Total Width: 64 bits", "Data Width: 64 bits", "Size: 2 GB", "Locator: DIMM_A1",
        "Type: DDR3", "Speed: 1333", "Manufacturer: Kingston ", "Serial Number: 8A3F12C7",
        "Part Number: 99U5471-012.A00LF", "Rank: 2", "Configured Memory Speed: 1333"}},
      {"0x000F",
       {"Size: 2 GB", "Type: DDR3", "Manufacturer: Hynix Semiconductor\n",
        "Serial Number: 214E0B95", "Part Number: HMT325U6CFR8C-H9", "Rank: 1"}},
      {"0x0010", {"Error Correction Type: None", "Maximum Capacity: 8 GB"}},
      {"0x0011", {"Starting Address: 0x00100000000", "Range Size: 2 GB", "Partition Width: 1"}},
      {"0x0012",
       {"Total Width: 64 bits", "Data Width: 64 bits", "Size: 2 GB", "Type: DDR2", "Speed: 800",
        "Manufacturer: Elpida ", "Serial Number: 051B6CE2", "Part Number: EBE21UE8ACWA-8G-E",
        "Rank: 2"}},
      {"0x0013", {"Locator: DIMM_B2", "Size: No Module Installed", "Type: Unknown"}},
  };
  for (const auto& c : kCases) {
    // ASSERT, because blocks.at below would throw for a handle that is not in the output.
    ASSERT_TRUE(blocks.count(c.handle)) << c.handle;
    for (const std::string& line : c.lines) {
      EXPECT_NE(blocks.at(c.handle).find(line), std::string::npos)
          << c.handle << " lacks \"" << line << "\":\n"
          << blocks.at(c.handle);
    }
  }
}

TEST_F(ExamplePlatformDecoded, BothSpdSourcesGiveTheSameTable) {
  // The same board with the SPD HOB left out: the driver reads the modules over SMBus.
  const e2e::ScratchDir scratch;
  std::string yaml = e2e::ReadText(e2e::Source("examples/platform.yaml"));
  // Only this setting changes, so a difference between the two decodings comes from the way the
  // module data was read.
  yaml = e2e::Replace(yaml, "  hob: true", "  hob: false");
  // The copy of the description lies in this test's own folder, and its relative spd/ paths need
  // the dumps beside it.
  std::filesystem::create_directory_symlink(e2e::Source("examples/spd"), scratch.Path("spd"));
  const std::string description = scratch.Write("smbus.yaml", yaml);
  const e2e::Run boot =
      RunTool("smbios-boot", {description, "--quiet", "--dump-bin", scratch.Path("dump.bin")});
  ASSERT_EQ(boot.exitStatus, 0) << boot.err;
  const std::string smbus =
      RunProgram(*Installed("dmidecode"), {"--from-dump", scratch.Path("dump.bin")}).out;
  // The lines before the first handle name the dump file, whose path differs between the two runs,
  // so they are cut off on both sides.
  EXPECT_EQ(Structures(smbus), Structures(FromDump()));
}

TEST_F(ExamplePlatformDecoded, LegacyDecodersFindTheEntryPointInTheFSegment) {
  const std::vector<unsigned char> low = e2e::ReadBytes(scratch_->Path("low.bin"));
  // Exactly 1 MiB, addresses 0 to 0xFFFFF. The ASSERT keeps the scan below within the vector: its
  // last step reads up to 0xFFFF0 + 3.
  ASSERT_EQ(low.size(), 0x100000u);
  // Where a legacy OS finds the anchor: on a 16-byte boundary of the F segment.
  std::size_t anchor = 0;
  // With more than one match the highest address is kept. The scan starts at 0xF0000, so 0 can
  // stand for "not found".
  for (std::size_t p = 0xF0000; p < 0x100000; p += 16) {
    if (low[p] == '_' && low[p + 1] == 'S' && low[p + 2] == 'M' && low[p + 3] == '_') anchor = p;
  }
  ASSERT_NE(anchor, 0u) << "no _SM_ anchor in the F segment";

  // dmidecode and biosdecode accept an entry point only when both checksums add up.
  const e2e::Run dmidecode = RunProgram(*Installed("dmidecode"), {"-d", scratch_->Path("low.bin")});
  EXPECT_EQ(dmidecode.exitStatus, 0) << dmidecode.out << dmidecode.err;
  EXPECT_NE(dmidecode.out.find("SMBIOS 2.7 present."), std::string::npos) << dmidecode.out;
  // Addresses are printed with eight digits, so this prefix matches 0x000E0000 to 0x000EFFFF, the
  // whole E segment.
  EXPECT_NE(dmidecode.out.find("Table at 0x000E"), std::string::npos) << "not in the E segment:\n"
                                                                      << dmidecode.out;
  EXPECT_EQ(Structures(dmidecode.out), Structures(FromDump()));

  const std::optional<std::string> biosdecode = Installed("biosdecode");
  // The dmidecode checks have already run by this point; only the biosdecode part is left out.
  if (!biosdecode) GTEST_SKIP() << "biosdecode is not installed";
  const e2e::Run bios = RunProgram(*biosdecode, {"-d", scratch_->Path("low.bin")});
  EXPECT_EQ(bios.exitStatus, 0) << bios.err;
  // The length 1239 and the count 21 are the figures dmidecode gives for the dump file, so a
  // change to the example platform has to be made in both tests.
  for (const char* line : {"SMBIOS 2.7 present.", "Structure Table Length: 1239 bytes",
                           "Structure Table Address: 0x000E", "Number Of Structures: 21",
                           "Maximum Structure Size: 112 bytes"}) {
    EXPECT_NE(bios.out.find(line), std::string::npos) << line << "\n" << bios.out;
  }
}

}  // namespace

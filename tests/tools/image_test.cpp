// smbios-image: the volume it writes is one UEFIExtract reads, holding the table image file and
// its section; `show` walks what it is given and names problems at their offsets. The volume
// writer underneath is checked against UEFIExtract with several files and sections as well.
#include <string>

#include <gtest/gtest.h>

#include "sim/firmware.h"
#include "sim/firmware_volume.h"
#include "tests/tools/tool_run.h"

namespace {

using e2e::RunTool;

// Takes the characters as they are, without a terminating zero, so the section bodies compared
// later have exactly the text's length.
sim::Bytes Text(const std::string& text) {
  return sim::Bytes(text.begin(), text.end());
}

// Checks the volume writer apart from smbios-image, with a layout the tool itself does not
// produce: two files, several sections in one of them, and a sub-type GUID that occurs in both
// files.
TEST(FirmwareVolumeWriter, UefiExtractReadsEveryFileAndTheWantedSection) {
  const std::optional<std::string> uefiExtract = e2e::Installed("UEFIExtract");
  if (!uefiExtract) GTEST_SKIP() << "UEFIExtract (uefitool-cli) is not installed";
  constexpr EFI_GUID kOtherFile = {
      0x5B1C7E60, 0x3D0A, 0x4E8B, {0x9A, 0x41, 0x22, 0x6F, 0x0C, 0x73, 0xB8, 0x15}};
  constexpr EFI_GUID kSubtype1 = {
      0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  constexpr EFI_GUID kSubtype2 = {
      0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
  constexpr std::uint8_t kRaw = 0x19;  // EFI_SECTION_RAW
  // The wanted 0x18 section is not the table file's first section.
  const sim::Bytes image = sim::BuildFirmwareVolume({
      {kTableImageFileGuid,
       sim::kFvFileTypeFreeform,
       {sim::RawSection(kRaw, {0xA1}), sim::FreeformSubtypeGuidSection(kSubtype1, Text("first")),
        sim::FreeformSubtypeGuidSection(kSubtype2, Text("second"))}},
      {kOtherFile,
       sim::kFvFileTypeFreeform,
       {sim::FreeformSubtypeGuidSection(kSubtype1, Text("other"))}},
  });
  const e2e::ScratchDir scratch;
  const std::string volume = scratch.Write("volume.fv", std::string(image.begin(), image.end()));

  // The report lists every file and section, and no check of UEFIExtract complains.
  const e2e::Run report = e2e::RunProgram(*uefiExtract, {volume, "report"});
  EXPECT_EQ(report.exitStatus, 0) << report.out << report.err;
  // Both streams are searched together, so it does not matter to which of them the program writes
  // its complaints.
  EXPECT_EQ((report.out + report.err).find("invalid"), std::string::npos)
      << report.out << report.err;
  const std::string tree = e2e::ReadText(volume + ".report.txt");
  // GuidText gives the GUIDs in the form the report prints, so the names need not be repeated as
  // text.
  EXPECT_NE(tree.find(sim::GuidText(kTableImageFileGuid)), std::string::npos) << tree;
  EXPECT_NE(tree.find(sim::GuidText(kOtherFile)), std::string::npos) << tree;
  EXPECT_NE(tree.find("Freeform subtype GUID"), std::string::npos) << tree;

  // The first 0x18 section of the table file, unpacked, is its data after the sub-type GUID.
  const e2e::Run body =
      e2e::RunProgram(*uefiExtract, {volume, sim::GuidText(kTableImageFileGuid), "-o",
                                     scratch.Path("out"), "-m", "body", "-t", "18"});
  EXPECT_EQ(body.exitStatus, 0) << body.out << body.err;
  // Exactly "first" means that the raw section before it was passed over, and that neither the
  // section's header, its GUID nor alignment padding got into the body.
  EXPECT_EQ(e2e::ReadText(scratch.Path("out/body.bin")), "first");
}

// Writes the table both as a bare file and inside a volume in one build, so that the section body
// unpacked by the independent reader can be compared with the bare file.
TEST(SmbiosImage, UefiExtractFindsTheTableImageFileAndItsSection) {
  const std::optional<std::string> uefiExtract = e2e::Installed("UEFIExtract");
  if (!uefiExtract) GTEST_SKIP() << "UEFIExtract (uefitool-cli) is not installed";
  const e2e::ScratchDir scratch;
  const e2e::Run build =
      RunTool("smbios-image", {"build", e2e::Source("examples/platform.yaml"), "-o",
                               scratch.Path("table.bin"), "--fv", scratch.Path("table.fv")});
  ASSERT_EQ(build.exitStatus, 0) << build.err;

  const e2e::Run report = e2e::RunProgram(*uefiExtract, {scratch.Path("table.fv"), "report"});
  EXPECT_EQ(report.exitStatus, 0) << report.out << report.err;
  const std::string tree = e2e::ReadText(scratch.Path("table.fv.report.txt"));
  EXPECT_NE(tree.find("File            | Freeform              |"), std::string::npos) << tree;
  EXPECT_NE(tree.find("-- DAF4BF89-CE71-4917-B522-C89D32FBC59F"), std::string::npos) << tree;
  EXPECT_NE(tree.find("Section         | Freeform subtype GUID |"), std::string::npos) << tree;

  // The section body, as UEFIExtract unpacks it, is the table smbios-image wrote.
  const e2e::Run body = e2e::RunProgram(
      *uefiExtract, {scratch.Path("table.fv"), "DAF4BF89-CE71-4917-B522-C89D32FBC59F", "-o",
                     scratch.Path("extracted"), "-m", "body", "-t", "18"});
  EXPECT_EQ(body.exitStatus, 0) << body.out << body.err;
  // The comparison is byte for byte, so padding added at the end of the section would fail it as
  // well.
  EXPECT_EQ(e2e::ReadBytes(scratch.Path("extracted/body.bin")),
            e2e::ReadBytes(scratch.Path("table.bin")));
}

TEST(SmbiosImage, ShowListsStructuresAndNamesProblemsAtTheirOffsets) {
  const e2e::ScratchDir scratch;
  ASSERT_EQ(RunTool("smbios-image", {"build", e2e::Source("examples/platform.yaml"), "--fv",
                                     scratch.Path("table.fv")})
                .exitStatus,
            0);
  const e2e::Run volume = RunTool("smbios-image", {"show", scratch.Path("table.fv")});
  EXPECT_EQ(volume.exitStatus, 0) << volume.err;
  for (const char* line :
       {"table image file DAF4BF89-CE71-4917-B522-C89D32FBC59F, section type 0x18",
        "21 structures, 1207 bytes through the end-of-table structure",
        "handle 0x000E  type 17 Memory Device  length 0x22", "0x17 Manufacturer",
        "string 3: \"Not Specified      \"", "no problems found"}) {
    EXPECT_NE(volume.out.find(line), std::string::npos) << line << "\n" << volume.out;
  }

  // Two structures with handle 5, the second naming a string it does not hold.
  const std::string table =
      std::string(
          "\x0B\x05\x05\x00\x01"
          "A\0\0",
          8) +
      std::string(
          "\x09\x11\x05\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
          "B\0\0",
          20) +
      std::string("\x7F\x04\x06\x00\0\0", 6);
  const e2e::Run bad = RunTool("smbios-image", {"show", scratch.Write("bad.bin", table)});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_NE(bad.out.find("offset 0x0008: handle 0x0005 is used twice (also at offset 0x0000)"),
            std::string::npos)
      << bad.out;
  EXPECT_NE(
      bad.out.find("offset 0x000C: type 9 (System Slots), handle 0x0005: Slot Designation names "
                   "string 2, but the structure holds 1"),
      std::string::npos)
      << bad.out;

  // Unsorted handles 3 then 2: the handle after the last, 3, is taken; loading seals the
  // end-of-table structure to the next free one, 4, and the table loads.
  const std::string unsorted = std::string(
                                   "\x0B\x05\x03\x00\x01"
                                   "A\0\0",
                                   8) +
                               std::string(
                                   "\x0B\x05\x02\x00\x01"
                                   "B\0\0",
                                   8) +
                               std::string("\x7F\x04\x00\x00\0\0", 6);
  const e2e::Run sealed = RunTool("smbios-image", {"show", scratch.Write("sealed.bin", unsorted)});
  EXPECT_EQ(sealed.exitStatus, 0) << sealed.out;
  EXPECT_NE(sealed.out.find("no problems found"), std::string::npos) << sealed.out;
  // The end-of-table structure's own handle, reserved or not, is no problem either: sealing
  // replaces it.
  const std::string reservedEnd = unsorted.substr(0, 8) + std::string("\x7F\x04\xFF\xFF\0\0", 6);
  const e2e::Run end = RunTool("smbios-image", {"show", scratch.Write("end.bin", reservedEnd)});
  EXPECT_EQ(end.exitStatus, 0) << end.out;
  EXPECT_NE(end.out.find("no problems found"), std::string::npos) << end.out;
  // Handles 0xFFFD, 0xFFFC, then 0xFFFB: every handle from 0xFFFC to 0xFFFD is held, and no
  // free one is left below the reserved 0xFFFE.
  std::string full;
  for (const char low : {'\xFD', '\xFC', '\xFB'})
    full += std::string("\x0B\x05") + low +
            std::string(
                "\xFF\x01"
                "A\0\0",
                5);
  full += std::string("\x7F\x04\x00\x00\0\0", 6);
  const e2e::Run noHandle = RunTool("smbios-image", {"show", scratch.Write("full.bin", full)});
  EXPECT_EQ(noHandle.exitStatus, 1);
  EXPECT_NE(noHandle.out.find("offset 0x0018: the end-of-table structure cannot be sealed: every "
                              "handle from 0xFFFC (the handle before it plus one) to 0xFFFD is "
                              "held"),
            std::string::npos)
      << noHandle.out;
}

// Handles 0x0000, 0x0401, 0x0400: the handle after the last is held. The tools build the image
// as the driver now loads it, and the boot publishes the three structures with the end-of-table
// structure sealed to 0x0402.
TEST(SmbiosImage, BuildsAndBootsAnImageWhoseLastHandlePlusOneIsHeld) {
  const e2e::ScratchDir scratch;
  const std::string description =
      scratch.Write("unsorted.yaml",
                    "table:\n  structures:\n"
                    "    - {type: 11, handle: 0x0000, fields: {Count: 1}, strings: [A]}\n"
                    "    - {type: 11, handle: 0x0401, fields: {Count: 1}, strings: [B]}\n"
                    "    - {type: 11, handle: 0x0400, fields: {Count: 1}, strings: [C]}\n"
                    "    - {type: 127}\n");
  const e2e::Run build =
      RunTool("smbios-image", {"build", description, "-o", scratch.Path("unsorted.bin")});
  ASSERT_EQ(build.exitStatus, 0) << build.err;
  const e2e::Run boot = RunTool("smbios-boot", {description, "--no-dmidecode"});
  ASSERT_EQ(boot.exitStatus, 0) << boot.err;
  for (const char* line : {"    handle 0x0000  type 11 OEM Strings", "    handle 0x0401  type 11",
                           "    handle 0x0400  type 11", "    handle 0x0402  type 127"}) {
    EXPECT_NE(boot.out.find(line), std::string::npos) << line << "\n" << boot.out;
  }
}

// A table must come out the same whether the boot takes it from a finished volume or builds it
// from the description.
TEST(SmbiosImage, BootsFromTheVolumeItWrote) {
  const e2e::ScratchDir scratch;
  ASSERT_EQ(RunTool("smbios-image", {"build", e2e::Source("examples/platform.yaml"), "--fv",
                                     scratch.Path("table.fv")})
                .exitStatus,
            0);
  const e2e::Run fromVolume =
      RunTool("smbios-boot", {"--firmware-volume", scratch.Path("table.fv"), "--quiet",
                              "--dump-bin", scratch.Path("volume.bin")});
  // Names no description, so the tool uses its default one. The comparison below holds only as
  // long as that describes the same board as examples/platform.yaml.
  const e2e::Run fromYaml =
      RunTool("smbios-boot", {"--quiet", "--dump-bin", scratch.Path("yaml.bin")});
  ASSERT_EQ(fromVolume.exitStatus, 0) << fromVolume.err;
  ASSERT_EQ(fromYaml.exitStatus, 0) << fromYaml.err;
  // These are dumps of what was published, so the driver's changes during the boot are part of the
  // comparison and not just the image it loaded.
  EXPECT_EQ(e2e::ReadBytes(scratch.Path("volume.bin")), e2e::ReadBytes(scratch.Path("yaml.bin")));
}

}  // namespace

namespace {

TEST(SmbiosImage, ShowsOneStructureAndDiffsAnyTwoTables) {
  const e2e::ScratchDir scratch;
  ASSERT_EQ(
      RunTool("smbios-boot", {"--quiet", "--dump-bin", scratch.Path("published.bin")}).exitStatus,
      0);
  ASSERT_EQ(RunTool("smbios-image", {"build", e2e::Source("examples/platform.yaml"), "--fv",
                                     scratch.Path("image.fv")})
                .exitStatus,
            0);
  const struct {
    std::vector<std::string> arguments;
    int exitStatus;
    std::vector<std::string> lines;  // in the output
    std::vector<std::string> absent;
  } kCases[] = {
      {{"show", scratch.Path("published.bin"), "--handle", "0x0E"},
       0,
       {"handle 0x000E  type 17 Memory Device", "no problems found"},
       {"type 9 System Slots"}},
      {{"show", scratch.Path("image.fv"), "--type", "9"},
       0,
       {"handle 0x0005  type 9 System Slots", "handle 0x0007  type 9 System Slots"},
       {"type 17 Memory Device"}},
      {{"diff", scratch.Path("image.fv"), scratch.Path("published.bin")},
       1,
       {"handle 0x0005  type 9 System Slots  \"PCIEX16_1\"",
        "  Current Usage (0x07): 0x03 (Available) -> 0x04 (In use)"},
       {}},
      {{"diff", e2e::Source("examples/platform.yaml"), scratch.Path("image.fv")},
       0,
       {"no structure differs"},
       {}},
  };
  for (const auto& c : kCases) {
    const e2e::Run run = RunTool("smbios-image", c.arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << c.arguments[0] << "\n" << run.err;
    for (const std::string& line : c.lines)
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    for (const std::string& line : c.absent)
      EXPECT_EQ(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  // As with dmidecode, a type the table does not hold selects nothing, which is no error.
  const e2e::Run none =
      RunTool("smbios-image", {"show", scratch.Path("published.bin"), "--type", "99"});
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(none.out.find("  type "), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("no problems found"), std::string::npos) << none.out;
}

}  // namespace

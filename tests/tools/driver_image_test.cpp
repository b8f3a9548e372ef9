// The driver image a board carries, end to end: the volume smbios-image writes holds it as a DXE
// driver file that UEFIExtract reads without complaint, smbios-boot dispatches it from the
// volume, and what it publishes is byte for byte what the host-linked driver publishes.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/platform/uefi_guids.h"
#include "sim/driver_file.h"
#include "sim/firmware.h"
#include "sim/firmware_volume.h"
#include "sim/pe_loader.h"
#include "tests/tools/tool_run.h"

namespace {

using e2e::RunTool;

// Every message UEFIExtract prints, but the one it prints for any image without a volume top
// file: that file holds the reset vector and lies in the boot-block volume, never in a DXE one.
std::vector<std::string> Complaints(const e2e::Run& run) {
  // Compared with whole lines below, so the message is passed over only in exactly this wording.
  // With anything added to it, it counts as a complaint.
  const std::string kNoTopFile =
      "parse: not a single Volume Top File is found, the image may be corrupted";
  std::vector<std::string> lines;
  // The line break between the two streams keeps the last line of standard output from running
  // into the first of standard error when the former has no line end. The blank line this can give
  // is dropped below.
  const std::string all = run.out + "\n" + run.err;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    // A last line without a line end runs to the end of the text. The next start is then one past
    // the size, which ends the loop.
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    if (!line.empty() && line != kNoTopFile) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Builds a volume from the example and lets an independent reader take it apart, first as a
// listing of files and sections, then as the raw bodies of two sections. Skipped where that reader
// is not installed.
TEST(DriverFile, UefiExtractListsBothFilesAndTheDriversSections) {
  const std::optional<std::string> uefiExtract = e2e::Installed("UEFIExtract");
  if (!uefiExtract) GTEST_SKIP() << "UEFIExtract (uefitool-cli) is not installed";
  const e2e::ScratchDir scratch;
  const std::string volume = scratch.Path("board.fv");
  const e2e::Run build =
      RunTool("smbios-image", {"build", e2e::Source("examples/platform.yaml"), "--fv", volume});
  ASSERT_EQ(build.exitStatus, 0) << build.err;
  EXPECT_NE(build.out.find("driver file 18E3E9DC-9603-4544-861F-92C99776E6B8 (SmbiosTableDriver)"),
            std::string::npos)
      << build.out;

  // The report command leaves its tree in a file named after the volume with .report.txt added,
  // which is read below. What the program prints itself holds the complaints.
  const e2e::Run report = e2e::RunProgram(*uefiExtract, {volume, "report"});
  EXPECT_EQ(report.exitStatus, 0);
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // complaints themselves.
  EXPECT_EQ(Complaints(report), std::vector<std::string>{}) << report.out << report.err;
  const std::string tree = e2e::ReadText(volume + ".report.txt");
  for (const char* line : {
           "File            | Freeform              |",
           "-- DAF4BF89-CE71-4917-B522-C89D32FBC59F",
           "Section         | Freeform subtype GUID |",
           "File            | DXE driver            |",
           "-- 18E3E9DC-9603-4544-861F-92C99776E6B8 | SmbiosTableDriver",
           "Section         | PE32 image            |",
           "Section         | DXE dependency        |",
           "Section         | UI                    |",
       }) {
    // Each text is looked for on its own, so the test asks that all are present but not in which
    // order. The padding inside the texts is the report's column layout and has to match exactly.
    EXPECT_NE(tree.find(line), std::string::npos) << line << "\n" << tree;
  }

  // The sections' bodies, as UEFIExtract unpacks them: the built image and the expression.
  struct Body {
    const char* type;
    std::vector<unsigned char> expected;
  };
  // The expected expression comes from the same function the simulator offers for the driver, and
  // the expected image from the built file, so neither is repeated here as bytes.
  const sim::Bytes depex = sim::SmbiosDriverDepex();
  const Body bodies[] = {
      {"10", e2e::ReadBytes(sim::DriverImagePath())},
      {"13", std::vector<unsigned char>(depex.begin(), depex.end())},
  };
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.type);
    // Both bodies are unpacked under the same name, body.bin, so each section type needs a
    // directory of its own.
    const std::string out = scratch.Path(std::string("body-") + b.type);
    const e2e::Run body = e2e::RunProgram(
        *uefiExtract,
        {volume, "18E3E9DC-9603-4544-861F-92C99776E6B8", "-o", out, "-m", "body", "-t", b.type});
    EXPECT_EQ(body.exitStatus, 0) << body.out << body.err;
    EXPECT_EQ(e2e::ReadBytes(out + "/body.bin"), b.expected);
  }
}

TEST(DriverFile, ShowNamesTheDriverFileAndNoDriverLeavesItOut) {
  const e2e::ScratchDir scratch;
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* files;  // show's first line ends with it
    bool driver;
  };
  const Case cases[] = {
      {"default", {}, "bytes, 2 files", true},
      {"--no-driver", {"--no-driver"}, "4096 bytes, 1 file", false},
  };
  const std::string kDriverLine =
      "driver file 18E3E9DC-9603-4544-861F-92C99776E6B8 (SmbiosTableDriver), PE32 " +
      std::to_string(e2e::ReadBytes(sim::DriverImagePath()).size()) + " bytes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"build", e2e::Source("examples/platform.yaml"), "--fv",
                                          scratch.Path("v.fv")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const e2e::Run build = RunTool("smbios-image", arguments);
    ASSERT_EQ(build.exitStatus, 0) << build.err;
    EXPECT_EQ(build.out.find(kDriverLine) != std::string::npos, c.driver) << build.out;
    const e2e::Run show = RunTool("smbios-image", {"show", scratch.Path("v.fv")});
    EXPECT_EQ(show.exitStatus, 0) << show.err;
    EXPECT_NE(show.out.find(std::string(c.files) + "\n"), std::string::npos) << show.out;
    EXPECT_EQ(show.out.find(kDriverLine) != std::string::npos, c.driver) << show.out;
    // Either way the table image file is the one the driver reads.
    EXPECT_NE(show.out.find("table image file DAF4BF89-CE71-4917-B522-C89D32FBC59F"),
              std::string::npos);
  }
}

// A bad --driver-image has to end the build with exit status 2, one line naming the image, and no
// volume on disk.
TEST(DriverFile, RefusesADriverImageTheLoaderWouldRefuse) {
  const e2e::ScratchDir scratch;
  struct Case {
    const char* name;
    std::string image;
    std::string message;  // a part of the one line on standard error
  };
  // The first image exists but holds only the ten characters of "plain text", which the loader
  // reports as truncated. The second is a path that is never written, so reading it fails before
  // its content matters.
  const Case cases[] = {
      {"not an image", scratch.Write("text.efi", "plain text"),
       scratch.Path("text.efi") + ": truncated"},
      {"absent", scratch.Path("absent.efi"),
       scratch.Path("absent.efi") + ": cannot read the driver image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A volume name for each case, so that the check for a missing file cannot be upset by another
    // case.
    const std::string volume = scratch.Path(std::string(c.name) + ".fv");
    const e2e::Run run = RunTool("smbios-image", {"build", e2e::Source("examples/platform.yaml"),
                                                  "--fv", volume, "--driver-image", c.image});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Counting line ends shows that the error is reported once, with no second message from a
    // later step.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(std::filesystem::exists(volume));
  }
}

// Keeps blank lines, unlike the splitting in Complaints, so that an index here matches the line in
// the report. "a\n\nb\n" gives "a", "" and "b": the final line end adds no empty entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The report without the line that names the driver.
std::vector<std::string> WithoutDriverLine(const std::string& report) {
  std::vector<std::string> kept = Lines(report);
  // A match at position 0 means the line starts with this text. That line names where the driver
  // came from and so differs between the two runs by design; every other line has to match.
  std::erase_if(kept, [](const std::string& line) { return line.rfind("  driver: ", 0) == 0; });
  return kept;
}

// Fails with the first lines that differ (the reports run to hundreds of lines).
void ExpectSameLines(const std::vector<std::string>& image, const std::vector<std::string>& linked,
                     const char* what) {
  // A difference in length is a failure but does not stop the comparison, because the first
  // differing lines show where the extra or missing line is.
  EXPECT_EQ(image.size(), linked.size()) << what;
  int shown = 0;
  // Stops at the shorter report's end, so neither index runs out of range. The limit of five
  // matters when one line is inserted: all lines after it shift and would be reported too.
  for (std::size_t i = 0; i < std::min(image.size(), linked.size()) && shown < 5; ++i) {
    if (image[i] == linked[i]) continue;
    ADD_FAILURE() << what << " line " << i + 1 << "\n  image:  " << image[i]
                  << "\n  linked: " << linked[i];
    ++shown;
  }
}

TEST(SmbiosBootImage, PublishesWhatTheLinkedDriverPublishes) {
  const e2e::ScratchDir scratch;
  // The example board with its modules read over SMBus instead of from the SPD HOB.
  std::string yaml = e2e::ReadText(e2e::Source("examples/platform.yaml"));
  yaml = e2e::Replace(yaml, "  hob: true", "  hob: false");
  std::filesystem::create_directory_symlink(std::filesystem::absolute(e2e::Source("examples/spd")),
                                            scratch.Path("spd"));
  const std::string smbus = scratch.Write("smbus.yaml", yaml);
  const std::string script = e2e::Source("examples/protocol-calls.jsonl");
  struct Case {
    const char* name;
    std::string description;
    std::string image;  // the image dispatched
  };
  const std::string ddr4Ddr5Image =
      (std::filesystem::path(sim::DriverImagePath()).parent_path() / "smbios-driver-ddr4-ddr5.efi")
          .string();
  const Case cases[] = {
      {"example, SPD HOB", e2e::Source("examples/platform.yaml"), sim::DriverImagePath()},
      {"example, ReadSpdByte", smbus, sim::DriverImagePath()},
      {"bare", e2e::Source("examples/bare.yaml"), sim::DriverImagePath()},
      // Built to decode DDR4 and DDR5: their SPD read through ReadSpdByte, from HOB records
      // (DDR4) and without a HOB (DDR5).
      {"DDR4 server", e2e::Source("examples/ddr4.yaml"), ddr4Ddr5Image},
      {"DDR5 desktop", e2e::Source("examples/ddr5.yaml"), ddr4Ddr5Image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> outputs[2];
    std::string reports[2];
    for (int linked = 0; linked < 2; ++linked) {
      const std::string tag = std::string(c.name) + (linked ? ".linked" : ".image");
      std::vector<std::string> files = {scratch.Path(tag + ".dump"), scratch.Path(tag + ".low"),
                                        scratch.Path(tag + ".jsonl")};
      std::vector<std::string> arguments = {c.description, "--script",     script,
                                            "--results",   files[2],       "--dump-bin",
                                            files[0],      "--low-memory", files[1]};
      if (linked) arguments.push_back("--linked-driver");
      const e2e::Run boot = RunTool("smbios-boot", arguments);
      ASSERT_EQ(boot.exitStatus, 0) << tag << "\n" << boot.err;
      reports[linked] = boot.out;
      for (const std::string& file : files)
        outputs[linked].push_back(e2e::ReadText(file));
    }
    EXPECT_NE(reports[0].find("  driver: " + c.image +
                              ", FV file 18E3E9DC-9603-4544-861F-92C99776E6B8 (SmbiosTableDriver)"),
              std::string::npos);
    EXPECT_NE(reports[1].find("  driver: the host-linked driver"), std::string::npos);
    ExpectSameLines(WithoutDriverLine(reports[0]), WithoutDriverLine(reports[1]), "report");
    ExpectSameLines(Lines(outputs[0][2]), Lines(outputs[1][2]), "--results");
    const char* names[] = {"--dump-bin", "--low-memory"};
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(outputs[0][i].empty()) << names[i];
      EXPECT_TRUE(outputs[0][i] == outputs[1][i]) << names[i] << " differs";
    }
  }
}

// A volume with the table image file, a driver file of the built image whose dependency
// expression is the one given (none when `depex` is null), and the extra files.
std::string VolumeWithDepex(const e2e::ScratchDir& scratch, const std::string& name,
                            const sim::Bytes* depex, const std::vector<sim::FvFile>& extra = {}) {
  const e2e::Run table = RunTool("smbios-image", {"build", e2e::Source("examples/platform.yaml"),
                                                  "-o", scratch.Path(name + ".bin")});
  // An EXPECT and not an ASSERT, because GoogleTest's fatal checks return without a value and
  // cannot stand in a function that returns a string.
  EXPECT_EQ(table.exitStatus, 0) << table.err;
  const std::vector<unsigned char> bytes = e2e::ReadBytes(scratch.Path(name + ".bin"));
  const std::vector<unsigned char> image = e2e::ReadBytes(sim::DriverImagePath());
  std::vector<sim::FvFile> files = {
      {kTableImageFileGuid,
       sim::kFvFileTypeFreeform,
       {sim::FreeformSubtypeGuidSection(kTableImageFileGuid,
                                        sim::Bytes(bytes.begin(), bytes.end()))}}};
  // A null expression leaves out the whole driver file, not just its dependency section. That
  // gives the volume without a driver that the tests below need.
  if (depex != nullptr) {
    sim::FvFile driver = sim::SmbiosDriverFile(sim::Bytes(image.begin(), image.end()));
    // Replaces the section at index 1 by position, so this relies on SmbiosDriverFile placing its
    // dependency expression second. If the order there changes, this line would overwrite another
    // section.
    driver.sections[1] = sim::RawSection(sim::kSectionDxeDepex, *depex);
    files.push_back(driver);
  }
  files.insert(files.end(), extra.begin(), extra.end());
  const sim::Bytes volume = sim::BuildFirmwareVolume(files);
  // Built from a pair of iterators, so zero bytes in the volume are kept and do not end the
  // string.
  return scratch.Write(name + ".fv", std::string(volume.begin(), volume.end()));
}

// Covers which driver wins when a volume is given: the one in the volume, the built one when the
// volume has none, and the one from --driver-image even when the volume has its own.
TEST(SmbiosBootImage, AGivenVolumeKeepsItsOwnDriverFileOrGetsTheBuiltOne) {
  const e2e::ScratchDir scratch;
  const sim::Bytes depex = sim::SmbiosDriverDepex();
  const std::string withDriver = VolumeWithDepex(scratch, "with", &depex);
  const std::string withoutDriver = VolumeWithDepex(scratch, "without", nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string driverLine;  // the start of the report's line naming the driver
  };
  // The two sources are told apart by the start of the report's line: "firmware volume" and its
  // path when the driver comes from the given volume, else the path of the image. The file's GUID
  // is the same in all three, so it could not tell them apart.
  const Case cases[] = {
      {"own driver file",
       {"--firmware-volume", withDriver},
       "  driver: firmware volume " + withDriver + ", FV file 18E3E9DC"},
      {"no driver file",
       {"--firmware-volume", withoutDriver},
       "  driver: " + sim::DriverImagePath() + ", FV file 18E3E9DC"},
      {"own driver file replaced",
       {"--firmware-volume", withDriver, "--driver-image", sim::DriverImagePath()},
       "  driver: " + sim::DriverImagePath() + ", FV file 18E3E9DC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--no-dmidecode");
    const e2e::Run run = RunTool("smbios-boot", arguments);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The report can be long, and the line looked for belongs near its top, so a failure prints
    // the first 800 characters only.
    EXPECT_NE(run.out.find(c.driverLine), std::string::npos) << run.out.substr(0, 800);
  }
}

// Every way to end up without a running driver needs a message of its own. Exit status 1 is for a
// well-formed driver whose dependency is not met; the other cases, where the input itself cannot
// be used, give 2.
TEST(SmbiosBootImage, SmbiosBootSaysWhyNoDriverRan) {
  const e2e::ScratchDir scratch;
  const std::string notAnImage = scratch.Write("not-an-image.efi", "plain text");
  // An invented GUID that no protocol of the simulated firmware carries, so the expression can
  // never hold. Its last eight bytes print as 0102-030405060708, which is the form the expected
  // message has.
  const sim::Bytes unknownProtocol =
      sim::DepexRequiringAll({{0x0BADF00D, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}});
  // A lone AND operator with nothing before it. Evaluation fails at the first byte, hence offset
  // 0x0 in the message.
  const sim::Bytes malformed = {sim::kDepexAnd};
  const sim::Bytes driverDepex = sim::SmbiosDriverDepex();
  constexpr EFI_GUID kOtherFile = {
      0x5B1C7E60, 0x3D0A, 0x4E8B, {0x9A, 0x41, 0x22, 0x6F, 0x0C, 0x73, 0xB8, 0x15}};
  // Two bytes are enough as an image, since the boot is expected to stop at the number of driver
  // files. The name is changed on the next line so that the two files in the volume do not share a
  // GUID.
  sim::FvFile otherDriver = sim::SmbiosDriverFile({'M', 'Z'});
  otherDriver.name = kOtherFile;
  const sim::FvFile rawFile = {kOtherFile, sim::kFvFileTypeRaw, {}};
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string message;  // a part of the one line on standard error
  };
  // The volumes are built while this table is filled, so all four exist before the first boot. The
  // raw-file case needs a volume without a driver: only then does the boot have to add one, which
  // means carrying the existing files over, and a raw file cannot be.
  const Case cases[] = {
      {"expression does not hold",
       {"--firmware-volume", VolumeWithDepex(scratch, "waits", &unknownProtocol)},
       1,
       "(FV file 18E3E9DC-9603-4544-861F-92C99776E6B8 (SmbiosTableDriver)): not started: needs "
       "0BADF00D-1234-5678-0102-030405060708, which is not installed"},
      {"malformed expression",
       {"--firmware-volume", VolumeWithDepex(scratch, "malformed", &malformed)},
       2,
       "not started: dependency expression at offset 0x0: AND needs two operands"},
      {"image the loader refuses", {"--driver-image", notAnImage}, 2, notAnImage},
      {"two driver files",
       {"--firmware-volume", VolumeWithDepex(scratch, "two", &driverDepex, {otherDriver})},
       2,
       "two.fv: the firmware volumes hold 2 driver files; the simulated firmware starts one "
       "driver"},
      {"a raw file the driver file cannot be added beside",
       {"--firmware-volume", VolumeWithDepex(scratch, "raw", nullptr, {rawFile})},
       2,
       "raw.fv: raw file 5B1C7E60-3D0A-4E8B-9A41-226F0C73B815 cannot be carried over"},
      {"image that cannot be read",
       {"--driver-image", scratch.Path("absent.efi")},
       2,
       scratch.Path("absent.efi") + ": cannot read the driver image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--no-dmidecode");
    const e2e::Run run = RunTool("smbios-boot", arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // One line end means one message, so a refused driver brings no follow-up errors.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace

// A board description's settings choose the image the tools dispatch (and put into the volume
// smbios-image builds), and the report says what the driver that ran was built with.
TEST(DriverSettings, TheBoardsSettingsChooseTheImage) {
  const e2e::ScratchDir scratch;
  const std::string example =
      e2e::Replace(e2e::ReadText(e2e::Source("examples/bare.yaml")), "same_as: platform.yaml",
                   "same_as: " + e2e::Source("examples/platform.yaml"));
  const std::string board = scratch.Write(
      "board.yaml", example + "settings:\n  entry_points: \"2+3\"\n  ddr4_ddr5: true\n");
  const e2e::Run boot = RunTool("smbios-boot", {board, "--json"});
  ASSERT_EQ(boot.exitStatus, 0) << boot.err;
  const nlohmann::json j = nlohmann::json::parse(boot.out);
  EXPECT_NE(j["driver"]["source"].get<std::string>().find("smbios-driver-smbios3-ddr4-ddr5.efi"),
            std::string::npos)
      << j["driver"];
  EXPECT_EQ(j["driver"]["settings"]["entry_points"], "2+3");
  EXPECT_EQ(j["driver"]["settings"]["smbios3_version"], "3.0.0");
  EXPECT_EQ(j["driver"]["settings"]["ddr4_ddr5"], true);

  const e2e::Run linked = RunTool("smbios-boot", {board, "--linked-driver"});
  ASSERT_EQ(linked.exitStatus, 0) << linked.err;
  EXPECT_NE(linked.out.find("  driver settings: SMBIOS 2.x and 3.0.0 entry points; DDR2 to DDR5 "
                            "modules decoded\n"),
            std::string::npos)
      << linked.out;

  // An image given by hand runs as it was built; the report says what the board asked for.
  const e2e::Run given =
      RunTool("smbios-boot", {board, "--driver-image", SMBIOS_DRIVER_IMAGE_PATH});
  ASSERT_EQ(given.exitStatus, 0) << given.err;
  EXPECT_NE(given.out.find("  driver settings: SMBIOS 2.x entry point; DDR2 and DDR3 modules "
                           "decoded; the board description asks for SMBIOS 2.x and 3.0.0 entry "
                           "points; DDR2 to DDR5 modules decoded\n"),
            std::string::npos)
      << given.out;

  const std::string volume = scratch.Path("board.fv");
  ASSERT_EQ(RunTool("smbios-image", {"build", board, "--fv", volume}).exitStatus, 0);
  const e2e::Run fromVolume =
      RunTool("smbios-boot", {e2e::Source("examples/bare.yaml"), "--firmware-volume", volume});
  ASSERT_EQ(fromVolume.exitStatus, 0) << fromVolume.err;
  EXPECT_NE(fromVolume.out.find("  driver settings: SMBIOS 2.x and 3.0.0 entry points; DDR2 to "
                                "DDR5 modules decoded; the board description asks for SMBIOS 2.x "
                                "entry point; DDR2 and DDR3 modules decoded\n"),
            std::string::npos)
      << fromVolume.out;
}

// A board of today's modules booted with an image built without the setting: the modules stay
// undecoded, as they always were, and the report says why.
TEST(DriverSettings, AnImageBuiltWithoutDdr4Ddr5LeavesTodaysModulesUndecoded) {
  const std::vector<std::string> arguments = {e2e::Source("examples/ddr5.yaml"), "--driver-image",
                                              SMBIOS_DRIVER_IMAGE_PATH, "--no-dmidecode"};
  const e2e::Run text = RunTool("smbios-boot", arguments);
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_NE(text.out.find("        not decoded: the driver that ran was built without DDR4 and "
                          "DDR5 decoding"),
            std::string::npos)
      << text.out;
  std::vector<std::string> json = arguments;
  json.push_back("--json");
  const e2e::Run run = RunTool("smbios-boot", json);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const nlohmann::json socket =
      nlohmann::json::parse(run.out)["dynamic_updates"]["memory_arrays"][0]["sockets"][1];
  EXPECT_EQ(socket["module"]["spd_type"], "DDR5");
  EXPECT_EQ(socket["spd_reads"], 2);  // the type probes only
  for (const nlohmann::json& f : socket["fields"]) {
    if (f["field"] == "Data Width") {
      EXPECT_EQ(f["value"], 0xFFFF);
    } else if (f["field"] == "Manufacturer") {
      EXPECT_EQ(f["value"], "Not Specified");
    }
  }
}

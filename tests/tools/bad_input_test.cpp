// Bad input of every kind gives exit status 2 and one clear message naming the file and the
// line, field or offset; none crashes. A driver that cannot start gives exit status 1.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/tool_run.h"

namespace {

// The text is read afresh on each call, so a test can alter its copy and write it to the scratch
// folder without touching the example itself.
std::string Example() {
  return e2e::ReadText(e2e::Source("examples/platform.yaml"));
}

// A scratch folder with the example's SPD dumps beside the descriptions written into it.
class BadInput : public testing::Test {
 protected:
  // Runs before each test. The descriptions written to the scratch folder name their dumps by
  // relative paths such as spd/none.bin, which the link makes resolvable. The build supplies
  // intact table.bin and table.fv files for the tests to cut short or to protect. Because the
  // check is an ASSERT, a failed build stops the test body from running against files that are not
  // there.
  void SetUp() override {
    std::filesystem::create_directory_symlink(e2e::Source("examples/spd"), scratch_.Path("spd"));
    ASSERT_EQ(e2e::RunTool("smbios-image",
                           {"build", e2e::Source("examples/platform.yaml"), "-o",
                            scratch_.Path("table.bin"), "--fv", scratch_.Path("table.fv")})
                  .exitStatus,
              0);
  }
  // Writes the first bytes of a file made in SetUp under a new name and returns the new path,
  // ready to use as an argument. The original stays whole for other cases. A count beyond the
  // file's size would copy all of it, since substr clamps, so the count has to stay below the real
  // size.
  std::string Truncated(const std::string& file, std::size_t bytes, const std::string& name) {
    return scratch_.Write(name, e2e::ReadText(scratch_.Path(file)).substr(0, bytes));
  }
  // GoogleTest builds a new fixture object for each test, so names such as cut.fv can be used
  // again in another test without a clash.
  e2e::ScratchDir scratch_;
};

TEST_F(BadInput, GivesExitStatusTwoAndOneMessage) {
  const auto& s = scratch_;
  const std::string example = Example();
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::string message;  // what the one line on standard error holds
  } kCases[] = {
      {"missing description",
       {s.Path("missing.yaml")},
       "missing.yaml: cannot read the description: No such file"},
      {"malformed YAML",
       {s.Write("malformed.yaml", "name: x\ntable:\n  structures: [\n")},
       "malformed.yaml:4:1: malformed YAML"},
      {"unknown field",
       {s.Write("unknown.yaml", e2e::Replace(example, "  slot_count: 3", "  slot_cont: 3"))},
       "board: unknown field 'slot_cont'"},
      {"wrong type",
       {s.Write("type.yaml", e2e::Replace(example, "  slot_count: 3", "  slot_count: three"))},
       "board.slot_count: expected an integer from 0 to 255"},
      {"a board driver dispatched late that is not there",
       {s.Write("late.yaml",
                e2e::Replace(example, "board:\n",
                             "board:\n  present: false\n  dispatched_after_driver: true\n"))},
       "board.dispatched_after_driver: a board driver that is not there is dispatched at no "
       "time"},
      {"unknown structure field",
       {s.Write("field.yaml", e2e::Replace(example, "Slot ID: 2", "Slot Number: 2"))},
       "table.structures[6].fields.Slot Number: type 9 has no field 'Slot Number'"},
      {"missing SPD file",
       {s.Write("spd.yaml",
                e2e::Replace(example, "spd/hynix-hmt325u6cfr8c-h9.bin", "spd/none.bin"))},
       "spd.modules[1].file: cannot read \"" + s.Path("spd/none.bin") + "\""},
      // A table whose structures fill it exactly gets an end-of-table structure appended; one
      // cut inside a structure is refused.
      {"table image cut inside a structure",
       {"--table-image", s.Write("noend.bin", std::string("\x0B\x05\x00\x00\x01"
                                                          "A\0\0\x01\x1B\x01\x00",
                                                          12))},
       "noend.bin: offset 0x0008: type 1 structure: Length 0x1B runs past the end of the table"},
      {"truncated table image",
       {"--table-image", Truncated("table.bin", 100, "cut.bin")},
       "cut.bin: offset 0x003E: type 1 structure, handle 0x0001: its string-set has no closing "
       "double NUL"},
      {"truncated volume",
       {"--firmware-volume", Truncated("table.fv", 1000, "cut.fv")},
       "cut.fv: not a valid firmware volume: volume header at 0x20"},
      {"malformed script line",
       {"--script", s.Write("a.jsonl", "{\"call\": \"GetNext\"}\n{\"call\": \"GetNext\"\n")},
       "a.jsonl:2: malformed JSON"},
      {"unknown call",
       {"--script", s.Write("b.jsonl", "# one call\n{\"call\": \"AddRecord\"}\n")},
       "b.jsonl:2: no call is named \"AddRecord\""},
      {"script number of the wrong type",
       {"--script", s.Write("c.jsonl", "{\"call\": \"Remove\", \"handle\": \"5\"}\n")},
       "c.jsonl:1: handle: expected a JSON integer from 0 to 65535, found \"5\""},
      {"number out of range",
       {"--script", s.Write("e.jsonl", "{\"call\": \"Remove\", \"handle\": 1e400}\n")},
       "e.jsonl:1: malformed JSON"},
      {"repeated key",
       {"--script", s.Write("f.jsonl", "{\"call\": \"Remove\", \"handle\": 1, \"handle\": 2}\n")},
       "f.jsonl:1: \"handle\" appears twice"},
      {"hex handle past 16 bits",
       {"--script", s.Write("g.jsonl", "{\"call\": \"Remove\", \"handle\": \"0x10000\"}\n")},
       "g.jsonl:1: handle: \"0x10000\" is above 0xFFFF"},
      {"record the driver would read past",
       {"--script", s.Write("d.jsonl", "{\"call\": \"Add\", \"record\": \"0B 05 00 00 01 41\"}\n")},
       "d.jsonl:1: record: Add measures the record"},
      {"unknown option", {"--tabel-image", "x"}, "--tabel-image"},
      {"mistyped option", {"--trase"}, "--trase; did you mean --trace?"},
      {"description that is a folder",
       {s.Path("spd")},
       "spd: cannot read the description: it is a directory"},
      {"script that is a folder",
       {"--script", s.Path("spd")},
       "spd: cannot read the script: it is a directory"},
      {"table image that never ends",
       {"--table-image", "/dev/zero"},
       "/dev/zero: the table image holds more than 65535 bytes"},
      {"mapping that merges itself",
       {s.Write("merge.yaml", "table: &t\n  <<: *t\n  structures: [{type: 127}]\n")},
       "merge.yaml:1:8: table: a merge key (<<) brings this mapping into itself"},
      {"compatibility table over the CSM16 heap",
       {s.Write("csm.yaml", e2e::Replace(example, "compatibility_table: 0xFE000",
                                         "compatibility_table: 0xE8000"))},
       "legacy.compatibility_table: compatibility table at 0xE8000 overlaps the function 6 heap"},
      {"more device slots than the SPD HOB holds",
       {s.Write("slots.yaml",
                e2e::Replace(
                    e2e::Replace(example, "memory_array_count: 2", "memory_array_count: 5"),
                    "devices_per_array: [2, 2]", "devices_per_array: [255, 255, 255, 255, 255]"))},
       "spd.hob: the board declares 1275 device slots; the SPD HOB holds at most 1039 records"},
      {"SPD HOB data past what a HOB holds",
       {s.Write("hob.yaml", e2e::Replace(example, "  hob: true",
                                         "  hob: {hex: \"" + std::string(2 * 65505, '0') + "\"}"))},
       "spd.hob: a HOB holds at most 65504 data bytes"},
      {"SMBus address over 8 bits",
       {s.Write("smbus.yaml", e2e::Replace(example, "    - smbus: 0xA0", "    - smbus: 0x1A0"))},
       "spd.modules[0].smbus: an SMBus address is 8 bits; 0x1A0 is over 0xFF"},
      {"MEMORY DATA SMBus address over 8 bits",
       {s.Write("smbus2.yaml", e2e::Replace(example, "type_detail: 0x0080, smbus: 0xA2}",
                                            "type_detail: 0x0080, smbus: 0x100}"))},
       "sockets[1].smbus: an SMBus address is 8 bits; 0x100 is over 0xFF"},
      {"unknown entry-points setting",
       {s.Write("entry.yaml", example + "settings:\n  entry_points: \"4\"\n")},
       "settings.entry_points: expected \"2\" (the 2.x entry point), \"2+3\" (2.x and SMBIOS 3) or "
       "\"3\" (SMBIOS 3 only), found \"4\""},
      {"SMBIOS 3 version that is not 3.x",
       {s.Write("version.yaml", example + "settings:\n  smbios3_version: 2.8\n")},
       "settings.smbios3_version: expected an SMBIOS 3 version \"3.M\" or \"3.M.D\", found "
       "\"2.8\""},
      {"settings no image was built with",
       {s.Write("unbuilt.yaml",
                example + "settings:\n  entry_points: \"2+3\"\n  smbios3_version: 3.9.1\n")},
       "no driver image was built with the board's settings (SMBIOS 2.x and 3.9.1 entry points; "
       "DDR2 and DDR3 modules decoded)"},
      {"onboard device past the 125 a structure holds",
       {s.Write("device.yaml", e2e::Replace(example, "Device 1 Type: 0x03", "Device 128 Type: 3"))},
       "fields.Device 128 Type: a type 10 structure holds at most 125 devices"},
  };
  for (const auto& c : kCases) {
    const e2e::Run run = e2e::RunTool("smbios-boot", c.arguments);
    EXPECT_EQ(run.exitStatus, 2) << c.what << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << "\n" << run.err;
  }
}

// The same contract for smbios-image, whose show and build subcommands read volumes, images and
// descriptions. The last two rows are well-formed YAML describing tables that the driver would not
// load, so build has to apply the driver's rules before it writes anything.
TEST_F(BadInput, SmbiosImageRefusesTheSame) {
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::string message;
  } kCases[] = {
      {"truncated volume",
       {"show", Truncated("table.fv", 0x60, "cut.fv")},
       "cut.fv: not a valid firmware volume"},
      {"missing file", {"show", scratch_.Path("none.bin")}, "none.bin: cannot read"},
      {"malformed description",
       {"build", scratch_.Write("m.yaml", "table: {structures: [}"), "-o", scratch_.Path("o")},
       "m.yaml:1:"},
      {"no output", {"build", e2e::Source("examples/platform.yaml")}, "build needs -o"},
      {"mistyped subcommand", {"buidl", "x.yaml"}, "did you mean build?"},
      {"folder", {"show", scratch_.Path("spd")}, "spd: cannot read: it is a directory"},
      {"handle used twice",
       {"build",
        scratch_.Write("dup.yaml",
                       "table:\n  structures:\n"
                       "    - {type: 11, handle: 5, fields: {Count: 1}, strings: [A]}\n"
                       "    - {type: 11, handle: 5, fields: {Count: 1}, strings: [B]}\n"
                       "    - {type: 127}\n"),
        "-o", scratch_.Path("dup.bin")},
       "dup.yaml:4:7: table.structures[1]: the driver would refuse this table at load: offset "
       "0x0008: handle 0x0005 is used twice (also at offset 0x0000)"},
      {"end-of-table sealed to a reserved handle",
       {"build",
        scratch_.Write("seal.yaml",
                       "table:\n  structures:\n"
                       "    - {type: 11, handle: 0xFFFD, fields: {Count: 1}, strings: [A]}\n"
                       "    - {type: 127}\n"),
        "-o", scratch_.Path("seal.bin")},
       "seal.yaml:4:7: table.structures[1]: the driver would refuse this table at load: offset "
       "0x0008: the end-of-table structure would be sealed to handle 0xFFFE"},
  };
  for (const auto& c : kCases) {
    const e2e::Run run = e2e::RunTool("smbios-image", c.arguments);
    EXPECT_EQ(run.exitStatus, 2) << c.what << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << "\n" << run.err;
  }
  // A refused build must not leave an image at the -o path, not even an empty one that a later
  // step could pick up.
  for (const char* refused : {"dup.bin", "seal.bin"})
    EXPECT_FALSE(std::filesystem::exists(scratch_.Path(refused))) << refused;
}

// Checks that outputs are compared with inputs as files, not as text. The rows reach the same file
// through a symbolic link, through spd/../spd and through ./x.bin, so comparing the argument
// strings would miss them. The last three rows cover options that cannot be combined or that need
// another one.
TEST_F(BadInput, OutputsNeverWriteOverInputsOrEachOther) {
  const auto& s = scratch_;
  const std::string description = s.Write("b.yaml", Example());
  const std::string script = s.Write("s.jsonl", "{\"call\": \"GetNext\"}\n");
  // This path goes through the link made in SetUp into the example's own folder, so a tool that
  // wrote to it would change the source tree and not just a scratch copy.
  const std::string spd = s.Path("spd/kingston-kvr1333d3n9-2g.bin");
  // A second name for b.yaml. One row reads the description through the link and dumps to the real
  // name.
  std::filesystem::create_symlink(description, s.Path("link.yaml"));
  const struct {
    const char* tool;
    std::vector<std::string> arguments;
    std::string message;
  } kCases[] = {
      {"smbios-image",
       {"build", description, "-o", description},
       "b.yaml: -o names the description, an input of this run"},
      {"smbios-image",
       {"build", description, "-o", s.Path("spd/../spd/kingston-kvr1333d3n9-2g.bin")},
       "-o names a file the description names, an input of this run"},
      {"smbios-image",
       {"build", description, "-o", s.Path("x.bin"), "--fv", s.Path("./x.bin")},
       "x.bin: --fv and -o name the same file"},
      {"smbios-boot",
       {description, "--script", script, "--results", script},
       "s.jsonl: --results names the --script, an input of this run"},
      {"smbios-boot",
       {description, "--dump-bin", s.Path("F"), "--low-memory", s.Path("F")},
       "F: --low-memory and --dump-bin name the same file"},
      {"smbios-boot",
       {s.Path("link.yaml"), "--dump-bin", description},
       "b.yaml: --dump-bin names the description, an input of this run"},
      {"smbios-boot",
       {description, "--table-image", s.Path("table.bin"), "--dump-bin", s.Path("table.bin")},
       "--dump-bin names the --table-image"},
      {"smbios-boot", {description, "--results", s.Path("r.jsonl")}, "--results requires --script"},
      {"smbios-boot", {description, "--quiet", "--json"}, "--json excludes --quiet"},
      {"smbios-boot", {description, "--quiet", "--trace"}, "--trace excludes --quiet"},
  };
  // The contents are taken once, before the first run, and compared after each one. Exit status 2
  // alone would not show whether an input had been truncated before the refusal.
  const std::vector<unsigned char> before = e2e::ReadBytes(description);
  const std::vector<unsigned char> spdBefore = e2e::ReadBytes(spd);
  const std::vector<unsigned char> tableBefore = e2e::ReadBytes(s.Path("table.bin"));
  for (const auto& c : kCases) {
    const e2e::Run run = e2e::RunTool(c.tool, c.arguments);
    EXPECT_EQ(run.exitStatus, 2) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << "\n" << run.err;
    EXPECT_EQ(e2e::ReadBytes(description), before) << c.message;
    EXPECT_EQ(e2e::ReadBytes(spd), spdBefore) << c.message;
    // The script is compared with its known text, the 20 bytes written above.
    EXPECT_EQ(e2e::ReadBytes(script),
              std::vector<unsigned char>({'{', '"', 'c', 'a', 'l', 'l', '"', ':', ' ', '"',
                                          'G', 'e', 't', 'N', 'e', 'x', 't', '"', '}', '\n'}))
        << c.message;
    EXPECT_EQ(e2e::ReadBytes(s.Path("table.bin")), tableBefore) << c.message;
  }
  // These paths appear only as outputs of refused runs, so finding one would mean that the tool
  // opened it before checking its arguments.
  for (const char* never : {"x.bin", "F", "r.jsonl"})
    EXPECT_FALSE(std::filesystem::exists(s.Path(never))) << never;
}

// The description here is valid, so the status is 1 and not 2: the fault is injected into the
// simulated firmware and the driver itself gives up.
TEST_F(BadInput, AFailedStartUpGivesExitStatusOne) {
  // Added as a new top-level key at the end of the text, which works only while the example ends
  // with a line break and has no faults key of its own.
  const std::string yaml =
      Example() + "faults:\n  - {service: ReadSection, every: true, status: EFI_NOT_FOUND}\n";
  const e2e::Run run =
      e2e::RunTool("smbios-boot", {scratch_.Write("fault.yaml", yaml), "--no-dmidecode"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.err.find("driver start-up failed: EFI_NOT_FOUND"), std::string::npos) << run.err;
  // Unlike the bad-input runs, this one gets far enough to report, so the status shows on standard
  // output as well, in slightly different words from the error line.
  EXPECT_NE(run.out.find("driver start-up: EFI_NOT_FOUND"), std::string::npos) << run.out;
}

// A publication the checks find unsound (here the legacy region left open because every Lock
// fails) is reported on standard error and gives exit status 1.
TEST_F(BadInput, AnUnsoundPublicationGivesExitStatusOne) {
  // The fault is added to the example in the same way as for ReadSection, but it hits a later
  // step: a table does get published, and the check of the result is what fails.
  const std::string yaml =
      Example() + "faults:\n  - {service: Lock, every: true, status: EFI_DEVICE_ERROR}\n";
  const e2e::Run run =
      e2e::RunTool("smbios-boot", {scratch_.Write("unlocked.yaml", yaml), "--no-dmidecode"});
  EXPECT_EQ(run.exitStatus, 1);
  // The message has to give the reason too, as status 1 is shared with a failed start-up.
  EXPECT_NE(run.err.find("the published table is not sound: legacy region pages left unlocked"),
            std::string::npos)
      << run.err;
}

}  // namespace

// The tools as a firmware engineer uses them beside dmidecode and the Unix command line: '-' for
// standard input and output, JSON that a JSON reader takes, options that say a thing twice,
// dmidecode's selection forms, short options, extract, named results in scripts, and the small
// things (plurals, grouped warnings, one escaping of string bytes). Each behaviour is checked on
// the tool's exit status, standard output, standard error and files.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/pe_loader.h"
#include "tests/tools/tool_run.h"

namespace {

using e2e::RunTool;
using nlohmann::json;

// A scratch folder holding the example's table image, volume and published dump.
class Tools : public testing::Test {
 protected:
  void SetUp() override {
    const e2e::Run build =
        RunTool("smbios-image", {"build", e2e::Source("examples/platform.yaml"), "-o",
                                 Path("table.bin"), "--fv", Path("board.fv")});
    ASSERT_EQ(build.exitStatus, 0) << build.err;
    const e2e::Run boot = RunTool("smbios-boot", {"--quiet", "--dump-bin", Path("published.bin")});
    ASSERT_EQ(boot.exitStatus, 0) << boot.err;
  }
  std::string Path(const std::string& name) const { return scratch_.Path(name); }
  std::string Write(const std::string& name, const std::string& text) const {
    return scratch_.Write(name, text);
  }
  e2e::ScratchDir scratch_;
};

// The "handle 0x000E  type 17" lines of a listing, one per structure shown.
std::vector<std::string> Titles(const std::string& listing) {
  std::vector<std::string> titles;
  std::size_t at = 0;
  while ((at = listing.find("  handle 0x", at)) != std::string::npos) {
    const std::size_t end = listing.find("  length", at);
    titles.push_back(listing.substr(at + 2, end - at - 2));
    at = end;
  }
  return titles;
}

// A table of an OEM-strings structure (type 11) with handle 5, a slot (type 9) that repeats the
// handle and names a string it does not hold, and the end-of-table structure.
std::string TwoProblemTable() {
  return std::string(
             "\x0B\x05\x05\x00\x01"
             "A\0\0",
             8) +
         std::string(
             "\x09\x11\x05\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "B\0\0",
             20) +
         std::string("\x7F\x04\x06\x00\0\0", 6);
}

// ---- '-' is standard input and standard output ------------------------------------------------

TEST_F(Tools, DashReadsStandardInput) {
  const std::string examples = e2e::Source("examples");
  const std::string calls = Write("calls.jsonl", "{\"call\": \"GetNext\", \"handle\": 65534}\n");
  const struct {
    const char* tool;
    std::vector<std::string> arguments;
    std::string input;
    std::string out;  // in standard output
  } kCases[] = {
      {"smbios-image", {"show", "-"}, Path("table.bin"), "raw SMBIOS structure table"},
      {"smbios-image", {"show", "-"}, Path("published.bin"), "dump with an SMBIOS 2.x entry point"},
      {"smbios-image", {"show", "-"}, Path("board.fv"), "firmware volume"},
      // A description from standard input names its files from the working folder.
      {"smbios-image", {"show", "-"}, examples + "/bare.yaml", "platform description"},
      {"smbios-image", {"diff", "-", Path("table.bin")}, Path("board.fv"), "no structure differs"},
      {"smbios-image",
       {"diff", Path("table.bin"), "-"},
       examples + "/platform.yaml",
       "no structure differs"},
      {"smbios-image",
       {"build", "-", "-o", Path("from-stdin.bin")},
       examples + "/platform.yaml",
       "21 structures"},
      {"smbios-image",
       {"extract", "-", "-o", Path("extracted.bin")},
       Path("board.fv"),
       "table image, 21 structures"},
      {"smbios-boot",
       {"-", "--no-dmidecode"},
       examples + "/bare.yaml",
       "Fabrikam G41C-D, bare firmware"},
      {"smbios-boot",
       {"--table-image", "-", "--no-dmidecode"},
       Path("published.bin"),
       "table image /dev/stdin"},
      {"smbios-boot",
       {"--firmware-volume", "-", "--no-dmidecode"},
       Path("board.fv"),
       "firmware volume /dev/stdin"},
      {"smbios-boot",
       {e2e::Source("examples/bare.yaml"), "--script", "-", "--results", "-"},
       calls,
       "\"call\":\"GetNext\",\"handle\":0,"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments[0] + " < " + c.input);
    const e2e::Run run = RunTool(c.tool, c.arguments, {c.input, examples});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out.substr(0, 600);
  }
  EXPECT_EQ(e2e::ReadBytes(Path("from-stdin.bin")), e2e::ReadBytes(Path("table.bin")));
  EXPECT_EQ(e2e::ReadBytes(Path("extracted.bin")), e2e::ReadBytes(Path("table.bin")));
}

TEST_F(Tools, DashWritesStandardOutputAndTheSummaryMovesToStandardError) {
  const std::string description = e2e::Source("examples/platform.yaml");
  ASSERT_EQ(RunTool("smbios-boot", {"--quiet", "--low-memory", Path("low.bin")}).exitStatus, 0);
  const struct {
    const char* tool;
    std::vector<std::string> arguments;
    std::string same;     // the file whose bytes standard output holds
    std::string summary;  // in standard error ("" for none)
  } kCases[] = {
      {"smbios-image", {"build", description, "-o", "-"}, Path("table.bin"), "21 structures"},
      {"smbios-image", {"build", description, "--fv", "-", "-q"}, Path("board.fv"), ""},
      {"smbios-image", {"extract", Path("board.fv"), "-o", "-"}, Path("table.bin"), "table image"},
      {"smbios-boot", {"--quiet", "--dump-bin", "-"}, Path("published.bin"), ""},
      {"smbios-boot", {"-q", "--low-memory", "-"}, Path("low.bin"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    const e2e::Run run = RunTool(c.tool, c.arguments);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::vector<unsigned char> expected = e2e::ReadBytes(c.same);
    EXPECT_EQ(std::vector<unsigned char>(run.out.begin(), run.out.end()), expected);
    if (c.summary.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.summary), std::string::npos) << run.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists("-"));
}

TEST_F(Tools, OneArgumentAtMostNamesEachStandardStream) {
  const std::string script = Write("s.jsonl", "{\"call\": \"GetNext\"}\n");
  const std::string bare = e2e::Source("examples/bare.yaml");
  const struct {
    const char* tool;
    std::vector<std::string> arguments;
    std::string message;
  } kCases[] = {
      {"smbios-image",
       {"build", e2e::Source("examples/platform.yaml"), "-o", "-", "--fv", "-"},
       "--fv and -o both name standard output"},
      {"smbios-boot",
       {bare, "--script", script, "--results", "-", "--dump-bin", "-", "--quiet"},
       "--dump-bin and --results both name standard output"},
      {"smbios-boot", {"--dump-bin", "-"}, "--dump-bin -: the report goes to standard output too"},
      {"smbios-boot", {"--low-memory", "-", "--json"}, "--low-memory -: the report goes to"},
      {"smbios-image", {"diff", "-", "-"}, "FIRST and SECOND both name standard input"},
      {"smbios-boot", {"-", "--script", "-"}, "PLATFORM and --script both name standard input"},
  };
  for (const auto& c : kCases) {
    const e2e::Run run = RunTool(c.tool, c.arguments, {Path("table.bin"), ""});
    EXPECT_EQ(run.exitStatus, 2) << c.message << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// ---- JSON that JSON readers take ----------------------------------------------------------------

TEST_F(Tools, JsonReportAndResultsLinesNeverShareStandardOutput) {
  const e2e::Run run = RunTool(
      "smbios-boot", {e2e::Source("examples/bare.yaml"), "--script",
                      e2e::Source("examples/protocol-calls.jsonl"), "--results", "-", "--json"});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("--results - and --json both write JSON to standard output"),
            std::string::npos)
      << run.err;
  // The results go to a file, the report to standard output: each is JSON whole.
  const e2e::Run apart =
      RunTool("smbios-boot", {e2e::Source("examples/bare.yaml"), "--script",
                              e2e::Source("examples/protocol-calls.jsonl"), "--results",
                              Path("r.jsonl"), "--json", "--no-dmidecode"});
  ASSERT_EQ(apart.exitStatus, 0) << apart.err;
  EXPECT_EQ(json::parse(apart.out)["script"]["results"].size(), 12u);
}

TEST_F(Tools, ShowAndDiffGiveJsonWithTheReportsConventions) {
  const e2e::Run show = RunTool("smbios-image", {"show", Path("board.fv"), "--json"});
  ASSERT_EQ(show.exitStatus, 0) << show.err;
  const json listing = json::parse(show.out);
  EXPECT_EQ(listing["schema_version"], 2);
  EXPECT_EQ(listing["form"], "volume");
  EXPECT_EQ(listing["volume"]["table_image_file"], true);
  EXPECT_EQ(listing["table"]["structures"], 21);
  EXPECT_EQ(listing["problems"], json::array());
  const json& dimm = listing["structures"][14];
  EXPECT_EQ(dimm["handle"], 0x0E);
  EXPECT_EQ(dimm["type"], 17);
  EXPECT_EQ(dimm["label"], "DIMM_A1");
  EXPECT_TRUE(dimm["offset"].is_number());
  EXPECT_EQ(dimm["bytes"].get<std::string>().substr(0, 8), "11220E00");

  // Problems carry their offset and, for a structure's, its handle; a selection shows only the
  // problems of what it selects. The string the slot names but does not hold is a finding of
  // the table's content, not a problem of its load.
  const std::string bad = Write("bad.bin", TwoProblemTable());
  const e2e::Run all = RunTool("smbios-image", {"show", bad, "--json"});
  EXPECT_EQ(all.exitStatus, 1);
  const json listed = json::parse(all.out);
  const json problems = listed["problems"];
  ASSERT_EQ(problems.size(), 1u) << problems.dump(1);
  EXPECT_EQ(problems[0]["scope"], "structure");
  EXPECT_EQ(problems[0]["offset"], 8);
  EXPECT_EQ(problems[0]["handle"], 5);
  ASSERT_EQ(listed["findings"].size(), 1u) << listed["findings"].dump(1);
  EXPECT_EQ(listed["findings"][0]["check"], "missing_string");
  EXPECT_EQ(listed["findings"][0]["offset"], 12);
  const json oem = json::parse(RunTool("smbios-image", {"show", bad, "--json", "-t", "11"}).out);
  EXPECT_EQ(oem["problems"], json::array());
  EXPECT_EQ(oem["problems_not_shown"], 1);
  EXPECT_EQ(oem["findings_not_shown"], 1);

  const e2e::Run diff =
      RunTool("smbios-image", {"diff", Path("board.fv"), Path("published.bin"), "--json"});
  EXPECT_EQ(diff.exitStatus, 1) << diff.err;
  const json changes = json::parse(diff.out);
  EXPECT_EQ(changes["schema_version"], 2);
  EXPECT_EQ(changes["differs"], true);
  EXPECT_EQ(changes["first"]["structures"], 21);
  const json& usage = changes["changes"][0]["changes"][0];
  EXPECT_EQ(usage["field"], "Current Usage");
  EXPECT_EQ(usage["old_value"], 3);
  EXPECT_EQ(usage["new_value"], 4);

  // docs/json-output.md names every key of both, at the top and one level down.
  const std::string docs = e2e::ReadText(e2e::Source("docs/json-output.md"));
  for (const json& document : {listing, changes, json::parse(all.out)}) {
    for (const auto& [key, value] : document.items()) {
      EXPECT_NE(docs.find("`" + key + "`"), std::string::npos) << key;
      const json& inner = value.is_array() && !value.empty() ? value[0] : value;
      if (!inner.is_object()) continue;
      for (const auto& [name, ignored] : inner.items())
        EXPECT_NE(docs.find("`" + name + "`"), std::string::npos) << key << "." << name;
    }
  }
}

TEST_F(Tools, AFailedStartUpNamesItsErrorUnderPublished) {
  const std::string yaml =
      e2e::ReadText(e2e::Source("examples/bare.yaml")) +
      "faults:\n  - {service: ReadSection, every: true, status: EFI_NOT_FOUND}\n";
  const std::string examples = e2e::Source("examples");
  const e2e::Run run =
      RunTool("smbios-boot", {"-", "--json"}, {Write("fault.yaml", yaml), examples});
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  const json report = json::parse(run.out);
  EXPECT_EQ(report["start_up"]["status"], "EFI_NOT_FOUND");
  EXPECT_NE(report["published"]["error"].get<std::string>().find("start-up failed"),
            std::string::npos)
      << report.dump(1);
}

// ---- Options that say the same thing twice ------------------------------------------------------

TEST_F(Tools, RedundantOptionsAreAcceptedAndOnlyContradictionsRefused) {
  const struct {
    const char* tool;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string message;  // on standard error, for a refusal
  } kCases[] = {
      {"smbios-boot", {"--quiet", "--no-dmidecode"}, 0, ""},
      {"smbios-boot", {"-q", "--quiet", "--werror", "--werror"}, 0, ""},
      {"smbios-boot", {"-q", "--dump-bin", Path("a.bin"), "--dump-bin", Path("a.bin")}, 0, ""},
      {"smbios-image", {"show", Path("table.bin"), "-t", "17", "--type", "17"}, 0, ""},
      {"smbios-image", {"show", Path("table.bin"), "-H", "14", "-H", "0x0E"}, 0, ""},
      {"smbios-boot",
       {"-q", "--dump-bin", Path("a.bin"), "--dump-bin", Path("b.bin")},
       2,
       "--dump-bin is given twice, as " + Path("a.bin") + " and as " + Path("b.bin")},
      {"smbios-image",
       {"build", e2e::Source("examples/platform.yaml"), "-o", Path("x.bin"), "-o", Path("y.bin")},
       2,
       "--output is given twice"},
      {"smbios-boot", {"--quiet", "--json"}, 2, "--json excludes --quiet"},
      {"smbios-boot", {"--linked-driver", "--driver-image", Path("x.efi")}, 2, "excludes"},
      {"smbios-image", {"show", Path("table.bin"), "-t", "17", "-H", "14"}, 2, "excludes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments.back());
    const e2e::Run run = RunTool(c.tool, c.arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    if (c.exitStatus == 0) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Path("b.bin")));
  EXPECT_FALSE(std::filesystem::exists(Path("x.bin")));
}

// ---- show selects as dmidecode does -------------------------------------------------------------

TEST_F(Tools, ShowTakesDmidecodesTypeAndHandleForms) {
  const auto shown = [this](std::vector<std::string> selection) {
    selection.insert(selection.begin(), {"show", Path("published.bin")});
    const e2e::Run run = RunTool("smbios-image", selection);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return Titles(run.out);
  };
  const std::vector<std::string> memory = shown({"-t", "memory"});
  ASSERT_EQ(memory.size(), 6u);  // two arrays (16) and four devices (17); no type 5 or 6
  const std::vector<std::vector<std::string>> kSameAsMemory = {
      {"--type", "MEMORY"},
      {"-t", "5,6,16,17"},
      {"-t", "16", "-t", "17"},
      {"--type=16,0x11", "--type", "6", "-t", "memory"},
  };
  for (const auto& forms : kSameAsMemory)
    EXPECT_EQ(shown(forms), memory) << forms[1];
  EXPECT_EQ(shown({"-t", "bios"}).size(), 2u);  // 0 and 13
  EXPECT_EQ(shown({"-H", "0x0E"}), shown({"--handle", "14"}));
  EXPECT_EQ(shown({"-H", "0x0E,0x0F"}).size(), 2u);
  EXPECT_EQ(shown({"-t", "99"}), std::vector<std::string>());

  const e2e::Run unknown = RunTool("smbios-image", {"show", Path("table.bin"), "-t", "dimm"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_NE(unknown.err.find("--type: \"dimm\" is neither a type (0 to 255, decimal or 0x hex) "
                             "nor a keyword (bios, system, baseboard, chassis, processor, "
                             "memory, cache, connector, slot)"),
            std::string::npos)
      << unknown.err;
}

TEST_F(Tools, ShowReportsTheProblemsOfWhatItSelects) {
  const std::string bad = Write("bad.bin", TwoProblemTable());
  // A table cut inside a structure is the table's own problem, shown with any selection (one
  // whose structures fill it exactly only lacks its end-of-table structure, which the tools
  // append).
  const std::string noEnd = Write("noend.bin", TwoProblemTable().substr(0, 10));
  const struct {
    std::string file;
    std::vector<std::string> selection;
    int exitStatus;
    std::vector<std::string> lines;
  } kCases[] = {
      {bad, {}, 1, {"offset 0x0008: handle 0x0005 is used twice"}},
      {bad, {"-t", "9"}, 1, {"offset 0x0008: handle 0x0005 is used twice"}},
      {bad,
       {"-t", "11"},
       0,
       {"no problems found", "(1 problem in structures not shown; without --type and --handle",
        "(1 table finding in structures not shown"}},
      {noEnd, {"-t", "11"}, 1, {"offset 0x0008: the 2 bytes left cannot hold a structure header"}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> arguments = {"show", c.file};
    arguments.insert(arguments.end(), c.selection.begin(), c.selection.end());
    const e2e::Run run = RunTool("smbios-image", arguments);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out;
    for (const std::string& line : c.lines)
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

TEST_F(Tools, ShowReadsADescriptionAsOne) {
  const e2e::Run description =
      RunTool("smbios-image", {"show", e2e::Source("examples/platform.yaml"), "-t", "17"});
  EXPECT_EQ(description.exitStatus, 0) << description.err;
  EXPECT_NE(description.out.find(": platform description \"Fabrikam G41C-D desktop board\""),
            std::string::npos)
      << description.out;
  const e2e::Run table = RunTool("smbios-image", {"show", Path("table.bin"), "-t", "17"});
  EXPECT_EQ(Titles(description.out), Titles(table.out));
  EXPECT_EQ(Titles(table.out).size(), 4u);
}

// ---- Short options and the usual ones -----------------------------------------------------------

TEST_F(Tools, ShortOptionsSayWhatTheLongOnesSay) {
  const struct {
    const char* tool;
    std::vector<std::string> shortForm, longForm;
  } kCases[] = {
      {"smbios-boot", {"-V"}, {"--version"}},
      {"smbios-image", {"-V"}, {"--version"}},
      {"smbios-boot", {"-h"}, {"--help"}},
      {"smbios-image", {"show", "-h"}, {"show", "--help"}},
      {"smbios-boot",
       {"-q", "--dump-bin", Path("q.bin")},
       {"--quiet", "--dump-bin", Path("q.bin")}},
      {"smbios-image",
       {"show", Path("table.bin"), "-t", "9"},
       {"show", Path("table.bin"), "--type", "9"}},
      {"smbios-image",
       {"show", Path("table.bin"), "-H", "5"},
       {"show", Path("table.bin"), "--handle", "5"}},
      {"smbios-image",
       {"extract", Path("board.fv"), "-o", Path("t.bin")},
       {"extract", Path("board.fv"), "--output", Path("t.bin")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shortForm[0]);
    const e2e::Run shortRun = RunTool(c.tool, c.shortForm);
    const e2e::Run longRun = RunTool(c.tool, c.longForm);
    EXPECT_EQ(shortRun.exitStatus, 0) << shortRun.err;
    EXPECT_EQ(shortRun.exitStatus, longRun.exitStatus);
    EXPECT_EQ(shortRun.out, longRun.out);
    EXPECT_EQ(shortRun.err, longRun.err);
  }
  EXPECT_EQ(RunTool("smbios-image", {"-V"}).out, "smbios-image 0.1.0\n");
  // --quiet keeps every subcommand of smbios-image silent; the exit status still speaks.
  for (const std::vector<std::string>& quiet :
       {std::vector<std::string>{"build", e2e::Source("examples/platform.yaml"), "-o",
                                 Path("q.bin"), "-q"},
        {"show", Write("bad.bin", TwoProblemTable()), "--quiet"},
        {"diff", Path("table.bin"), Path("published.bin"), "-q"},
        {"extract", Path("board.fv"), "-o", Path("q.bin"), "-q"}}) {
    const e2e::Run run = RunTool("smbios-image", quiet);
    EXPECT_EQ(run.exitStatus, quiet[0] == "build" || quiet[0] == "extract" ? 0 : 1) << quiet[0];
    EXPECT_EQ(run.out + run.err, "") << quiet[0];
  }
}

TEST_F(Tools, HelpNamesFileArgumentsAndAnUnknownSubcommandIsNamed) {
  for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"},
                                               {"build", "--help"},
                                               {"show", "--help"},
                                               {"diff", "--help"},
                                               {"extract", "--help"}}) {
    const e2e::Run run = RunTool("smbios-image", help);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.find(" TEXT"), std::string::npos) << run.out;
  }
  const e2e::Run boot = RunTool("smbios-boot", {"--help"});
  EXPECT_EQ(boot.out.find(" TEXT"), std::string::npos) << boot.out;
  for (const char* named : {"PLATFORM FILE", "--table-image FILE|DIR", "--dump-bin FILE"})
    EXPECT_NE(boot.out.find(named), std::string::npos) << named;

  const e2e::Run frob = RunTool("smbios-image", {"frob", Path("table.bin")});
  EXPECT_EQ(frob.exitStatus, 2);
  EXPECT_EQ(frob.err,
            "smbios-image: frob: no such subcommand (subcommands: build, show, diff, extract)\n");
  const e2e::Run near = RunTool("smbios-image", {"shwo", Path("table.bin")});
  EXPECT_NE(near.err.find("shwo: no such subcommand"), std::string::npos) << near.err;
  EXPECT_NE(near.err.find("; did you mean show?"), std::string::npos) << near.err;
}

// ---- extract ------------------------------------------------------------------------------------

TEST_F(Tools, ExtractWritesTheTableOrTheDriverImageOfAVolume) {
  const e2e::Run table =
      RunTool("smbios-image", {"extract", Path("board.fv"), "-o", Path("t.bin")});
  EXPECT_EQ(table.exitStatus, 0) << table.err;
  EXPECT_EQ(e2e::ReadBytes(Path("t.bin")), e2e::ReadBytes(Path("table.bin")));
  const e2e::Run driver =
      RunTool("smbios-image", {"extract", Path("board.fv"), "--driver", "-o", Path("d.efi")});
  EXPECT_EQ(driver.exitStatus, 0) << driver.err;
  EXPECT_NE(driver.out.find("driver file 18E3E9DC-9603-4544-861F-92C99776E6B8, PE32 image"),
            std::string::npos)
      << driver.out;
  EXPECT_EQ(e2e::ReadBytes(Path("d.efi")), e2e::ReadBytes(sim::DriverImagePath()));
  // An outside reader agrees: UEFIExtract unpacks the same table, objdump reads the image.
  if (const std::optional<std::string> uefiExtract = e2e::Installed("UEFIExtract")) {
    const e2e::Run body =
        e2e::RunProgram(*uefiExtract, {Path("board.fv"), "DAF4BF89-CE71-4917-B522-C89D32FBC59F",
                                       "-o", Path("unpacked"), "-m", "body", "-t", "18"});
    EXPECT_EQ(body.exitStatus, 0) << body.err;
    EXPECT_EQ(e2e::ReadBytes(Path("unpacked/body.bin")), e2e::ReadBytes(Path("t.bin")));
  }
  if (const std::optional<std::string> objdump = e2e::Installed("objdump")) {
    const e2e::Run headers = e2e::RunProgram(*objdump, {"-p", Path("d.efi")});
    EXPECT_NE(headers.out.find("pei-x86-64"), std::string::npos) << headers.out;
  }

  ASSERT_EQ(RunTool("smbios-image", {"build", e2e::Source("examples/platform.yaml"), "--fv",
                                     Path("tableonly.fv"), "--no-driver"})
                .exitStatus,
            0);
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } kRefused[] = {
      {{"extract", Path("table.bin"), "-o", Path("x.bin")}, "not a firmware volume"},
      {{"extract", Path("tableonly.fv"), "--driver", "-o", Path("x.bin")},
       "the volume holds no driver file"},
      {{"extract", Path("board.fv"), "-o", Path("board.fv")}, "-o names the volume"},
      {{"extract", Path("board.fv")}, "--output is required"},
  };
  for (const auto& c : kRefused) {
    const e2e::Run run = RunTool("smbios-image", c.arguments);
    EXPECT_EQ(run.exitStatus, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(Path("x.bin")));
}

// ---- Scripts name what a call returned ----------------------------------------------------------

TEST_F(Tools, ScriptsNameAHandleAndUseItOnLaterLines) {
  const std::string script = Write("named.jsonl",
                                   "{\"call\": \"Add\", \"record\": \"0B 05 00 00 01 41 00 00\", "
                                   "\"as\": \"oem\"}\n"
                                   "{\"call\": \"UpdateString\", \"handle\": \"$oem\", \"string\": "
                                   "1, \"text\": \"Fabrikam\"}\n"
                                   "{\"call\": \"CopyOutByHandle\", \"handle\": \"$oem\"}\n"
                                   "{\"call\": \"FindFreeHandle\", \"as\": \"free\"}\n"
                                   "{\"call\": \"InsertWithHandle\", \"handle\": \"$free\", "
                                   "\"record\": \"0B 05 00 00 01 42 00 00\", \"as\": \"second\"}\n"
                                   "{\"call\": \"Remove\", \"handle\": \"$second\"}\n"
                                   "{\"call\": \"Add\", \"handle\": 3, \"record\": \"0B 05 00 00 "
                                   "01 58 00 00\", \"as\": \"taken\"}\n"
                                   "{\"call\": \"Remove\", \"handle\": \"$taken\"}\n");
  const e2e::Run run = RunTool("smbios-boot", {e2e::Source("examples/bare.yaml"), "--script",
                                               script, "--results", "-", "--quiet"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  std::vector<json> results;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    results.push_back(json::parse(line));
  ASSERT_EQ(results.size(), 8u);
  // The bare table's end-of-table handle is 20: Add takes it, FindFreeHandle then gives 21.
  EXPECT_EQ(results[0]["as"], "oem");
  EXPECT_EQ(results[0]["smbios_handle"], 20);
  EXPECT_EQ(results[1]["status"], "EFI_SUCCESS");
  EXPECT_EQ(results[2]["record"], "0B0514000146616272696B616D0000");
  EXPECT_EQ(results[3]["handle"], 21);
  EXPECT_EQ(results[4]["status"], "EFI_SUCCESS");
  EXPECT_EQ(results[4]["handle"], 21);
  EXPECT_EQ(results[5]["status"], "EFI_SUCCESS");
  // A named call that failed named no handle: the line that uses it is not made.
  EXPECT_EQ(results[6]["status"], "EFI_ALREADY_STARTED");
  EXPECT_EQ(results[7]["error"],
            "\"$taken\" names no handle: Add of line 7 returned EFI_ALREADY_STARTED");
  EXPECT_FALSE(results[7].contains("status"));

  const struct {
    std::string line;
    std::string message;
  } kRefused[] = {
      {"{\"call\": \"Remove\", \"handle\": \"$cpu\"}",
       ":2: handle: \"$cpu\" names no earlier call"},
      {"{\"call\": \"Remove\", \"handle\": 5, \"as\": \"gone\"}",
       ":2: as: Remove returns no handle to name"},
      {"{\"call\": \"GetNext\", \"as\": \"first\"}",
       ":2: as: \"first\" already names the handle of line 1"},
      {"{\"call\": \"GetNext\", \"as\": \"2nd\"}", ":2: as: expected a name of letters"},
  };
  for (const auto& c : kRefused) {
    const std::string bad =
        Write("bad.jsonl", "{\"call\": \"GetNext\", \"as\": \"first\"}\n" + c.line + "\n");
    const e2e::Run refused =
        RunTool("smbios-boot", {e2e::Source("examples/bare.yaml"), "--script", bad, "--quiet"});
    EXPECT_EQ(refused.exitStatus, 2) << c.line;
    EXPECT_NE(refused.err.find("bad.jsonl" + c.message), std::string::npos) << refused.err;
  }
}

// ---- The small things ---------------------------------------------------------------------------

TEST_F(Tools, CountsTakeTheirPlurals) {
  // One structure differs in one field; a table of only its end-of-table structure.
  std::string table = e2e::ReadText(Path("table.bin"));
  const std::string changed = Write("changed.bin", e2e::Replace(table, "PCIEX16_1", "PCIEX16_9"));
  const e2e::Run diff = RunTool("smbios-image", {"diff", Path("table.bin"), changed});
  EXPECT_NE(diff.out.find("\n1 structure differs, 1 field\n"), std::string::npos) << diff.out;
  const e2e::Run one =
      RunTool("smbios-image", {"show", Write("one.bin", std::string("\x7F\x04\x00\x00\0\0", 6))});
  EXPECT_NE(one.out.find("\n1 structure, 6 bytes through the end-of-table structure\n"),
            std::string::npos)
      << one.out;
  const e2e::Run boot = RunTool("smbios-boot", {"--no-dmidecode"});
  EXPECT_NE(boot.out.find("1 waiting event notified"), std::string::npos);
  EXPECT_EQ(boot.out.find("(s)"), std::string::npos);
}

TEST_F(Tools, WarningsAreGroupedByKindAndVerboseListsThemAll) {
  std::filesystem::create_directory_symlink(e2e::Source("examples/spd"), Path("spd"));
  std::string yaml = e2e::ReadText(e2e::Source("examples/platform.yaml"));
  // Six enumerated fields at 0, a value SMBIOS does not define (the four memory devices share
  // their fields through an alias); one warning of another kind.
  yaml = e2e::Replace(yaml, "        Memory Type: 0x02                    # Unknown",
                      "        Memory Type: 0x00");
  yaml = e2e::Replace(yaml, "Slot Length: 0x04                    # Long", "Slot Length: 0");
  yaml = e2e::Replace(yaml, "Slot Length: 0x03                    # Short", "Slot Length: 0");
  yaml = e2e::Replace(yaml, "devices_per_array: [2, 2]", "devices_per_array: [1, 2]");
  const std::string file = Write("w.yaml", yaml);
  const auto warnings = [](const std::string& err) {
    return std::count(err.begin(), err.end(), '\n');
  };
  for (const char* tool : {"smbios-boot", "smbios-image"}) {
    SCOPED_TRACE(tool);
    const std::vector<std::string> base =
        std::string(tool) == "smbios-boot"
            ? std::vector<std::string>{file, "--quiet"}
            : std::vector<std::string>{"build", file, "-o", Path("w.bin")};
    const e2e::Run grouped = RunTool(tool, base);
    EXPECT_EQ(grouped.exitStatus, 0) << grouped.err;
    EXPECT_EQ(warnings(grouped.err), 3) << grouped.err;
    EXPECT_NE(grouped.err.find(std::string(tool) + ": warning: ... and 5 more fields holding a "
                                                   "value SMBIOS does not define (-v lists every "
                                                   "one)"),
              std::string::npos)
        << grouped.err;
    EXPECT_NE(grouped.err.find("is never reached by the memory update"), std::string::npos);
    std::vector<std::string> verbose = base;
    verbose.push_back("-v");
    const e2e::Run all = RunTool(tool, verbose);
    EXPECT_EQ(warnings(all.err), 7) << all.err;
    EXPECT_EQ(all.err.find("more fields"), std::string::npos);
  }
}

TEST_F(Tools, StringBytesAreEscapedAlikeInShowAndTheBootReport) {
  // A slot whose designation holds erased-flash bytes, a quote and a backslash.
  const std::string slot = std::string(
                               "\x09\x11\x30\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                               "\x00\x00\x00",
                               17) +
                           "\xFF\xFFslot \"1\"\\\x01" + std::string("\0\0", 2);
  const std::string table = Write("raw.bin", slot + std::string("\x7F\x04\x31\x00\0\0", 6));
  const std::string escaped = "\\xFF\\xFFslot \\\"1\\\"\\\\\\x01";
  const e2e::Run show = RunTool("smbios-image", {"show", table});
  EXPECT_NE(show.out.find("string 1: \"" + escaped + "\""), std::string::npos) << show.out;
  const e2e::Run boot = RunTool("smbios-boot", {"--table-image", table, "--no-dmidecode"});
  EXPECT_NE(boot.out.find("type 9 System Slots  \"" + escaped + "\""), std::string::npos)
      << boot.out;
  const e2e::Run report =
      RunTool("smbios-boot", {"--table-image", table, "--no-dmidecode", "--json"});
  EXPECT_EQ(report.exitStatus, boot.exitStatus) << report.err;
  EXPECT_NE(report.out.find("\"label\": " + json(escaped).dump()), std::string::npos)
      << report.out.substr(0, 2000);
  for (const e2e::Run* run : {&show, &boot, &report})
    EXPECT_EQ(run->out.find('\xFF'), std::string::npos);
}

}  // namespace

#include "tools/image_command_line.h"

namespace tools {
namespace {

// -q and -v belong to every subcommand, so that they can follow it as a user writes them.
void QuietAndVerbose(CLI::App& sub, ImageOptions& o, const char* quiet, bool verbose) {
  sub.add_flag("-q,--quiet", o.quiet, quiet);
  if (verbose) {
    sub.add_flag("-v,--verbose", o.verbose,
                 "List every warning of the description (without it, each kind of warning is "
                 "shown once, with a count)");
  }
}

}  // namespace

const std::vector<TypeKeyword>& TypeKeywords() {
  static const std::vector<TypeKeyword> kKeywords = {
      {"bios", {0, 13}},
      {"system", {1, 12, 15, 23, 32}},
      {"baseboard", {2, 10, 41}},
      {"chassis", {3}},
      {"processor", {4}},
      {"memory", {5, 6, 16, 17}},
      {"cache", {7}},
      {"connector", {8}},
      {"slot", {9}},
  };
  return kKeywords;
}

CommandLine ImageCommandLine(ImageOptions& o) {
  CommandLine line;
  line.app = std::make_unique<CLI::App>(
      "Builds SMBIOS table images and firmware volumes, shows what they hold, compares and "
      "extracts them.",
      "smbios-image");
  CLI::App& app = *line.app;
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", VersionText("smbios-image"));

  CLI::App* build = app.add_subcommand("build",
                                       "Write the table image and firmware volume of a "
                                       "description");
  build
      ->add_option("DESCRIPTION", o.build.description,
                   "Platform description (YAML; '-': standard input)")
      ->type_name("FILE")
      ->required();
  build
      ->add_option("-o,--output", o.build.tableOut,
                   "Raw table image to write ('-': standard "
                   "output)")
      ->type_name("FILE");
  build
      ->add_option("--fv", o.build.fvOut,
                   "Firmware volume to write, holding the table image file and the driver file "
                   "('-': standard output)")
      ->type_name("FILE");
  CLI::Option* driverImage =
      build
          ->add_option("--driver-image", o.build.driverImage,
                       "Driver image for the volume's driver file (default: the built one)")
          ->type_name("FILE");
  build
      ->add_flag("--no-driver", o.build.noDriver, "Write the volume with the table image file only")
      ->excludes(driverImage);
  build->add_flag("--werror", o.build.werror,
                  "Treat warnings (the description's, and table findings) as errors (exit status "
                  "2)");
  QuietAndVerbose(*build, o, "Print no summary line", true);

  CLI::App* show = app.add_subcommand(
      "show",
      "List what a table, dump, firmware volume or description holds, structure by "
      "structure, with its problems");
  show->add_option("FILE", o.show.path,
                   "Raw table, firmware volume, dump (dmidecode --dump-bin, smbios-boot "
                   "--dump-bin), folder of tables (/sys/firmware/dmi/tables) or platform "
                   "description ('-': standard input)")
      ->type_name("FILE|DIR")
      ->required();
  CLI::Option* type =
      show->add_option("-t,--type", o.show.types,
                       "Show only structures of these types: numbers (decimal or 0x hex), "
                       "comma-separated lists, or keywords (bios, system, baseboard, chassis, "
                       "processor, memory, cache, connector, slot); repeated, the union")
          ->type_name("TYPE")
          ->delimiter(',');
  show->add_option("-H,--handle", o.show.handles,
                   "Show only the structures of these handles (0x14 or 20; lists and repeats "
                   "as for --type)")
      ->type_name("HANDLE")
      ->delimiter(',')
      ->excludes(type);
  show->add_flag("--json", o.show.json, "Print what the file holds as JSON");
  show->add_flag("--werror", o.show.werror, "Count table findings as problems (exit status 1)");
  QuietAndVerbose(*show, o, "Print nothing: the exit status says whether problems were found",
                  true);

  CLI::App* diff = app.add_subcommand(
      "diff",
      "Show field by field what differs between two tables, dumps, volumes or descriptions");
  diff->add_option("FIRST", o.diff.first, "The table before ('-': standard input)")
      ->type_name("FILE|DIR")
      ->required();
  diff->add_option("SECOND", o.diff.second, "The table after ('-': standard input)")
      ->type_name("FILE|DIR")
      ->required();
  diff->add_flag("--json", o.diff.json, "Print the differences as JSON");
  QuietAndVerbose(*diff, o, "Print nothing: the exit status says whether the tables differ", false);

  CLI::App* extract = app.add_subcommand(
      "extract", "Write the raw table image (or the driver image) that a firmware volume holds");
  extract->add_option("VOLUME", o.extract.volume, "PI firmware volume ('-': standard input)")
      ->type_name("FILE")
      ->required();
  extract->add_option("-o,--output", o.extract.out, "File to write ('-': standard output)")
      ->type_name("FILE")
      ->required();
  extract->add_flag("--driver", o.extract.driver,
                    "Write the PE32+ image of the volume's driver file instead of the table");
  QuietAndVerbose(*extract, o, "Print no summary line", false);

  ToolManual& m = line.manual;
  m.summary = "build, show, compare and extract SMBIOS table images and firmware volumes";
  m.description = {
      "smbios-image build writes the table a platform description gives as a raw table image "
      "and, with --fv, a PI firmware volume holding it as the table image file beside the "
      "driver's DXE driver file. show lists what a table file, a firmware volume or a "
      "description holds, structure by structure, with its problems (what the driver's load "
      "refuses) and its table findings (true of its content whoever made it: a field naming a "
      "missing string, a handle naming no structure or one of another type) named at their "
      "offsets. "
      "diff shows field by field what differs between two of them. extract writes the table "
      "image or the driver image out of a firmware volume.",
      "Every input may be a raw table, a dump with an SMBIOS 2.x or 3.x entry point (dmidecode "
      "--dump-bin), a folder of tables (/sys/firmware/dmi/tables), a firmware volume or, for "
      "show and diff, a platform description. A file argument of '-' is standard input; an "
      "output of '-' is standard output, and only one output goes there. No output ever writes "
      "over an input.",
  };
  m.examples = {
      {"smbios-image build my-board.yaml -o table.bin --fv board.fv",
       "write the table image and the firmware volume of a board"},
      {"smbios-image show board.fv -t memory", "list the memory structures of a volume"},
      {"smbios-image show /sys/firmware/dmi/tables -H 0x0E",
       "show one structure of this machine's table"},
      {"smbios-image diff my-board.yaml published.bin",
       "show what the driver changed in a published table"},
      {"smbios-image extract board.fv -o table.bin", "take the table image out of a volume"},
  };
  m.exitStatus = {
      {"0", "done (show: no problem found, table findings only warned of; diff: no difference)"},
      {"1",
       "show found problems (the driver's load would refuse the table, or its entry point is "
       "wrong; with show --werror also a table finding), or diff found differences"},
      {"2",
       "bad input or arguments; for build also a table the driver's load would refuse, and with "
       "--werror a warning (the description's, or a table finding: a field naming a missing "
       "string, a handle naming no structure or one of another type, a module string the memory "
       "update will not write as meant)"},
  };
  m.docs =
      "The description format and both tools: docs/platform-description.md (installed in "
      "share/doc/smbios-driver).";
  m.seeAlso = {"smbios-boot(1)", "dmidecode(8)", "UEFIExtract(1)"};
  for (const TypeKeyword& k : TypeKeywords())
    m.valueWords["--type"].push_back(k.keyword);
  FinishCommandLine(line);
  return line;
}

}  // namespace tools

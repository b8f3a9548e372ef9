#include "tools/boot_command_line.h"

namespace tools {

CommandLine BootCommandLine(BootOptions& o) {
  CommandLine line;
  line.app = std::make_unique<CLI::App>(
      "Boots a platform description on the simulated UEFI firmware with the SMBIOS driver and "
      "reports what an operating system will find.",
      "smbios-boot");
  CLI::App& app = *line.app;
  app.set_version_flag("-V,--version", VersionText("smbios-boot"));
  app.add_option("PLATFORM", o.platform,
                 "Platform description (default: the bundled example; '-': standard input)")
      ->type_name("FILE");
  auto* image = app.add_option("--table-image", o.tableImage,
                               "SMBIOS table file to offer in place of the platform's own image: "
                               "a raw table, a dump with its entry point (--dump-bin), or a "
                               "folder of tables (/sys/firmware/dmi/tables); '-': standard input")
                    ->type_name("FILE|DIR");
  app.add_option("--firmware-volume", o.firmwareVolume,
                 "PI firmware volume to offer in place of the platform's volume ('-': standard "
                 "input)")
      ->type_name("FILE")
      ->excludes(image);
  auto* driverImage = app.add_option("--driver-image", o.driverImage,
                                     "PE32+ driver image to dispatch in place of the built one")
                          ->type_name("FILE");
  app.add_flag("--linked-driver", o.linkedDriver,
               "Start the host-linked driver instead of dispatching an image")
      ->excludes(driverImage);
  auto* script = app.add_option("--script", o.script,
                                "JSON Lines of protocol calls to replay after start-up ('-': "
                                "standard input)")
                     ->type_name("FILE");
  app.add_option("--results", o.results,
                 "Where the script's results go, one JSON object a line ('-': standard output)")
      ->type_name("FILE")
      ->needs(script);
  app.add_option("--dump-bin", o.dumpBin,
                 "Write the published table in dmidecode --dump-bin format, behind the 2.x entry "
                 "point (the SMBIOS 3 one when there is no 2.x one; '-': standard output, with "
                 "--quiet)")
      ->type_name("FILE");
  app.add_option("--dump-entry-point", o.dumpEntryPoint,
                 "Which published entry point --dump-bin, --sysfs and the dmidecode decoding "
                 "show: 2 (the SMBIOS 2.x one) or 3 (the SMBIOS 3 one)")
      ->type_name("2|3")
      ->check(CLI::IsMember({"2", "3"}).description(""));
  app.add_option("--sysfs", o.sysfs,
                 "Write the published entry point and table as Linux gives them in "
                 "/sys/firmware/dmi/tables: DIR/smbios_entry_point and DIR/DMI (the SMBIOS 3 "
                 "entry point when there is one, as Linux takes it)")
      ->type_name("DIR");
  app.add_option("--low-memory", o.lowMemory,
                 "Write the 1 MiB below 0x100000 after ready-to-boot, for dmidecode -d and "
                 "biosdecode -d ('-': standard output, with --quiet)")
      ->type_name("FILE");
  auto* trace = app.add_flag("--trace", o.trace, "Append the firmware call trace to the report");
  auto* json = app.add_flag("--json", o.json, "Print the report as JSON");
  app.add_flag("--werror", o.werror,
               "Treat warnings (the description's, and table findings) as errors (exit status 2)");
  app.add_flag("-v,--verbose", o.verbose,
               "List every warning (without it, each kind of warning is shown once, with a count)");
  app.add_flag("--no-dmidecode", o.noDmidecode, "Do not run dmidecode on the published table");
  // --quiet prints no report, so the options that shape the report contradict it; --no-dmidecode
  // only says again that nothing is decoded.
  app.add_flag("-q,--quiet", o.quiet, "Print no report (results and files only)")
      ->excludes(trace)
      ->excludes(json);

  ToolManual& m = line.manual;
  m.summary =
      "boot a platform description on the simulated UEFI firmware and report the SMBIOS "
      "table it publishes";
  m.description = {
      "smbios-boot offers the platform's firmware volume, holding the SMBIOS table image file and "
      "the driver file, to a simulated UEFI firmware, dispatches the driver file as a DXE "
      "dispatcher does (its PE32+ image is loaded and its entry point called), replays the "
      "script's protocol calls through the installed interface record, signals ready-to-boot "
      "(unless the script did) and reports: what was loaded, what the dynamic updates changed, "
      "what ready-to-boot did, the published table with its checksum verdicts, the verdicts by "
      "kind (driver faults, table findings), and dmidecode's decoding of it.",
      "With no PLATFORM it boots the bundled example board. A file argument of '-' is standard "
      "input; an output of '-' is standard output, and only one output goes there. No output "
      "ever writes over an input.",
  };
  m.examples = {
      {"smbios-boot my-board.yaml", "boot a board and report"},
      {"smbios-boot my-board.yaml --script calls.jsonl --results - --quiet",
       "replay another driver's protocol calls and print each call's result as a JSON line"},
      {"smbios-boot --table-image /sys/firmware/dmi/tables --quiet --dump-bin table.bin",
       "offer this machine's own table to the driver and write what it publishes"},
      {"smbios-boot examples/uefi-only.yaml --quiet --sysfs tables",
       "boot a board without a CSM and write what Linux shows in /sys/firmware/dmi/tables"},
  };
  m.exitStatus = {
      {"0",
       "the table was published, and no verdict is a driver fault (table findings are warnings)"},
      {"1",
       "the driver's start-up failed (its status named, and the table check's reason when the "
       "driver refused the table), its dependency expression does not hold, its image faulted, "
       "nothing was published, or a verdict is a driver fault: something the driver caused (the "
       "published table does not walk or its entry point does not describe it, an invariant of "
       "the driver's state is broken, or a finding the offered table did not have that neither a "
       "documented update nor the script's calls account for)"},
      {"2",
       "bad input or arguments (one message naming the file and the line, field or offset), or "
       "with --werror a warning: the description's, or a table finding (true of the table's "
       "content whoever made it: a field naming a missing string, a handle naming no structure or "
       "one of another type, a module string too long for its placeholder, a table that would be "
       "refused if offered again as an image)"},
  };
  m.docs =
      "The description format and the scripts: docs/platform-description.md; the JSON of --json "
      "and --results: docs/json-output.md (installed in share/doc/smbios-driver).";
  m.seeAlso = {"smbios-image(1)", "dmidecode(8)", "biosdecode(8)"};
  FinishCommandLine(line);
  return line;
}

}  // namespace tools

// smbios-boot: boots a platform description on the simulated firmware and reports what an
// operating system will find.
//
//   smbios-boot [PLATFORM.yaml] [--table-image FILE | --firmware-volume FILE] [--script FILE]
//               [--driver-image FILE | --linked-driver]
//               [--results FILE|-] [--dump-bin FILE] [--low-memory FILE] [--trace] [--json]
//
// It offers the platform's firmware volume holding the table image file and the driver file,
// dispatches the driver file (its PE32+ image is loaded and its entry point called), replays the
// script's protocol calls through the installed interface record, signals ready-to-boot (unless
// the script did) and reports. The volume's driver file holds the built image, or the one
// --driver-image names; a volume given with a driver file of its own is dispatched as it is.
// --linked-driver starts the host-linked driver instead, with the volume as the platform has it.
// Exit status: 0 the table was published and is sound; 1 the driver's start-up failed (its
// status named), its dependency expression does not hold, its image faulted, nothing was
// published, or the published table fails a verdict (each named); 2 bad input, with one message
// naming the file and the line, field or offset (a driver image the loader refuses, a malformed
// dependency expression, a volume without a driver file).
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "driver/platform/uefi_guids.h"
#include "sim/firmware.h"
#include "tools/boot_report.h"
#include "tools/boot_script.h"
#include "tools/boot_session.h"
#include "tools/command_line.h"
#include "tools/description_checks.h"
#include "tools/driver_volume.h"
#include "tools/external_tool.h"
#include "tools/install_paths.h"
#include "tools/output_paths.h"
#include "tools/platform_description.h"
#include "tools/table_image.h"
#include "tools/yaml_fields.h"

namespace {

using tools::Bytes;

constexpr int kExitPublished = 0;
constexpr int kExitNotPublished = 1;
constexpr int kExitBadInput = 2;

struct Options {
  // The installed example beside an installed tool, else the source tree's.
  std::string platform = tools::InstalledOr("examples/platform.yaml", SMBIOS_DEFAULT_PLATFORM);
  std::string tableImage;
  std::string firmwareVolume;
  std::string script;
  std::string results;
  std::string dumpBin;
  std::string lowMemory;
  bool trace = false;
  bool json = false;
  bool quiet = false;
  bool noDmidecode = false;
  bool werror = false;
  std::string driverImage;  // empty: the built image
  bool linkedDriver = false;
};

// Puts the driver file into the volume the platform offers, and says where its image is from.
// A volume given with a driver file of its own keeps it, unless --driver-image replaces it.
std::string PrepareDriverVolume(const Options& o, tools::PlatformDescription& d) {
  const bool givenVolume = d.table.source == tools::TableImage::Source::Volume;
  if (givenVolume && o.driverImage.empty() && !tools::DriverFilesOf(d.table.volume).empty())
    return d.table.origin;
  const tools::DriverImage driver = tools::LoadDriverImage(o.driverImage, d.settings);
  d.table.volume = givenVolume ? tools::WithDriverFile(d.table.volume, driver, d.table.origin)
                               : tools::BuildBoardVolume(d.table.table, d.table.subtype, &driver);
  return driver.path;
}

void WriteOutput(const std::string& path, const Bytes& bytes, const char* what) {
  std::string error;
  if (!tools::WriteFileBytes(path, bytes, &error)) {
    throw tools::InputError(path + ": cannot write the " + std::string(what) + ": " + error);
  }
}

// dmidecode's decoding of the published table, from a dump file of the tool's own naming.
void Decode(const tools::TableSnapshot& published, tools::BootRecord* record) {
  const std::optional<std::string> dmidecode = tools::FindProgram("dmidecode");
  if (!dmidecode) {
    record->dmidecodeNote = "dmidecode is not installed; the table was not decoded";
    return;
  }
  tools::TemporaryFile dump("smbios-boot-dump");
  WriteOutput(dump.Path(), tools::DumpBinImage(published.entryPoint, published.table), "dump");
  const tools::ProgramRun run = tools::RunProgram(*dmidecode, {"--from-dump", dump.Path()});
  if (!run.started) {
    record->dmidecodeNote = *dmidecode + " could not be started";
    return;
  }
  // The dump's name is ours and temporary: show it as the option that made it.
  std::string output = run.output;
  for (std::size_t at; (at = output.find(dump.Path())) != std::string::npos;) {
    output.replace(at, dump.Path().size(), "(--dump-bin of the published table)");
  }
  record->dmidecode = output;
  if (run.exitStatus != 0)
    record->dmidecodeNote = "dmidecode exited with status " + std::to_string(run.exitStatus);
}

// The trace in phases: start-up, the script (the host's LocateProtocol of the interface record
// included), ready-to-boot, and whatever the script did after it.
std::string PhasedTrace(const tools::BootRecord& record, tools::BootSession& session) {
  const std::string all = session.Fw().FormatTrace();
  std::vector<std::pair<std::size_t, const char*>> phases = {
      {0, session.Driver().linked
              ? "-- start-up (DriverEntry)"
              : "-- start-up (the dispatcher installs the loaded-image record, then DriverEntry)"}};
  if (record.startStatus == EFI_SUCCESS) {
    phases.emplace_back(record.traceAfterStart,
                        "-- after start-up: locating the interface record, the script");
    if (session.ReadyToBootSignalled()) {
      phases.emplace_back(session.ReadyToBootTraceStart(), "-- ready-to-boot");
      phases.emplace_back(session.ReadyToBootTraceEnd(), "-- after ready-to-boot");
    }
  }
  std::string text;
  std::size_t line = 0;
  std::size_t next = 0;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    while (next < phases.size() && phases[next].first <= line)
      text += std::string(phases[next++].second) + "\n";
    text += all.substr(start, end - start) + "\n";
    start = end + 1;
    ++line;
  }
  return text;
}

// The description's doubtful places, on standard error; with --werror they end the run.
void ReportWarnings(const tools::PlatformDescription& d, bool werror) {
  const std::vector<std::string> warnings = tools::DescriptionWarnings(d);
  for (const std::string& warning : warnings)
    std::cerr << "smbios-boot: " << (werror ? "error: " : "warning: ") << warning << "\n";
  if (werror && !warnings.empty()) {
    throw tools::InputError(std::to_string(warnings.size()) +
                            " warning(s) treated as errors (--werror)");
  }
}

// Refuses a run whose outputs would write over one of its inputs (the description, the files it
// names, the table image, the volume, the script) or over each other.
void CheckRunFiles(const Options& o) {
  std::vector<tools::NamedPath> inputs;
  for (const std::filesystem::path& file : tools::ReferencedFiles())
    inputs.push_back({"a file the description names", file.string()});
  if (!inputs.empty()) inputs.front().what = "the description";
  inputs.push_back({"the --table-image", o.tableImage});
  if (!o.tableImage.empty() && std::filesystem::is_directory(o.tableImage)) {
    inputs.push_back({"the --table-image", o.tableImage + "/smbios_entry_point"});
    inputs.push_back({"the --table-image", o.tableImage + "/DMI"});
  }
  inputs.push_back({"the --firmware-volume", o.firmwareVolume});
  inputs.push_back({"the --driver-image", o.driverImage});
  inputs.push_back({"the --script", o.script});
  tools::CheckOutputs(inputs, {{"--results", o.results == "-" ? "" : o.results},
                               {"--dump-bin", o.dumpBin},
                               {"--low-memory", o.lowMemory}});
}

// The description with the command line's table image or volume in place of its own, checked
// (outputs against inputs, notes and warnings on standard error) before anything runs.
tools::PlatformDescription LoadInputs(const Options& o) {
  tools::PlatformDescription d = tools::LoadPlatformDescription(o.platform);
  if (!o.tableImage.empty()) {
    d.table.source = tools::TableImage::Source::RawFile;
    d.table.origin = "table image " + o.tableImage;
    d.table.notes.clear();
    d.table.table = tools::LoadRawTable(o.tableImage, &d.table.notes);
    d.table.volume = tools::BuildTableVolume(d.table.table, d.table.subtype);
    d.table.volumeHasTable = true;
  }
  if (!o.firmwareVolume.empty()) d.table = tools::LoadVolumeTable(o.firmwareVolume);
  CheckRunFiles(o);
  for (const std::string& note : d.table.notes)
    std::cerr << "smbios-boot: note: " << note << "\n";
  ReportWarnings(d, o.werror);
  return d;
}

// Where the script's results go: standard output, a file (opened now, so that a file that
// cannot be written stops the run before the boot), or nowhere.
std::ostream* OpenResults(const Options& o, std::ofstream& file) {
  if (o.results == "-") return &std::cout;
  if (o.results.empty()) return nullptr;
  file.open(o.results, std::ios::trunc);
  if (!file) {
    throw tools::InputError(o.results + ": cannot write the results: " + std::strerror(errno));
  }
  return &file;
}

// The script's calls through the installed interface record, each result as it comes.
void RunScript(const std::vector<tools::ScriptCall>& script, tools::BootSession& session,
               std::ostream* results, tools::BootRecord* record) {
  tools::ScriptRunner runner(session);
  for (const tools::ScriptCall& call : script) {
    nlohmann::json result = runner.Run(call);
    if (results != nullptr) {
      nlohmann::json line = result;
      line["schema_version"] = tools::kJsonSchemaVersion;
      *results << line.dump() << std::endl;
    }
    record->results.push_back(std::move(result));
  }
}

// After start-up: the script, ready-to-boot (unless the script signalled it), what was published
// and the files the options ask for.
void AfterStartUp(const Options& o, const std::vector<tools::ScriptCall>& script,
                  tools::BootSession& session, std::ostream* results, tools::BootRecord* record) {
  record->afterStart = session.Current();
  RunScript(script, session, results, record);
  record->signalledByScript = session.ReadyToBootSignalled();
  record->afterScript = session.Current();
  if (!session.ReadyToBootSignalled()) session.SignalReadyToBoot();
  record->published = session.Published();
  record->configurationTable = session.ConfigurationTableEntry();
  record->group1Runs = session.Group1Runs();
  record->group2Runs = session.Group2Runs();
  if (const SmbiosInterface* smbios = session.Interface())
    record->tableCapacity = session.Guarded([smbios] { return smbios->QueryTableSize(); });
  if (record->published.valid) {
    if (!o.dumpBin.empty()) {
      WriteOutput(o.dumpBin,
                  tools::DumpBinImage(record->published.entryPoint, record->published.table),
                  "dump");
    }
    if (!o.noDmidecode && !o.quiet) Decode(record->published, record);
  } else {
    record->dmidecodeNote = "nothing was published to decode";
  }
  if (!o.lowMemory.empty()) WriteOutput(o.lowMemory, session.Fw().LowMemoryImage(), "memory image");
}

// The report as text or JSON, with the trace when asked for.
void PrintReport(const Options& o, const tools::BootRecord& record, tools::BootSession& session) {
  if (o.quiet) return;
  if (o.json) {
    nlohmann::json report = tools::ReportJson(record, session);
    if (o.trace) {
      nlohmann::json trace = nlohmann::json::array();
      for (const sim::TraceEntry& e : session.Fw().Trace()) {
        trace.push_back(
            {{"service", e.service}, {"detail", e.detail}, {"status", sim::StatusName(e.status)}});
      }
      report["trace"] = trace;
    }
    std::cout << report.dump(2) << "\n";
  } else {
    std::cout << tools::ReportText(record, session);
    if (o.trace) std::cout << "\n== Firmware call trace\n" << PhasedTrace(record, session);
  }
}

int ExitStatus(const tools::BootRecord& record, tools::BootSession& session) {
  if (record.startStatus != EFI_SUCCESS) {
    std::cerr << "smbios-boot: driver start-up failed: " << sim::StatusName(record.startStatus)
              << "\n";
    return kExitNotPublished;
  }
  if (!record.published.valid) {
    std::cerr << "smbios-boot: nothing was published: " << record.published.error << "\n";
    return kExitNotPublished;
  }
  if (const std::vector<std::string> failures = tools::PublishedFailures(record, session);
      !failures.empty()) {
    for (const std::string& failure : failures)
      std::cerr << "smbios-boot: the published table is not sound: " << failure << "\n";
    return kExitNotPublished;
  }
  return kExitPublished;
}

int Boot(const Options& o) {
  tools::PlatformDescription d = LoadInputs(o);
  std::vector<tools::ScriptCall> script;
  if (!o.script.empty()) script = tools::LoadScript(o.script);
  std::ofstream resultsFile;
  std::ostream* results = OpenResults(o, resultsFile);

  const std::string driverSource = o.linkedDriver ? "" : PrepareDriverVolume(o, d);
  tools::BootSession session(d);
  tools::BootRecord record;
  record.description = &d;
  record.scriptPath = o.script;
  record.startStatus = o.linkedDriver ? session.Start() : session.Dispatch(driverSource);
  record.traceAfterStart = session.Fw().Trace().size();
  if (record.startStatus == EFI_SUCCESS) AfterStartUp(o, script, session, results, &record);
  PrintReport(o, record, session);
  return ExitStatus(record, session);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Boots a platform description on the simulated UEFI firmware with the SMBIOS "
      "driver and reports what an operating system will find."};
  app.set_version_flag("--version", tools::VersionText("smbios-boot"));
  app.footer(
      "Example:\n"
      "  smbios-boot my-board.yaml --script calls.jsonl --results - --dump-bin table.bin\n"
      "\n"
      "Exit status: 0 the table was published; 1 the driver's start-up failed or nothing was\n"
      "published; 2 bad input or arguments (one message naming the file and the line, field or\n"
      "offset).\n"
      "\n"
      "The description format, the script calls and the report: docs/platform-description.md\n"
      "and docs/json-output.md (installed in share/doc/smbios-driver).");
  app.add_option("PLATFORM", o.platform, "Platform description (default: the bundled example)");
  auto* image =
      app.add_option("--table-image", o.tableImage,
                     "SMBIOS table file to offer in place of the platform's own image: a raw "
                     "table, a dump with its entry point (--dump-bin), or a folder of "
                     "tables (/sys/firmware/dmi/tables)");
  app.add_option("--firmware-volume", o.firmwareVolume,
                 "PI firmware volume to offer in place of the platform's volume")
      ->excludes(image);
  auto* driverImage = app.add_option("--driver-image", o.driverImage,
                                     "PE32+ driver image to dispatch in place of the built one");
  app.add_flag("--linked-driver", o.linkedDriver,
               "Start the host-linked driver instead of dispatching an image")
      ->excludes(driverImage);
  auto* script =
      app.add_option("--script", o.script, "JSON Lines of protocol calls to replay after start-up");
  auto* results = app.add_option("--results", o.results,
                                 "Where the script's results go, one JSON object a line "
                                 "('-': standard output)");
  results->needs(script);
  app.add_option("--dump-bin", o.dumpBin,
                 "Write the published table in dmidecode --dump-bin format");
  app.add_option(
      "--low-memory", o.lowMemory,
      "Write the 1 MiB below 0x100000 after ready-to-boot (for dmidecode -d, biosdecode -d)");
  auto* trace = app.add_flag("--trace", o.trace, "Append the firmware call trace");
  auto* json = app.add_flag("--json", o.json, "Print the report as JSON");
  app.add_flag("--werror", o.werror, "Treat the description's warnings as errors (exit status 2)");
  auto* noDmidecode =
      app.add_flag("--no-dmidecode", o.noDmidecode, "Do not run dmidecode on the published table");
  // --quiet prints no report, so the options that shape the report do nothing beside it.
  app.add_flag("--quiet", o.quiet, "Print no report (results and files only)")
      ->excludes(trace)
      ->excludes(json)
      ->excludes(noDmidecode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "smbios-boot: " << tools::ParseErrorText(app, e, argc, argv) << "\n";
    return kExitBadInput;
  }
  try {
    return Boot(o);
  } catch (const tools::DriverNotStarted& e) {
    std::cerr << "smbios-boot: " << e.what() << "\n";
    return e.BadInput() ? kExitBadInput : kExitNotPublished;
  } catch (const sim::ImageRefused& e) {
    std::cerr << "smbios-boot: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const sim::ImageFaulted& e) {
    // The driver image's own code faulted: a driver failure, not a bad input.
    std::cerr << "smbios-boot: " << e.what() << "\n";
    return kExitNotPublished;
  } catch (const sim::ImageMisused& e) {
    std::cerr << "smbios-boot: " << e.what() << "\n";
    return kExitNotPublished;
  } catch (const tools::InputError& e) {
    std::cerr << "smbios-boot: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const std::exception& e) {
    // Anything else a malformed input can provoke (a file system error, an allocation that
    // cannot be met) is reported the same way rather than ending the program.
    std::cerr << "smbios-boot: " << e.what() << "\n";
    return kExitBadInput;
  }
}

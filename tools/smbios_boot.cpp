// smbios-boot: boots a platform description on the simulated firmware and reports what an
// operating system will find.
//
//   smbios-boot [PLATFORM.yaml] [--table-image FILE | --firmware-volume FILE] [--script FILE]
//               [--driver-image FILE | --linked-driver]
//               [--results FILE] [--dump-bin FILE] [--dump-entry-point 2|3] [--sysfs DIR]
//               [--low-memory FILE] [--trace] [--json] [-q]
//
// (tools/boot_command_line.cpp defines the options; "-" is standard input or output.)
//
// It offers the platform's firmware volume holding the table image file and the driver file,
// dispatches the driver file (its PE32+ image is loaded and its entry point called), replays the
// script's protocol calls through the installed interface record, signals ready-to-boot (unless
// the script did) and reports. The volume's driver file holds the built image, or the one
// --driver-image names; a volume given with a driver file of its own is dispatched as it is.
// --linked-driver starts the host-linked driver instead, with the volume as the platform has it.
// Exit status: 0 the table was published and no verdict is a driver fault; 1 the driver's
// start-up failed (its status named, and the table check's reason when the driver refused the
// table), its dependency expression does not hold, its image faulted, nothing was published, or
// a verdict is a driver fault (each named); 2 bad input, with one message naming the file and
// the line, field or offset (a driver image the loader refuses, a malformed dependency
// expression, a volume without a driver file), or with --werror a warning: the description's,
// or a table finding (verdicts.h draws the two kinds).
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
#include "tools/boot_command_line.h"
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
#include "tools/verdicts.h"
#include "tools/yaml_fields.h"

namespace {

using tools::Bytes;

constexpr int kExitPublished = 0;
constexpr int kExitNotPublished = 1;
constexpr int kExitBadInput = 2;

using Options = tools::BootOptions;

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

// The published entry point an output shows (ChosenEntryPoint); DriverNotStarted, a driver's
// outcome, when the one --dump-entry-point asks for was not published.
const tools::TableSnapshot& EntryPointFor(const Options& o, const tools::BootRecord& record,
                                          const std::string& output, bool preferSmbios3) {
  const tools::TableSnapshot* chosen =
      tools::ChosenEntryPoint(record, o.dumpEntryPoint, preferSmbios3);
  if (chosen == nullptr) {
    throw tools::DriverNotStarted(output + ": the driver published no SMBIOS " +
                                      (o.dumpEntryPoint == "3" ? "3" : "2.x") +
                                      " entry point (--dump-entry-point " + o.dumpEntryPoint + ")",
                                  false);
  }
  return *chosen;
}

// Linux's /sys/firmware/dmi/tables: smbios_entry_point, the entry point as the firmware
// published it (its table address the physical one), and DMI, the table it names.
void WriteSysfs(const std::string& dir, const tools::TableSnapshot& published) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw tools::InputError(dir + ": cannot make the folder: " + error.message());
  tools::WriteOutput(dir + "/smbios_entry_point", published.entryPoint, "the entry point");
  tools::WriteOutput(dir + "/DMI", published.table, "the table");
}

// dmidecode's decoding of the published table, from a dump file of the tool's own naming.
void Decode(const tools::TableSnapshot& published, tools::BootRecord* record) {
  const std::optional<std::string> dmidecode = tools::FindProgram("dmidecode");
  if (!dmidecode) {
    record->dmidecodeNote = "dmidecode is not installed; the table was not decoded";
    return;
  }
  tools::TemporaryFile dump("smbios-boot-dump");
  tools::WriteOutput(dump.Path(), tools::DumpBinOf(published), "the dump");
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
                        record.description->board.dispatchedAfterDriver
                            ? "-- after start-up: the board driver installs BoardInfoProtocol "
                              "(untraced); locating the interface record, the script"
                            : "-- after start-up: locating the interface record, the script");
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
  const std::string sysfsEntry = o.sysfs.empty() ? "" : o.sysfs + "/smbios_entry_point";
  const std::string sysfsTable = o.sysfs.empty() ? "" : o.sysfs + "/DMI";
  tools::CheckOutputs(inputs, {{"--results", o.results},
                               {"--dump-bin", o.dumpBin},
                               {"--sysfs", sysfsEntry},
                               {"--sysfs", sysfsTable},
                               {"--low-memory", o.lowMemory}});
  // The report goes to standard output unless --quiet: a file's bytes cannot share it, nor can
  // JSON lines share it with the JSON report (no JSON reader takes the two as one document).
  for (const auto& [option, path] :
       {std::pair{"--dump-bin", o.dumpBin}, std::pair{"--low-memory", o.lowMemory}}) {
    if (path == tools::kStandardStream && !o.quiet) {
      throw tools::InputError(std::string(option) +
                              " -: the report goes to standard output too; add --quiet, or "
                              "name a file");
    }
  }
  if (o.results == tools::kStandardStream && o.json && !o.quiet) {
    throw tools::InputError(
        "--results - and --json both write JSON to standard output, which no JSON reader takes "
        "as one document; give --results a FILE (the report's script.results holds the same "
        "results)");
  }
}

// The description with the command line's table image or volume in place of its own, checked
// (outputs against inputs, notes, the description's warnings and the offered table's findings
// on standard error) before anything runs. The findings go into the record.
tools::PlatformDescription LoadInputs(const Options& o, tools::BootRecord* record) {
  tools::PlatformDescription d = tools::LoadPlatformDescription(o.platform);
  // The offered file replaces the description's table whole, the places its warnings name
  // included: they are the file's offsets, not the description's lines.
  if (!o.tableImage.empty()) d.table = tools::LoadTableFile(o.tableImage, d.table.subtype);
  if (!o.firmwareVolume.empty()) d.table = tools::LoadVolumeTable(o.firmwareVolume);
  CheckRunFiles(o);
  for (const std::string& note : d.table.notes)
    std::cerr << "smbios-boot: note: " << note << "\n";
  record->offeredVerdicts = tools::OfferedTableVerdicts(d);
  std::vector<tools::Warning> warnings = tools::DescriptionWarnings(d);
  for (const tools::Verdict& finding : record->offeredVerdicts)
    warnings.push_back(tools::AsWarning(finding));
  tools::ReportWarnings("smbios-boot", warnings, o.verbose, o.werror);
  return d;
}

// Where the script's results go: standard output, a file (opened now, so that a file that
// cannot be written stops the run before the boot), or nowhere.
std::ostream* OpenResults(const Options& o, std::ofstream& file) {
  if (o.results == tools::kStandardStream) return &std::cout;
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
  record->publishedSmbios3 = session.PublishedSmbios3();
  record->configurationTable3 = session.Smbios3ConfigurationTableEntry();
  record->group1Runs = session.Group1Runs();
  record->group2Runs = session.Group2Runs();
  if (const SmbiosInterface* smbios = session.Interface())
    record->tableCapacity = session.Guarded([smbios] { return smbios->QueryTableSize(); });
  if (record->published.valid || record->publishedSmbios3.valid) {
    // A dump shows the 2.x entry point unless there is none or the other is asked for; the
    // sysfs folder the one Linux takes, the SMBIOS 3 one when there is one.
    if (!o.dumpBin.empty()) {
      tools::WriteOutput(
          o.dumpBin, tools::DumpBinOf(EntryPointFor(o, *record, "--dump-bin", false)), "the dump");
    }
    if (!o.sysfs.empty()) WriteSysfs(o.sysfs, EntryPointFor(o, *record, "--sysfs", true));
    if (!o.noDmidecode && !o.quiet) {
      if (const tools::TableSnapshot* decoded =
              tools::ChosenEntryPoint(*record, o.dumpEntryPoint)) {
        Decode(*decoded, record);
      } else {
        record->dmidecodeNote = "the entry point --dump-entry-point names was not published";
      }
    }
  } else {
    record->dmidecodeNote = "nothing was published to decode";
  }
  if (!o.lowMemory.empty())
    tools::WriteOutput(o.lowMemory, session.Fw().LowMemoryImage(), "the memory image");
  record->smbios3Only = !tools::PublishesSmbios2(session);
  if (record->published.valid || record->publishedSmbios3.valid)
    record->publishedVerdicts = tools::PublishedTableVerdicts(*record, session);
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

// The verdicts decide: a start-up that failed (with the table check's reason when the driver
// refused the table), nothing published or a driver fault give 1; otherwise the published
// table's findings that the offered table did not have are warnings, errors with --werror (2).
int ExitStatus(const Options& o, const tools::BootRecord& record) {
  if (record.startStatus != EFI_SUCCESS) {
    std::cerr << "smbios-boot: driver start-up failed: " << sim::StatusName(record.startStatus)
              << "\n";
    for (const tools::Verdict& v : record.refusalVerdicts) {
      std::cerr << "smbios-boot: "
                << (v.kind == tools::VerdictKind::DriverFault
                        ? "driver fault: "
                        : "the driver refuses the table at load: ")
                << tools::VerdictText(v) << "\n";
    }
    return kExitNotPublished;
  }
  if (!record.published.valid && !record.publishedSmbios3.valid) {
    // The 2.x entry point's reason, or the SMBIOS 3 one's for a build that publishes only it.
    const tools::TableSnapshot& expected =
        record.smbios3Only ? record.publishedSmbios3 : record.published;
    std::cerr << "smbios-boot: nothing was published: " << expected.error << "\n";
    return kExitNotPublished;
  }
  // The offered table's findings were given before the boot; those of the published table that
  // the offered one had are not repeated.
  std::vector<tools::Warning> warnings;
  for (const tools::Verdict& v : record.publishedVerdicts) {
    if (v.kind == tools::VerdictKind::DriverFault) {
      std::cerr << "smbios-boot: driver fault: the published table is not sound: "
                << tools::VerdictText(v) << "\n";
    } else if (v.accountedFor != "offered_image") {
      tools::Warning w = tools::AsWarning(v);
      w.text = "the published table: " + w.text;
      warnings.push_back(std::move(w));
    }
  }
  if (tools::HasDriverFault(record.publishedVerdicts)) {
    tools::ReportWarnings("smbios-boot", warnings, o.verbose, false);
    return kExitNotPublished;
  }
  tools::ReportWarnings("smbios-boot", warnings, o.verbose, o.werror);
  return kExitPublished;
}

int Boot(const Options& o) {
  tools::BootRecord record;
  tools::PlatformDescription d = LoadInputs(o, &record);
  std::vector<tools::ScriptCall> script;
  if (!o.script.empty()) script = tools::LoadScript(o.script);
  std::ofstream resultsFile;
  std::ostream* results = OpenResults(o, resultsFile);

  const std::string driverSource = o.linkedDriver ? "" : PrepareDriverVolume(o, d);
  tools::BootSession session(d);
  record.description = &d;
  record.scriptPath = o.script;
  record.startStatus = o.linkedDriver ? session.Start() : session.Dispatch(driverSource);
  record.traceAfterStart = session.Fw().Trace().size();
  if (record.startStatus == EFI_VOLUME_CORRUPTED)
    record.refusalVerdicts = tools::RefusalVerdicts(d.table, !d.faults.empty());
  if (record.startStatus == EFI_SUCCESS) AfterStartUp(o, script, session, results, &record);
  PrintReport(o, record, session);
  return ExitStatus(o, record);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // The installed example beside an installed tool, else the source tree's.
  o.platform = tools::InstalledOr("examples/platform.yaml", SMBIOS_DEFAULT_PLATFORM);
  tools::CommandLine line = tools::BootCommandLine(o);
  if (const std::optional<int> status = tools::ParseCommandLine(line, argc, argv, kExitBadInput))
    return *status;
  try {
    tools::CheckStandardInput({{"PLATFORM", o.platform},
                               {"--table-image", o.tableImage},
                               {"--firmware-volume", o.firmwareVolume},
                               {"--driver-image", o.driverImage},
                               {"--script", o.script}});
    for (std::string* input :
         {&o.platform, &o.tableImage, &o.firmwareVolume, &o.driverImage, &o.script})
      *input = tools::InputPath(*input);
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

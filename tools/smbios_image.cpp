// smbios-image: builds SMBIOS table images and firmware volumes from a description, and shows
// what a raw table, a firmware volume or a dmidecode --dump-bin file holds.
//
//   smbios-image build DESCRIPTION.yaml -o table.bin [--fv volume.fv]
//                      [--driver-image FILE | --no-driver] [--werror]
//   smbios-image show FILE [--handle H | --type T]
//   smbios-image diff FIRST SECOND
//
// The volume holds the table image file and the driver file (the built driver image, or
// --driver-image FILE); --no-driver writes the table image file alone.
//
// Exit status: 0 done (show: no problem found; diff: no difference), 1 show found problems or
// diff found differences, 2 bad input or arguments.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/command_line.h"
#include "tools/description_checks.h"
#include "tools/driver_volume.h"
#include "tools/output_paths.h"
#include "tools/platform_description.h"
#include "tools/smbios_layouts.h"
#include "tools/table_diff.h"
#include "tools/table_file.h"
#include "tools/table_image.h"
#include "tools/yaml_fields.h"

namespace {

using tools::Bytes;
using tools::HexValue;

constexpr int kExitProblems = 1;
constexpr int kExitBadInput = 2;

// Which structures `show` lists: all, or those of one handle or one type.
struct Selection {
  std::optional<std::uint16_t> handle;
  std::optional<std::uint8_t> type;
  bool Selects(const tools::WalkedStructure& s) const {
    return (!handle || s.handle == *handle) && (!type || s.type == *type);
  }
};

struct BuildOptions {
  std::string description;
  std::string tableOut;
  std::string fvOut;
  std::string driverImage;  // empty: the built image
  bool noDriver = false;
  bool werror = false;
};

// The volume of the description: a description that names a volume gives it (with the driver
// file put in), any other gets the table image file, then the driver file.
Bytes BoardVolume(const tools::PlatformDescription& d, const BuildOptions& o) {
  if (o.noDriver) {
    return d.table.source == tools::TableImage::Source::Volume
               ? d.table.volume
               : tools::BuildTableVolume(d.table.table, d.table.subtype);
  }
  const tools::DriverImage driver = tools::LoadDriverImage(o.driverImage, d.settings);
  if (d.table.source == tools::TableImage::Source::Volume)
    return tools::WithDriverFile(d.table.volume, driver, d.table.origin);
  return tools::BuildBoardVolume(d.table.table, d.table.subtype, &driver);
}

// The description's notes and warnings on standard error; with --werror the warnings end the
// run before anything is written.
void ReportDiagnostics(const tools::PlatformDescription& d, bool werror) {
  for (const std::string& note : d.table.notes)
    std::cerr << "smbios-image: note: " << note << "\n";
  const std::vector<std::string> warnings = tools::DescriptionWarnings(d);
  for (const std::string& warning : warnings)
    std::cerr << "smbios-image: " << (werror ? "error: " : "warning: ") << warning << "\n";
  if (werror && !warnings.empty()) {
    throw tools::InputError(std::to_string(warnings.size()) +
                            " warning(s) treated as errors (--werror)");
  }
}

int Build(const BuildOptions& o) {
  const std::string& description = o.description;
  const std::string& tableOut = o.tableOut;
  const std::string& fvOut = o.fvOut;
  const tools::PlatformDescription d = tools::LoadPlatformDescription(description);
  std::vector<tools::NamedPath> inputs;
  for (const std::filesystem::path& file : tools::ReferencedFiles())
    inputs.push_back({"a file the description names", file.string()});
  inputs.front().what = "the description";
  inputs.push_back({"the --driver-image", o.driverImage});
  tools::CheckOutputs(inputs, {{"-o", tableOut}, {"--fv", fvOut}});
  ReportDiagnostics(d, o.werror);
  if (d.table.source == tools::TableImage::Source::Volume && !d.table.volumeHasTable) {
    throw tools::InputError(description + ": " + d.table.origin +
                            " holds no table image file with a section of type 0x18");
  }
  tools::CheckTableLoads(d.table);
  // The volume (and the driver image in it) is checked before either output is written.
  std::vector<std::string> drivers;
  Bytes volume;
  if (!fvOut.empty()) {
    volume = BoardVolume(d, o);
    drivers = tools::DriverFilesOf(volume);
  }
  std::string error;
  if (!tableOut.empty() && !tools::WriteFileBytes(tableOut, d.table.table, &error)) {
    throw tools::InputError(tableOut + ": cannot write the table image: " + error);
  }
  if (!fvOut.empty() && !tools::WriteFileBytes(fvOut, volume, &error)) {
    throw tools::InputError(fvOut + ": cannot write the firmware volume: " + error);
  }
  const tools::TableWalk walk = tools::WalkTable(d.table.table);
  std::cout << d.table.origin << ": " << walk.structures.size() << " structures, "
            << d.table.table.size() << " bytes";
  if (!tableOut.empty()) std::cout << "; table image " << tableOut;
  if (!fvOut.empty()) std::cout << "; firmware volume " << fvOut;
  std::cout << "\n";
  for (const std::string& driver : drivers)
    std::cout << "driver file " << driver << "\n";
  return 0;
}

void ShowStructure(const tools::WalkedStructure& s) {
  std::cout << HexValue(s.offset, 4) << "  " << tools::StructureTitle(s.handle, s.type, "")
            << "  length " << HexValue(s.length) << ", span " << HexValue(s.span, 4) << "\n";
  std::cout << tools::HexDump(std::span<const std::uint8_t>(s.bytes).first(s.length), "        ");
  if (const std::optional<tools::StructureLayout> layout = tools::LayoutOf(s.type, s.bytes)) {
    for (const tools::FieldLayout& field : layout->fields) {
      if (field.offset + field.width > s.length) continue;
      char line[160];
      std::snprintf(line, sizeof line, "        %-4s %-44s ", HexValue(field.offset).c_str(),
                    field.name.c_str());
      std::cout << line << tools::FieldValueText(s, field) << "\n";
    }
  }
  for (std::size_t i = 0; i < s.strings.size(); ++i) {
    std::cout << "        string " << i + 1 << ": \"" << s.strings[i] << "\"\n";
  }
}

// The problems the driver's load would refuse the table for, from the walk and the size. Under a
// 3.x entry point a table may end without an end-of-table structure: that is a note (the tools
// append one when the table becomes a table image), not a problem.
std::vector<tools::Problem> LoadProblems(const Bytes& table, const tools::TableWalk& walk,
                                         bool endOptional, std::vector<std::string>* notes) {
  std::vector<tools::Problem> problems = walk.problems;
  const bool cleanEnd = !walk.complete && walk.usedBytes == table.size() && !problems.empty() &&
                        problems.back().offset == table.size();
  if (endOptional && cleanEnd) {
    problems.pop_back();
    notes->push_back(
        "no end-of-table structure, which a table under a 3.x entry point may "
        "omit; the tools append one when it becomes a table image");
  }
  constexpr std::size_t kDriverTableLimit = 0xFFFF;
  const std::size_t held = table.size() + (endOptional && cleanEnd ? 6 : 0);
  if (held > kDriverTableLimit) {
    problems.insert(problems.begin(),
                    {0, "the table is " + std::to_string(held) +
                            " bytes; the driver holds at most 65535 and refuses it at load"});
  }
  return problems;
}

// Lists the table's structures and problems; returns whether it found none.
bool ShowTable(const Bytes& table, const Selection& selection, bool endOptional = false,
               const std::vector<std::string>& entryPointProblems = {}) {
  const tools::TableWalk walk = tools::WalkTable(table);
  std::cout << walk.structures.size() << " structures";
  if (walk.complete) {
    std::cout << ", " << walk.usedBytes << " bytes through the end-of-table structure";
    if (walk.usedBytes < table.size()) {
      std::cout << ", " << table.size() - walk.usedBytes << " bytes after it";
    }
  }
  std::cout << "\n\n";
  std::size_t shown = 0;
  for (const tools::WalkedStructure& s : walk.structures) {
    if (!selection.Selects(s)) continue;
    ShowStructure(s);
    ++shown;
  }
  if (shown == 0 && (selection.handle || selection.type)) {
    throw tools::InputError("the table holds no structure " +
                            (selection.handle ? "with handle " + HexValue(*selection.handle, 4)
                                              : "of type " + std::to_string(*selection.type)));
  }
  std::vector<std::string> notes;
  const std::vector<tools::Problem> problems = LoadProblems(table, walk, endOptional, &notes);
  for (const std::string& note : notes)
    std::cout << "\nnote: " << note << "\n";
  if (problems.empty() && entryPointProblems.empty()) {
    std::cout << "\nno problems found\n";
    return true;
  }
  std::cout << "\nproblems:\n";
  for (const std::string& p : entryPointProblems)
    std::cout << "  entry point: " << p << "\n";
  for (const tools::Problem& p : problems)
    std::cout << "  " << tools::FormatProblem(p) << "\n";
  return false;
}

// A file `show` or `diff` reads, read once (a pipe works too): a firmware volume (which may be a
// whole flash image, so it may be larger than a table file) or a table file.
Bytes ReadInput(const std::string& path) {
  constexpr std::size_t kMaxInput = 256u << 20;
  std::string error;
  const std::optional<Bytes> bytes = tools::ReadFileBytes(path, &error, kMaxInput + 1);
  if (!bytes) throw tools::InputError(path + ": cannot read: " + error);
  if (bytes->size() > kMaxInput) {
    throw tools::InputError(path + ": holds more than " + std::to_string(kMaxInput) +
                            " bytes, more than a firmware volume or table file the tools read");
  }
  return *bytes;
}

bool IsFolder(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

int ShowVolume(const std::string& path, const Bytes& image, const Selection& selection) {
  const tools::VolumeTable volume = tools::ReadTableVolume(image, path);
  std::cout << path << ": firmware volume, " << image.size() << " bytes, " << volume.fileCount
            << " files\n";
  for (const std::string& driver : tools::DriverFilesOf(image))
    std::cout << "driver file " << driver << "\n";
  if (!volume.hasSection) {
    std::cout << (volume.hasFile ? "the table image file has no section of type 0x18\n"
                                 : "no table image file DAF4BF89-CE71-4917-B522-C89D32FBC59F\n");
    return kExitProblems;
  }
  std::cout << "table image file DAF4BF89-CE71-4917-B522-C89D32FBC59F, section type 0x18, "
               "sub-type GUID "
            << tools::FormatGuid(volume.subtype) << ", table " << volume.table.size() << " bytes\n";
  return ShowTable(volume.table, selection) ? 0 : kExitProblems;
}

int Show(const std::string& path, const Selection& selection) {
  std::optional<Bytes> image;
  if (!IsFolder(path)) {
    image = ReadInput(path);
    if (tools::LooksLikeFirmwareVolume(*image)) return ShowVolume(path, *image, selection);
  }
  const tools::TableFile file =
      image ? tools::ParseTableFile(*image, path) : tools::ReadTableFile(path, "it");
  std::cout << path << ": " << tools::FormName(file.form);
  if (image) std::cout << ", " << image->size() << " bytes";
  std::cout << "\n";
  if (!file.summary.empty()) std::cout << file.summary << "\n";
  for (const std::string& note : file.notes)
    std::cout << "note: " << note << "\n";
  return ShowTable(file.table, selection, file.entryPoint3, file.problems) ? 0 : kExitProblems;
}

// The table any input holds: a description (.yaml), a firmware volume, or a table file in any of
// its forms (raw, dump, folder).
Bytes AnyTable(const std::string& path) {
  const std::filesystem::path p(path);
  if (p.extension() == ".yaml" || p.extension() == ".yml")
    return tools::LoadPlatformDescription(p).table.table;
  std::optional<Bytes> image;
  if (!IsFolder(path)) {
    image = ReadInput(path);
    if (tools::LooksLikeFirmwareVolume(*image)) {
      const tools::VolumeTable volume = tools::ReadTableVolume(*image, path);
      if (!volume.hasSection) throw tools::InputError(path + ": the volume holds no table image");
      return volume.table;
    }
  }
  const tools::TableFile file =
      image ? tools::ParseTableFile(*image, path) : tools::ReadTableFile(path, "it");
  if (!file.problems.empty()) throw tools::InputError(path + ": " + file.problems.front());
  return file.table;
}

// Field by field, what differs from the first table to the second (structures matched by
// handle). Exit status 0 when nothing differs, 1 when something does.
int Diff(const std::string& first, const std::string& second) {
  const tools::TableWalk a = tools::WalkTable(AnyTable(first));
  const tools::TableWalk b = tools::WalkTable(AnyTable(second));
  const std::vector<tools::StructureChange> changes = tools::DiffTables(a.structures, b.structures);
  std::cout << "--- " << first << " (" << a.structures.size() << " structures, " << a.usedBytes
            << " bytes)\n+++ " << second << " (" << b.structures.size() << " structures, "
            << b.usedBytes << " bytes)\n";
  if (changes.empty()) {
    std::cout << "no structure differs\n";
    return 0;
  }
  std::size_t fields = 0;
  for (const tools::StructureChange& c : changes) {
    std::cout << tools::StructureTitle(c.handle, c.type, c.label);
    if (c.kind == tools::StructureChange::Kind::Added) std::cout << ": only in " << second;
    if (c.kind == tools::StructureChange::Kind::Removed) std::cout << ": only in " << first;
    std::cout << "\n";
    for (const tools::FieldChange& f : c.changes) {
      std::cout << "  " << f.field;
      if (!f.field.starts_with("string ")) std::cout << " (" << HexValue(f.offset) << ")";
      std::cout << ": " << f.before << " -> " << f.after << "\n";
      ++fields;
    }
  }
  std::cout << changes.size() << " structures differ, " << fields << " fields\n";
  return kExitProblems;
}

// A handle or type given as decimal or as 0x hex.
template <typename T>
std::optional<T> NumberOption(const std::string& text, const char* what, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    value = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || value > max || text[0] == '-') {
    throw tools::InputError(std::string(what) + ": expected a number from 0 to " +
                            std::to_string(max) + " (decimal or 0x hex), found \"" + text + "\"");
  }
  return static_cast<T>(value);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds SMBIOS table images and firmware volumes, and shows what they hold."};
  app.require_subcommand(1);
  app.set_version_flag("--version", tools::VersionText("smbios-image"));
  app.footer(
      "Examples:\n"
      "  smbios-image build my-board.yaml -o table.bin --fv table.fv\n"
      "  smbios-image show table.fv --type 17\n"
      "  smbios-image diff before.bin after-dump.bin\n"
      "\n"
      "Exit status: 0 done (show: no problem found; diff: no difference); 1 show found problems,\n"
      "or diff found differences; 2 bad input or arguments.\n"
      "\n"
      "The description format and both tools: docs/platform-description.md (installed in\n"
      "share/doc/smbios-driver).");
  BuildOptions buildOptions;
  std::string& description = buildOptions.description;
  std::string& tableOut = buildOptions.tableOut;
  std::string& fvOut = buildOptions.fvOut;
  std::string showPath;
  CLI::App* build = app.add_subcommand("build", "Write the table image of a description");
  build->add_option("DESCRIPTION", description, "Platform description (YAML)")->required();
  build->add_option("-o,--output", tableOut, "Raw table image to write");
  build->add_option("--fv", fvOut,
                    "Firmware volume to write, holding the table image file and the driver file");
  CLI::Option* driverImage =
      build->add_option("--driver-image", buildOptions.driverImage,
                        "Driver image for the volume's driver file (default: the built one)");
  build
      ->add_flag("--no-driver", buildOptions.noDriver,
                 "Write the volume with the table image file only")
      ->excludes(driverImage);
  build->add_flag("--werror", buildOptions.werror,
                  "Treat the description's warnings as errors (exit status 2)");
  CLI::App* show = app.add_subcommand("show", "List what a table, volume or dump holds");
  show->add_option("FILE", showPath,
                   "Raw table, firmware volume, dump (dmidecode --dump-bin, smbios-boot "
                   "--dump-bin) or folder of tables (/sys/firmware/dmi/tables)")
      ->required();
  std::string showHandle, showType;
  auto* handleOption =
      show->add_option("--handle", showHandle, "Show only the structure of this handle (0x14)");
  show->add_option("--type", showType, "Show only the structures of this type")
      ->excludes(handleOption);
  std::string diffFirst, diffSecond;
  CLI::App* diff = app.add_subcommand(
      "diff",
      "Show field by field what differs between two tables, volumes, dumps or descriptions");
  diff->add_option("FIRST", diffFirst, "The table before")->required();
  diff->add_option("SECOND", diffSecond, "The table after")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "smbios-image: " << tools::ParseErrorText(app, e, argc, argv) << "\n";
    return kExitBadInput;
  }
  try {
    if (build->parsed()) {
      if (tableOut.empty() && fvOut.empty()) {
        std::cerr << "smbios-image: build needs -o TABLE.bin, --fv VOLUME.fv or both\n";
        return kExitBadInput;
      }
      return Build(buildOptions);
    }
    if (diff->parsed()) return Diff(diffFirst, diffSecond);
    Selection selection;
    selection.handle = NumberOption<std::uint16_t>(showHandle, "--handle", 0xFFFF);
    selection.type = NumberOption<std::uint8_t>(showType, "--type", 255);
    return Show(showPath, selection);
  } catch (const tools::InputError& e) {
    std::cerr << "smbios-image: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const std::exception& e) {
    // Anything else a malformed input can provoke (a file system error, an allocation that
    // cannot be met) is reported the same way rather than ending the program.
    std::cerr << "smbios-image: " << e.what() << "\n";
    return kExitBadInput;
  }
}

// smbios-image: builds SMBIOS table images and firmware volumes from a description, shows what a
// raw table, a firmware volume, a dmidecode --dump-bin file or a description holds, compares two
// of them, and extracts the table or driver image out of a volume.
//
//   smbios-image build DESCRIPTION.yaml -o table.bin [--fv volume.fv]
//                      [--driver-image FILE | --no-driver] [--werror]
//   smbios-image show FILE [-t TYPE... | -H HANDLE...] [--json] [--werror]
//   smbios-image diff FIRST SECOND [--json]
//   smbios-image extract VOLUME -o FILE [--driver]
//
// (tools/image_command_line.cpp defines the options; "-" is standard input or output.) The
// volume holds the table image file and the driver file (the built driver image, or
// --driver-image FILE); --no-driver writes the table image file alone.
//
// Exit status: 0 done (show: no problem found; diff: no difference), 1 show found problems (a
// table the driver's load refuses, or with show --werror a table finding) or diff found
// differences, 2 bad input or arguments (build: also a table the load refuses, and with
// --werror a warning).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "sim/driver_file.h"
#include "sim/firmware_volume.h"
#include "tools/boot_report.h"
#include "tools/command_line.h"
#include "tools/description_checks.h"
#include "tools/driver_volume.h"
#include "tools/image_command_line.h"
#include "tools/output_paths.h"
#include "tools/platform_description.h"
#include "tools/smbios_layouts.h"
#include "tools/table_diff.h"
#include "tools/table_file.h"
#include "tools/table_image.h"
#include "tools/text.h"
#include "tools/verdicts.h"
#include "tools/yaml_fields.h"

namespace {

using nlohmann::json;
using tools::Bytes;
using tools::HexValue;
using sim::operator==;

constexpr int kExitProblems = 1;
constexpr int kExitBadInput = 2;

// Which structures `show` lists: all, or those of the given types, or of the given handles.
struct Selection {
  std::set<std::uint16_t> handles;
  std::set<std::uint8_t> types;
  bool All() const { return handles.empty() && types.empty(); }
  bool Selects(const tools::WalkedStructure& s) const {
    return All() || handles.count(s.handle) != 0 || types.count(s.type) != 0;
  }
};

// Where the summary lines of build and extract go: standard output, unless an output of the run
// goes there; nowhere with --quiet.
std::ostream* SummaryStream(bool quiet, std::initializer_list<std::string> outputs) {
  static std::ostream nowhere(nullptr);
  if (quiet) return &nowhere;
  for (const std::string& out : outputs) {
    if (out == tools::kStandardStream) return &std::cerr;
  }
  return &std::cout;
}

// The volume of the description: a description that names a volume gives it (with the driver
// file put in), any other gets the table image file, then the driver file.
Bytes BoardVolume(const tools::PlatformDescription& d, const tools::ImageOptions::Build& o) {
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

// The description's notes and warnings, and the table's findings (the module strings of the
// board's memory update among them), on standard error; with --werror the warnings end the run
// before anything is written. A table the driver's load refuses is refused after them.
void ReportDiagnostics(const tools::PlatformDescription& d, bool verbose, bool werror) {
  for (const std::string& note : d.table.notes)
    std::cerr << "smbios-image: note: " << note << "\n";
  std::vector<tools::Warning> warnings = tools::DescriptionWarnings(d);
  for (const tools::Verdict& v : tools::ImageVerdicts(d.table, &d)) {
    if (!v.blocking) warnings.push_back(tools::AsWarning(v));
  }
  tools::ReportWarnings("smbios-image", warnings, verbose, werror);
}

int Build(const tools::ImageOptions& options) {
  const tools::ImageOptions::Build& o = options.build;
  const std::string description = tools::InputPath(o.description);
  const std::string& tableOut = o.tableOut;
  const std::string& fvOut = o.fvOut;
  if (tableOut.empty() && fvOut.empty())
    throw tools::InputError("build needs -o TABLE.bin, --fv VOLUME.fv or both");
  tools::CheckStandardInput({{"DESCRIPTION", o.description}, {"--driver-image", o.driverImage}});
  const tools::PlatformDescription d = tools::LoadPlatformDescription(description);
  std::vector<tools::NamedPath> inputs;
  for (const std::filesystem::path& file : tools::ReferencedFiles())
    inputs.push_back({"a file the description names", file.string()});
  inputs.front().what = "the description";
  inputs.push_back({"the --driver-image", tools::InputPath(o.driverImage)});
  tools::CheckOutputs(inputs, {{"-o", tableOut}, {"--fv", fvOut}});
  ReportDiagnostics(d, options.verbose, o.werror);
  if (d.table.source == tools::TableImage::Source::Volume && !d.table.volumeHasTable) {
    throw tools::InputError(description + ": " + d.table.origin +
                            " holds no table image file with a section of type 0x18");
  }
  tools::CheckTableLoads(d.table);
  // The volume (and the driver image in it) is checked before either output is written.
  std::vector<std::string> drivers;
  Bytes volume;
  if (!fvOut.empty()) {
    tools::ImageOptions::Build withInput = o;
    withInput.driverImage = tools::InputPath(o.driverImage);
    volume = BoardVolume(d, withInput);
    drivers = tools::DriverFilesOf(volume);
  }
  if (!tableOut.empty()) tools::WriteOutput(tableOut, d.table.table, "the table image");
  if (!fvOut.empty()) tools::WriteOutput(fvOut, volume, "the firmware volume");
  std::ostream& summary = *SummaryStream(options.quiet, {tableOut, fvOut});
  const tools::TableWalk walk = tools::WalkTable(d.table.table);
  summary << d.table.origin << ": " << tools::Counted(walk.structures.size(), "structure") << ", "
          << tools::Counted(d.table.table.size(), "byte");
  if (!tableOut.empty()) summary << "; table image " << tableOut;
  if (!fvOut.empty()) summary << "; firmware volume " << fvOut;
  summary << "\n";
  for (const std::string& driver : drivers)
    summary << "driver file " << driver << "\n";
  return 0;
}

// ---- show: what a file holds, as one model (JSON) that the text listing is printed from -------

// The problems the driver's load would refuse the table for, from the walk and the size. A table
// file whose structures end exactly where its bytes end may lack an end-of-table structure (a
// 3.x table may omit it; tables from before SMBIOS 2.2 have none): that is a note (the tools
// append one when the table becomes a table image), not a problem. A volume's table is offered
// as it is (`endOptional` false).
std::vector<tools::Problem> LoadProblems(const Bytes& table, const tools::TableWalk& walk,
                                         bool endOptional, std::vector<std::string>* notes,
                                         bool* tooLarge) {
  std::vector<tools::Problem> problems = walk.problems;
  const bool cleanEnd = tools::EndsWithoutEndOfTable(table);
  if (endOptional && cleanEnd) {
    problems.pop_back();
    notes->push_back(
        "no end-of-table structure, which a table under a 3.x entry point may omit and a table "
        "from before SMBIOS 2.2 does not have; the tools append one when it becomes a table "
        "image");
  }
  constexpr std::size_t kDriverTableLimit = 0xFFFF;
  const std::size_t held = table.size() + (endOptional && cleanEnd ? 6 : 0);
  *tooLarge = held > kDriverTableLimit;
  if (*tooLarge) {
    problems.insert(problems.begin(),
                    {0, "the table is " + std::to_string(held) +
                            " bytes; the driver holds at most 65535 and refuses it at load"});
  }
  return problems;
}

json FieldsJson(const tools::WalkedStructure& s) {
  json fields = json::array();
  const std::optional<tools::StructureLayout> layout = tools::LayoutOf(s.type, s.bytes);
  if (!layout) return fields;
  for (const tools::FieldLayout& field : layout->fields) {
    if (field.offset + field.width > s.length) continue;
    json item = {
        {"offset", field.offset}, {"name", field.name}, {"value", tools::FieldValueText(s, field)}};
    if (field.kind == tools::FieldKind::Integer)
      item["number"] = tools::ReadLittleEndian(s.bytes, field.offset, field.width);
    fields.push_back(item);
  }
  return fields;
}

json StructureJson(const tools::WalkedStructure& s) {
  json strings = json::array();
  for (const std::string& text : s.strings)
    strings.push_back(tools::EscapedString(text));
  json item = {{"offset", s.offset},
               {"handle", s.handle},
               {"type", s.type},
               {"type_name", tools::TypeName(s.type)},
               {"length", s.length},
               {"span", s.span},
               {"bytes", tools::HexBytes(s.bytes, '\0')},
               {"fields", FieldsJson(s)},
               {"strings", strings}};
  if (!tools::StructureLabel(s).empty()) item["label"] = tools::StructureLabel(s);
  return item;
}

// Every problem `show` reports goes through here, as {scope, offset, handle, message}: the
// entry point's ("entry_point"), the table's as a whole ("table": its size, an end that is
// missing, a structure the walk could not take) and a structure's ("structure", with its handle).
// A structure's problems are reported when the structure is shown; the others always. The
// table's findings (verdicts.h) follow, of the structures shown: `image` names their places
// (a description's lines), `d` adds the module strings of the board's memory update.
void TableJson(const Bytes& table, const Selection& selection, bool endOptional,
               const std::vector<std::string>& entryPointProblems, json* model,
               const tools::TableImage* image = nullptr,
               const tools::PlatformDescription* d = nullptr) {
  const tools::TableWalk walk = tools::WalkTable(table);
  std::vector<std::string> notes;
  bool tooLarge = false;
  const std::vector<tools::Problem> problems =
      LoadProblems(table, walk, endOptional, &notes, &tooLarge);
  json& t = (*model)["table"];
  t = {{"bytes", table.size()},
       {"structures", walk.structures.size()},
       {"complete", walk.complete},
       {"used_bytes", walk.usedBytes}};
  json structures = json::array();
  for (const tools::WalkedStructure& s : walk.structures) {
    if (selection.Selects(s)) structures.push_back(StructureJson(s));
  }
  (*model)["structures"] = structures;
  for (const std::string& note : notes)
    (*model)["notes"].push_back(note);
  json& found = (*model)["problems"];
  for (const std::string& p : entryPointProblems)
    found.push_back({{"scope", "entry_point"}, {"message", p}});
  std::size_t notShown = 0;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    const tools::Problem& p = problems[i];
    const tools::WalkedStructure* owner = nullptr;
    const bool tableWide = tooLarge && i == 0;
    for (const tools::WalkedStructure& s : walk.structures) {
      if (!tableWide && p.offset >= s.offset && p.offset < s.offset + s.span) owner = &s;
    }
    if (owner != nullptr && !selection.Selects(*owner)) {
      ++notShown;
      continue;
    }
    json item = {{"scope", owner != nullptr ? "structure" : "table"},
                 {"offset", p.offset},
                 {"message", p.message}};
    if (owner != nullptr) item["handle"] = owner->handle;
    found.push_back(item);
  }
  (*model)["problems_not_shown"] = notShown;
  tools::TableImage plain;
  plain.table = table;
  json findings = json::array();
  std::size_t findingsNotShown = 0;
  for (const tools::Verdict& v : tools::ImageVerdicts(image != nullptr ? *image : plain, d)) {
    if (v.blocking) continue;
    if (v.finding && v.finding->structureIndex < walk.structures.size() &&
        !selection.Selects(walk.structures[v.finding->structureIndex])) {
      ++findingsNotShown;
      continue;
    }
    findings.push_back(tools::VerdictJson(v));
  }
  (*model)["findings"] = findings;
  (*model)["findings_not_shown"] = findingsNotShown;
}

bool IsFolder(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

// A file `show`, `diff` or `extract` reads, read once (a pipe works too): a firmware volume
// (which may be a whole flash image, so it may be larger than a table file) or a table file.
Bytes ReadInputFile(const std::string& path) {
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

// A description is named .yaml or .yml; from standard input or a pipe it is told by its bytes:
// a table, a dump and a volume all hold NUL bytes (every string-set ends with two), a
// description none.
bool IsDescription(const std::string& path, const std::optional<Bytes>& bytes) {
  const std::filesystem::path p(path);
  if (p.extension() == ".yaml" || p.extension() == ".yml") return true;
  std::error_code ignored;
  const bool stream =
      path == tools::kStandardInputPath || !std::filesystem::is_regular_file(p, ignored);
  return stream && bytes && !bytes->empty() &&
         std::find(bytes->begin(), bytes->end(), 0) == bytes->end();
}

// The model of a volume: its files, its driver files and the table image file's table.
void VolumeJson(const std::string& path, const Bytes& image, const Selection& selection,
                json* model) {
  const tools::VolumeTable volume = tools::ReadTableVolume(image, path);
  (*model)["form"] = "volume";
  (*model)["form_name"] = "firmware volume";
  (*model)["bytes"] = image.size();
  json v = {{"files", volume.fileCount},
            {"driver_files", tools::DriverFilesOf(image)},
            {"table_image_file", volume.hasFile},
            {"section", volume.hasSection}};
  if (volume.hasSection) {
    v["subtype_guid"] = tools::FormatGuid(volume.subtype);
    v["table_bytes"] = volume.table.size();
  }
  (*model)["volume"] = v;
  if (!volume.hasSection) {
    (*model)["problems"].push_back(
        {{"scope", "volume"},
         {"message", volume.hasFile ? "the table image file has no section of type 0x18"
                                    : "no table image file DAF4BF89-CE71-4917-B522-C89D32FBC59F"}});
    return;
  }
  TableJson(volume.table, selection, false, {}, model);
}

const char* FormKey(tools::TableFile::Form form) {
  switch (form) {
    case tools::TableFile::Form::Raw:
      return "raw";
    case tools::TableFile::Form::EntryPoint2:
      return "dump_2";
    case tools::TableFile::Form::EntryPoint3:
      return "dump_3";
    case tools::TableFile::Form::Folder:
      return "folder";
  }
  return "";
}

// What `show` found in a file, as data: the JSON listing, and what the text listing prints.
json ShowModel(const std::string& path, const Selection& selection, bool verbose) {
  json model = {{"schema_version", tools::kJsonSchemaVersion},
                {"file", path},
                {"notes", json::array()},
                {"problems", json::array()}};
  if (!selection.All()) {
    model["selection"] = {{"types", selection.types}, {"handles", selection.handles}};
  }
  std::optional<Bytes> image;
  if (!IsFolder(path)) image = ReadInputFile(path);
  if (IsDescription(path, image)) {
    const tools::PlatformDescription d = tools::LoadPlatformDescription(path);
    for (const std::string& note : d.table.notes)
      std::cerr << "smbios-image: note: " << note << "\n";
    tools::ReportWarnings("smbios-image", tools::DescriptionWarnings(d), verbose, false);
    model["form"] = "description";
    model["form_name"] = "platform description";
    model["description"] = {{"name", d.name}, {"origin", d.table.origin}};
    if (d.table.source == tools::TableImage::Source::Volume && !d.table.volumeHasTable) {
      model["problems"].push_back(
          {{"scope", "volume"},
           {"message", d.table.origin + " holds no table image file with a section of type 0x18"}});
      return model;
    }
    TableJson(d.table.table, selection, false, {}, &model, &d.table, &d);
    return model;
  }
  if (image && tools::LooksLikeFirmwareVolume(*image)) {
    VolumeJson(path, *image, selection, &model);
    return model;
  }
  const tools::TableFile file =
      image ? tools::ParseTableFile(*image, path) : tools::ReadTableFile(path, "it");
  model["form"] = FormKey(file.form);
  model["form_name"] = tools::FormName(file.form);
  if (image) model["bytes"] = image->size();
  if (!file.summary.empty()) model["entry_point"] = {{"summary", file.summary}};
  model["file_notes"] = file.notes;
  TableJson(file.table, selection, true, file.problems, &model);
  return model;
}

void ShowStructureText(const json& s) {
  const unsigned length = s["length"];
  std::string ignored;
  const std::optional<Bytes> bytes = tools::ParseHex(s["bytes"].get<std::string>(), &ignored);
  std::cout << HexValue(s["offset"].get<std::size_t>(), 4) << "  "
            << tools::StructureTitle(s["handle"], s["type"], "") << "  length " << HexValue(length)
            << ", span " << HexValue(s["span"].get<std::size_t>(), 4) << "\n";
  std::cout << tools::HexDump(std::span<const std::uint8_t>(*bytes).first(length), "        ");
  for (const json& field : s["fields"]) {
    char line[160];
    std::snprintf(line, sizeof line, "        %-4s %-44s ",
                  HexValue(field["offset"].get<unsigned>()).c_str(),
                  field["name"].get<std::string>().c_str());
    std::cout << line << field["value"].get<std::string>() << "\n";
  }
  for (std::size_t i = 0; i < s["strings"].size(); ++i) {
    std::cout << "        string " << i + 1 << ": \"" << s["strings"][i].get<std::string>()
              << "\"\n";
  }
}

// The text listing of the model: the file, its structures, notes and problems.
void ShowText(const json& m) {
  const std::string path = m["file"];
  if (m["form"] == "volume") {
    const json& v = m["volume"];
    std::cout << path << ": firmware volume, " << m["bytes"] << " bytes, "
              << tools::Counted(v["files"].get<std::size_t>(), "file") << "\n";
    for (const json& driver : v["driver_files"])
      std::cout << "driver file " << driver.get<std::string>() << "\n";
    if (!v["section"].get<bool>()) {
      std::cout << m["problems"][0]["message"].get<std::string>() << "\n";
      return;
    }
    std::cout << "table image file DAF4BF89-CE71-4917-B522-C89D32FBC59F, section type 0x18, "
                 "sub-type GUID "
              << v["subtype_guid"].get<std::string>() << ", table " << v["table_bytes"]
              << " bytes\n";
  } else if (m["form"] == "description") {
    std::cout << path << ": platform description \""
              << tools::EscapedString(m["description"]["name"].get<std::string>()) << "\"\n"
              << "table image: " << m["description"]["origin"].get<std::string>() << "\n";
    if (!m.contains("table")) {
      std::cout << m["problems"][0]["message"].get<std::string>() << "\n";
      return;
    }
  } else {
    std::cout << path << ": " << m["form_name"].get<std::string>();
    if (m.contains("bytes")) std::cout << ", " << m["bytes"] << " bytes";
    std::cout << "\n";
    if (m.contains("entry_point"))
      std::cout << m["entry_point"]["summary"].get<std::string>() << "\n";
    for (const json& note : m["file_notes"])
      std::cout << "note: " << note.get<std::string>() << "\n";
  }
  const json& t = m["table"];
  std::cout << tools::Counted(t["structures"].get<std::size_t>(), "structure");
  if (t["complete"].get<bool>()) {
    const std::size_t used = t["used_bytes"], bytes = t["bytes"];
    std::cout << ", " << used << " bytes through the end-of-table structure";
    if (used < bytes) std::cout << ", " << bytes - used << " bytes after it";
  }
  std::cout << "\n\n";
  for (const json& s : m["structures"])
    ShowStructureText(s);
  for (const json& note : m["notes"])
    std::cout << "\nnote: " << note.get<std::string>() << "\n";
  if (m["problems"].empty() && m.value("findings", json::array()).empty()) {
    std::cout << "\nno problems found\n";
  } else if (m["problems"].empty()) {
    std::cout << "\nno problem the driver's load refuses the table for\n";
  } else {
    std::cout << "\nproblems:\n";
    for (const json& p : m["problems"]) {
      std::cout << "  "
                << (p.contains("offset") ? "offset " + HexValue(p["offset"].get<std::size_t>(), 4)
                                         : std::string("entry point"))
                << ": " << p["message"].get<std::string>() << "\n";
    }
  }
  if (const std::size_t hidden = m["problems_not_shown"]; hidden > 0) {
    std::cout << "(" << tools::Counted(hidden, "problem")
              << " in structures not shown; without --type and --handle show lists them)\n";
  }
  if (const json findings = m.value("findings", json::array()); !findings.empty()) {
    std::cout << "\ntable findings (true of the table's content whoever made it; warnings):\n";
    for (const json& f : findings)
      std::cout << "  " << f["text"].get<std::string>() << "\n";
  }
  if (const std::size_t hidden = m.value("findings_not_shown", std::size_t{0}); hidden > 0) {
    std::cout << "(" << tools::Counted(hidden, "table finding")
              << " in structures not shown; without --type and --handle show lists them)\n";
  }
}

int Show(const tools::ImageOptions& o, const Selection& selection) {
  const json model = ShowModel(tools::InputPath(o.show.path), selection, o.verbose);
  if (!o.quiet) {
    if (o.show.json) {
      std::cout << model.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    } else {
      ShowText(model);
    }
  }
  const bool findings = !model.value("findings", json::array()).empty();
  return model["problems"].empty() && !(findings && o.show.werror) ? 0 : kExitProblems;
}

// ---- diff ---------------------------------------------------------------------------------------

// The table any input holds: a description, a firmware volume, or a table file in any of its
// forms (raw, dump, folder).
Bytes AnyTable(const std::string& path) {
  std::optional<Bytes> image;
  if (!IsFolder(path)) image = ReadInputFile(path);
  if (IsDescription(path, image)) return tools::LoadPlatformDescription(path).table.table;
  if (image && tools::LooksLikeFirmwareVolume(*image)) {
    const tools::VolumeTable volume = tools::ReadTableVolume(*image, path);
    if (!volume.hasSection) throw tools::InputError(path + ": the volume holds no table image");
    return volume.table;
  }
  const tools::TableFile file =
      image ? tools::ParseTableFile(*image, path) : tools::ReadTableFile(path, "it");
  if (!file.problems.empty()) throw tools::InputError(path + ": " + file.problems.front());
  return file.table;
}

void DiffText(const std::string& first, const std::string& second, const tools::TableWalk& a,
              const tools::TableWalk& b, const std::vector<tools::StructureChange>& changes) {
  std::cout << "--- " << first << " (" << tools::Counted(a.structures.size(), "structure") << ", "
            << tools::Counted(a.usedBytes, "byte") << ")\n+++ " << second << " ("
            << tools::Counted(b.structures.size(), "structure") << ", "
            << tools::Counted(b.usedBytes, "byte") << ")\n";
  if (changes.empty()) {
    std::cout << "no structure differs\n";
    return;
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
  std::cout << tools::Counted(changes.size(), "structure")
            << (changes.size() == 1 ? " differs, " : " differ, ") << tools::Counted(fields, "field")
            << "\n";
}

// Field by field, what differs from the first table to the second (structures matched by
// handle). Exit status 0 when nothing differs, 1 when something does.
int Diff(const tools::ImageOptions& o) {
  tools::CheckStandardInput({{"FIRST", o.diff.first}, {"SECOND", o.diff.second}});
  const std::string& first = o.diff.first;
  const std::string& second = o.diff.second;
  const tools::TableWalk a = tools::WalkTable(AnyTable(tools::InputPath(first)));
  const tools::TableWalk b = tools::WalkTable(AnyTable(tools::InputPath(second)));
  const std::vector<tools::StructureChange> changes = tools::DiffTables(a.structures, b.structures);
  if (o.quiet) {
  } else if (o.diff.json) {
    const json model = {
        {"schema_version", tools::kJsonSchemaVersion},
        {"first", {{"file", first}, {"structures", a.structures.size()}, {"bytes", a.usedBytes}}},
        {"second", {{"file", second}, {"structures", b.structures.size()}, {"bytes", b.usedBytes}}},
        {"differs", !changes.empty()},
        {"changes", tools::ChangesJson(changes)}};
    std::cout << model.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    DiffText(first, second, a, b, changes);
  }
  return changes.empty() ? 0 : kExitProblems;
}

// ---- extract ------------------------------------------------------------------------------------

// The driver file of a volume whose image `extract --driver` writes: the SMBIOS driver's file, or
// the only driver file there is.
const sim::FvFile& DriverFileOf(const std::vector<sim::FvFile>& files, const std::string& path) {
  const sim::FvFile* only = nullptr;
  std::size_t drivers = 0;
  for (const sim::FvFile& file : files) {
    if (file.type != sim::kFvFileTypeDriver) continue;
    if (file.name == sim::kSmbiosDriverFileGuid) return file;
    only = &file;
    ++drivers;
  }
  if (drivers == 1) return *only;
  if (drivers == 0) throw tools::InputError(path + ": the volume holds no driver file (type 0x07)");
  throw tools::InputError(path + ": the volume holds " + std::to_string(drivers) +
                          " driver files and none is the SMBIOS driver's (" +
                          sim::GuidText(sim::kSmbiosDriverFileGuid) + ")");
}

int Extract(const tools::ImageOptions& o) {
  const std::string path = tools::InputPath(o.extract.volume);
  tools::CheckOutputs({{"the volume", path}}, {{"-o", o.extract.out}});
  const Bytes image = ReadInputFile(path);
  if (!tools::LooksLikeFirmwareVolume(image)) {
    throw tools::InputError(path + ": not a firmware volume (no \"_FVH\" signature at 0x28)");
  }
  std::ostream& summary = *SummaryStream(o.quiet, {o.extract.out});
  if (!o.extract.driver) {
    const tools::VolumeTable volume = tools::ReadTableVolume(image, path);
    if (!volume.hasSection) {
      throw tools::InputError(path + (volume.hasFile
                                          ? ": the table image file has no section of type 0x18"
                                          : ": the volume holds no table image file "
                                            "DAF4BF89-CE71-4917-B522-C89D32FBC59F"));
    }
    tools::WriteOutput(o.extract.out, volume.table, "the table image");
    summary << path << ": table image, "
            << tools::Counted(tools::WalkTable(volume.table).structures.size(), "structure") << ", "
            << tools::Counted(volume.table.size(), "byte") << "; written to " << o.extract.out
            << "\n";
    return 0;
  }
  std::vector<sim::FvFile> files;
  std::string error;
  if (!sim::ParseFirmwareVolume(image, &files, &error))
    throw tools::InputError(path + ": not a valid firmware volume: " + error);
  const sim::FvFile& driver = DriverFileOf(files, path);
  for (const sim::FvSection& section : driver.sections) {
    if (section.type != sim::kSectionPe32) continue;
    tools::WriteOutput(o.extract.out, section.body, "the driver image");
    summary << path << ": driver file " << sim::GuidText(driver.name) << ", PE32 image "
            << tools::Counted(section.body.size(), "byte") << "; written to " << o.extract.out
            << "\n";
    return 0;
  }
  throw tools::InputError(path + ": the driver file " + sim::GuidText(driver.name) +
                          " holds no PE32 section");
}

// ---- the selection of show ----------------------------------------------------------------------

// A handle or type given as decimal or as 0x hex.
std::optional<std::uint64_t> Number(const std::string& text, std::uint64_t max) {
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    value = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (text.empty() || used != text.size() || value > max || text[0] == '-' || text[0] == '+')
    return std::nullopt;
  return value;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// --type as dmidecode takes it: numbers, comma-separated lists, keywords; repeated, the union.
Selection SelectionOf(const tools::ImageOptions::Show& o) {
  Selection selection;
  for (const std::string& given : o.types) {
    if (const std::optional<std::uint64_t> type = Number(given, 255)) {
      selection.types.insert(static_cast<std::uint8_t>(*type));
      continue;
    }
    bool known = false;
    std::string keywords;
    for (const tools::TypeKeyword& k : tools::TypeKeywords()) {
      keywords += (keywords.empty() ? "" : ", ") + std::string(k.keyword);
      if (Lower(given) != k.keyword) continue;
      selection.types.insert(k.types.begin(), k.types.end());
      known = true;
    }
    if (!known) {
      throw tools::InputError("--type: \"" + given +
                              "\" is neither a type (0 to 255, decimal or 0x hex) nor a keyword (" +
                              keywords + ")");
    }
  }
  for (const std::string& given : o.handles) {
    const std::optional<std::uint64_t> handle = Number(given, 0xFFFF);
    if (!handle) {
      throw tools::InputError(
          "--handle: expected a number from 0 to 65535 (decimal or 0x hex), "
          "found \"" +
          given + "\"");
    }
    selection.handles.insert(static_cast<std::uint16_t>(*handle));
  }
  return selection;
}

}  // namespace

int main(int argc, char** argv) {
  tools::ImageOptions o;
  tools::CommandLine line = tools::ImageCommandLine(o);
  if (const std::optional<int> status = tools::ParseCommandLine(line, argc, argv, kExitBadInput))
    return *status;
  try {
    CLI::App& app = *line.app;
    if (app.got_subcommand("build")) return Build(o);
    if (app.got_subcommand("diff")) return Diff(o);
    if (app.got_subcommand("extract")) return Extract(o);
    return Show(o, SelectionOf(o.show));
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

#include "tools/boot_report.h"

#include <algorithm>
#include <iomanip>
#include <optional>
#include <sstream>

#include "driver/platform/uefi_guids.h"
#include "sim/firmware.h"
#include "sim/image_settings.h"
#include "sim/invariants.h"
#include "tools/boot_script.h"
#include "tools/smbios_layouts.h"
#include "tools/table_diff.h"

namespace tools {
namespace {

using nlohmann::json;

constexpr std::uintptr_t kESegment = 0xE0000;
constexpr std::uintptr_t kFSegment = 0xF0000;

// Where an address lies, by name ("e_segment", "f_segment", "runtime_pool"), as the JSON report
// gives it, and as the text report says it.
std::string PlaceName(std::uintptr_t address) {
  if (address >= kESegment && address < kFSegment) return "e_segment";
  if (address >= kFSegment && address < sim::kLegacyRegionEnd) return "f_segment";
  return "runtime_pool";
}

std::string PlaceText(const std::string& name) {
  if (name == "e_segment") return "the E segment";
  if (name == "f_segment") return "the F segment";
  return "runtime pool";
}

std::string Place(std::uintptr_t address) {
  return PlaceText(PlaceName(address));
}

std::vector<const sim::TraceEntry*> Entries(const sim::Firmware& fw, std::size_t from,
                                            std::size_t to, const std::string& service) {
  std::vector<const sim::TraceEntry*> found;
  const auto& trace = fw.Trace();
  for (std::size_t i = from; i < std::min(to, trace.size()); ++i) {
    if (trace[i].service == service) found.push_back(&trace[i]);
  }
  return found;
}

// The first trace entry of a service whose detail names `what`, within [from, to).
const sim::TraceEntry* EntryNaming(const sim::Firmware& fw, std::size_t from, std::size_t to,
                                   const std::string& service, const std::string& what) {
  for (const sim::TraceEntry* e : Entries(fw, from, to, service)) {
    if (e->detail.find(what) != std::string::npos) return e;
  }
  return nullptr;
}

std::vector<WalkedStructure> Walked(const TableSnapshot& s) {
  if (!s.valid) return {};
  return WalkTable(s.table).structures;
}

json ChangesJson(const std::vector<StructureChange>& changes) {
  json list = json::array();
  for (const StructureChange& c : changes) {
    json item = {{"handle", c.handle},
                 {"type", c.type},
                 {"type_name", TypeName(c.type)},
                 {"kind", c.kind == StructureChange::Kind::Added     ? "added"
                          : c.kind == StructureChange::Kind::Removed ? "removed"
                                                                     : "changed"}};
    if (!c.label.empty()) item["label"] = c.label;
    json fields = json::array();
    for (const FieldChange& f : c.changes) {
      json field = {{"field", f.field}, {"offset", f.offset}, {"old", f.before}, {"new", f.after}};
      // The values as numbers, for integer fields; null where a side has none.
      field["old_value"] = f.beforeValue ? json(*f.beforeValue) : json(nullptr);
      field["new_value"] = f.afterValue ? json(*f.afterValue) : json(nullptr);
      fields.push_back(field);
    }
    if (c.kind == StructureChange::Kind::Changed) item["changes"] = fields;
    list.push_back(item);
  }
  return list;
}

void ChangesText(const std::vector<StructureChange>& changes, std::ostringstream& out) {
  if (changes.empty()) {
    out << "  no structure changed\n";
    return;
  }
  std::size_t fields = 0;
  for (const StructureChange& c : changes) {
    out << "  " << StructureTitle(c.handle, c.type, c.label);
    if (c.kind == StructureChange::Kind::Added) out << ": added";
    if (c.kind == StructureChange::Kind::Removed) out << ": removed";
    out << "\n";
    for (const FieldChange& f : c.changes) {
      const bool byOffset = !f.field.starts_with("string ");
      out << "    " << f.field;
      if (byOffset) out << " (" << HexValue(f.offset) << ")";
      out << ": " << f.before << " -> " << f.after << "\n";
      ++fields;
    }
  }
  out << "  " << changes.size() << " structures, " << fields << " fields changed\n";
}

json EntryPointJson(const TableSnapshot& s) {
  if (!s.valid) return {{"error", s.error}};
  const EntryPointInfo ep = DecodeEntryPoint(s.entryPoint);
  const TableWalk walk = WalkTable(s.table);
  std::size_t largest = 0;
  for (const WalkedStructure& w : walk.structures) {
    if (w.type != 127) largest = std::max(largest, w.span);
  }
  json structures = json::array();
  for (const WalkedStructure& w : walk.structures) {
    json item = {{"handle", w.handle},
                 {"type", w.type},
                 {"type_name", TypeName(w.type)},
                 {"length", w.length},
                 {"span", w.span}};
    if (!StructureLabel(w).empty()) item["label"] = StructureLabel(w);
    structures.push_back(item);
  }
  json problems = json::array();
  for (const Problem& p : walk.problems)
    problems.push_back(FormatProblem(p));
  return {{"entry_point_address", s.entryPointAddress},
          {"entry_point", HexBytes(s.entryPoint, '\0')},
          {"anchor", ep.anchor},
          {"checksum_valid", ep.checksum},
          {"intermediate_anchor", ep.intermediateAnchor},
          {"intermediate_checksum_valid", ep.intermediateChecksum},
          {"entry_point_length", ep.length},
          {"version", std::to_string(ep.major) + "." + std::to_string(ep.minor)},
          {"table_address", ep.tableAddress},
          {"table_length", ep.tableLength},
          {"structure_count", ep.structureCount},
          {"max_structure_size", ep.maxStructureSize},
          {"walked_length", walk.usedBytes},
          {"walked_count", walk.structures.size()},
          {"walked_largest", largest},
          {"table_complete", walk.complete},
          {"problems", problems},
          {"structures", structures}};
}

std::string Verdict(bool ok) {
  return ok ? "valid" : "INVALID";
}
std::string Match(bool ok) {
  return ok ? "matches" : "MISMATCH";
}

void PublishedText(const TableSnapshot& s, std::ostringstream& out) {
  if (!s.valid) {
    out << "  " << s.error << "\n";
    return;
  }
  const json j = EntryPointJson(s);
  out << "  entry point at " << HexValue(s.entryPointAddress, 8) << " ("
      << Place(s.entryPointAddress) << "): anchor \"_SM_\" "
      << (j["anchor"].get<bool>() ? "present" : "MISSING") << ", SMBIOS "
      << j["version"].get<std::string>() << ", length "
      << HexValue(j["entry_point_length"].get<unsigned>()) << "\n";
  out << "    checksum " << Verdict(j["checksum_valid"]) << ", intermediate anchor \"_DMI_\" "
      << (j["intermediate_anchor"].get<bool>() ? "present" : "MISSING")
      << ", intermediate checksum " << Verdict(j["intermediate_checksum_valid"]) << "\n";
  out << "    table at " << HexValue(j["table_address"].get<std::uint64_t>(), 8) << " ("
      << Place(j["table_address"].get<std::uint64_t>()) << ")"
      << ", length " << j["table_length"] << " (" << Match(j["table_length"] == j["walked_length"])
      << " the walk)"
      << ", " << j["structure_count"] << " structures ("
      << Match(j["structure_count"] == j["walked_count"]) << ")"
      << ", largest " << j["max_structure_size"] << " bytes ("
      << Match(j["max_structure_size"] == j["walked_largest"]) << ")\n";
  for (const json& item : j["structures"]) {
    out << "    " << StructureTitle(item["handle"], item["type"], item.value("label", "")) << "  "
        << item["span"] << " bytes\n";
  }
  if (j["problems"].empty()) {
    out << "  the table walks cleanly to its end-of-table structure\n";
  } else {
    for (const json& p : j["problems"])
      out << "  problem: " << p.get<std::string>() << "\n";
  }
}

// Facts of the ready-to-boot phase, from the trace from `from` on and from the parties.
// The BIOS language structure (the type-13 structure before and after ready-to-boot) and the
// reads of the language variables.
json LanguageJson(BootSession& session, std::size_t from, std::size_t to) {
  sim::Firmware& fw = session.Fw();
  auto language = [](const std::vector<WalkedStructure>& walk) -> std::optional<WalkedStructure> {
    for (const WalkedStructure& w : walk) {
      if (w.type == 13) return w;
    }
    return std::nullopt;
  };
  json lang;
  for (const char* name : {"PlatformLangCodes", "PlatformLang"}) {
    const sim::TraceEntry* e = EntryNaming(fw, from, to, "GetVariable", name);
    lang[std::string(name) + "_read"] = e ? sim::StatusName(e->status) : "not read";
  }
  const std::optional<WalkedStructure> old = language(Walked(session.BeforeReadyToBoot()));
  const std::optional<WalkedStructure> now = language(Walked(session.AfterReadyToBoot()));
  if (now) {
    lang["handle"] = now->handle;
    lang["languages"] = now->strings;
    lang["installable"] = now->length > 4 ? now->bytes[4] : 0;
    lang["current"] = now->length > 0x15 ? now->bytes[0x15] : 0;
  }
  lang["outcome"] = !now                       ? "none"
                    : !old                     ? "added"
                    : old->bytes == now->bytes ? "unchanged"
                                               : "replaced";
  return lang;
}

// The legacy parties located, the CSM16 call, and where the table and entry point were placed.
void PlacementJson(const BootRecord& r, BootSession& session, std::size_t from, std::size_t to,
                   json* j) {
  sim::Firmware& fw = session.Fw();
  for (const auto& [key, guid] : {std::pair{"legacy_region2", "EFI_LEGACY_REGION2_PROTOCOL"},
                                  std::pair{"legacy_bios", "EFI_LEGACY_BIOS_PROTOCOL"}}) {
    const sim::TraceEntry* e = EntryNaming(fw, from, to, "LocateHandleBuffer", guid);
    (*j)[key] = e ? sim::StatusName(e->status) : "not located";
  }
  if (!Entries(fw, from, to, "FarCall86").empty() && fw.LegacyBiosInterface() != nullptr) {
    const EFI_IA32_REGISTER_SET in = fw.Csm().LastCallRegisters();
    const EFI_IA32_REGISTER_SET back = fw.Csm().LastReturnRegisters();
    (*j)["csm16_call"] = {{"function", in.X.AX},
                          {"size", in.X.CX},
                          {"returned_ax", back.X.AX},
                          {"area", back.X.AX == 0 ? std::uint64_t{back.X.DS} * 16 + back.X.BX : 0}};
  }
  if (const TableSnapshot& placed = session.AfterReadyToBoot(); placed.valid) {
    (*j)["table_address"] = placed.tableAddress;
    (*j)["table_place"] = PlaceName(placed.tableAddress);
    (*j)["table_capacity"] = r.tableCapacity;
    (*j)["entry_point_address"] = placed.entryPointAddress;
    (*j)["entry_point_place"] = PlaceName(placed.entryPointAddress);
  }
}

// The configuration table entry and the signals of the two event groups.
void PublicationJson(const BootRecord& r, BootSession& session, std::size_t from, std::size_t to,
                     json* j) {
  sim::Firmware& fw = session.Fw();
  const sim::TraceEntry* install =
      EntryNaming(fw, from, to, "InstallConfigurationTable", "SMBIOS_TABLE_GUID");
  (*j)["configuration_table"] = {
      {"installed", r.configurationTable != 0},
      {"address", r.configurationTable},
      {"status", install ? sim::StatusName(install->status) : "not called"}};
  json groups = json::array();
  for (const auto& [name, runs] : {std::pair{"PublishedEventGroup1", r.group1Runs},
                                   std::pair{"PublishedEventGroup2", r.group2Runs}}) {
    const sim::TraceEntry* signal = EntryNaming(fw, from, to, "SignalEvent", name);
    groups.push_back({{"group", name},
                      {"signal", signal ? sim::StatusName(signal->status) : "not signalled"},
                      {"waiting_events_notified", runs}});
  }
  (*j)["event_groups"] = groups;
}

json ReadyToBootJson(const BootRecord& r, BootSession& session) {
  const std::size_t from = session.ReadyToBootTraceStart();
  const std::size_t to = session.ReadyToBootTraceEnd();
  json j;
  j["signalled_by_script"] = r.signalledByScript;
  j["language"] = LanguageJson(session, from, to);
  PlacementJson(r, session, from, to, &j);
  PublicationJson(r, session, from, to, &j);
  j["changes"] = ChangesJson(
      DiffTables(Walked(session.BeforeReadyToBoot()), Walked(session.AfterReadyToBoot())));
  j["outstanding_boot_services_blocks"] =
      session.Fw().OutstandingBlocks(EfiBootServicesData).size();
  return j;
}

// The legacy module and the F-segment cell that records where it landed.
// The legacy region 0xE0000-0xFFFFF as a map: what the legacy BIOS image keeps there, the table
// and entry point the driver placed, the legacy module, and what is free, as runs of addresses
// ({start, end (inclusive), size, what}).
json LegacyMapJson(const BootRecord& r, BootSession& session) {
  sim::Firmware& fw = session.Fw();
  constexpr std::uintptr_t kStart = kESegment;
  const std::size_t size = sim::kLegacyRegionEnd - kStart;
  std::vector<std::string> names = {"free"};
  std::vector<std::size_t> owner(size, 0);
  auto paint = [&](std::uintptr_t start, std::size_t length, const std::string& what) {
    if (length == 0 || start >= sim::kLegacyRegionEnd || start + length <= kStart) return;
    names.push_back(what);
    const std::uintptr_t from = std::max(start, kStart);
    const std::uintptr_t to = std::min<std::uintptr_t>(start + length, sim::kLegacyRegionEnd);
    for (std::uintptr_t a = from; a < to; ++a)
      owner[a - kStart] = names.size() - 1;
  };
  // The heap first: what is placed in it shows on top of it.
  const std::vector<sim::Csm16::Area> areas = fw.Csm().Areas();
  for (auto it = areas.rbegin(); it != areas.rend(); ++it)
    paint(it->start, it->size, it->name);
  if (const TableSnapshot& placed = session.AfterReadyToBoot(); placed.valid) {
    paint(placed.tableAddress, r.tableCapacity, "SMBIOS table");
    paint(placed.entryPointAddress, kEntryPointLength, "SMBIOS entry point");
  }
  if (const std::uintptr_t module = fw.LegacyImage().PlacedAddress(); module != 0)
    paint(module, fw.LegacyImage().ModuleSize(), "legacy module");
  json map = json::array();
  for (std::size_t at = 0; at < size;) {
    std::size_t end = at;
    while (end + 1 < size && owner[end + 1] == owner[at])
      ++end;
    map.push_back({{"start", kStart + at},
                   {"end", kStart + end},
                   {"size", end - at + 1},
                   {"what", names[owner[at]]}});
    at = end + 1;
  }
  return map;
}

void LegacyMapText(const json& map, std::ostringstream& out) {
  out << "\n== Legacy region 0xE0000-0xFFFFF\n";
  for (const json& run : map) {
    out << "  " << HexValue(run["start"].get<std::uint64_t>(), 8) << "-"
        << HexValue(run["end"].get<std::uint64_t>(), 8) << "  " << std::right << std::setw(6)
        << run["size"].get<std::uint64_t>() << (run["size"] == 1 ? " byte   " : " bytes  ")
        << run["what"].get<std::string>() << "\n";
  }
}

// The build settings the driver ran with; null for an image without a settings record.
json SettingsJson(const std::optional<DriverSettings>& settings) {
  if (!settings) return nullptr;
  static const char* const kEntryPoints[] = {"2", "2+3", "3"};
  return {{"entry_points", settings->EntryPoints < 3 ? kEntryPoints[settings->EntryPoints] : "?"},
          {"smbios3_version", std::to_string(settings->Smbios3Major) + "." +
                                  std::to_string(settings->Smbios3Minor) + "." +
                                  std::to_string(settings->Smbios3Docrev)},
          {"ddr4_ddr5", settings->DecodeDdr4Ddr5 != 0},
          {"text", sim::SettingsText(*settings)}};
}

json ModuleJson(BootSession& session, const PlatformDescription& d) {
  sim::Firmware& fw = session.Fw();
  json j;
  if (!d.legacy.bios || !d.legacy.imageService) return j;
  const std::uintptr_t placed = fw.LegacyImage().PlacedAddress();
  j["placed_at"] = placed;
  const Bytes cell = fw.ReadPhysical(fw.Csm().ModuleCellAddress(), 2);
  j["cell_address"] = fw.Csm().ModuleCellAddress();
  j["cell_value"] = ReadLittleEndian(cell, 0, 2);
  return j;
}

json StartJson(const BootRecord& r, BootSession& session) {
  sim::Firmware& fw = session.Fw();
  json j;
  json variables = json::array();  // in the order the update pass reads them
  for (const char* name :
       {"SLOTS DATA", "ONBOARD DEV DATA", "MEMORY DATA", "ONBOARD DEV EXTENDED DATA"}) {
    const std::string quoted = std::string("\"") + name + "\"";
    const sim::TraceEntry* e = EntryNaming(fw, 0, r.traceAfterStart, "GetVariable", quoted);
    variables.push_back({{"name", name}, {"status", e ? sim::StatusName(e->status) : "not read"}});
  }
  j["variables"] = variables;
  json hooks = json::array();
  for (std::size_t i = 0; i < std::min(r.traceAfterStart, fw.Trace().size()); ++i) {
    const std::string& s = fw.Trace()[i].service;
    if (s.starts_with("StartHook") || s.ends_with("MemoryHook")) hooks.push_back(s);
  }
  j["board_hooks"] = hooks;
  j["spd_reads"] = Entries(fw, 0, r.traceAfterStart, "ReadSpdByte").size();
  j["spd_hob_records"] = r.description->spdHob == PlatformDescription::SpdHob::FromModules
                             ? BuildSpdHobRecords(*r.description).size() / kDimmSpdRecordSize
                             : 0;
  j["changes"] = ChangesJson(
      DiffTables(WalkTable(r.description->table.table).structures, Walked(r.afterStart)));
  return j;
}

}  // namespace

json ReportJson(const BootRecord& r, BootSession& session) {
  const PlatformDescription& d = *r.description;
  const TableWalk image = WalkTable(d.table.table);
  json j;
  // docs/json-output.md describes this version of the report's layout.
  j["schema_version"] = kJsonSchemaVersion;
  j["platform"] = {{"name", d.name}, {"file", d.file.string()}};
  j["loaded"] = {{"origin", d.table.origin},
                 {"structures", image.structures.size()},
                 {"bytes", d.table.table.size()},
                 {"volume_bytes", d.table.volume.size()},
                 {"subtype_guid", FormatGuid(d.table.subtype)}};
  const DriverRun& driver = session.Driver();
  if (driver.linked) {
    j["driver"] = {{"kind", "linked"}};
  } else {
    j["driver"] = {{"kind", "image"},
                   {"source", driver.source},
                   {"fv_file", driver.fvFile},
                   {"bytes", driver.image.fileSize},
                   {"image_size", driver.image.imageSize},
                   {"load_address", driver.image.loadAddress},
                   {"entry_point", driver.image.entryPoint}};
  }
  j["driver"]["settings"] = SettingsJson(driver.settings);
  j["start_up"] = {{"status", sim::StatusName(r.startStatus)},
                   {"interface_installed", session.Interface() != nullptr}};
  if (r.startStatus != EFI_SUCCESS) return j;
  j["dynamic_updates"] = StartJson(r, session);
  if (!r.scriptPath.empty()) {
    j["script"] = {{"file", r.scriptPath}, {"results", r.results}};
    if (r.signalledByScript) {
      j["script"]["changes_before_ready_to_boot"] =
          ChangesJson(DiffTables(Walked(r.afterStart), Walked(session.BeforeReadyToBoot())));
      j["script"]["changes_after_ready_to_boot"] =
          ChangesJson(DiffTables(Walked(session.AfterReadyToBoot()), Walked(r.afterScript)));
    } else {
      j["script"]["changes"] = ChangesJson(DiffTables(Walked(r.afterStart), Walked(r.afterScript)));
    }
  }
  j["ready_to_boot"] = ReadyToBootJson(r, session);
  j["ready_to_boot"]["legacy_module"] = ModuleJson(session, d);
  j["legacy_map"] = LegacyMapJson(r, session);
  j["published"] = EntryPointJson(r.published);
  j["dmidecode"] = r.dmidecode ? json(*r.dmidecode) : json(nullptr);
  if (!r.dmidecodeNote.empty()) j["dmidecode_note"] = r.dmidecodeNote;
  return j;
}

namespace {

// ---- The text report, one function per stage ----------------------------------------------------

// What was offered and which driver ran; false when the driver did not start (the report ends).
bool LoadedText(const json& j, const BootRecord& r, BootSession& session, std::ostringstream& out) {
  const PlatformDescription& d = *r.description;
  out << "== Loaded\n";
  out << "  table image: " << d.table.origin << "\n";
  if (d.table.source == TableImage::Source::Volume && !d.table.volumeHasTable) {
    out << "  the " << j["loaded"]["volume_bytes"]
        << "-byte firmware volume holds no table image file with a section of type 0x18; "
           "offered as it is\n";
  } else {
    out << "  " << j["loaded"]["structures"] << " structures, " << j["loaded"]["bytes"]
        << " bytes, offered in the firmware volume as the table image file (section 0x18, "
           "sub-type GUID "
        << j["loaded"]["subtype_guid"].get<std::string>() << ")\n";
  }
  // The one line that differs between a boot of the image and of the linked driver.
  const DriverRun& driver = session.Driver();
  if (driver.linked) {
    out << "  driver: the host-linked driver, started without the loader (firmware volume of "
        << j["loaded"]["volume_bytes"] << " bytes)\n";
  } else {
    out << "  driver: " << driver.source << ", " << driver.fvFile << ", dispatched from a "
        << j["loaded"]["volume_bytes"] << "-byte firmware volume; " << driver.image.fileSize
        << " bytes, loaded at " << HexValue(driver.image.loadAddress, 8) << ", entry point "
        << HexValue(driver.image.entryPoint, 8) << "\n";
  }
  out << "  driver settings: "
      << (driver.settings ? sim::SettingsText(*driver.settings)
                          : "none recorded in the image (a driver built before build settings)");
  if (!driver.settings || !(*driver.settings == d.settings))
    out << "; the board description asks for " << sim::SettingsText(d.settings);
  out << "\n";
  out << "  driver start-up: " << j["start_up"]["status"].get<std::string>();
  if (r.startStatus != EFI_SUCCESS) {
    out << " - the driver did not start; nothing was installed or published\n";
    return false;
  }
  out << (session.Interface() ? ", interface record installed\n" : ", NO interface record found\n");
  return true;
}

// The variables, SPD source and hooks of the start-up update pass, and what it changed.
void StartUpdatesText(const json& j, const BootRecord& r, std::ostringstream& out) {
  const json& start = j["dynamic_updates"];
  out << "\n== Dynamic updates at start-up (table image -> table after start-up)\n";
  out << "  variables read:";
  for (const json& v : start["variables"]) {
    out << " \"" << v["name"].get<std::string>() << "\" " << v["status"].get<std::string>() << ";";
  }
  out << "\n  SPD data: ";
  if (start["spd_hob_records"].get<std::size_t>() > 0) {
    out << "the SPD HOB's " << start["spd_hob_records"] << " records";
  } else {
    out << start["spd_reads"] << " bytes read through ReadSpdByte";
  }
  out << "\n  board hooks:";
  for (const json& h : start["board_hooks"])
    out << " " << h.get<std::string>();
  out << "\n";
  ChangesText(DiffTables(WalkTable(r.description->table.table).structures, Walked(r.afterStart)),
              out);
}

// Each script call's result and what the calls changed, before and after ready-to-boot.
void ScriptText(const BootRecord& r, BootSession& session, std::ostringstream& out) {
  if (r.scriptPath.empty()) return;
  out << "\n== Script " << r.scriptPath << " (" << r.results.size() << " calls)\n";
  for (const json& result : r.results)
    out << "  " << DescribeResult(result) << "\n";
  if (r.signalledByScript) {
    out << "  table changes by the calls before ready-to-boot:\n";
    ChangesText(DiffTables(Walked(r.afterStart), Walked(session.BeforeReadyToBoot())), out);
    out << "  table changes by the calls after ready-to-boot:\n";
    ChangesText(DiffTables(Walked(session.AfterReadyToBoot()), Walked(r.afterScript)), out);
  } else {
    out << "  table changes:\n";
    ChangesText(DiffTables(Walked(r.afterStart), Walked(r.afterScript)), out);
  }
}

void LanguageText(const json& lang, std::ostringstream& out) {
  out << "  language structure: " << lang["outcome"].get<std::string>();
  if (lang.contains("handle")) {
    out << " (handle " << HexValue(lang["handle"].get<unsigned>(), 4) << ", " << lang["installable"]
        << " installable languages";
    const unsigned current = lang["current"];
    if (current >= 1 && current <= lang["languages"].size()) {
      out << ", current \"" << lang["languages"][current - 1].get<std::string>() << "\"";
    } else {
      out << ", current language " << current;
    }
    out << ")";
  }
  out << "; PlatformLangCodes " << lang["PlatformLangCodes_read"].get<std::string>()
      << ", PlatformLang " << lang["PlatformLang_read"].get<std::string>() << "\n";
}

// The legacy parties, the CSM16 call, where the table and entry point went, the legacy module.
void PlacementText(const json& rtb, std::ostringstream& out) {
  out << "  legacy parties: Legacy Region2 " << rtb["legacy_region2"].get<std::string>()
      << ", Legacy BIOS " << rtb["legacy_bios"].get<std::string>() << "\n";
  if (rtb.contains("csm16_call")) {
    const json& call = rtb["csm16_call"];
    out << "  CSM16 function " << call["function"] << " for " << call["size"]
        << " bytes returned AX " << HexValue(call["returned_ax"].get<unsigned>(), 4);
    if (call["returned_ax"] == 0)
      out << ", area " << HexValue(call["area"].get<std::uint64_t>(), 8);
    out << "\n";
  }
  if (rtb.contains("table_address")) {
    out << "  table: at " << HexValue(rtb["table_address"].get<std::uint64_t>(), 8) << " in "
        << PlaceText(rtb["table_place"].get<std::string>()) << " (buffer " << rtb["table_capacity"]
        << " bytes)\n";
    out << "  entry point: at " << HexValue(rtb["entry_point_address"].get<std::uint64_t>(), 8)
        << " in " << PlaceText(rtb["entry_point_place"].get<std::string>()) << "\n";
  }
  if (const json& module = rtb["legacy_module"];
      !module.is_null() && module.contains("placed_at")) {
    if (module["placed_at"] == 0) {
      out << "  legacy module: not placed\n";
    } else {
      out << "  legacy module: placed at " << HexValue(module["placed_at"].get<std::uint64_t>(), 8)
          << ", F-segment cell " << HexValue(module["cell_address"].get<std::uint64_t>(), 8)
          << " holds " << HexValue(module["cell_value"].get<unsigned>(), 4) << "\n";
    }
  }
}

// The configuration table entry, the event groups and the pool left outstanding.
void PublicationText(const json& rtb, std::ostringstream& out) {
  const json& config = rtb["configuration_table"];
  out << "  configuration table: ";
  if (config["installed"]) {
    out << "SMBIOS_TABLE_GUID -> " << HexValue(config["address"].get<std::uint64_t>(), 8) << " ("
        << config["status"].get<std::string>() << ")\n";
  } else {
    out << "no SMBIOS_TABLE_GUID entry (" << config["status"].get<std::string>() << ")\n";
  }
  for (const json& g : rtb["event_groups"]) {
    out << "  " << g["group"].get<std::string>() << ": " << g["signal"].get<std::string>() << ", "
        << g["waiting_events_notified"] << " waiting event(s) notified\n";
  }
  out << "  boot-services pool blocks still outstanding: "
      << rtb["outstanding_boot_services_blocks"] << "\n";
}

void ReadyToBootText(const json& j, const BootRecord& r, BootSession& session,
                     std::ostringstream& out) {
  const json& rtb = j["ready_to_boot"];
  out << "\n== Ready-to-boot" << (r.signalledByScript ? " (signalled by the script)" : "") << "\n";
  if (session.ReadyToBootTraceStart() == session.ReadyToBootTraceEnd()) {
    out << "  the signal ran no notification of the driver: it made no firmware call\n";
  }
  LanguageText(rtb["language"], out);
  PlacementText(rtb, out);
  PublicationText(rtb, out);
  out << "  table changes at ready-to-boot:\n";
  ChangesText(DiffTables(Walked(session.BeforeReadyToBoot()), Walked(session.AfterReadyToBoot())),
              out);
  LegacyMapText(j["legacy_map"], out);
}

void DmidecodeText(const BootRecord& r, std::ostringstream& out) {
  out << "\n== dmidecode";
  if (r.dmidecode) {
    out << " --from-dump of the published table\n";
    std::istringstream lines(*r.dmidecode);
    std::string line;
    while (std::getline(lines, line))
      out << "  " << line << "\n";
  } else {
    out << "\n";
  }
  if (!r.dmidecodeNote.empty()) out << "  " << r.dmidecodeNote << "\n";
}

}  // namespace

std::string ReportText(const BootRecord& r, BootSession& session) {
  const json j = ReportJson(r, session);
  const PlatformDescription& d = *r.description;
  std::ostringstream out;
  out << "smbios-boot: " << d.name << " (" << d.file.string() << ")\n\n";
  if (!LoadedText(j, r, session, out)) return out.str();
  StartUpdatesText(j, r, out);
  ScriptText(r, session, out);
  ReadyToBootText(j, r, session, out);
  out << "\n== Published table\n";
  PublishedText(r.published, out);
  DmidecodeText(r, out);
  return out.str();
}

std::vector<std::string> PublishedFailures(const BootRecord& r, BootSession& session) {
  std::vector<std::string> failures;
  const json j = EntryPointJson(r.published);
  if (j.contains("error")) return {j["error"].get<std::string>()};
  const auto fail = [&failures](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  fail(j["anchor"], "anchor \"_SM_\" MISSING");
  fail(j["checksum_valid"], "checksum INVALID");
  fail(j["intermediate_anchor"], "intermediate anchor \"_DMI_\" MISSING");
  fail(j["intermediate_checksum_valid"], "intermediate checksum INVALID");
  fail(j["table_length"] == j["walked_length"], "table length MISMATCH");
  fail(j["structure_count"] == j["walked_count"], "structure count MISMATCH");
  fail(j["max_structure_size"] == j["walked_largest"], "largest structure MISMATCH");
  for (const json& p : j["problems"])
    failures.push_back("problem: " + p.get<std::string>());
  for (const std::string& v : sim::CheckInvariants(session.Fw()))
    failures.push_back(v);
  return failures;
}

}  // namespace tools

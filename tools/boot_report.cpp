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
#include "tools/memory_update_model.h"
#include "tools/smbios_layouts.h"
#include "tools/spd_bytes.h"
#include "tools/table_diff.h"
#include "tools/text.h"

namespace tools {
namespace {

using nlohmann::json;

constexpr std::uintptr_t kESegment = 0xE0000;
constexpr std::uintptr_t kFSegment = 0xF0000;

constexpr std::uint64_t kFourGiB = 0x100000000;

// Where an address lies, by name ("e_segment", "f_segment", "runtime_pool", and for memory of
// AllocatePages "runtime_pages"), as the JSON report gives it, and as the text report says it.
std::string PlaceName(std::uintptr_t address, const sim::Firmware* fw = nullptr) {
  if (address >= kESegment && address < kFSegment) return "e_segment";
  if (address >= kFSegment && address < sim::kLegacyRegionEnd) return "f_segment";
  if (fw != nullptr) {
    if (const auto block = fw->BlockAt(reinterpret_cast<const void*>(address));
        block && block->origin == "AllocatePages") {
      return "runtime_pages";
    }
  }
  return "runtime_pool";
}

std::string PlaceText(const std::string& name) {
  if (name == "e_segment") return "the E segment";
  if (name == "f_segment") return "the F segment";
  if (name == "runtime_pages") return "runtime pages";
  return "runtime pool";
}

// The place as the text says it, with where the address lies against 4 GiB when above it.
std::string PlaceWithHeight(const std::string& name, std::uint64_t address) {
  return PlaceText(name) + (address >= kFourGiB ? ", above 4 GiB" : "");
}

// Collects the entries of one service at positions from `from` up to but not including `to`. The
// results point at the trace's own entries, so they should be used before the trace changes.
std::vector<const sim::TraceEntry*> Entries(const sim::Firmware& fw, std::size_t from,
                                            std::size_t to, const std::string& service) {
  std::vector<const sim::TraceEntry*> found;
  const auto& trace = fw.Trace();
  // The end is clamped to the trace's size, so a position beyond it shortens the search instead of
  // reading past the end.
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

// An invalid snapshot counts as a table without structures, so a comparison with it shows the
// other side's structures as added or removed.
std::vector<WalkedStructure> Walked(const TableSnapshot& s) {
  if (!s.valid) return {};
  return WalkTable(s.table).structures;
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
  out << "  " << Counted(changes.size(), "structure") << ", " << Counted(fields, "field")
      << " changed\n";
}

// The structures of a walked table, as the JSON report lists them.
json StructuresJson(const TableWalk& walk) {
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
  return structures;
}

// The walk's problems as text.
json ProblemsJson(const TableWalk& walk) {
  json problems = json::array();
  for (const Problem& p : walk.problems)
    problems.push_back(FormatProblem(p));
  return problems;
}

// The largest span before the end-of-table structure.
std::size_t LargestStructure(const TableWalk& walk) {
  std::size_t largest = 0;
  for (const WalkedStructure& w : walk.structures) {
    if (w.type != 127) largest = std::max(largest, w.span);
  }
  return largest;
}

// What the walk of a published table found, as both kinds of entry point report it.
json WalkJson(const TableWalk& walk) {
  return {{"walked_length", walk.usedBytes},          {"walked_count", walk.structures.size()},
          {"walked_largest", LargestStructure(walk)}, {"table_complete", walk.complete},
          {"problems", ProblemsJson(walk)},           {"structures", StructuresJson(walk)}};
}

// An SMBIOS 3 entry point and the table it names.
json Smbios3EntryPointJson(const TableSnapshot& s) {
  if (!s.valid) return {{"error", s.error}};
  const EntryPoint3Info ep = DecodeEntryPoint3(s.entryPoint);
  const TableWalk walk = WalkTable(s.table);
  json j = {{"entry_point_address", s.entryPointAddress},
            {"entry_point", HexBytes(s.entryPoint, '\0')},
            {"anchor", ep.anchor},
            {"checksum_valid", ep.checksum},
            {"entry_point_length", ep.length},
            {"version", std::to_string(ep.major) + "." + std::to_string(ep.minor) + "." +
                            std::to_string(ep.docrev)},
            {"entry_point_revision", ep.revision},
            {"table_address", ep.tableAddress},
            {"max_table_size", ep.maxTableSize}};
  j.update(WalkJson(walk));
  return j;
}

json EntryPointJson(const TableSnapshot& s) {
  if (s.valid && s.smbios3) return Smbios3EntryPointJson(s);
  if (!s.valid) return {{"error", s.error}};
  const EntryPointInfo ep = DecodeEntryPoint(s.entryPoint);
  const TableWalk walk = WalkTable(s.table);
  json j = {{"entry_point_address", s.entryPointAddress},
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
            {"max_structure_size", ep.maxStructureSize}};
  j.update(WalkJson(walk));
  return j;
}

std::string Validity(bool ok) {
  return ok ? "valid" : "INVALID";
}
std::string Match(bool ok) {
  return ok ? "matches" : "MISMATCH";
}

// The structures a published table holds, and the walk's problems (a rule of the load alone is
// not the walk's: the verdicts give it as a table finding).
void StructuresText(const json& j, const TableSnapshot& s, std::ostringstream& out) {
  for (const json& item : j["structures"]) {
    out << "    " << StructureTitle(item["handle"], item["type"], item.value("label", "")) << "  "
        << item["span"] << " bytes\n";
  }
  bool clean = true;
  for (const Problem& p : WalkTable(s.table).problems) {
    if (p.kind == ProblemKind::Load) continue;
    out << "  problem: " << FormatProblem(p) << "\n";
    clean = false;
  }
  if (clean) out << "  the table walks cleanly to its end-of-table structure\n";
}

// The SMBIOS 3 entry point, its verdicts, and the table it names (listed unless `sameAs2` says
// the 2.x entry point's listing above shows the same table).
void Smbios3PublishedText(const TableSnapshot& s, bool sameAs2, const sim::Firmware& fw,
                          std::ostringstream& out) {
  if (!s.valid) {
    out << "  " << s.error << "\n";
    return;
  }
  const json j = Smbios3EntryPointJson(s);
  const std::uint64_t table = j["table_address"];
  out << "  SMBIOS 3 entry point at " << HexValue(s.entryPointAddress, 8) << " ("
      << PlaceWithHeight(PlaceName(s.entryPointAddress, &fw), s.entryPointAddress)
      << "): anchor \"_SM3_\" " << (j["anchor"].get<bool>() ? "present" : "MISSING") << ", SMBIOS "
      << j["version"].get<std::string>() << ", length "
      << HexValue(j["entry_point_length"].get<unsigned>()) << ", entry point revision "
      << j["entry_point_revision"] << "\n";
  out << "    checksum " << Validity(j["checksum_valid"]) << "\n";
  out << "    table at " << HexValue(table, 8) << " ("
      << PlaceWithHeight(PlaceName(static_cast<std::uintptr_t>(table), &fw), table) << ")"
      << ", maximum size " << j["max_table_size"] << " ("
      << Match(j["max_table_size"] == j["walked_length"]) << " the walk)"
      << ", " << j["walked_count"] << " structures, largest " << j["walked_largest"] << " bytes\n";
  if (sameAs2) {
    out << "    the same table as the 2.x entry point names\n";
    return;
  }
  StructuresText(j, s, out);
}

void PublishedText(const TableSnapshot& s, const sim::Firmware& fw, std::ostringstream& out) {
  if (!s.valid) {
    out << "  " << s.error << "\n";
    return;
  }
  const json j = EntryPointJson(s);
  out << "  entry point at " << HexValue(s.entryPointAddress, 8) << " ("
      << PlaceWithHeight(PlaceName(s.entryPointAddress, &fw), s.entryPointAddress)
      << "): anchor \"_SM_\" " << (j["anchor"].get<bool>() ? "present" : "MISSING") << ", SMBIOS "
      << j["version"].get<std::string>() << ", length "
      << HexValue(j["entry_point_length"].get<unsigned>()) << "\n";
  out << "    checksum " << Validity(j["checksum_valid"]) << ", intermediate anchor \"_DMI_\" "
      << (j["intermediate_anchor"].get<bool>() ? "present" : "MISSING")
      << ", intermediate checksum " << Validity(j["intermediate_checksum_valid"]) << "\n";
  out << "    table at " << HexValue(j["table_address"].get<std::uint64_t>(), 8) << " ("
      << PlaceText(PlaceName(j["table_address"].get<std::uintptr_t>(), &fw)) << ")"
      << ", length " << j["table_length"] << " (" << Match(j["table_length"] == j["walked_length"])
      << " the walk)"
      << ", " << j["structure_count"] << " structures ("
      << Match(j["structure_count"] == j["walked_count"]) << ")"
      << ", largest " << j["max_structure_size"] << " bytes ("
      << Match(j["max_structure_size"] == j["walked_largest"]) << ")\n";
  StructuresText(j, s, out);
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
  // Each variable's reads, found by the quoted name (so "PlatformLang" is not found in
  // "PlatformLangCodes"); a value longer than the first buffer is read twice, and the read's
  // outcome is the last status.
  for (const char* name : {"PlatformLangCodes", "PlatformLang"}) {
    const std::string quoted = std::string("\"") + name + "\"";
    json reads = json::array();
    for (const sim::TraceEntry* e : Entries(fw, from, to, "GetVariable")) {
      if (e->detail.starts_with(quoted)) reads.push_back(sim::StatusName(e->status));
    }
    lang[std::string(name) + "_read"] = reads.empty() ? json("not read") : reads.back();
    lang[std::string(name) + "_reads"] = reads;
  }
  const std::optional<WalkedStructure> old = language(Walked(session.BeforeReadyToBoot()));
  const std::optional<WalkedStructure> now = language(Walked(session.AfterReadyToBoot()));
  if (now) {
    lang["handle"] = now->handle;
    lang["languages"] = json::array();
    for (const std::string& language : now->strings)
      lang["languages"].push_back(EscapedString(language));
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
    // The first is the table's; a build with the SMBIOS 3 entry point asks for its area next.
    json calls = json::array();
    for (const sim::Csm16::FarCall& c : fw.Csm().Calls()) {
      calls.push_back(
          {{"function", c.call.X.AX},
           {"size", c.call.X.CX},
           {"returned_ax", c.back.X.AX},
           {"area", c.back.X.AX == 0 ? std::uint64_t{c.back.X.DS} * 16 + c.back.X.BX : 0}});
    }
    if (!calls.empty()) (*j)["csm16_call"] = calls[0];
    if (calls.size() > 1) (*j)["csm16_calls"] = calls;
  }
  if (const TableSnapshot& placed = session.AfterReadyToBoot(); placed.valid) {
    (*j)["table_address"] = placed.tableAddress;
    (*j)["table_place"] = PlaceName(placed.tableAddress, &fw);
    (*j)["table_capacity"] = r.tableCapacity;
    if (!placed.smbios3) {
      (*j)["entry_point_address"] = placed.entryPointAddress;
      (*j)["entry_point_place"] = PlaceName(placed.entryPointAddress, &fw);
    }
  }
  if (r.publishedSmbios3.valid) {
    (*j)["smbios3_entry_point_address"] = r.publishedSmbios3.entryPointAddress;
    (*j)["smbios3_entry_point_place"] = PlaceName(r.publishedSmbios3.entryPointAddress, &fw);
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
  if (PublishesSmbios3(session) || r.configurationTable3 != 0) {
    const sim::TraceEntry* install3 =
        EntryNaming(fw, from, to, "InstallConfigurationTable", "SMBIOS3_TABLE_GUID");
    (*j)["smbios3_configuration_table"] = {
        {"installed", r.configurationTable3 != 0},
        {"address", r.configurationTable3},
        {"status", install3 ? sim::StatusName(install3->status) : "not called"}};
  }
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

// Gathers what happened between the two trace positions of the ready-to-boot phase. ReportJson
// adds the legacy module to the result afterwards.
json ReadyToBootJson(const BootRecord& r, BootSession& session) {
  const std::size_t from = session.ReadyToBootTraceStart();
  const std::size_t to = session.ReadyToBootTraceEnd();
  json j;
  j["signalled_by_script"] = r.signalledByScript;
  j["language"] = LanguageJson(session, from, to);
  PlacementJson(r, session, from, to, &j);
  PublicationJson(r, session, from, to, &j);
  // Comparing the snapshots on either side of the signal leaves out what start-up and the script's
  // other calls changed.
  j["changes"] = ChangesJson(
      DiffTables(Walked(session.BeforeReadyToBoot()), Walked(session.AfterReadyToBoot())));
  // Counted when the report is made, not from the snapshot taken after ready-to-boot.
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
    if (!placed.smbios3) paint(placed.entryPointAddress, kEntryPointLength, "SMBIOS entry point");
  }
  if (r.publishedSmbios3.valid) {
    paint(r.publishedSmbios3.entryPointAddress, kEntryPoint3Length, "SMBIOS 3 entry point");
  }
  // A board without the legacy-support driver has no module to show.
  if (r.description->legacy.imageService) {
    if (const std::uintptr_t module = fw.LegacyImage().PlacedAddress(); module != 0)
      paint(module, fw.LegacyImage().ModuleSize(), "legacy module");
  }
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
    // The width applies to the next value alone, so it must stand directly before the size. The
    // extra space after "byte" keeps the last column aligned with the "bytes" lines.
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
  // Without a legacy BIOS or an image service there is nothing to report, and the result stays
  // null; PlacementText checks for that.
  if (!d.legacy.bios || !d.legacy.imageService) return j;
  // 0 stands for a module that was not placed, and is reported as such a number.
  const std::uintptr_t placed = fw.LegacyImage().PlacedAddress();
  j["placed_at"] = placed;
  // The cell is read from the simulated physical memory as a 16-bit little-endian value: bytes 34
  // 12 read as 0x1234.
  const Bytes cell = fw.ReadPhysical(fw.Csm().ModuleCellAddress(), 2);
  j["cell_address"] = fw.Csm().ModuleCellAddress();
  j["cell_value"] = ReadLittleEndian(cell, 0, 2);
  return j;
}

// The ReadSpdByte calls at an SMBus address within [from, to) of the trace.
std::size_t SpdReadsAt(const sim::Firmware& fw, std::size_t from, std::size_t to,
                       std::uint64_t address) {
  std::size_t reads = 0;
  const std::string prefix = "address " + HexValue(address, 0) + ",";
  for (const sim::TraceEntry* e : Entries(fw, from, to, "ReadSpdByte")) {
    if (e->detail.starts_with(prefix)) ++reads;
  }
  return reads;
}

// The fields of a Memory Device that its module's SPD data fills in, as start-up left them:
// integers as numbers (with their text), strings without the placeholder's trailing blanks.
// Fields beyond the structure's Length are left out.
json DecodedFieldsJson(const WalkedStructure& device) {
  static const char* const kFields[] = {
      "Total Width",   "Data Width",  "Attributes",        "Manufacturer",
      "Serial Number", "Part Number", "Memory Technology", "Module Manufacturer ID"};
  json fields = json::array();
  const std::optional<StructureLayout> layout = LayoutOf(device.type, device.bytes);
  if (!layout) return fields;
  for (const char* name : kFields) {
    for (const FieldLayout& f : layout->fields) {
      if (f.name != name || std::size_t{f.offset} + f.width > device.length) continue;
      json field = {{"field", f.name}};
      if (f.kind == FieldKind::String) {
        const std::size_t number = device.bytes[f.offset];
        std::string text = number >= 1 && number <= device.strings.size()
                               ? device.strings[number - 1]
                               : std::string();
        text.erase(text.find_last_not_of(' ') + 1);
        field["value"] = text;
      } else {
        field["value"] = ReadLittleEndian(device.bytes, f.offset, f.width);
        field["text"] = FieldValueText(device, f);
      }
      fields.push_back(field);
    }
  }
  return fields;
}

// Each memory array the update reaches and its sockets: the module the description puts at the
// socket's SMBus address, where the driver took its SPD bytes from (the reads within [from, to)
// of the trace, the phase the update pass ran in), and what the pass left in the socket's Memory
// Device (`updated`, the table after that phase).
json MemoryArraysJson(const BootRecord& r, const sim::Firmware& fw, const TableSnapshot& updated,
                      std::size_t from, std::size_t to) {
  const PlatformDescription& d = *r.description;
  const TableWalk image = WalkTable(d.table.table);
  const std::vector<WalkedStructure> after = Walked(updated);
  auto afterUpdate = [&](std::size_t index) -> const WalkedStructure* {
    const std::uint16_t handle = image.structures[index].handle;
    for (const WalkedStructure& w : after) {
      if (w.handle == handle && w.type == image.structures[index].type) return &w;
    }
    return nullptr;
  };
  const bool recordMode = d.hobList && d.spdHob != PlatformDescription::SpdHob::Absent;
  const MemoryUpdateReach reach = ModelMemoryUpdate(d, image);
  json arrays = json::array();
  for (const MemoryArray& array : reach.arrays) {
    json a = {{"array", array.array}};
    const WalkedStructure* physical = afterUpdate(array.structureIndex);
    a["handle"] = physical ? json(physical->handle) : json(nullptr);
    const std::optional<StructureLayout> layout =
        physical ? LayoutOf(physical->type, physical->bytes) : std::nullopt;
    if (const FieldLayout* f = layout ? FieldAt(*layout, 0x06) : nullptr;
        f != nullptr && physical->length > 0x06) {
      a["memory_error_correction"] = {{"value", physical->bytes[0x06]},
                                      {"text", FieldValueText(*physical, *f)}};
    }
    json sockets = json::array();
    for (const MemorySocket& socket : reach.sockets) {
      if (socket.array != array.array) continue;
      json m = {{"socket", socket.socket},
                {"smbus_address", socket.smbusAddress},
                {"populated", socket.populated}};
      const WalkedStructure* device = afterUpdate(socket.structureIndex);
      m["handle"] = device ? json(device->handle) : json(nullptr);
      if (device != nullptr && !StructureLabel(*device).empty())
        m["label"] = StructureLabel(*device);
      const SpdModule* module = nullptr;
      for (const SpdModule& candidate : d.spd) {
        if (candidate.smbusAddress == socket.smbusAddress) module = &candidate;
      }
      if (module != nullptr) {
        m["module"] = {{"origin", module->origin}, {"spd_type", SpdTypeName(module->spd)}};
      }
      const std::size_t reads = SpdReadsAt(fw, from, to, socket.smbusAddress);
      m["spd_reads"] = reads;
      m["spd_source"] = !socket.populated          ? "none"
                        : recordMode && reads == 0 ? "spd_hob_record"
                                                   : "read_spd_byte";
      if (device != nullptr && socket.populated) m["fields"] = DecodedFieldsJson(*device);
      sockets.push_back(m);
    }
    a["sockets"] = sockets;
    arrays.push_back(a);
  }
  return arrays;
}

// What the update pass read and which board hooks ran, within [from, to) of the trace.
json UpdatePassJson(const BootRecord& r, sim::Firmware& fw, std::size_t from, std::size_t to) {
  json j;
  json variables = json::array();  // in the order the update pass reads them
  for (const char* name :
       {"SLOTS DATA", "ONBOARD DEV DATA", "MEMORY DATA", "ONBOARD DEV EXTENDED DATA"}) {
    const std::string quoted = std::string("\"") + name + "\"";
    const sim::TraceEntry* e = EntryNaming(fw, from, to, "GetVariable", quoted);
    variables.push_back({{"name", name}, {"status", e ? sim::StatusName(e->status) : "not read"}});
  }
  j["variables"] = variables;
  json hooks = json::array();
  for (std::size_t i = from; i < std::min(to, fw.Trace().size()); ++i) {
    const std::string& s = fw.Trace()[i].service;
    if (s.starts_with("StartHook") || s.ends_with("MemoryHook") || s == "ReadyToBootHook")
      hooks.push_back(s);
  }
  j["board_hooks"] = hooks;
  j["spd_reads"] = Entries(fw, from, to, "ReadSpdByte").size();
  j["spd_hob_records"] = r.description->spdHob == PlatformDescription::SpdHob::FromModules
                             ? BuildSpdHobRecords(*r.description).size() / kDimmSpdRecordSize
                             : 0;
  return j;
}

json StartJson(const BootRecord& r, BootSession& session) {
  json j = UpdatePassJson(r, session.Fw(), 0, r.traceAfterStart);
  j["changes"] = ChangesJson(
      DiffTables(WalkTable(r.description->table.table).structures, Walked(r.afterStart)));
  return j;
}

// Every verdict of the boot, in the order they were given: the offered table's, the refusal's,
// the published table's.
std::vector<const Verdict*> AllVerdicts(const BootRecord& r) {
  std::vector<const Verdict*> all;
  for (const std::vector<Verdict>* list :
       {&r.offeredVerdicts, &r.refusalVerdicts, &r.publishedVerdicts}) {
    for (const Verdict& v : *list)
      all.push_back(&v);
  }
  return all;
}

json VerdictsJson(const BootRecord& r) {
  json list = json::array();
  for (const Verdict* v : AllVerdicts(r))
    list.push_back(VerdictJson(*v));
  return list;
}

// When the board's data was applied: the driver looks for BoardInfoProtocol at start-up and, when
// it was not found then, once more at ready-to-boot, and runs the update pass where it finds it.
json BoardDataJson(const BootRecord& r, BootSession& session) {
  sim::Firmware& fw = session.Fw();
  auto located = [&fw](std::size_t from, std::size_t to) -> std::string {
    const sim::TraceEntry* e = EntryNaming(fw, from, to, "LocateProtocol", "BoardInfoProtocol");
    return e ? sim::StatusName(e->status) : "not located";
  };
  const std::string atStartUp = located(0, r.traceAfterStart);
  const std::string atReadyToBoot =
      located(session.ReadyToBootTraceStart(), session.ReadyToBootTraceEnd());
  const char* applied = atStartUp == "EFI_SUCCESS"       ? "start_up"
                        : atReadyToBoot == "EFI_SUCCESS" ? "ready_to_boot"
                                                         : "not_applied";
  return {{"applied", applied},
          {"located_at_start_up", atStartUp},
          {"located_at_ready_to_boot", atReadyToBoot}};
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
                 {"form", d.table.form},
                 {"version", d.table.version.empty() ? json(nullptr) : json(d.table.version)},
                 {"structures", image.structures.size()},
                 {"bytes", d.table.table.size()},
                 {"volume_bytes", d.table.volume.size()},
                 {"subtype_guid", FormatGuid(d.table.subtype)}};
  j["verdicts"] = VerdictsJson(r);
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
  if (r.startStatus != EFI_SUCCESS) {
    // Nothing was published: the key says why, as when ready-to-boot publishes nothing.
    j["published"] = {{"error", "the driver's start-up failed (" + sim::StatusName(r.startStatus) +
                                    "); nothing was published"}};
    return j;
  }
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
  j["ready_to_boot"]["dynamic_updates"] = UpdatePassJson(
      r, session.Fw(), session.ReadyToBootTraceStart(), session.ReadyToBootTraceEnd());
  j["board_data"] = BoardDataJson(r, session);
  // The memory arrays as the update pass left them, in the phase in which it ran.
  if (j["board_data"]["applied"] == "start_up") {
    j["dynamic_updates"]["memory_arrays"] =
        MemoryArraysJson(r, session.Fw(), r.afterStart, 0, r.traceAfterStart);
  } else if (j["board_data"]["applied"] == "ready_to_boot") {
    j["ready_to_boot"]["dynamic_updates"]["memory_arrays"] =
        MemoryArraysJson(r, session.Fw(), session.AfterReadyToBoot(),
                         session.ReadyToBootTraceStart(), session.ReadyToBootTraceEnd());
  }
  j["legacy_map"] = LegacyMapJson(r, session);
  j["published"] = EntryPointJson(r.published);
  if (PublishesSmbios3(session) || r.configurationTable3 != 0) {
    j["published_smbios3"] = Smbios3EntryPointJson(r.publishedSmbios3);
  }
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
  if (d.table.source != TableImage::Source::Inline) {
    out << "  read as: " << d.table.form
        << (d.table.version.empty() ? "" : ", SMBIOS " + d.table.version) << "\n";
  }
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
    for (const Verdict& v : r.refusalVerdicts) {
      out << "  " << (v.kind == VerdictKind::DriverFault ? "driver fault: " : "refused at load: ")
          << VerdictText(v) << "\n";
    }
    return false;
  }
  out << (session.Interface() ? ", interface record installed\n" : ", NO interface record found\n");
  return true;
}

// Each memory array and socket the update reached, with what its module's SPD data filled in.
// Whether the driver that ran was built to decode DDR4 and DDR5 modules (an image that records
// no settings was not).
bool DecodesDdr4Ddr5(const json& report) {
  const json& settings = report["driver"]["settings"];
  return settings.is_object() && settings["ddr4_ddr5"].get<bool>();
}

// `decodesDdr4Ddr5`: the driver that ran was built to decode DDR4 and DDR5 modules.
void MemoryModulesText(const json& arrays, bool decodesDdr4Ddr5, std::ostringstream& out) {
  if (arrays.empty()) return;
  out << "  memory modules, as the update pass left their structures:\n";
  for (const json& a : arrays) {
    out << "    array " << a["array"];
    if (a["handle"].is_null()) {
      out << ": no type-16 structure left for it\n";
      continue;
    }
    out << " (handle " << HexValue(a["handle"].get<unsigned>(), 4) << ")";
    if (a.contains("memory_error_correction")) {
      out << ": Memory Error Correction "
          << a["memory_error_correction"]["text"].get<std::string>();
    }
    out << "\n";
    for (const json& m : a["sockets"]) {
      out << "      socket " << m["socket"];
      if (m.contains("label")) out << " \"" << m["label"].get<std::string>() << "\"";
      if (m["handle"].is_null()) {
        out << ": no type-17 structure left for it\n";
        continue;
      }
      out << " (handle " << HexValue(m["handle"].get<unsigned>(), 4) << "), SMBus "
          << HexValue(m["smbus_address"].get<std::uint64_t>());
      if (!m["populated"].get<bool>()) {
        out << ": empty\n";
        continue;
      }
      if (m.contains("module")) {
        out << ", " << m["module"]["spd_type"].get<std::string>() << " module "
            << m["module"]["origin"].get<std::string>();
      } else {
        out << ", no module described";
      }
      if (m["spd_source"] == "spd_hob_record") {
        out << ", from its SPD HOB record\n";
      } else {
        out << ", " << m["spd_reads"].get<std::size_t>() << " bytes read through ReadSpdByte\n";
      }
      const bool today = m.contains("module") &&
                         (m["module"]["spd_type"] == "DDR4" || m["module"]["spd_type"] == "DDR5");
      if (today && !decodesDdr4Ddr5) {
        out << "        not decoded: the driver that ran was built without DDR4 and DDR5 "
               "decoding, so the structure keeps what the table image and MEMORY DATA give\n";
      }
      for (const json& f : m["fields"]) {
        out << "        " << f["field"].get<std::string>() << ": ";
        if (f.contains("text")) {
          out << f["text"].get<std::string>() << "\n";
        } else {
          out << "\"" << f["value"].get<std::string>() << "\"\n";
        }
      }
    }
  }
}

// The variables an update pass read and where its SPD data came from (without the line's end).
void VariablesText(const json& pass, std::ostringstream& out) {
  out << "  variables read:";
  for (const json& v : pass["variables"]) {
    out << " \"" << v["name"].get<std::string>() << "\" " << v["status"].get<std::string>() << ";";
  }
  out << "\n  SPD data: ";
  if (pass["spd_hob_records"].get<std::size_t>() > 0) {
    out << "the SPD HOB's " << pass["spd_hob_records"] << " records";
    // A record of a DDR4 or DDR5 module sends the driver to the module itself.
    if (pass["spd_reads"].get<std::size_t>() > 0) {
      out << "; " << pass["spd_reads"]
          << " bytes read through ReadSpdByte from the modules whose records say DDR4 or DDR5";
    }
  } else {
    out << pass["spd_reads"] << " bytes read through ReadSpdByte";
  }
}

void HooksText(const json& pass, std::ostringstream& out) {
  out << "  board hooks:";
  for (const json& h : pass["board_hooks"])
    out << " " << h.get<std::string>();
  out << "\n";
}

// The variables, SPD source and hooks of the start-up update pass, and what it changed.
void StartUpdatesText(const json& j, const BootRecord& r, std::ostringstream& out) {
  const json& start = j["dynamic_updates"];
  out << "\n== Dynamic updates at start-up (table image -> table after start-up)\n";
  VariablesText(start, out);
  out << "\n";
  HooksText(start, out);
  if (j["board_data"]["applied"] != "start_up") {
    out << "  board data: not applied at start-up: LocateProtocol BoardInfoProtocol "
        << j["board_data"]["located_at_start_up"].get<std::string>() << "\n";
  }
  ChangesText(DiffTables(WalkTable(r.description->table.table).structures, Walked(r.afterStart)),
              out);
  if (start.contains("memory_arrays")) {
    MemoryModulesText(start["memory_arrays"], DecodesDdr4Ddr5(j), out);
  }
}

// Ready-to-boot: when the board's data was applied there, what the pass read; when it was
// applied nowhere, that it was not.
void BoardDataText(const json& j, std::ostringstream& out) {
  const json& board = j["board_data"];
  if (board["applied"] == "start_up") return;
  const std::string atStartUp = board["located_at_start_up"];
  const std::string atReadyToBoot = board["located_at_ready_to_boot"];
  if (board["applied"] == "ready_to_boot") {
    out << "  board data: applied at ready-to-boot: BoardInfoProtocol was not found at start-up ("
        << atStartUp << "), and was located now (" << atReadyToBoot << ")\n";
    const json& pass = j["ready_to_boot"]["dynamic_updates"];
    VariablesText(pass, out);
    out << "\n";
    HooksText(pass, out);
    if (pass.contains("memory_arrays")) {
      MemoryModulesText(pass["memory_arrays"], DecodesDdr4Ddr5(j), out);
    }
    return;
  }
  out << "  board data: not applied: BoardInfoProtocol was found neither at start-up (" << atStartUp
      << ") nor at ready-to-boot (" << atReadyToBoot << ")\n";
}

// Each script call's result and what the calls changed, before and after ready-to-boot.
void ScriptText(const BootRecord& r, BootSession& session, std::ostringstream& out) {
  if (r.scriptPath.empty()) return;
  out << "\n== Script " << r.scriptPath << " (" << Counted(r.results.size(), "call") << ")\n";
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
    out << " (handle " << HexValue(lang["handle"].get<unsigned>(), 4) << ", "
        << Counted(lang["installable"].get<std::size_t>(), "installable language");
    const unsigned current = lang["current"];
    if (current >= 1 && current <= lang["languages"].size()) {
      out << ", current \"" << lang["languages"][current - 1].get<std::string>() << "\"";
    } else {
      out << ", current language " << current;
    }
    out << ")";
  }
  for (const auto& [separator, name] :
       {std::pair{"; ", "PlatformLangCodes"}, std::pair{", ", "PlatformLang"}}) {
    out << separator << name << " " << lang[std::string(name) + "_read"].get<std::string>();
    const json& reads = lang[std::string(name) + "_reads"];
    if (reads.size() > 1) {
      out << " (read again after";
      for (std::size_t i = 0; i + 1 < reads.size(); ++i)
        out << " " << reads[i].get<std::string>();
      out << ")";
    }
  }
  out << "\n";
}

// The legacy parties, the CSM16 call, where the table and entry point went, the legacy module.
void PlacementText(const json& rtb, std::ostringstream& out) {
  out << "  legacy parties: Legacy Region2 " << rtb["legacy_region2"].get<std::string>()
      << ", Legacy BIOS " << rtb["legacy_bios"].get<std::string>() << "\n";
  if (rtb.contains("csm16_call")) {
    const json calls =
        rtb.contains("csm16_calls") ? rtb["csm16_calls"] : json::array({rtb["csm16_call"]});
    for (const json& call : calls) {
      out << "  CSM16 function " << call["function"] << " for " << call["size"]
          << " bytes returned AX " << HexValue(call["returned_ax"].get<unsigned>(), 4);
      if (call["returned_ax"] == 0)
        out << ", area " << HexValue(call["area"].get<std::uint64_t>(), 8);
      out << "\n";
    }
  }
  if (rtb.contains("table_address")) {
    const std::uint64_t table = rtb["table_address"];
    out << "  table: at " << HexValue(table, 8) << " in "
        << PlaceWithHeight(rtb["table_place"].get<std::string>(), table) << " (buffer "
        << rtb["table_capacity"] << " bytes)\n";
    if (rtb.contains("entry_point_address")) {
      out << "  entry point: at " << HexValue(rtb["entry_point_address"].get<std::uint64_t>(), 8)
          << " in " << PlaceText(rtb["entry_point_place"].get<std::string>()) << "\n";
    }
  }
  if (rtb.contains("smbios3_entry_point_address")) {
    const std::uint64_t at = rtb["smbios3_entry_point_address"];
    out << "  SMBIOS 3 entry point: at " << HexValue(at, 8) << " in "
        << PlaceWithHeight(rtb["smbios3_entry_point_place"].get<std::string>(), at) << "\n";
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
  if (rtb.contains("smbios3_configuration_table")) {
    const json& config3 = rtb["smbios3_configuration_table"];
    out << "  configuration table: ";
    if (config3["installed"]) {
      out << "SMBIOS3_TABLE_GUID -> " << HexValue(config3["address"].get<std::uint64_t>(), 8)
          << " (" << config3["status"].get<std::string>() << ")\n";
    } else {
      out << "no SMBIOS3_TABLE_GUID entry (" << config3["status"].get<std::string>() << ")\n";
    }
  }
  for (const json& g : rtb["event_groups"]) {
    out << "  " << g["group"].get<std::string>() << ": " << g["signal"].get<std::string>() << ", "
        << Counted(g["waiting_events_notified"].get<std::size_t>(), "waiting event")
        << " notified\n";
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
  BoardDataText(j, out);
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
    // The output is split into lines so that each one can be indented under the heading.
    std::istringstream lines(*r.dmidecode);
    std::string line;
    while (std::getline(lines, line))
      out << "  " << line << "\n";
  } else {
    out << "\n";
  }
  // Printed with or without output, so a note can explain why there is none or add to what was
  // shown.
  if (!r.dmidecodeNote.empty()) out << "  " << r.dmidecodeNote << "\n";
}

// The verdicts by kind: driver faults (exit status 1), then table findings (warnings; errors
// with --werror), those of the offered table before the boot and those of the published table.
void VerdictsText(const BootRecord& r, std::ostringstream& out) {
  out << "\n== Verdicts\n";
  std::vector<const Verdict*> faults;
  std::vector<const Verdict*> offered;
  std::vector<const Verdict*> published;
  for (const Verdict* v : AllVerdicts(r)) {
    if (v->kind == VerdictKind::DriverFault) {
      faults.push_back(v);
    } else {
      (v->table == "published" ? published : offered).push_back(v);
    }
  }
  out << "  driver faults (the driver caused them; exit status 1): "
      << (faults.empty() ? "none" : std::to_string(faults.size())) << "\n";
  for (const Verdict* v : faults)
    out << "    " << VerdictText(*v) << "\n";
  out << "  table findings (true of the table whoever made it; warnings, errors with --werror)"
      << (offered.empty() && published.empty() ? ": none" : "") << "\n";
  if (!offered.empty()) out << "    in the offered table, before the boot:\n";
  for (const Verdict* v : offered)
    out << "      " << VerdictText(*v) << "\n";
  if (!published.empty()) out << "    in the published table:\n";
  for (const Verdict* v : published)
    out << "      " << VerdictText(*v) << "\n";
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
  // A board without the 2.x entry point shows the SMBIOS 3 one alone.
  if (PublishesSmbios2(session) || r.published.valid) PublishedText(r.published, session.Fw(), out);
  if (PublishesSmbios3(session) || r.publishedSmbios3.valid) {
    const bool sameAs2 = r.published.valid && r.publishedSmbios3.valid &&
                         r.published.tableAddress == r.publishedSmbios3.tableAddress &&
                         r.published.table == r.publishedSmbios3.table;
    Smbios3PublishedText(r.publishedSmbios3, sameAs2, session.Fw(), out);
  }
  if (r.published.valid && !d.table.version.empty()) {
    const EntryPointInfo ep = DecodeEntryPoint(r.published.entryPoint);
    out << "  the offered table was SMBIOS " << d.table.version << " (" << d.table.form
        << "); the published entry point says SMBIOS " << unsigned{ep.major} << "."
        << unsigned{ep.minor} << "\n";
  } else if (r.publishedSmbios3.valid && !d.table.version.empty()) {
    const EntryPoint3Info ep = DecodeEntryPoint3(r.publishedSmbios3.entryPoint);
    out << "  the offered table was SMBIOS " << d.table.version << " (" << d.table.form
        << "); the published SMBIOS 3 entry point says SMBIOS " << unsigned{ep.major} << "."
        << unsigned{ep.minor} << "." << unsigned{ep.docrev} << "\n";
  }
  VerdictsText(r, out);
  DmidecodeText(r, out);
  return out.str();
}

bool PublishesSmbios2(const BootSession& session) {
  const std::optional<DriverSettings>& settings = session.Driver().settings;
  return !settings || settings->EntryPoints != kEntryPointsSmbios3;
}

bool PublishesSmbios3(const BootSession& session) {
  const std::optional<DriverSettings>& settings = session.Driver().settings;
  return settings && (settings->EntryPoints == kEntryPointsSmbios2And3 ||
                      settings->EntryPoints == kEntryPointsSmbios3);
}

const TableSnapshot* ChosenEntryPoint(const BootRecord& r, const std::string& asked,
                                      bool preferSmbios3) {
  if (asked == "2") return r.published.valid ? &r.published : nullptr;
  if (asked == "3") return r.publishedSmbios3.valid ? &r.publishedSmbios3 : nullptr;
  if (preferSmbios3 && r.publishedSmbios3.valid) return &r.publishedSmbios3;
  if (r.published.valid) return &r.published;
  return r.publishedSmbios3.valid ? &r.publishedSmbios3 : nullptr;
}

std::vector<Verdict> PublishedTableVerdicts(const BootRecord& r, BootSession& session) {
  Publication p;
  p.offered = &r.description->table.table;
  // Each entry point the driver published, and the table: the 2.x one's, or the SMBIOS 3 one's
  // where there is no 2.x one. An entry point the build publishes and the boot did not is a
  // fault.
  if (r.published.valid) p.entryPoint = r.published.entryPoint;
  if (r.publishedSmbios3.valid) p.entryPoint3 = r.publishedSmbios3.entryPoint;
  const TableSnapshot& named = r.published.valid ? r.published : r.publishedSmbios3;
  p.table = named.table;
  p.tableAddress = named.tableAddress;
  if (r.publishedSmbios3.valid) {
    p.table3 = r.publishedSmbios3.table;
    p.table3Address = r.publishedSmbios3.tableAddress;
  }
  if (PublishesSmbios2(session) && !r.published.valid)
    p.missingEntryPoints.push_back(r.published.error);
  if (PublishesSmbios3(session) && !r.publishedSmbios3.valid) {
    p.missingEntryPoints.push_back(r.publishedSmbios3.error);
  }
  // The script's calls ran between start-up and the end, around ready-to-boot when they
  // signalled it; what ready-to-boot itself changed is the driver's.
  std::vector<std::vector<StructureChange>> changes;
  if (r.signalledByScript) {
    changes.push_back(DiffTables(Walked(r.afterStart), Walked(session.BeforeReadyToBoot())));
    changes.push_back(DiffTables(Walked(session.AfterReadyToBoot()), Walked(r.afterScript)));
  } else {
    changes.push_back(DiffTables(Walked(r.afterStart), Walked(r.afterScript)));
  }
  for (const std::vector<StructureChange>& list : changes) {
    for (const StructureChange& c : list)
      p.scriptTouched.insert(c.handle);
  }
  p.invariantViolations = sim::CheckInvariants(session.Fw());
  return PublishedVerdicts(p);
}

}  // namespace tools

#include "tools/verdicts.h"

#include <algorithm>

#include "tools/memory_update_model.h"
#include "tools/smbios_layouts.h"
#include "tools/table_image.h"

namespace tools {
namespace {

using nlohmann::json;

Verdict FindingVerdict(const TableFinding& f, const std::string& table, const std::string& where) {
  Verdict v;
  v.kind = VerdictKind::TableFinding;
  v.check = f.check;
  v.table = table;
  v.where = where;
  v.message = FindingText(f);
  v.finding = f;
  v.blocking = f.check == "refused_as_image";
  return v;
}

Verdict DriverFault(const std::string& check, const std::string& where,
                    const std::string& message) {
  Verdict v;
  v.kind = VerdictKind::DriverFault;
  v.check = check;
  v.table = "published";
  v.where = where;
  v.message = message;
  return v;
}

std::string Offset(std::size_t offset) {
  return "offset " + HexValue(offset, 4);
}

// The same check at the same field of the same structure.
bool SameFinding(const TableFinding& a, const TableFinding& b) {
  return a.check == b.check && a.handle == b.handle && a.type == b.type &&
         a.fieldOffset == b.fieldOffset;
}

// The SMBIOS 3 entry point against the table it describes, and against the 2.x one's table.
void Smbios3EntryPointFaults(const Publication& p, const TableWalk& walk,
                             std::vector<Verdict>* out) {
  if (p.entryPoint3.empty()) return;
  const EntryPoint3Info ep = DecodeEntryPoint3(p.entryPoint3);
  const auto fault = [out](bool ok, const std::string& what) {
    if (!ok) out->push_back(DriverFault("entry_point", "SMBIOS 3 entry point", what));
  };
  fault(ep.anchor, "anchor \"_SM3_\" MISSING");
  fault(ep.checksum, "checksum INVALID");
  fault(ep.length == kEntryPoint3Length,
        "entry point length MISMATCH: it gives " + HexValue(ep.length) + ", it is 0x18 bytes");
  fault(ep.revision == 1, "entry point revision " + std::to_string(ep.revision) + ", not 1");
  const TableWalk walk3 = p.entryPoint.empty() ? walk : WalkTable(p.table3);
  fault(walk3.complete && ep.maxTableSize == walk3.usedBytes,
        "maximum size MISMATCH: it gives " + std::to_string(ep.maxTableSize) + ", the walk uses " +
            std::to_string(walk3.usedBytes));
  if (!p.entryPoint.empty()) {
    fault(p.table3Address == p.tableAddress && p.table3 == p.table,
          "names another table than the 2.x entry point: " + HexValue(p.table3Address, 8) +
              " where the 2.x one names " + HexValue(p.tableAddress, 8));
  }
}

// The entry point against the table it describes, as the walk finds it.
void EntryPointFaults(const Publication& p, const TableWalk& walk, std::vector<Verdict>* out) {
  for (const std::string& missing : p.missingEntryPoints)
    out->push_back(DriverFault("entry_point", "", missing));
  Smbios3EntryPointFaults(p, walk, out);
  // A build with the SMBIOS 3 entry point alone publishes no 2.x one to check.
  if (p.entryPoint.empty()) return;
  const EntryPointInfo ep = DecodeEntryPoint(p.entryPoint);
  std::size_t largest = 0;
  for (const WalkedStructure& w : walk.structures) {
    if (w.type != 127) largest = std::max(largest, w.span);
  }
  const auto fault = [out](bool ok, const std::string& what) {
    if (!ok) out->push_back(DriverFault("entry_point", "entry point", what));
  };
  fault(ep.anchor, "anchor \"_SM_\" MISSING");
  fault(ep.checksum, "checksum INVALID");
  fault(ep.intermediateAnchor, "intermediate anchor \"_DMI_\" MISSING");
  fault(ep.intermediateChecksum, "intermediate checksum INVALID");
  fault(ep.tableLength == walk.usedBytes, "table length MISMATCH: it gives " +
                                              std::to_string(ep.tableLength) + ", the walk uses " +
                                              std::to_string(walk.usedBytes));
  fault(ep.structureCount == walk.structures.size(),
        "structure count MISMATCH: it gives " + std::to_string(ep.structureCount) +
            ", the walk finds " + std::to_string(walk.structures.size()));
  fault(ep.maxStructureSize == largest, "largest structure MISMATCH: it gives " +
                                            std::to_string(ep.maxStructureSize) +
                                            ", the largest is " + std::to_string(largest));
}

}  // namespace

std::string VerdictText(const Verdict& v) {
  std::string text = (v.where.empty() ? "" : v.where + ": ") + v.message;
  if (v.table != "published" || v.kind != VerdictKind::TableFinding) return text;
  if (v.accountedFor == "offered_image") return text + " (the offered image had it)";
  if (v.accountedFor == "script")
    return text + " (the offered image did not have it; the script's calls made it)";
  return text + " (the offered image did not have it)";
}

json VerdictJson(const Verdict& v) {
  json j = {{"kind", v.kind == VerdictKind::DriverFault ? "driver_fault" : "table_finding"},
            {"check", v.check},
            {"table", v.table},
            {"where", v.where},
            {"message", v.message},
            {"text", VerdictText(v)}};
  if (v.kind == VerdictKind::TableFinding) j["blocking"] = v.blocking;
  if (v.table == "published" && v.kind == VerdictKind::TableFinding) {
    j["in_offered_image"] = v.accountedFor == "offered_image";
    j["accounted_for"] = v.accountedFor.empty() ? json(nullptr) : json(v.accountedFor);
  }
  if (const std::optional<TableFinding>& f = v.finding) {
    j["offset"] = f->offset;
    if (f->structureIndex != SIZE_MAX) {
      j["structure_offset"] = f->structureOffset;
      j["handle"] = f->handle;
      j["type"] = f->type;
      j["type_name"] = TypeName(f->type);
      if (!f->label.empty()) j["label"] = f->label;
    }
    if (!f->field.empty()) j["field"] = f->field;
    if (f->fieldOffset) j["field_offset"] = *f->fieldOffset;
    if (f->names) j["names_handle"] = *f->names;
  }
  return j;
}

Warning AsWarning(const Verdict& v) {
  static const std::pair<const char*, const char*> kKinds[] = {
      {"missing_string", "fields naming or counting a string the structure does not hold"},
      {"reference", "handle fields naming no structure, or one of a type they may not name"},
      {"module_string", "memory-device strings the memory update would truncate, miss or misplace"},
      {"refused_as_image", "rules of the driver's load the table breaks"},
  };
  std::string kind = "table findings";
  for (const auto& [check, plural] : kKinds) {
    if (v.check == check) kind = plural;
  }
  return {kind, VerdictText(v)};
}

bool HasDriverFault(const std::vector<Verdict>& verdicts) {
  return std::any_of(verdicts.begin(), verdicts.end(),
                     [](const Verdict& v) { return v.kind == VerdictKind::DriverFault; });
}

std::vector<Verdict> OfferedTableVerdicts(const PlatformDescription& d) {
  const TableWalk walk = WalkTable(d.table.table);
  std::vector<TableFinding> findings = ContentFindings(walk);
  for (TableFinding& f : ModuleStringFindings(d, walk))
    findings.push_back(std::move(f));
  std::stable_sort(findings.begin(), findings.end(),
                   [](const TableFinding& a, const TableFinding& b) {
                     return a.structureIndex < b.structureIndex;
                   });
  std::vector<Verdict> verdicts;
  for (const TableFinding& f : findings)
    verdicts.push_back(FindingVerdict(f, "offered", d.table.Site(f.structureIndex, f.offset)));
  return verdicts;
}

std::vector<Verdict> RefusalVerdicts(const TableImage& offered, bool faultsInjected) {
  std::vector<Verdict> verdicts;
  for (const TableFinding& f : LoadFindings(WalkTable(offered.table))) {
    verdicts.push_back(FindingVerdict(f, "offered", offered.Site(f.structureIndex, f.offset)));
  }
  if (verdicts.empty() && !faultsInjected) {
    Verdict v = DriverFault("refused_sound_table", "", "");
    v.table = "offered";
    v.message =
        "the driver refused a table that the table check finds sound (" + offered.origin + ")";
    verdicts.push_back(std::move(v));
  }
  return verdicts;
}

std::vector<Verdict> ImageVerdicts(const TableImage& image, const PlatformDescription* d) {
  const TableWalk walk = WalkTable(image.table);
  std::vector<Verdict> verdicts;
  for (const TableFinding& f : LoadFindings(walk))
    verdicts.push_back(FindingVerdict(f, "image", image.Site(f.structureIndex, f.offset)));
  std::vector<TableFinding> findings = ContentFindings(walk);
  if (d != nullptr) {
    for (TableFinding& f : ModuleStringFindings(*d, walk))
      findings.push_back(std::move(f));
  }
  std::stable_sort(findings.begin(), findings.end(),
                   [](const TableFinding& a, const TableFinding& b) {
                     return a.structureIndex < b.structureIndex;
                   });
  for (const TableFinding& f : findings)
    verdicts.push_back(FindingVerdict(f, "image", image.Site(f.structureIndex, f.offset)));
  return verdicts;
}

std::vector<Verdict> PublishedVerdicts(const Publication& p) {
  std::vector<Verdict> verdicts;
  const TableWalk walk = WalkTable(p.table);
  EntryPointFaults(p, walk, &verdicts);
  for (const TableFinding& f : LoadFindings(walk)) {
    if (f.problem == ProblemKind::Load) {
      // Sound as published; only offering it again as an image would fail.
      Verdict v = FindingVerdict(f, "published", Offset(f.offset));
      v.blocking = false;
      v.message =
          "offered again as an image, the driver's load would refuse this table: " + FindingText(f);
      verdicts.push_back(std::move(v));
    } else {
      verdicts.push_back(DriverFault("walk", Offset(f.offset), FindingText(f)));
    }
  }
  const std::vector<TableFinding> offered =
      p.offered != nullptr ? ContentFindings(WalkTable(*p.offered)) : std::vector<TableFinding>{};
  for (const TableFinding& f : ContentFindings(walk)) {
    Verdict v = FindingVerdict(f, "published", Offset(f.offset));
    const bool hadIt = std::any_of(offered.begin(), offered.end(),
                                   [&f](const TableFinding& o) { return SameFinding(o, f); });
    const bool byScript =
        p.scriptTouched.count(f.handle) != 0 || (f.names && p.scriptTouched.count(*f.names) != 0);
    if (hadIt) {
      v.accountedFor = "offered_image";
    } else if (byScript) {
      v.accountedFor = "script";
    } else {
      v = DriverFault("unaccounted", Offset(f.offset),
                      FindingText(f) +
                          " (the offered image did not have it, and neither the driver's "
                          "documented updates nor the script's calls account for it)");
      v.finding = f;
    }
    verdicts.push_back(std::move(v));
  }
  for (const std::string& violation : p.invariantViolations)
    verdicts.push_back(DriverFault("invariant", "", violation));
  return verdicts;
}

}  // namespace tools

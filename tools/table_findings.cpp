#include "tools/table_findings.h"

#include <map>

#include "tools/smbios_layouts.h"

namespace tools {
namespace {

constexpr std::uint8_t kEndOfTableType = 127;

constexpr std::uint64_t Types(std::initializer_list<unsigned> types) {
  std::uint64_t mask = 0;
  for (unsigned t : types)
    mask |= std::uint64_t{1} << t;
  return mask;
}

constexpr std::uint64_t kMemoryErrorInformation = Types({18, 33});  // 32-bit and 64-bit
// Every type but the end-of-table structure's, those from 64 included.
constexpr std::uint64_t kAnyType = ~std::uint64_t{0};

bool MayName(std::uint64_t targets, std::uint8_t type) {
  if (type == kEndOfTableType) return false;
  if (targets == kAnyType) return true;
  return type < 64 && (targets & (std::uint64_t{1} << type)) != 0;
}

constexpr ReferenceField kReferences[] = {
    {2, 0x0B, Types({3}), false},               // Baseboard: Chassis Handle
    {4, 0x1A, Types({7}), true},                // Processor: L1 Cache Handle
    {4, 0x1C, Types({7}), true},                // L2 Cache Handle
    {4, 0x1E, Types({7}), true},                // L3 Cache Handle
    {16, 0x0B, kMemoryErrorInformation, true},  // Physical Memory Array: error information
    {17, 0x04, Types({16}), false},             // Memory Device: Physical Memory Array
    {17, 0x06, kMemoryErrorInformation, true},  // Memory Device: error information
    {19, 0x0C, Types({16}), false},             // Memory Array Mapped Address: the array
    {20, 0x0C, Types({17}), false},             // Memory Device Mapped Address: the device
    {20, 0x0E, Types({19}), false},             // ... and the array's mapped address
};

// Baseboard Information (type 2): Number of Contained Object Handles at 0x0E, the handles from
// 0x0F, each naming a structure of any type.
constexpr std::uint8_t kBaseboardType = 2;
constexpr std::uint8_t kContainedCountOffset = 0x0E;
constexpr std::uint8_t kContainedHandlesOffset = 0x0F;

// Integer fields that count the strings, or name one, for types whose strings are a list.
struct StringCount {
  std::uint8_t type;
  std::uint8_t offset;
  bool names;  // true: names one string (0: none); false: counts them
};
constexpr StringCount kStringCounts[] = {
    {11, 0x04, false},  // OEM Strings: Count
    {12, 0x04, false},  // System Configuration Options: Count
    {13, 0x04, false},  // BIOS Language Information: Installable Languages
    {13, 0x15, true},   // BIOS Language Information: Current Language
};

std::string FieldName(std::uint8_t type, std::uint8_t offset, const WalkedStructure& s) {
  if (const std::optional<StructureLayout> layout = LayoutOf(type, s.bytes)) {
    if (const FieldLayout* field = FieldAt(*layout, offset)) return field->name;
  }
  return "the field at " + HexValue(offset);
}

std::string HeldText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " string" : " strings");
}

void CheckStrings(const WalkedStructure& s, std::size_t index, std::vector<TableFinding>* out) {
  if (const std::optional<StructureLayout> layout = LayoutOf(s.type, s.bytes)) {
    for (const FieldLayout& field : layout->fields) {
      if (field.kind != FieldKind::String || field.offset >= s.length) continue;
      const std::uint8_t number = s.bytes[field.offset];
      if (number <= s.strings.size()) continue;
      out->push_back(FindingAt(s, index, "missing_string", field.offset, field.name,
                               field.name + " names string " + std::to_string(number) +
                                   ", but the structure holds " +
                                   std::to_string(s.strings.size())));
    }
  }
  for (const StringCount& c : kStringCounts) {
    if (c.type != s.type || c.offset >= s.length) continue;
    const std::uint8_t value = s.bytes[c.offset];
    if (value <= s.strings.size()) continue;
    const std::string name = FieldName(s.type, c.offset, s);
    out->push_back(
        FindingAt(s, index, "missing_string", c.offset, name,
                  c.names ? name + " names string " + std::to_string(value) +
                                ", but the structure holds " + std::to_string(s.strings.size())
                          : name + " is " + std::to_string(value) + ", but the structure holds " +
                                HeldText(s.strings.size())));
  }
}

// One handle field: the structure it names exists and has a type it may name.
void CheckReference(const WalkedStructure& s, std::size_t index, std::uint8_t offset,
                    const std::string& field, std::uint64_t targets, bool noneValues,
                    const std::map<std::uint16_t, const WalkedStructure*>& byHandle,
                    std::vector<TableFinding>* out) {
  const auto value = static_cast<std::uint16_t>(ReadLittleEndian(s.bytes, offset, 2));
  if (noneValues && value >= 0xFFFE) return;
  std::string message;
  const auto found = byHandle.find(value);
  if (value >= 0xFFFE) {
    message = field + " names " + HexValue(value, 4) +
              ", a reserved handle no structure holds; it names " + TargetTypesText(targets);
  } else if (found == byHandle.end()) {
    message = field + " names handle " + HexValue(value, 4) + ", which no structure holds";
  } else if (const std::uint8_t type = found->second->type; !MayName(targets, type)) {
    message = field + " names handle " + HexValue(value, 4) + ", a type " + std::to_string(type) +
              " (" + TypeName(type) + ") structure; it names " + TargetTypesText(targets);
  } else {
    return;
  }
  TableFinding f = FindingAt(s, index, "reference", offset, field, message);
  f.names = value;
  out->push_back(std::move(f));
}

void CheckReferences(const WalkedStructure& s, std::size_t index,
                     const std::map<std::uint16_t, const WalkedStructure*>& byHandle,
                     std::vector<TableFinding>* out) {
  for (const ReferenceField& r : kReferences) {
    if (r.type != s.type || r.offset + 2u > s.length) continue;
    CheckReference(s, index, r.offset, FieldName(s.type, r.offset, s), r.targets, r.noneValues,
                   byHandle, out);
  }
  if (s.type == kBaseboardType && kContainedCountOffset < s.length) {
    const unsigned count = s.bytes[kContainedCountOffset];
    for (unsigned i = 0; i < count; ++i) {
      const unsigned at = kContainedHandlesOffset + 2 * i;
      if (at + 2 > s.length) break;
      CheckReference(s, index, static_cast<std::uint8_t>(at),
                     "Contained Object Handle " + std::to_string(i + 1), kAnyType, false, byHandle,
                     out);
    }
  }
}

}  // namespace

TableFinding FindingAt(const WalkedStructure& s, std::size_t index, const std::string& check,
                       std::uint8_t fieldOffset, const std::string& field,
                       const std::string& message) {
  TableFinding f;
  f.check = check;
  f.structureIndex = index;
  f.structureOffset = s.offset;
  f.offset = s.offset + fieldOffset;
  f.handle = s.handle;
  f.type = s.type;
  f.label = StructureLabel(s);
  f.field = field;
  f.fieldOffset = fieldOffset;
  f.message = message;
  return f;
}

const ReferenceField* ReferenceAt(std::uint8_t type, std::uint8_t offset) {
  for (const ReferenceField& r : kReferences) {
    if (r.type == type && r.offset == offset) return &r;
  }
  return nullptr;
}

std::string TargetTypesText(std::uint64_t targets) {
  if (targets == kAnyType) return "a structure of any type";
  std::string text;
  for (unsigned t = 0; t < 64; ++t) {
    if ((targets & (std::uint64_t{1} << t)) == 0) continue;
    text += (text.empty() ? "a type " : " or ") + std::to_string(t) + " (" +
            TypeName(static_cast<std::uint8_t>(t)) + ")";
  }
  return text;
}

std::vector<TableFinding> ContentFindings(const TableWalk& walk) {
  std::map<std::uint16_t, const WalkedStructure*> byHandle;
  for (const WalkedStructure& s : walk.structures)
    byHandle.emplace(s.handle, &s);
  std::vector<TableFinding> findings;
  for (std::size_t i = 0; i < walk.structures.size(); ++i) {
    const WalkedStructure& s = walk.structures[i];
    CheckStrings(s, i, &findings);
    CheckReferences(s, i, byHandle, &findings);
  }
  return findings;
}

std::vector<TableFinding> LoadFindings(const TableWalk& walk) {
  std::vector<TableFinding> findings;
  for (const Problem& p : walk.problems) {
    TableFinding f;
    f.check = "refused_as_image";
    f.structureIndex = SIZE_MAX;
    f.structureOffset = p.offset;
    f.offset = p.offset;
    f.message = p.message;
    f.problem = p.kind;
    for (std::size_t i = 0; i < walk.structures.size(); ++i) {
      const WalkedStructure& s = walk.structures[i];
      if (p.offset < s.offset || p.offset >= s.offset + s.span) continue;
      f.structureIndex = i;
      f.structureOffset = s.offset;
      f.handle = s.handle;
      f.type = s.type;
      f.label = StructureLabel(s);
    }
    findings.push_back(std::move(f));
  }
  return findings;
}

std::string DescribeStructure(std::uint8_t type, std::uint16_t handle, const std::string& label) {
  return "type " + std::to_string(type) + " (" + TypeName(type) + ")" +
         (label.empty() ? "" : " \"" + label + "\"") + ", handle " + HexValue(handle, 4);
}

std::string FindingText(const TableFinding& f) {
  if (f.structureIndex == SIZE_MAX) return f.message;
  return DescribeStructure(f.type, f.handle, f.label) + ": " + f.message;
}

}  // namespace tools

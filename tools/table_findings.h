// Table findings: what is true of a table's content whoever made it, each at its structure.
//
//   check              what it finds
//   missing_string     a field that names (or counts) a string the structure does not hold
//   reference          a handle field naming no structure, or a structure of another type
//   module_string      a string the memory update writes, against the placeholder and the field
//                      naming it (memory_update_model.h)
//   refused_as_image   a rule the driver's load refuses a table for (table_image.h's problems)
//
// A finding is a warning (an error with --werror). Whether the driver caused one is decided by
// comparing tables (verdicts.h), never here: a finding says only what the table holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/table_image.h"

namespace tools {

struct TableFinding {
  std::string check;                        // "missing_string", "reference", ...
  std::size_t structureIndex = 0;           // in the walk; SIZE_MAX when outside every structure
  std::size_t structureOffset = 0;          // in the table
  std::size_t offset = 0;                   // of the byte concerned (a field's), in the table
  std::uint16_t handle = 0;                 // of the structure
  std::uint8_t type = 0;                    // of the structure
  std::string label;                        // the structure's label (StructureLabel), or empty
  std::string field;                        // the field concerned, or empty
  std::optional<std::uint8_t> fieldOffset;  // in the structure
  std::optional<std::uint16_t> names;       // the handle a reference field names
  std::optional<ProblemKind> problem;       // refused_as_image: the kind of rule broken
  std::string message;  // "Asset Tag Number names string 3, but the structure holds 2"
};

// A finding at the field `fieldOffset` of structure `index` of a walk.
TableFinding FindingAt(const WalkedStructure& structure, std::size_t index,
                       const std::string& check, std::uint8_t fieldOffset, const std::string& field,
                       const std::string& message);

// Fields that name or count strings beyond the string-set, and handle fields that name no
// structure or one of another type, in table order.
std::vector<TableFinding> ContentFindings(const TableWalk& walk);

// The walk's problems (what the driver's load refuses) as findings, each at the structure that
// holds its offset.
std::vector<TableFinding> LoadFindings(const TableWalk& walk);

// 'type 17 (Memory Device) "DIMM_A1", handle 0x000E'
std::string DescribeStructure(std::uint8_t type, std::uint16_t handle, const std::string& label);
// The finding's sentence with its structure: 'type 3 (System Enclosure or Chassis), handle
// 0x0002: Asset Tag Number names string 3, but the structure holds 2'.
std::string FindingText(const TableFinding& finding);

// A handle field of a structure type and the types it may name; null when the field names none.
// Handle fields of the types the tools decode: the baseboard's chassis, the processor's caches,
// the memory arrays' and devices' error information, the devices' and mapped addresses' arrays,
// the device mapped address's device and array mapping.
struct ReferenceField {
  std::uint8_t type;
  std::uint8_t offset;
  std::uint64_t targets;  // bit t: a structure of type t may be named (types below 64)
  bool noneValues;        // 0xFFFE and 0xFFFF mean "none" (SMBIOS gives them that meaning)
};
const ReferenceField* ReferenceAt(std::uint8_t type, std::uint8_t offset);
// "a type 16 (Physical Memory Array)", "a type 18 (...) or 33 (...)"
std::string TargetTypesText(std::uint64_t targets);

}  // namespace tools

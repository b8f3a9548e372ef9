// What changed between two walks of a table, field by field, per structure (matched by handle),
// and the text of one field's value as reports and `smbios-image show` print it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/smbios_layouts.h"
#include "tools/table_image.h"

namespace tools {

struct FieldChange {
  std::size_t offset;  // in the structure; for a string without a field, its string number
  std::string field;   // "Current Usage", "string 2", "Length"
  std::string before;  // value texts as FieldValueText gives them; "(none)" when absent
  std::string after;
  // The values of an integer field (the header's Type, Length and Handle included, and single
  // bytes outside any field), where the structure holds them.
  std::optional<std::uint64_t> beforeValue;
  std::optional<std::uint64_t> afterValue;
};

struct StructureChange {
  enum class Kind { Changed, Added, Removed };
  Kind kind = Kind::Changed;
  std::uint16_t handle = 0;
  std::uint8_t type = 0;
  std::string label;                 // StructureLabel of the newer structure
  std::vector<FieldChange> changes;  // Changed only
};

std::vector<StructureChange> DiffTables(const std::vector<WalkedStructure>& before,
                                        const std::vector<WalkedStructure>& after);

// The changes as the JSON reports give them: each structure's handle, type, type_name, label,
// kind ("changed", "added", "removed") and, for a changed one, its field changes.
nlohmann::json ChangesJson(const std::vector<StructureChange>& changes);

// "0x04 (In use)", "2048 (2048 MB)", "3 \"Kingston   \"", "4C4C4544-...". A field beyond the
// structure's Length reads "(beyond Length)".
std::string FieldValueText(const WalkedStructure& structure, const FieldLayout& field);

// The header line of a structure for listings: "handle 0x0005  type 9 System Slots  PCIEX16_1".
std::string StructureTitle(std::uint16_t handle, std::uint8_t type, const std::string& label);

}  // namespace tools

// The formatted areas of the SMBIOS structures the tools know by name (SMBIOS 2.7 layouts), and
// the names of common field values. The tools use them to build structures from named fields, to
// show a structure field by field, and to report a change as "Current Usage: 0x03 (Available) ->
// 0x04 (In use)". Structures of other types are handled as bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tools {

enum class FieldKind {
  Integer,  // little-endian, 1, 2, 4 or 8 bytes
  String,   // one byte: the number of a string of the string-set (0: none)
  Uuid,     // 16 bytes, SMBIOS 2.6 byte order
  Bytes,    // opaque bytes
};

struct FieldLayout {
  std::uint8_t offset;  // from the start of the structure (the header is 0..3)
  std::uint8_t width;   // bytes
  FieldKind kind;
  std::string name;  // as SMBIOS names it: "Current Usage", "Bus Number"
};

struct StructureLayout {
  std::uint8_t standardLength;  // the Length a structure of this layout has
  std::vector<FieldLayout> fields;
};

// The SMBIOS name of a structure type ("System Slots"); "OEM-specific" from 128, except 127.
std::string TypeName(std::uint8_t type);

// The layout of a known type. `structure` (header and formatted area, when at hand) decides the
// layouts whose size depends on the contents: type 10 holds (Length - 4) / 2 devices, type 3
// puts SKU Number after its contained elements. For type 10 without contents, `devices` gives
// the number of device entries.
std::optional<StructureLayout> LayoutOf(std::uint8_t type,
                                        std::span<const std::uint8_t> structure = {},
                                        unsigned devices = 0);

// The field of a layout that holds a byte offset, or null.
const FieldLayout* FieldAt(const StructureLayout& layout, std::size_t offset);

// The meaning of a field value where SMBIOS gives it a name ("In use", "DDR3", "Enabled,
// Ethernet"), or empty.
std::string ValueMeaning(std::uint8_t type, const std::string& field, std::uint64_t value);

}  // namespace tools

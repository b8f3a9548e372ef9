// The enumerated fields of the structures the tools know, with the names SMBIOS (2.7) gives
// their values: "Slot Type 0xA5" reads "PCI Express", "Memory Type 0x18" reads "DDR3".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tools {

struct EnumeratedValue {
  bool enumerated = false;  // the field is one of the enumerations below
  bool defined = false;     // SMBIOS defines the value (for a partial list: a listed value)
  // Whether a value outside the list is surely undefined: true for the lists that hold every
  // value SMBIOS 2.7 defines; for the long, growing lists (processor families, sockets, slot
  // types) only 0 is.
  bool surelyUndefined = false;
  std::string name;  // the value's name, empty when not defined
};

// The enumeration of a structure field (type 17, "Memory Type") at a value.
EnumeratedValue Enumeration(std::uint8_t type, const std::string& field, std::uint64_t value);

}  // namespace tools

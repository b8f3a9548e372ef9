// Structures written inline in a description, turned into table bytes:
//
//   - type: 9                     # System Slots
//     handle: 0x0005              # default: one more than the previous structure's
//     fields:                     # by SMBIOS field name; fields not given are 0
//       Slot Designation: PCIEX16_1          # a string field takes its text
//       Slot Type: 0xA5
//       Manufacturer: {text: "", width: 19}  # blank-padded to 19 characters
//     strings: [extra, strings]   # appended after the strings of the string fields
//   - type: 200                   # a type without a known layout: the formatted area after
//     data: "01 02 03 04"         # the header as hex, strings numbered as listed
//     strings: [one]
//   - type: 16
//     name: DIMM-array-1          # a name handle fields may give instead of the handle
//   - type: 19
//     fields: {Memory Array Handle: DIMM-array-1}   # the named structure's handle
//
// String fields are numbered in offset order, so a type 17 whose Device Locator, Bank Locator,
// Manufacturer, Serial Number, Asset Tag and Part Number are all given has them as strings 1 to 6.
#pragma once

#include "tools/hex.h"
#include "tools/yaml_fields.h"

namespace tools {

// The structures of `list` (a YAML list), back to back. Throws InputError naming the field.
Bytes BuildStructures(const Field& list);

}  // namespace tools

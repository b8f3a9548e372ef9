// The entry point templates: the bytes every copy of an entry point starts from.
#include "driver/core/entry_point_template.h"

// clang-format off
const UINT8 EntryPointTemplate[kEntryPointSize] = {
    '_', 'S', 'M', '_',        // anchor string
    0x00,                      // entry point structure checksum
    0x1F,                      // entry point length
    0x02, 0x07,                // SMBIOS 2.7
    0x00, 0x01,                // maximum structure size 0x0100
    0x00,                      // entry point revision
    0x00, 0x00, 0x00, 0x00, 0x00,  // formatted area
    '_', 'D', 'M', 'I', '_',   // intermediate anchor string
    0x00,                      // intermediate checksum
    0x00, 0x00,                // structure table length
    0x00, 0x00, 0x00, 0x00,    // structure table address
    0x10, 0x00,                // number of SMBIOS structures
    0x27,                      // SMBIOS BCD revision
};

const UINT8 Smbios3EntryPointTemplate[kSmbios3EntryPointSize] = {
    '_', 'S', 'M', '3', '_',   // anchor string
    0x00,                      // entry point structure checksum
    0x18,                      // entry point length
    0x03, 0x00, 0x00,          // SMBIOS 3.0.0 (the build's setting replaces it in every copy)
    0x01,                      // entry point revision
    0x00,                      // reserved
    0x00, 0x00, 0x00, 0x00,    // structure table maximum size
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // structure table address
};
// clang-format on

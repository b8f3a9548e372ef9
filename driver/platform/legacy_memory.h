// Physical layout of the legacy region, addressed directly below 1 MiB.
//
//   range               start     length
//   E and F segments    0xE0000   0x20000
//   F segment           0xF0000   0x10000
#pragma once

#include "driver/platform/uefi_types.h"

inline constexpr UINT32 kLegacyRegionStart = 0xE0000;
inline constexpr UINT32 kLegacyRegionLength = 0x20000;
inline constexpr UINT32 kFSegmentStart = 0xF0000;
inline constexpr UINT32 kFSegmentLength = 0x10000;

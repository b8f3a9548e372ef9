// SPD byte 2, the memory type of every SDRAM module generation, as the tools read module dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/hex.h"

namespace tools {

inline constexpr std::size_t kSpdMemoryTypeByte = 2;
inline constexpr std::uint8_t kSpdDdr2 = 0x08;
inline constexpr std::uint8_t kSpdDdr3 = 0x0B;
inline constexpr std::uint8_t kSpdDdr4 = 0x0C;
inline constexpr std::uint8_t kSpdDdr5 = 0x12;

// "DDR2" to "DDR5", "type 0x10" for another value, "unknown" for a dump without byte 2.
inline std::string SpdTypeName(const Bytes& spd) {
  if (spd.size() <= kSpdMemoryTypeByte) return "unknown";
  switch (spd[kSpdMemoryTypeByte]) {
    case kSpdDdr2:
      return "DDR2";
    case kSpdDdr3:
      return "DDR3";
    case kSpdDdr4:
      return "DDR4";
    case kSpdDdr5:
      return "DDR5";
    default:
      return "type " + HexValue(spd[kSpdMemoryTypeByte]);
  }
}

}  // namespace tools

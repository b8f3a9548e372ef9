// The names of JEDEC JEP106 module makers as the driver's memory update writes them, for every
// model of that update (the tools' verdicts, the fuzz targets' oracle): one list per
// identification bank, codes with their parity bit, the first matching row counts, and an
// unlisted code (or a bank without a list) gives "Undefined". Today's makers are known only to
// a driver built to decode DDR4 and DDR5, and only where the lists before say nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tools {

// bankIndex 0 is bank 1.
std::string_view JedecMakerName(std::size_t bankIndex, std::uint8_t code, bool todaysMakers);

}  // namespace tools

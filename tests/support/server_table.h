// A table image shaped like a dual-socket server's, as server firmware ships it: over a hundred
// structures in 5 to 7 KiB, most of them memory devices (type 17, sixteen per socket, the empty
// sockets among them) and slots (type 9), with caches, port connectors, onboard devices, power
// supplies, OEM types (0x80 and above) and handles out of order: the structures are grouped as
// the firmware builds them, each group with handles of its own range, and the groups do not
// come in handle order. The end-of-table structure follows (its handle is sealed at load).
//
//   Bytes image = support::ServerTable();
//   boot.AddTableVolume(image);
#pragma once

#include <cstddef>

#include "tests/support/table_builder.h"

namespace support {

Bytes ServerTable();

// What the table holds, for tests that check they did boot a server-shaped table.
inline constexpr std::size_t kServerStructures = 115;  // the end-of-table structure excluded
inline constexpr std::size_t kServerMemoryDevices = 32;
inline constexpr std::size_t kServerSlots = 12;

}  // namespace support

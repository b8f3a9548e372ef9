// What a board tells the driver besides its hooks and its modules' SPD bytes: the counts and
// gates of the board information record, and the four platform-data variables of
// kPlatformDataVariableGuid that other platform firmware writes. Plain values in, the record's
// members or the variable's bytes out, so every party that describes a board to the simulated
// firmware (tests, tools) writes them one way.
//
// "SLOTS DATA" (6 bytes)                  "ONBOARD DEV EXTENDED DATA" (6 bytes)
//   offset  meaning                         offset  meaning
//   0..2    Current Usage of slot i         0..2    status byte of extended device i
//   3..5    Bus Number of slot i            3..5    Bus Number of extended device i
//
// "ONBOARD DEV DATA" (3 bytes)
//   0..2    status byte of device i (bit 7: enabled)
//
// "MEMORY DATA": one 218-byte record per memory array, array i at i * 218.
//   offset       size  field                          slot field  size
//   0            4     Maximum Capacity (kB)          +0          2     Total Width
//   21           4     Starting Address (kB)          +2          2     Size (MB; 0: empty)
//   25           4     Ending Address (kB)            +4          1     Device Set
//   29           1     Partition Width                +5          1     Memory Type
//   30           8     Extended Starting Address      +6          2     Speed
//   38           8     Extended Ending Address        +8          4     Extended Size
//   48 + 33*j    16    device slot j (j = 0..3)       +12         2     Configured Clock Speed
//   178 + 8*j    8     SMBus address of slot j        +14         2     Type Detail
//   210          8     Extended Maximum Capacity
// The bytes between the fields (4..20, and those after each device slot's 16 up to the next
// slot or the SMBus addresses) name nothing the driver reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/platform/board_info.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

// ---- The board information record ---------------------------------------------------------

struct BoardCounts {
  std::uint8_t slotCount = 0;                 // SlotCount: type-9 structures "SLOTS DATA" updates
  std::uint8_t onboardDeviceCount = 0;        // OnboardDeviceCount
  std::uint8_t memoryArrayCount = 0;          // MemoryArrayCount: "MEMORY DATA" records read
  std::uint8_t onboardExtCount = 0;           // OnboardExtCount
  bool onboardDeviceUpdate = false;           // OnboardDeviceUpdate: the onboard-device gate
  bool onboardExtUpdate = false;              // OnboardExtUpdate: the extended-device gate
  std::vector<std::uint8_t> devicesPerArray;  // DevicesPerArray[i]; the entries after it are 0
};

// Writes the counts, the gates (1 or 0) and every DevicesPerArray entry into the record; the
// hooks and the SPD reader stay as they are. Throws std::invalid_argument, writing nothing, for
// more DevicesPerArray entries than the record holds.
void WriteBoardCounts(const BoardCounts& counts, BoardInfoProtocol& record);

// ---- The slot and onboard-device variables ------------------------------------------------

inline constexpr std::size_t kPlatformDataEntries = 3;  // entries each of the three describes

struct SlotEntry {
  std::uint8_t currentUsage = 0;  // SMBIOS Current Usage (0x03 available, 0x04 in use)
  std::uint8_t busNumber = 0;
};
struct ExtendedDeviceEntry {
  std::uint8_t status = 0;  // merged into Device Type: 0x80 enabled, 0x00 disabled
  std::uint8_t busNumber = 0;
};

// The variable for up to three entries, in table order; the entries not given are 0. Each
// throws std::invalid_argument for more than three.
Bytes EncodeSlotsData(const std::vector<SlotEntry>& slots);
Bytes EncodeOnboardDevData(const std::vector<std::uint8_t>& statuses);
Bytes EncodeOnboardDevExtendedData(const std::vector<ExtendedDeviceEntry>& devices);

// ---- "MEMORY DATA" ------------------------------------------------------------------------

inline constexpr std::size_t kMemoryArrayRecordSize = 218;
inline constexpr std::size_t kMemoryDeviceSlots = 4;  // device slots one array record describes

struct MemoryDeviceSlot {
  std::uint16_t totalWidth = 0;
  std::uint16_t size = 0;  // MB; 0: the socket is empty
  std::uint8_t deviceSet = 0;
  std::uint8_t memoryType = 0;
  std::uint16_t speed = 0;
  std::uint32_t extendedSize = 0;
  std::uint16_t configuredClockSpeed = 0;
  std::uint16_t typeDetail = 0;  // 0 leaves the structure's value
};

struct MemoryArrayRecord {
  std::uint32_t maximumCapacity = 0;  // kB
  std::uint32_t startingAddress = 0;  // kB
  std::uint32_t endingAddress = 0;    // kB
  std::uint8_t partitionWidth = 0;
  std::uint64_t extendedStartingAddress = 0;
  std::uint64_t extendedEndingAddress = 0;
  std::array<MemoryDeviceSlot, kMemoryDeviceSlots> slots{};
  std::array<std::uint64_t, kMemoryDeviceSlots> smbusAddresses{};  // ReadSpdByte's address
  std::uint64_t extendedMaximumCapacity = 0;
};

// One record per array, in order. The bytes that name nothing are `unnamed`, so a test can
// tell them from the fields.
Bytes EncodeMemoryData(const std::vector<MemoryArrayRecord>& arrays, std::uint8_t unnamed = 0);

}  // namespace sim

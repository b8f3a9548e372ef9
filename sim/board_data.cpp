// The board's counts and platform-data variables as the driver reads them (board_data.h).
#include "sim/board_data.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "driver/platform/byte_access.h"

namespace sim {
namespace {

// Second half of a 6-byte variable: the bus numbers of the same three entries.
constexpr std::size_t kBusNumbers = kPlatformDataEntries;

// Byte offsets within one array record. Several fields start at unaligned positions (21, 25, 30),
// and the last one, 8 bytes at 210, ends exactly at kMemoryArrayRecordSize, 218.
constexpr std::size_t kArrayMaximumCapacity = 0;
constexpr std::size_t kArrayStartingAddress = 21;
constexpr std::size_t kArrayEndingAddress = 25;
constexpr std::size_t kArrayPartitionWidth = 29;
constexpr std::size_t kArrayExtendedStartingAddress = 30;
constexpr std::size_t kArrayExtendedEndingAddress = 38;
constexpr std::size_t kArrayDeviceSlots = 48;
// A slot spans 33 bytes, but only its first 16 are written. Slot 3 starts at 48 + 33 * 3 = 147 and
// its fields end at 162, clear of the SMBus addresses at 178. A full fourth stride would reach
// 180, so fields added near a slot's tail would collide with them.
constexpr std::size_t kArrayDeviceSlotStride = 33;
constexpr std::size_t kArraySmbusAddresses = 178;
constexpr std::size_t kArraySmbusAddressStride = 8;
constexpr std::size_t kArrayExtendedMaximumCapacity = 210;

constexpr std::size_t kSlotTotalWidth = 0;
constexpr std::size_t kSlotSize = 2;
constexpr std::size_t kSlotDeviceSet = 4;
constexpr std::size_t kSlotMemoryType = 5;
constexpr std::size_t kSlotSpeed = 6;
constexpr std::size_t kSlotExtendedSize = 8;
constexpr std::size_t kSlotConfiguredClockSpeed = 12;
constexpr std::size_t kSlotTypeDetail = 14;

// Accepts zero to three entries. The encoders call it before filling their fixed-size buffers: a
// fourth entry in a 6-byte variable would put its own byte at 3, over entry 0's bus number, and
// its bus number at 6, past the end.
void CheckEntries(std::size_t given, const char* variable, const char* what) {
  if (given > kPlatformDataEntries) {
    throw std::invalid_argument(std::string(variable) + " describes at most 3 " + what + ", " +
                                std::to_string(given) + " given");
  }
}

// A 6-byte variable: entry i's own byte at i, its bus number at 3 + i.
template <typename Entry>
Bytes EncodeWithBusNumbers(const std::vector<Entry>& entries, std::uint8_t Entry::*own,
                           const char* variable, const char* what) {
  CheckEntries(entries.size(), variable, what);
  Bytes data(2 * kPlatformDataEntries, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The member pointer selects the entry's own byte, which lets slots and extended devices share
    // this loop.
    data[i] = entries[i].*own;
    data[kBusNumbers + i] = entries[i].busNumber;
  }
  return data;
}

void EncodeDeviceSlot(std::uint8_t* slot, const MemoryDeviceSlot& s) {
  WriteU16(slot + kSlotTotalWidth, s.totalWidth);
  WriteU16(slot + kSlotSize, s.size);
  slot[kSlotDeviceSet] = s.deviceSet;
  slot[kSlotMemoryType] = s.memoryType;
  WriteU16(slot + kSlotSpeed, s.speed);
  WriteU32(slot + kSlotExtendedSize, s.extendedSize);
  WriteU16(slot + kSlotConfiguredClockSpeed, s.configuredClockSpeed);
  WriteU16(slot + kSlotTypeDetail, s.typeDetail);
}

// r must point at the start of a whole record. Bytes between the fields are not touched and keep
// the buffer's fill value.
void EncodeArrayRecord(std::uint8_t* r, const MemoryArrayRecord& a) {
  WriteU32(r + kArrayMaximumCapacity, a.maximumCapacity);
  WriteU32(r + kArrayStartingAddress, a.startingAddress);
  WriteU32(r + kArrayEndingAddress, a.endingAddress);
  r[kArrayPartitionWidth] = a.partitionWidth;
  WriteU64(r + kArrayExtendedStartingAddress, a.extendedStartingAddress);
  WriteU64(r + kArrayExtendedEndingAddress, a.extendedEndingAddress);
  for (std::size_t j = 0; j < kMemoryDeviceSlots; ++j) {
    EncodeDeviceSlot(r + kArrayDeviceSlots + kArrayDeviceSlotStride * j, a.slots[j]);
    WriteU64(r + kArraySmbusAddresses + kArraySmbusAddressStride * j, a.smbusAddresses[j]);
  }
  WriteU64(r + kArrayExtendedMaximumCapacity, a.extendedMaximumCapacity);
}

}  // namespace

void WriteBoardCounts(const BoardCounts& counts, BoardInfoProtocol& record) {
  // The list is checked against the record's capacity only, not against memoryArrayCount.
  if (counts.devicesPerArray.size() > kBoardInfoMaxArrays) {
    throw std::invalid_argument("the board information record holds " +
                                std::to_string(kBoardInfoMaxArrays) + " DevicesPerArray entries, " +
                                std::to_string(counts.devicesPerArray.size()) + " given");
  }
  record.SlotCount = counts.slotCount;
  record.OnboardDeviceCount = counts.onboardDeviceCount;
  record.MemoryArrayCount = counts.memoryArrayCount;
  record.OnboardExtCount = counts.onboardExtCount;
  record.OnboardDeviceUpdate = counts.onboardDeviceUpdate ? 1 : 0;
  record.OnboardExtUpdate = counts.onboardExtUpdate ? 1 : 0;
  // Clearing first keeps a shorter list from leaving entries of an earlier call behind: {2, 4}
  // followed by {1} gives 1, then zeros.
  std::fill(std::begin(record.DevicesPerArray), std::end(record.DevicesPerArray), 0);
  std::copy(counts.devicesPerArray.begin(), counts.devicesPerArray.end(), record.DevicesPerArray);
}

// For example, slots {0x04, 1} and {0x03, 2} encode as 04 03 00 01 02 00.
Bytes EncodeSlotsData(const std::vector<SlotEntry>& slots) {
  return EncodeWithBusNumbers(slots, &SlotEntry::currentUsage, "SLOTS DATA", "slots");
}

Bytes EncodeOnboardDevData(const std::vector<std::uint8_t>& statuses) {
  CheckEntries(statuses.size(), "ONBOARD DEV DATA", "devices");
  Bytes data(kPlatformDataEntries, 0);
  std::copy(statuses.begin(), statuses.end(), data.begin());
  return data;
}

Bytes EncodeOnboardDevExtendedData(const std::vector<ExtendedDeviceEntry>& devices) {
  return EncodeWithBusNumbers(devices, &ExtendedDeviceEntry::status, "ONBOARD DEV EXTENDED DATA",
                              "devices");
}

Bytes EncodeMemoryData(const std::vector<MemoryArrayRecord>& arrays, std::uint8_t unnamed) {
  // The fill must come before the records are encoded, since it covers the fields too. No arrays
  // give an empty result.
  Bytes data(arrays.size() * kMemoryArrayRecordSize, unnamed);
  for (std::size_t i = 0; i < arrays.size(); ++i)
    EncodeArrayRecord(data.data() + i * kMemoryArrayRecordSize, arrays[i]);
  return data;
}

}  // namespace sim

// The board's counts and platform-data variables: each value lands where the driver reads it,
// and what a board cannot describe is refused.
#include "sim/board_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "driver/platform/byte_access.h"
#include "sim/firmware.h"

namespace {

using sim::Bytes;

TEST(BoardCounts, WritesCountsGatesAndEveryDevicesPerArrayEntryAndKeepsTheHooks) {
  sim::Firmware firmware;
  BoardInfoProtocol& record = firmware.BoardInfo().Record();
  std::fill(std::begin(record.DevicesPerArray), std::end(record.DevicesPerArray), 9);
  const BoardInfoProtocol before = record;

  sim::WriteBoardCounts({1, 2, 3, 4, true, false, {5, 6}}, record);

  EXPECT_EQ(record.SlotCount, 1);
  EXPECT_EQ(record.OnboardDeviceCount, 2);
  EXPECT_EQ(record.MemoryArrayCount, 3);
  EXPECT_EQ(record.OnboardExtCount, 4);
  EXPECT_EQ(record.OnboardDeviceUpdate, 1);
  EXPECT_EQ(record.OnboardExtUpdate, 0);
  EXPECT_EQ(record.DevicesPerArray[0], 5);
  EXPECT_EQ(record.DevicesPerArray[1], 6);
  for (std::size_t i = 2; i < kBoardInfoMaxArrays; ++i)
    EXPECT_EQ(record.DevicesPerArray[i], 0) << i;
  EXPECT_EQ(record.StartHookA, before.StartHookA);
  EXPECT_EQ(record.ReadSpdByte, before.ReadSpdByte);
  EXPECT_EQ(record.ReadyToBootHook, before.ReadyToBootHook);
}

TEST(BoardCounts, MoreDevicesPerArrayEntriesThanTheRecordHoldsAreRefused) {
  sim::Firmware firmware;
  BoardInfoProtocol& record = firmware.BoardInfo().Record();
  sim::BoardCounts counts;
  counts.slotCount = 1;
  counts.devicesPerArray.assign(kBoardInfoMaxArrays + 1, 1);
  EXPECT_THROW(sim::WriteBoardCounts(counts, record), std::invalid_argument);
  EXPECT_EQ(record.SlotCount, 0);
  EXPECT_EQ(record.DevicesPerArray[0], 0);
}

TEST(PlatformDataVariables, EntriesFillTheFirstHalfAndBusNumbersTheSecond) {
  struct Case {
    const char* name;
    Bytes encoded;
    Bytes expected;
  };
  const Case cases[] = {
      {"slots", sim::EncodeSlotsData({{0x04, 0x11}, {0x03, 0x12}}), {0x04, 0x03, 0, 0x11, 0x12, 0}},
      {"no slots", sim::EncodeSlotsData({}), Bytes(6, 0)},
      {"onboard devices", sim::EncodeOnboardDevData({0x80, 0x00, 0x81}), {0x80, 0x00, 0x81}},
      {"one onboard device", sim::EncodeOnboardDevData({0x80}), {0x80, 0, 0}},
      {"extended devices",
       sim::EncodeOnboardDevExtendedData({{0x80, 0x21}, {0x00, 0x22}, {0x80, 0x23}}),
       {0x80, 0x00, 0x80, 0x21, 0x22, 0x23}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.encoded, c.expected) << c.name;
}

TEST(PlatformDataVariables, AFourthEntryIsRefused) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"slots", [] { sim::EncodeSlotsData(std::vector<sim::SlotEntry>(4)); }},
      {"onboard devices", [] { sim::EncodeOnboardDevData(Bytes(4, 0x80)); }},
      {"extended devices",
       [] { sim::EncodeOnboardDevExtendedData(std::vector<sim::ExtendedDeviceEntry>(4)); }},
  };
  for (const auto& [name, encode] : cases)
    EXPECT_THROW(encode(), std::invalid_argument) << name;
}

TEST(MemoryData, EveryFieldLandsAtItsOffsetInItsArraysRecord) {
  sim::MemoryArrayRecord a;
  a.maximumCapacity = 0x01020304;
  a.startingAddress = 0x05060708;
  a.endingAddress = 0x090A0B0C;
  a.partitionWidth = 0x0D;
  a.extendedStartingAddress = 0x1112131415161718;
  a.extendedEndingAddress = 0x2122232425262728;
  a.extendedMaximumCapacity = 0x3132333435363738;
  for (std::size_t j = 0; j < sim::kMemoryDeviceSlots; ++j) {
    const auto k = static_cast<std::uint8_t>(0x40 + 0x10 * j);
    a.slots[j] = {static_cast<std::uint16_t>(k << 8 | 1), static_cast<std::uint16_t>(k << 8 | 2),
                  static_cast<std::uint8_t>(k | 3),       static_cast<std::uint8_t>(k | 4),
                  static_cast<std::uint16_t>(k << 8 | 5), static_cast<std::uint32_t>(k << 24 | 6),
                  static_cast<std::uint16_t>(k << 8 | 7), static_cast<std::uint16_t>(k << 8 | 8)};
    a.smbusAddresses[j] = 0xA0 + 2 * j;
  }
  sim::MemoryArrayRecord second;
  second.maximumCapacity = 0x99;

  const Bytes data = sim::EncodeMemoryData({a, second}, 0xEE);

  ASSERT_EQ(data.size(), 2 * sim::kMemoryArrayRecordSize);
  const std::uint8_t* r = data.data();
  EXPECT_EQ(ReadU32(r + 0), a.maximumCapacity);
  EXPECT_EQ(ReadU32(r + 21), a.startingAddress);
  EXPECT_EQ(ReadU32(r + 25), a.endingAddress);
  EXPECT_EQ(r[29], a.partitionWidth);
  EXPECT_EQ(ReadU64(r + 30), a.extendedStartingAddress);
  EXPECT_EQ(ReadU64(r + 38), a.extendedEndingAddress);
  EXPECT_EQ(ReadU64(r + 210), a.extendedMaximumCapacity);
  for (std::size_t j = 0; j < sim::kMemoryDeviceSlots; ++j) {
    SCOPED_TRACE(j);
    const std::uint8_t* s = r + 48 + 33 * j;
    const sim::MemoryDeviceSlot& slot = a.slots[j];
    EXPECT_EQ(ReadU16(s + 0), slot.totalWidth);
    EXPECT_EQ(ReadU16(s + 2), slot.size);
    EXPECT_EQ(s[4], slot.deviceSet);
    EXPECT_EQ(s[5], slot.memoryType);
    EXPECT_EQ(ReadU16(s + 6), slot.speed);
    EXPECT_EQ(ReadU32(s + 8), slot.extendedSize);
    EXPECT_EQ(ReadU16(s + 12), slot.configuredClockSpeed);
    EXPECT_EQ(ReadU16(s + 14), slot.typeDetail);
    const std::uint8_t* next = std::min(s + 33, r + 178);
    EXPECT_EQ(Bytes(s + 16, next), Bytes(next - (s + 16), 0xEE));
    EXPECT_EQ(ReadU64(r + 178 + 8 * j), a.smbusAddresses[j]);
  }
  EXPECT_EQ(Bytes(r + 4, r + 21), Bytes(17, 0xEE));
  EXPECT_EQ(ReadU32(r + sim::kMemoryArrayRecordSize), 0x99u);
  EXPECT_EQ(ReadU64(r + sim::kMemoryArrayRecordSize + 30), 0u);
}

}  // namespace

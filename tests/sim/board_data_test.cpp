// The board's counts and platform-data variables: each value lands where the driver reads it,
// and what a board cannot describe is refused.
#include "sim/board_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sim/firmware.h"

namespace {

using sim::Bytes;

// Exercises the encoders that turn a board description into the bytes the driver reads.
// WriteBoardCounts writes into the live record of a simulated firmware, while the slot, onboard
// device, extended device and memory-array encoders return byte vectors. The smaller encoders are
// checked against bytes written out by hand, and input too long for the layout must throw
// std::invalid_argument. The memory-array test drives both writing and reading back from one table
// of fields, so a new field needs one new row. The tests share no state.
TEST(BoardCounts, WritesCountsGatesAndEveryDevicesPerArrayEntryAndKeepsTheHooks) {
  sim::Firmware firmware;
  BoardInfoProtocol& record = firmware.BoardInfo().Record();
  // The 9s make clearing visible: entries 2 and up can read 0 afterwards only if WriteBoardCounts
  // overwrites the ones it was given no value for.
  std::fill(std::begin(record.DevicesPerArray), std::end(record.DevicesPerArray), 9);
  // Copied before the write, so the hook pointers compared at the end are those the firmware
  // installed.
  const BoardInfoProtocol before = record;

  // The numbers all differ, so two swapped counts would show. The gates are given as true and
  // false and must be stored as 1 and 0.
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
  // One entry beyond the array's capacity, the smallest count that must be refused.
  counts.devicesPerArray.assign(kBoardInfoMaxArrays + 1, 1);
  EXPECT_THROW(sim::WriteBoardCounts(counts, record), std::invalid_argument);
  // The input asked for one slot, so a 0 here shows that the size is checked before anything is
  // stored.
  EXPECT_EQ(record.SlotCount, 0);
  EXPECT_EQ(record.DevicesPerArray[0], 0);
}

TEST(PlatformDataVariables, EntriesFillTheFirstHalfAndBusNumbersTheSecond) {
  struct Case {
    const char* name;
    Bytes encoded;
    Bytes expected;
  };
  // Each half has three one-byte places. Entry k puts its first member at byte k and its bus
  // number at byte 3 + k, and unused places stay 0. Two slots {04, 11} and {03, 12} give 04 03 00,
  // then 11 12 00. Onboard device data has no bus numbers and is just the first half.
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
  // Wrapped in lambdas so that the encoders run inside EXPECT_THROW and not while the table is
  // built. Only the number of entries matters here, one more than the three places.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"slots", [] { sim::EncodeSlotsData(std::vector<sim::SlotEntry>(4)); }},
      {"onboard devices", [] { sim::EncodeOnboardDevData(Bytes(4, 0x80)); }},
      {"extended devices",
       [] { sim::EncodeOnboardDevExtendedData(std::vector<sim::ExtendedDeviceEntry>(4)); }},
  };
  for (const auto& [name, encode] : cases)
    EXPECT_THROW(encode(), std::invalid_argument) << name;
}

// Every field of every array record gets a value of its own; each must stand at its offset, and
// every byte no field covers must hold the filler.
TEST(MemoryData, EveryFieldLandsAtItsOffsetInItsArraysRecord) {
  using Record = sim::MemoryArrayRecord;
  // One row serves both directions: set stores the value in the record before encoding, and offset
  // and width find it in the bytes afterwards. Offsets count from the start of an array's record.
  struct Field {
    std::string name;
    std::size_t offset;
    std::size_t width;
    std::function<void(Record&, std::uint64_t)> set;
  };
  std::vector<Field> fields = {
      {"maximum capacity", 0, 4, [](Record& a, std::uint64_t v) { a.maximumCapacity = v; }},
      {"starting address", 21, 4, [](Record& a, std::uint64_t v) { a.startingAddress = v; }},
      {"ending address", 25, 4, [](Record& a, std::uint64_t v) { a.endingAddress = v; }},
      {"partition width", 29, 1, [](Record& a, std::uint64_t v) { a.partitionWidth = v; }},
      {"extended starting", 30, 8,
       [](Record& a, std::uint64_t v) { a.extendedStartingAddress = v; }},
      {"extended ending", 38, 8, [](Record& a, std::uint64_t v) { a.extendedEndingAddress = v; }},
      {"extended maximum", 210, 8,
       [](Record& a, std::uint64_t v) { a.extendedMaximumCapacity = v; }},
  };
  using Slot = sim::MemoryDeviceSlot;
  // Offsets here count from the start of a slot. The loop below turns each row into one record
  // field per slot.
  const std::vector<
      std::tuple<const char*, std::size_t, std::size_t, std::function<void(Slot&, std::uint64_t)>>>
      slotFields = {
          {"total width", 0, 2, [](Slot& s, std::uint64_t v) { s.totalWidth = v; }},
          {"size", 2, 2, [](Slot& s, std::uint64_t v) { s.size = v; }},
          {"device set", 4, 1, [](Slot& s, std::uint64_t v) { s.deviceSet = v; }},
          {"memory type", 5, 1, [](Slot& s, std::uint64_t v) { s.memoryType = v; }},
          {"speed", 6, 2, [](Slot& s, std::uint64_t v) { s.speed = v; }},
          {"extended size", 8, 4, [](Slot& s, std::uint64_t v) { s.extendedSize = v; }},
          {"clock speed", 12, 2, [](Slot& s, std::uint64_t v) { s.configuredClockSpeed = v; }},
          {"type detail", 14, 2, [](Slot& s, std::uint64_t v) { s.typeDetail = v; }},
      };
  for (std::size_t j = 0; j < sim::kMemoryDeviceSlots; ++j) {
    for (const auto& [name, offset, width, set] : slotFields) {
      // Slots stand 33 bytes apart from byte 48, so the size of slot 1 is at 48 + 33 + 2 = 83. The
      // setter captures j and set by value because it is called after this loop has ended.
      fields.push_back({"slot " + std::to_string(j) + " " + name, 48 + 33 * j + offset, width,
                        [j, set](Record& a, std::uint64_t v) { set(a.slots[j], v); }});
    }
    // The addresses form an array of their own behind the slots, 8 bytes each: slot 1 has bytes
    // 186 to 193.
    fields.push_back({"slot " + std::to_string(j) + " SMBus address", 178 + 8 * j, 8,
                      [j](Record& a, std::uint64_t v) { a.smbusAddresses[j] = v; }});
  }
  // Field k of array i: bytes 0x01.. counting up from a start of its own, never the filler.
  auto value = [](std::size_t i, std::size_t k, std::size_t width) {
    std::uint64_t v = 0;
    // Bytes run from 0x01 to 0xE0, which keeps them clear of both 0 and the filler 0xEE. For array
    // 1, field 2, width 4, the start is 0x60 + 4 = 0x64, giving bytes 65 66 67 68 and the value
    // 0x68676665.
    for (std::size_t b = 0; b < width; ++b)
      v |= static_cast<std::uint64_t>((i * 0x60 + k * 2 + b) % 0xE0 + 1) << (8 * b);
    return v;
  };
  // Two arrays, so that the distance between records is tested as well as the offsets within one.
  std::vector<Record> arrays(2);
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    for (std::size_t k = 0; k < fields.size(); ++k)
      fields[k].set(arrays[i], value(i, k, fields[k].width));
  }

  const Bytes data = sim::EncodeMemoryData(arrays, 0xEE);

  // Fatal on mismatch, because the loops below index data without checking its length.
  ASSERT_EQ(data.size(), arrays.size() * sim::kMemoryArrayRecordSize);
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    // Marks the bytes claimed by a row, afresh for each array.
    std::vector<bool> covered(sim::kMemoryArrayRecordSize, false);
    const std::size_t record = i * sim::kMemoryArrayRecordSize;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const Field& f = fields[k];
      std::uint64_t stored = 0;
      for (std::size_t b = 0; b < f.width; ++b) {
        // Puts the value together with the lowest byte first, the same order in which value()
        // built it.
        stored |= static_cast<std::uint64_t>(data[record + f.offset + b]) << (8 * b);
        // This checks the table itself: two rows claiming one byte would be a wrong offset or
        // width in the test.
        EXPECT_FALSE(covered[f.offset + b]) << f.name << " overlaps another field";
        covered[f.offset + b] = true;
      }
      EXPECT_EQ(stored, value(i, k, f.width)) << "array " << i << ", " << f.name;
    }
    for (std::size_t b = 0; b < sim::kMemoryArrayRecordSize; ++b) {
      // Bytes without a row, such as 4 to 20 of each record, must be filler. An encoder that
      // writes outside the listed fields fails here.
      if (!covered[b]) {
        EXPECT_EQ(data[record + b], 0xEE) << "array " << i << ", byte " << b;
      }
    }
  }
}

}  // namespace

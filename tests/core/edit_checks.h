// Checks shared by the table-edit tests: where the table lives, a capture of everything an
// edit may change, and the soundness of the table and entry point after a successful edit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/core/core.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/firmware_services.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/table_builder.h"

namespace core_test {

using support::Bytes;
// After a successful edit: the table and the entry point that describes it are sound.
using support::ExpectTableDescribed;

enum class Where { kPool, kLegacy };
inline const char* Name(Where where) {
  return where == Where::kPool ? "table in runtime pool" : "table in the locked legacy region";
}
inline constexpr Where kBothPlaces[] = {Where::kPool, Where::kLegacy};

// The legacy area the tests place the table in: E segment, clear of the CSM16's data.
inline constexpr std::uintptr_t kLegacyArea = 0xE8000;
inline constexpr std::uint16_t kDefaultSlack = 0x100;

// Loads the table and, for the legacy region, moves it there with `slack` bytes of free space
// after the bytes in use.
inline void Place(support::DriverFixture& d, const Bytes& table, Where where,
                  std::uint16_t slack = kDefaultSlack) {
  d.LoadTable(table);
  if (where == Where::kLegacy) {
    d.MoveTableToLegacyRegion(
        kLegacyArea, static_cast<std::uint16_t>(TableSpan(gDriver.Core.Table.Base) + slack));
  }
}

// Port connector structures (span 11) with a string each, then the end-of-table structure
// (sealed by LoadTable to the last handle plus one).
inline Bytes TableOf(const std::vector<std::uint16_t>& handles, const Bytes& trailing = {}) {
  support::Table t;
  for (std::uint16_t h : handles) {
    // Appended, not "J" + ...: that operator+ trips GCC 12's -Wrestrict at -O3.
    std::string designator = "J";
    designator += std::to_string(h);
    t.Add(8, h, {static_cast<std::uint8_t>(h), 0x00, 0x11}, {designator});
  }
  return t.End().AddRaw(trailing).Build();
}

inline std::vector<std::uint16_t> Range(std::uint16_t first, std::uint16_t last) {
  std::vector<std::uint16_t> out;
  for (std::uint32_t h = first; h <= last; ++h)
    out.push_back(static_cast<std::uint16_t>(h));
  return out;
}

inline std::vector<std::uint16_t> Concat(std::vector<std::uint16_t> a,
                                         const std::vector<std::uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A caller's record (span 14) whose Handle field an insertion overwrites.
inline Bytes Record(std::uint16_t handleField = 0x7777) {
  return support::Structure(0xC0, handleField, {0xAB, 0x00, 0xCD}, {"OEM", "X"});
}

inline std::uint16_t HandleField(const Bytes& record) {
  return static_cast<std::uint16_t>(record[2] | (record[3] << 8));
}

// The structure with the handle in the live table.
inline UINT8* Locate(std::uint16_t handle) {
  UINT8* cursor = gDriver.Core.Table.Base;
  EXPECT_TRUE(LocateByHandle(&cursor, handle)) << "handle " << handle;
  return cursor;
}

// The lock calls an edit that allocates nothing makes.
inline std::vector<std::string> BracketOnly(Where where) {
  if (where == Where::kPool) return {};
  return {"UnLock", "Lock"};
}

// The runtime-pool blocks outstanding, by address.
inline std::vector<std::uintptr_t> RuntimeBlocks(support::DriverFixture& d) {
  std::vector<std::uintptr_t> out;
  for (const sim::PoolBlock& b : d.Fw().OutstandingBlocks(EfiRuntimeServicesData)) {
    out.push_back(b.address);
  }
  return out;
}

// Everything an edit may change.
struct Capture {
  Bytes buffer;  // BufferLength bytes at Base
  const UINT8* base;
  UINT16 bufferLength;
  UINT8 reallocated;
  UINT16 highestHandle;
  Bytes entryPoint;
};

inline Capture CaptureState(const support::DriverFixture& d) {
  const StructureTable& t = d.Table();
  return {d.BufferBytes(), t.Base,          t.BufferLength,
          t.Reallocated,   t.HighestHandle, d.EntryPointBytes()};
}

inline void ExpectUnchanged(const Capture& before, const support::DriverFixture& d) {
  Capture now = CaptureState(d);
  EXPECT_EQ(now.base, before.base) << "Base moved";
  EXPECT_EQ(now.bufferLength, before.bufferLength);
  EXPECT_EQ(now.reallocated, before.reallocated);
  EXPECT_EQ(now.highestHandle, before.highestHandle);
  EXPECT_EQ(support::Hex(now.buffer), support::Hex(before.buffer)) << "table bytes changed";
  EXPECT_EQ(support::Hex(now.entryPoint), support::Hex(before.entryPoint))
      << "entry point refreshed or changed";
}

// The handles of the live table in walk order, the end-of-table structure last.
inline std::vector<std::uint16_t> Handles(const support::DriverFixture& d) {
  std::vector<std::uint16_t> out;
  auto walked = support::Walk(d.Table().Base, d.Table().BufferLength);
  if (!walked) return out;
  for (const support::WalkedStructure& s : *walked)
    out.push_back(s.handle);
  return out;
}

// How the trace writes a number: "0xE8000".
inline std::string HexValue(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

inline std::size_t BootDataBlocks(support::DriverFixture& d) {
  return d.Fw().OutstandingBlocks(EfiBootServicesData).size();
}

// The service names of the trace entries with this name.
inline std::vector<std::string> Only(const std::vector<std::string>& services,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& s : services) {
    if (std::find(names.begin(), names.end(), s) != names.end()) out.push_back(s);
  }
  return out;
}

}  // namespace core_test

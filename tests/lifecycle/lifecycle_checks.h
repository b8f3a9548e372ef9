// What the lifecycle tests share: reading the trace as call sequences, the checks of a start-up
// that gave up, and the records other drivers hand the interface.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/boot_fixture.h"

namespace lifecycle_test {

using support::Bytes;

// The calls of the trace to the services named, in call order, each as "Service detail".
std::vector<std::string> Calls(const sim::Firmware& fw,
                               std::initializer_list<std::string_view> services);
// Every call of the trace, as "Service detail".
std::vector<std::string> AllCalls(const sim::Firmware& fw);

// Succeeds when `calls` holds exactly as many entries as `expected` and each begins with the
// expected text ("UnLock start 0xE0000" matches "UnLock start 0xE0000, length 0x20000").
testing::AssertionResult MatchesInOrder(const std::vector<std::string>& calls,
                                        const std::vector<std::string>& expected);

// Boots the sample table on the platform and clears the trace.
void BootSample(support::BootFixture& boot);

// Index of the first call of the trace that begins with the text; -1 when there is none.
long FirstCall(const sim::Firmware& fw, std::string_view text);

// Start-up gave up cleanly: no pool block of any type outstanding, no event open, nothing on the
// image handle, and signalling ready-to-boot publishes nothing.
testing::AssertionResult NothingLeftBehind(support::BootFixture& boot);

// True for an address of the legacy BIOS region 0xE0000-0xFFFFF.
inline bool InLegacyRegion(std::uintptr_t address) {
  return address >= 0xE0000 && address < 0x100000;
}

// "Service detail" texts of the legacy ranges the driver opens and closes.
inline constexpr const char* kUnlockEF = "UnLock start 0xE0000, length 0x20000";
inline constexpr const char* kLockEF = "Lock start 0xE0000, length 0x20000";
inline constexpr const char* kUnlockF = "UnLock start 0xF0000, length 0x10000";
inline constexpr const char* kLockF = "Lock start 0xF0000, length 0x10000";
std::string RangeCall(const char* service, std::uintptr_t start, std::size_t length);

// An OEM Strings structure (type 11) record whose span is exactly `size` bytes (at least 8).
Bytes OemRecordOfSize(std::size_t size);

// Adds the record through the interface with an automatic handle; the handle it got, or the
// failure status in *status.
std::uint16_t AddRecord(const SmbiosInterface* smbios, Bytes record, EFI_STATUS* status);

// Test parameters print as their case name.
namespace {
template <typename Case>
requires requires(const Case& c) {
  std::string(c.name);
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}
}  // namespace

}  // namespace lifecycle_test

// Small helpers shared by the simulated firmware's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/firmware.h"

namespace simtest {

// Death tests re-run the test in a fresh process, so a Firmware made there maps its own memory.
inline void UseThreadsafeDeathTests() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
}

// Byte access that AddressSanitizer does not check: for writing into a guard or reading a
// released block, so that the firmware's own checks are what the test sees.
__attribute__((no_sanitize("address"))) inline void RawStore(void* address, std::uint8_t value) {
  *static_cast<volatile std::uint8_t*>(address) = value;
}
__attribute__((no_sanitize("address"))) inline std::uint8_t RawLoad(const void* address) {
  return *static_cast<const volatile std::uint8_t*>(address);
}

// The interface on the first handle carrying the protocol, as a driver would find it; null when
// no handle carries it.
template <typename Interface>
Interface* InstalledInterface(const sim::Firmware& firmware, const EFI_GUID& protocol) {
  const std::vector<EFI_HANDLE> handles = firmware.HandlesWith(protocol);
  if (handles.empty()) return nullptr;
  return static_cast<Interface*>(firmware.FindProtocol(handles[0], protocol));
}

// A plain write at a physical address.
inline void Poke(std::uintptr_t address, std::uint8_t value = 0x5A) {
  *reinterpret_cast<volatile std::uint8_t*>(address) = value;
}

// Context of a notification function: records its name in a shared log, then runs an action.
struct Notified {
  std::string name;
  std::vector<std::string>* log;
  std::function<void()> action;
};

inline VOID EFIAPI RecordNotification(EFI_EVENT, VOID* context) {
  auto* notified = static_cast<Notified*>(context);
  notified->log->push_back(notified->name);
  if (notified->action) notified->action();
}

constexpr EFI_GUID kGroupA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kGroupB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID kProtocolX = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr EFI_GUID kProtocolY = {0x44444444, 0x4444, 0x4444, {4, 4, 4, 4, 4, 4, 4, 4}};

}  // namespace simtest

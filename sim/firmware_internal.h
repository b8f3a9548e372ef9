// What the simulated firmware's parties share inside sim/: the trace and fault hooks every
// service goes through, pool allocation on behalf of a service, legacy-memory locking, and the
// factories of the parties that Firmware owns. Not for tests or tools: they use firmware.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/firmware.h"
#include "sim/firmware_volume.h"
#include "sim/service_boundary.h"

namespace sim::internal {

// "0x1F": values in trace details and misuse reports.
std::string HexText(std::uint64_t value);

// Whether [aStart, aStart + aLength) and [bStart, bStart + bLength) share a byte.
inline bool RangesOverlap(std::uintptr_t aStart, std::size_t aLength, std::uintptr_t bStart,
                          std::size_t bLength) {
  return aStart < bStart + bLength && bStart < aStart + aLength;
}

// One traced firmware call. Constructing it appends the entry to the trace (so nested calls
// keep their call order) and consumes any fault injected for the service; Finish() stores the
// result (and optional out values) in the entry and returns the status.
class CallScope {
 public:
  CallScope(std::string_view service, std::string detail);
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  // The injected failure for this call, if one was due.
  std::optional<EFI_STATUS> Fault() const { return fault_; }
  EFI_STATUS Finish(EFI_STATUS status, std::string_view outDetail = {});

 private:
  std::size_t index_;
  std::optional<EFI_STATUS> fault_;
};

// Pool memory allocated on behalf of a service (ReadSection, LocateHandleBuffer); recorded
// with that origin and released by the driver with FreePool. Null when the arena is full.
void* PoolAllocate(EFI_MEMORY_TYPE type, std::size_t size, std::string_view origin);

// Legacy memory locking at kLegacyPageSize granularity: a range locks or unlocks every page it
// touches. `service` names the call, reported when a write faults on a locked page.
void SetLegacyLock(std::uintptr_t start, std::size_t length, bool locked, std::string_view service);
bool AnyLegacyPageLocked(std::uintptr_t start, std::size_t length);
bool RangeInLegacyRegion(std::uintptr_t start, std::size_t length);

// Makes a legacy range writable for the host or a party for the scope's life; then every page
// takes the protection its lock record asks for again (a Lock or UnLock made meanwhile stands).
class LegacyWriteScope {
 public:
  LegacyWriteScope(std::uintptr_t start, std::size_t length);
  ~LegacyWriteScope();
  LegacyWriteScope(const LegacyWriteScope&) = delete;
  LegacyWriteScope& operator=(const LegacyWriteScope&) = delete;

 private:
  std::size_t firstPage_ = 0;
  std::size_t pages_ = 0;  // 0 for an empty range
};

// A misuse of the firmware by the driver (double release, foreign address, call while locked):
// prints "simulated firmware: <message>" to stderr and aborts.
[[noreturn]] void ReportMisuse(const std::string& message);

// A member of a firmware interface that this firmware does not offer: the one way its slot is
// filled. `member` names the interface and the member ("boot service RaiseTPL", "legacy BIOS
// member Int86"); a call reports "the driver called <member>, which this firmware does not
// offer" and aborts.
[[noreturn]] void ReportNotOffered(const char* member);

// The text of a member's name as a template argument.
template <std::size_t N>
struct MemberName {
  constexpr MemberName(const char (&text)[N]) {  // NOLINT: converts from a string literal
    for (std::size_t i = 0; i < N; ++i)
      value[i] = text[i];
  }
  char value[N];
};

template <MemberName kMember>
EFI_STATUS NotOfferedMember() {
  ReportNotOffered(kMember.value);
}

// The slot value of a member not offered: NotOfferedSlot<"boot service RaiseTPL">(), the stub
// behind the service boundary like every other member.
template <MemberName kMember>
VOID* NotOfferedSlot() {
  return reinterpret_cast<VOID*>(Efi<NotOfferedMember<kMember>>);
}

// ---- Parties, created and owned by Firmware -------------------------------------------------

// The CSM16 model and the legacy BIOS image data. Creating it writes the compatibility table,
// the F-segment data block and the pointer at 0xFFF4C into legacy memory.
class Csm16Party : public Csm16 {
 public:
  virtual EFI_LEGACY_BIOS_PROTOCOL* Interface() = 0;
  // The legacy ranges {start, length} that the legacy BIOS image data occupies (the pointer at
  // 0xFFF4C, the F-segment block, the module cell, the entry point area, the CSM16 entry, the
  // function 6 F-segment heap, the compatibility table and the function 6 heap): a module
  // placement must not overlap them.
  virtual std::vector<std::pair<std::uintptr_t, std::size_t>> ReservedRanges() const = 0;
};
std::unique_ptr<Csm16Party> CreateCsm16(const FirmwareOptions& options);

class LegacyImageParty : public LegacyImageService {
 public:
  virtual LegacyImageProtocol* Interface() = 0;
};
std::unique_ptr<LegacyImageParty> CreateLegacyImageService(Csm16Party& csm);

class BoardParty : public Board {
 public:
  virtual BoardInfoProtocol* Interface() = 0;
};
std::unique_ptr<BoardParty> CreateBoard();

// The EFI_LEGACY_REGION2_PROTOCOL over the mapped legacy region.
EFI_LEGACY_REGION2_PROTOCOL* LegacyRegion2Interface();

// One EFI_FIRMWARE_VOLUME2_PROTOCOL instance over a parsed volume image.
class FirmwareVolumeParty {
 public:
  virtual ~FirmwareVolumeParty() = default;
  virtual EFI_FIRMWARE_VOLUME2_PROTOCOL* Interface() = 0;
};
std::unique_ptr<FirmwareVolumeParty> CreateFirmwareVolume(Bytes image);
// The parsed files behind a live volume interface of this simulator (the data its ReadSection
// serves), or null for any other address.
const std::vector<FvFile>* VolumeFiles(const EFI_FIRMWARE_VOLUME2_PROTOCOL* volume);

}  // namespace sim::internal

// Calling the SMBIOS interface record the way another driver does, over a table that lives in
// runtime pool or, as ready-to-boot leaves it, in the locked legacy region with the entry point
// in the F segment.
//
// Every member is read from the record at its published offset (the extended ones by treating
// the interface as the longer record) and called through that address.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/protocol/smbios_interface.h"
#include "tests/support/driver_fixture.h"

namespace protocol_test {

using support::Bytes;

enum class Placement { Pool, LegacyRegion };
std::string PlacementName(const testing::TestParamInfo<Placement>& info);
// Prints the placement by name (not as the enum's bytes) in test listings.
inline void PrintTo(Placement placement, std::ostream* os) {
  *os << (placement == Placement::Pool ? "Pool" : "LegacyRegion");
}

inline constexpr std::uintptr_t kLegacyTableAddress = 0xE8000;
inline constexpr std::uint16_t kLegacyCapacity = 0x200;

// BIOS (0), system (1), two memory devices (2, 3), a slot without strings (5); the end-of-table
// structure is sealed to handle 6. Handle 4 is free.
Bytes StandardTable();
inline constexpr std::uint16_t kStandardEndHandle = 6;

// A table whose end-of-table handle is 0xFFFD: any insertion would raise it to the reserved
// 0xFFFE.
Bytes TableAtHandleLimit();

// A record of a type-11 OEM strings structure with the strings given.
Bytes OemRecord(std::uint16_t handle, const std::vector<std::string>& strings = {"OEM"});
// The Handle field of a record.
std::uint16_t RecordHandle(const Bytes& record);

// The producer another driver names when it adds a structure.
inline const EFI_HANDLE kProducer = reinterpret_cast<EFI_HANDLE>(0x5150);

// ---- The interface record, as another driver reads it -------------------------------------

namespace caller {

inline const SmbiosInterface* Interface() {
  return &gSmbiosInterface;
}

template <typename Fn>
Fn MemberAt(std::size_t offset) {
  Fn fn;
  std::memcpy(&fn, reinterpret_cast<const std::uint8_t*>(Interface()) + offset, sizeof fn);
  return fn;
}

EFI_STATUS Add(EFI_HANDLE producer, EFI_SMBIOS_HANDLE* handle, Bytes& record);
EFI_STATUS UpdateString(EFI_SMBIOS_HANDLE handle, UINTN number, const std::string& string);
EFI_STATUS Remove(EFI_SMBIOS_HANDLE handle);
EFI_STATUS GetNext(EFI_SMBIOS_HANDLE* handle, std::optional<std::uint8_t> type,
                   EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer);

VOID* QueryEntryPoint();
VOID* QueryScratchArea();
UINT16 QueryTableSize();
UINT16 FindFreeHandle();
EFI_STATUS InsertAutoHandle(Bytes& record);
EFI_STATUS InsertWithHandle(UINT16 handle, Bytes& record);
EFI_STATUS EraseByHandle(UINT16 handle);
EFI_STATUS CopyOutByHandle(UINT16 handle, VOID** buffer, UINT16* size);
EFI_STATUS CopyOutByType(UINT8 type, UINT8 n, VOID** buffer, UINT16* size);
EFI_STATUS ReplaceByHandle(UINT16 handle, Bytes& record);
EFI_STATUS RefreshEntryPoint();

}  // namespace caller

// ---- A loaded driver ----------------------------------------------------------------------

// The driver with a table loaded, the registry seeded with the image handle (as start-up does)
// and, for the legacy placement, the table at kLegacyTableAddress locked and the entry point in
// the F segment, refreshed.
class LoadedDriver {
 public:
  LoadedDriver(Placement placement, const Bytes& table);

  support::DriverFixture& Fixture() { return fixture_; }
  sim::Firmware& Fw() { return fixture_.Fw(); }
  Placement Where() const { return placement_; }
  EFI_HANDLE ImageHandle() { return Fw().ImageHandle(); }

  // The structures of the live table (asserts that it walks to an end-of-table structure).
  std::vector<support::WalkedStructure> Structures() const;
  std::vector<std::uint16_t> Handles() const;
  // The structure with the handle, as bytes (empty when absent).
  Bytes StructureBytes(std::uint16_t handle) const;
  EFI_HANDLE ProducerOf(std::uint16_t handle) const;

  // Overwrites the entry point's table length, so that any later refresh shows.
  void StaleEntryPoint();

 private:
  support::DriverFixture fixture_;
  Placement placement_;
};

// Everything a failed operation must leave as it found it.
struct DriverSnapshot {
  const UINT8* base;
  UINT16 bufferLength;
  UINT16 highestHandle;
  UINT8 reallocated;
  Bytes buffer;
  Bytes entryPoint;
  std::vector<std::pair<std::uint16_t, EFI_HANDLE>> registry;
  std::set<std::uintptr_t> bootServicesBlocks;
  std::set<std::uintptr_t> runtimeBlocks;
};
DriverSnapshot Capture(LoadedDriver& driver);

// Table, HighestHandle, registry, entry point and pool blocks are as captured; in the legacy
// region the table area is locked again.
void ExpectUnchanged(const DriverSnapshot& before, LoadedDriver& driver);
// The table walks from Base to an end-of-table structure within BufferLength, whose handle is
// HighestHandle; the entry point describes the table and both checksums add up; in the legacy
// region the area is locked again.
void ExpectConsistent(LoadedDriver& driver);

// A parametrized test over both placements.
class ProtocolTest : public testing::TestWithParam<Placement> {
 protected:
  LoadedDriver& Load(const Bytes& table = StandardTable());
  LoadedDriver& Driver() { return *driver_; }

 private:
  std::optional<LoadedDriver> driver_;
};

}  // namespace protocol_test

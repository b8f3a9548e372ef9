// A whole boot of the driver on the simulated firmware, and what an operating system then finds:
//
//   support::BootFixture boot;                          // every party present
//   boot.AddTableVolume(Table().Add(...).End().Build()); // a volume holding the table image file
//   ASSERT_EQ(boot.Boot(), EFI_SUCCESS);                // LoadDriver, or the image
//   const SmbiosInterface* smbios = boot.Protocol();    // as another driver finds it
//   boot.Fw().SignalReadyToBoot();
//   auto table = boot.FromConfigurationTable();         // as a UEFI operating system reads it
//   auto legacy = boot.FromFSegment();                  // as a legacy operating system reads it
//
// The driver is reached only through Firmware::LoadDriver (or StartDriverImage), the firmware
// tables and the installed interface; the readers look only at memory, as an operating system
// would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/protocol/smbios_interface.h"
#include "sim/firmware.h"
#include "sim/firmware_volume.h"
#include "tests/support/table_builder.h"

namespace support {

// The sub-type GUID the fixture writes ahead of a table; start-up skips it unread.
inline constexpr EFI_GUID kTableSubtypeGuid = {
    0x5F1B6E2A, 0x0C3D, 0x4E8F, {0x9A, 0x71, 0x2B, 0x44, 0x6C, 0x13, 0xD0, 0x85}};

// The table image file (kTableImageFileGuid) whose one 0x18 section holds the sub-type GUID and
// the table.
sim::FvFile TableImageFile(const Bytes& table);

// A small desktop-like table: BIOS (0), system (1), baseboard (2), processor (4), a memory
// device (0x11); the end-of-table structure follows (its handle is sealed at load).
Bytes SampleTable();

// What an operating system reads through an SMBIOS 2.x entry point.
struct PublishedTable {
  std::uintptr_t entryPointAddress = 0;
  Bytes entryPoint;                    // the 31 bytes
  std::uint32_t tableAddress = 0;      // offset 0x18
  std::uint16_t tableLength = 0;       // offset 0x16
  std::uint16_t structureCount = 0;    // offset 0x1C
  std::uint16_t maxStructureSize = 0;  // offset 0x08
  Bytes table;  // tableLength bytes at tableAddress (empty when not readable)
};

// Reads the entry point at the address and the table it names. The table is read only when
// [tableAddress, + tableLength) lies in the legacy region or inside one live pool block;
// otherwise `table` stays empty (the address would name memory nobody owns).
PublishedTable ReadPublished(const sim::Firmware& fw, std::uintptr_t entryPoint);

// Succeeds when the entry point is sound and describes the table that is really there: both
// anchors, both checksums, a table readable at its address that walks to its end-of-table
// structure in exactly tableLength bytes with structureCount structures, and the largest
// structure before the end-of-table structure as its maximum structure size.
testing::AssertionResult DescribesRealTable(const PublishedTable& published);

// The structures of a published table (it must describe a real table).
std::vector<WalkedStructure> Structures(const PublishedTable& published);

// What an operating system reads through an SMBIOS 3 entry point.
struct PublishedTable3 {
  std::uintptr_t entryPointAddress = 0;
  Bytes entryPoint;                // the 24 bytes
  std::uint64_t tableAddress = 0;  // offset 0x10
  std::uint32_t maxTableSize = 0;  // offset 0x0C
  Bytes table;                     // maxTableSize bytes at tableAddress (empty when not readable)
};
// Reads the SMBIOS 3 entry point at the address and the table it names, as ReadPublished does.
PublishedTable3 ReadPublished3(const sim::Firmware& fw, std::uintptr_t entryPoint);
// Succeeds when the SMBIOS 3 entry point is sound (anchor "_SM3_", length 0x18, checksum,
// version 3, entry point revision 1) and names a table readable at its address that walks to
// its end-of-table structure in exactly its maximum size.
testing::AssertionResult DescribesRealTable3(const PublishedTable3& published);

// Which driver a fixture boots: the host-linked one (instrumented with the sanitizers) or the
// PE32+ image loaded by the simulated firmware. The environment variable
// SMBIOS_TEST_DRIVER=image makes the image the default; CTest runs the lifecycle suite both ways.
enum class DriverKind { kLinked, kImage };
DriverKind DefaultDriverKind();
// The bytes of the driver image (sim::DriverImagePath()), read once.
const std::vector<std::uint8_t>& DriverImageBytes();
// The bytes of the image built with the settings (sim::DriverImagePathFor), read once each;
// throws when none was built.
const std::vector<std::uint8_t>& DriverImageBytesFor(const DriverSettings& settings);

// A fixture of the image kind loads the image built with options.driverSettings.
class BootFixture {
 public:
  explicit BootFixture(sim::FirmwareOptions options = {}, DriverKind kind = DefaultDriverKind());
  ~BootFixture();
  BootFixture(const BootFixture&) = delete;
  BootFixture& operator=(const BootFixture&) = delete;

  sim::Firmware& Fw() { return *fw_; }
  const sim::Firmware& Fw() const { return *fw_; }

  // ---- The platform ---------------------------------------------------------------------
  // A firmware volume holding the table image file with the table.
  EFI_HANDLE AddTableVolume(const Bytes& table);
  // A firmware volume holding the files, in order.
  EFI_HANDLE AddVolume(const std::vector<sim::FvFile>& files);
  // The board record's counts (the gates follow: a nonzero count opens its update); no array
  // declares a socket.
  void SetBoardCounts(std::uint8_t slots, std::uint8_t onboardDevices, std::uint8_t memoryArrays,
                      std::uint8_t onboardExtended);
  // One of the "... DATA" variables under the platform-data vendor GUID.
  void SetPlatformVariable(const std::u16string& name, const Bytes& data);
  // "PlatformLangCodes" (the codes with ';' between them and a closing NUL) and "PlatformLang".
  void SetLanguages(const std::vector<std::string>& codes, const std::string& current);

  // ---- The boot -------------------------------------------------------------------------
  // Firmware::LoadDriver; for the image (loaded when the fixture is made, the trace cleared
  // after), Firmware::StartLoadedImage, once per fixture.
  EFI_STATUS Boot();
  DriverKind Kind() const { return kind_; }
  // Runs a call into the driver (an interface member) under the image fault guard when the
  // driver is the image: boot.Guarded([&] { return smbios->Add(smbios, ...); }).
  template <typename Call>
  decltype(auto) Guarded(Call&& call) {
    return fw_->RunGuarded(std::forward<Call>(call));
  }
  // The interface on the image handle, found with the boot services' HandleProtocol as another
  // driver finds it (a traced call); null when none is installed.
  const SmbiosInterface* Protocol();
  void ReadyToBoot() { fw_->SignalReadyToBoot(); }

  // ---- What an operating system finds ---------------------------------------------------
  // Through the SMBIOS configuration table entry; nullopt when there is none.
  std::optional<PublishedTable> FromConfigurationTable() const;
  // Through a scan for "_SM_" on 16-byte boundaries from 0xF0000 to 0xFFFFF whose checksum
  // holds; nullopt when there is none.
  std::optional<PublishedTable> FromFSegment() const;
  // The same for the SMBIOS 3 entry point: through the SMBIOS3_TABLE_GUID entry, and through a
  // scan for "_SM3_".
  std::optional<PublishedTable3> FromConfigurationTable3() const;
  std::optional<PublishedTable3> FromFSegment3() const;

 private:
  std::unique_ptr<sim::Firmware> fw_;
  DriverKind kind_;
};

}  // namespace support

#include "tests/support/driver_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "driver/core/core.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/kept_firmware.h"

namespace support {

namespace {

void RequireSuccess(EFI_STATUS status, const char* what) {
  if (EFI_ERROR(status)) {
    throw std::runtime_error(std::string("DriverFixture: no runtime pool for ") + what + ": " +
                             sim::StatusName(status));
  }
}

}  // namespace

DriverFixture::DriverFixture(sim::FirmwareOptions options)
    : fw_(std::make_unique<sim::Firmware>(options)) {
  ResetDriver();
  SetDriverSettings(options.driverSettings);  // as Firmware::LoadDriver gives them
  RecordSystemTable(fw_->ImageHandle(), fw_->SystemTable());
}

DriverFixture::~DriverFixture() {
  // The driver state points into this firmware's memory; leave nothing behind for the next one.
  ResetDriver();
}

void DriverFixture::LoadTable(const Bytes& table) {
  // The size is narrowed to UINT16 below, so 65536 bytes would arrive there as 0.
  if (table.empty() || table.size() > 0xFFFF) {
    throw std::invalid_argument("DriverFixture::LoadTable: a table holds 1 to 65535 bytes");
  }
  // Start-up's own steps, in the order that keeps the table's buffer allocated before the entry
  // point copy: the image is sealed in a copy of ours and moved into runtime pool.
  Bytes image = table;
  RequireSuccess(AdoptTableImage(image.data(), static_cast<UINT16>(image.size())), "the table");
  RequireSuccess(CopyEntryPointTemplate(), "the entry point");
  // Comes last, as it works on the copy made by the step before and describes the table adopted
  // first.
  RefreshEntryPoint(gDriver.Core.CurrentEntryPoint);
  fw_->ClearTrace();
}

void DriverFixture::MoveTableToLegacyRegion(std::uintptr_t address, std::uint16_t capacity) {
  // A copy taken while the old buffer is still live. Its size is the bytes in use, not
  // BufferLength, so spare capacity is not carried over.
  Bytes inUse = TableBytes();
  if (capacity < inUse.size()) {
    throw std::invalid_argument("DriverFixture::MoveTableToLegacyRegion: capacity below use");
  }
  fw_->WritePhysical(address, inUse);
  SettleTableInLegacyArea(PhysicalAddress(address), capacity);
  KeepLegacyRegionInterface();
  if (!LegacyRegionKept()) {
    throw std::logic_error("DriverFixture: the firmware has no Legacy Region2 interface");
  }
  CloseLegacyRange(static_cast<UINT32>(address), capacity);
  fw_->ClearTrace();
}

void DriverFixture::MoveEntryPointToFSegment() {
  if (!LegacyRegionKept()) {
    throw std::logic_error("DriverFixture::MoveEntryPointToFSegment: Legacy Region2 not kept");
  }
  std::uintptr_t target = fw_->Csm().EntryPointAreaAddress();
  // The bytes are in place before the driver is pointed at them.
  fw_->WritePhysical(target, EntryPointBytes());
  UseEntryPointAt(PhysicalAddress(target));
}

void DriverFixture::KeepLegacyRegionInterface() {
  gFirmware.LegacyRegion = fw_->LegacyRegionInterface();
}

Bytes DriverFixture::TableBytes() const {
  const UINT8* base = gDriver.Core.Table.Base;
  return Bytes(base, base + TableSpan(base));
}

Bytes DriverFixture::BufferBytes() const {
  const UINT8* base = gDriver.Core.Table.Base;
  return Bytes(base, base + gDriver.Core.Table.BufferLength);
}

Bytes DriverFixture::EntryPointBytes() const {
  const UINT8* ep = gDriver.Core.CurrentEntryPoint;
  return Bytes(ep, ep + kEntryPointSize);
}

void ExpectTableDescribed(const DriverFixture& d) {
  const StructureTable& t = d.Table();
  auto walked = Walk(t.Base, t.BufferLength);
  // A failed ASSERT returns from this function only; the calling test goes on.
  ASSERT_TRUE(walked.has_value()) << "no end-of-table structure within BufferLength: "
                                  << Hex(d.BufferBytes());
  const WalkedStructure& end = walked->back();
  EXPECT_EQ(end.type, 127);
  EXPECT_EQ(end.handle, t.HighestHandle);
  std::size_t largest = 0;
  // Stops short of the end-of-table structure, so a table holding nothing else gives 0.
  for (std::size_t i = 0; i + 1 < walked->size(); ++i)
    largest = std::max(largest, (*walked)[i].span);

  const UINT8* ep = gDriver.Core.CurrentEntryPoint;
  EXPECT_TRUE(EntryPointChecksumsValid(ep)) << Hex(ep, kEntryPointSize);
  // An 8-byte structure followed by a 6-byte end gives 8 + 6 = 14.
  EXPECT_EQ(ReadU16(ep + kEpTableLengthOffset), end.offset + end.span);
  EXPECT_EQ(ReadU32(ep + kEpTableAddressOffset),
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(t.Base)));
  EXPECT_EQ(ReadU16(ep + kEpStructureCountOffset), walked->size());
  EXPECT_EQ(ReadU16(ep + kEpMaxStructureSizeOffset), largest);
}

}  // namespace support

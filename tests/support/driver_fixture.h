// A driver on the simulated firmware, set up directly (without DriverEntry) for tests of the
// core, the protocol and the dynamic updates:
//
//   support::DriverFixture d;                    // Firmware up, driver state reset, tables kept,
//                                                // the options' driver settings given
//   d.LoadTable(Table().Add(...).End().Build()); // runtime-pool table, sealed, entry point made
//   d.MoveTableToLegacyRegion(0xE8000, 0x400);   // as ready-to-boot leaves it, locked
//
// Everything the driver is given still comes through the firmware tables.
#pragma once

#include <cstdint>
#include <memory>

#include "driver/core/driver_state.h"
#include "sim/firmware.h"
#include "tests/support/table_builder.h"

namespace support {

class DriverFixture {
 public:
  explicit DriverFixture(sim::FirmwareOptions options = {});
  ~DriverFixture();

  sim::Firmware& Fw() { return *fw_; }

  // Copies the table into a new EfiRuntimeServicesData pool buffer (allocated through the boot
  // services, as start-up does), seals its end-of-table handle, makes it the live table, gives
  // the driver a runtime-pool entry point copy and refreshes it. Clears the trace afterwards.
  void LoadTable(const Bytes& table);

  // Moves the live table to `address` in the legacy region with capacity `capacity` (>= the
  // bytes in use), releases the pool table, sets InLegacyRegion, keeps the Legacy Region2
  // interface in the driver state and leaves the area locked. Clears the trace afterwards.
  void MoveTableToLegacyRegion(std::uintptr_t address, std::uint16_t capacity);

  // Moves the entry point into the F segment (the Csm16's entry point area), as ready-to-boot
  // does. Requires the Legacy Region2 interface kept (MoveTableToLegacyRegion or KeepLegacy...).
  void MoveEntryPointToFSegment();
  void KeepLegacyRegionInterface();

  // The live table's bytes in use (through the end-of-table structure).
  Bytes TableBytes() const;
  // The whole live buffer (BufferLength bytes).
  Bytes BufferBytes() const;
  const StructureTable& Table() const { return gDriver.Core.Table; }
  Bytes EntryPointBytes() const;

 private:
  std::unique_ptr<sim::Firmware> fw_;
};

// What every successful edit leaves, checked with gtest expectations: the live table walks from
// Base to an end-of-table structure within BufferLength, that structure's handle is
// HighestHandle, and the current entry point describes the table (length in use, address,
// structure count, largest structure before the end-of-table structure) with both checksums
// valid.
void ExpectTableDescribed(const DriverFixture& d);

}  // namespace support

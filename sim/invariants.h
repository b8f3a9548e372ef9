// Whether the driver's published state is sound, asked from memory and from the simulated
// firmware's records, between two operations of the driver:
//
//   std::vector<std::string> violations = sim::CheckInvariants(fw);
//   EXPECT_TRUE(violations.empty()) << sim::FormatViolations(violations);
//
// What it checks (each broken rule is one line of text, naming what it found):
//   - the table walks from Base, inside its buffer (a live runtime pool block of BufferLength
//     bytes, or, in the legacy region, its capacity), to an end-of-table structure whose handle
//     is HighestHandle; every structure has Length >= 4 and its string-set inside the table;
//   - every handle is distinct, none is 0xFFFE or 0xFFFF;
//   - the entry point in use (and the one the SMBIOS configuration table names, when it is
//     installed) has both anchors, length 0x1F, both checksums, and names the table's address,
//     its length in use, its structure count and its largest structure before the end;
//   - the table a 2.x entry point names lies wholly below 4 GiB, so that its 32-bit address is
//     the table's whole address;
//   - the SMBIOS 3 entry point in use, when the driver publishes one (and the one the SMBIOS 3
//     configuration table names, when it is installed), has its anchor "_SM3_", length 0x18,
//     its checksum, version 3.x and entry point revision 1, and names the table's whole address
//     and its length in use as the maximum size: the same table as the 2.x one;
//   - the producer registry is an unbroken run of slots from slot 0, holds no handle twice and
//     never the empty key; with `registryOnlyTableHandles` also only handles of the table;
//   - no boot-services pool block is outstanding (beyond `allowedBootBlocks`);
//   - every page of the legacy region is locked.
// The driver's own state (HighestHandle, the registry, Base) is read in one place,
// ReadDriverView in sim/invariants.cpp, since the published view does not show it; that file
// also holds the checks that need memory only. sim/invariants_firmware.cpp adds what the
// simulated firmware knows: who owns the memory, the pool, the locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/firmware.h"

namespace sim {

// What the checker reads of the driver's own variables.
struct DriverView {
  const std::uint8_t* base = nullptr;  // the table's first structure; null before a load
  std::uint16_t bufferLength = 0;      // buffer bytes; the capacity in the legacy region
  bool inLegacyRegion = false;
  std::uint16_t highestHandle = 0;
  const std::uint8_t* entryPoint = nullptr;   // the 2.x entry point in use; null when none
  const std::uint8_t* entryPoint3 = nullptr;  // the SMBIOS 3 entry point in use; null when none
  std::vector<std::uint16_t> registry;        // the handles of the 200 slots, in slot order
  // False when the view was made from the published entry point alone (a driver dispatched
  // from its image keeps its state in the image): HighestHandle and the registry are unknown.
  bool fromDriverState = true;
};

// The driver's state as it stands now.
DriverView ReadDriverView();

struct InvariantOptions {
  // The registry keeps the slot of an erased structure (and of a handle the end-of-table
  // structure gave up) for a later structure with the same handle to inherit; where no such
  // slot can exist (right after start-up and ready-to-boot), every slot must name a structure.
  bool registryOnlyTableHandles = false;
  // Boot-services blocks a caller holds on purpose (copies handed out and not yet released).
  std::size_t allowedBootBlocks = 0;
  // Off while a caller deliberately holds part of the legacy region open.
  bool legacyRegionLocked = true;
};

// Every violation found; empty when the state is sound. When the host-linked driver holds no
// table (a driver dispatched from its image, or one that never loaded a table), the table the
// SMBIOS configuration table's entry point names is checked instead, as far as the published
// view shows it; with neither, only pool blocks and locks are checked.
std::vector<std::string> CheckInvariants(const Firmware& fw, const InvariantOptions& options = {});

// The checks that need memory only, for a target without the simulated firmware: the table
// within `limit` bytes, its handles, the fields of each entry point given (whose 31 bytes the
// caller knows to be readable: 31 bytes, or 24 for an SMBIOS 3 one) and the registry.
struct EntryPointToCheck {
  const char* which;  // "the entry point in use"
  const std::uint8_t* address;
  bool smbios3 = false;  // a 24-byte SMBIOS 3 entry point, not a 31-byte 2.x one
};
std::vector<std::string> CheckTableState(const DriverView& view, std::size_t limit,
                                         const std::vector<EntryPointToCheck>& entryPoints,
                                         bool registryOnlyTableHandles = false);

// The violations one per line, for failure messages.
std::string FormatViolations(const std::vector<std::string>& violations);

}  // namespace sim

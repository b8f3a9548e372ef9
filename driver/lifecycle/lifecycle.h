// Driver lifecycle: entry and table load, start-up completion, ready-to-boot publication and
// legacy placement. DriverEntry is the driver's image entry point: the only door the host uses
// to start it.
#pragma once

#include "driver/platform/system_table.h"

// EFI_SUCCESS once the interface record is installed (or its installation attempted). When
// start-up gives up it has installed nothing, registered no event and released every pool
// block it obtained, and returns: EFI_OUT_OF_RESOURCES when the entry point copy cannot be
// allocated; the status of ReadVolumeFileSection when no volume yields the table image;
// EFI_VOLUME_CORRUPTED when the section is shorter than its 16-byte GUID, the table is longer
// than 65535 bytes, or its structures do not reach an end-of-table structure within the table
// (or one has a Length below 4); the AllocatePool status when the table's runtime buffer cannot
// be allocated.
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Reads section instance 0 of the type from the named file, from the first firmware volume that
// yields it. *buffer must be null on entry; on success the caller owns the new pool buffer.
EFI_STATUS ReadVolumeFileSection(const EFI_GUID* name, UINT8 sectionType, VOID** buffer,
                                 UINTN* size);

// The ready-to-boot notification.
VOID EFIAPI ReadyToBootPublish(EFI_EVENT Event, VOID* Context);

// Legacy region placement. RequestLegacyArea returns EFI_PROTOCOL_ERROR when the Legacy BIOS or
// the Legacy Region2 interface is not kept. PlaceLegacyModule also returns the status of an
// OpenLegacyWindow that fails (the cell is then not written), and EFI_NOT_FOUND when the
// F-segment data block names a cell outside the F segment.
EFI_STATUS ScanForCompatibilityTable(UINT8** table);
EFI_STATUS RequestLegacyArea(UINT64* area, UINT16 size);
void PlaceTableInLegacyRegion();
void PlaceEntryPointInFSegment();
EFI_STATUS PlaceLegacyModule();

// Physical layout of the legacy region.
inline constexpr UINT32 kLegacyRegionStart = 0xE0000;  // E and F segments together
inline constexpr UINT32 kLegacyRegionLength = 0x20000;
inline constexpr UINT32 kFSegmentStart = 0xF0000;
inline constexpr UINT32 kFSegmentLength = 0x10000;
inline constexpr UINTN kFSegmentBlockPointer = 0xFFF4C;   // u16: offset of the data block
inline constexpr UINTN kFSegmentBlockModuleCell = 0x10;   // u16: offset of the module cell
inline constexpr UINTN kFSegmentBlockCompatTable = 0x18;  // u16: offset of the compat table
inline constexpr UINTN kFSegmentBlockEntryPoint = 0x1A;   // u16: offset of the entry point area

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
// Otherwise an error: the last HandleProtocol or ReadSection failure, EFI_NOT_FOUND when the
// last volume answered with a warning (its buffer is released) or there is no volume, or the
// LocateHandleBuffer failure.
EFI_STATUS ReadVolumeFileSection(const EFI_GUID* name, UINT8 sectionType, VOID** buffer,
                                 UINTN* size);

// The ready-to-boot notification.
VOID EFIAPI ReadyToBootPublish(EFI_EVENT Event, VOID* Context);

// Legacy region placement.
//
// The first position from 0xE0000 below 0x100000, in 16-byte steps, that holds the
// compatibility table's signature: EFI_SUCCESS with *table set, or EFI_NOT_FOUND.
EFI_STATUS ScanForCompatibilityTable(UINT8** table);
// Asks the CSM16 (Compatibility16GetTableAddress) for `size` bytes, with the E and F segments
// unlocked around the call and locked again after it. EFI_SUCCESS with *area = DS * 16 + BX;
// otherwise *area is untouched and the status is EFI_PROTOCOL_ERROR (the Legacy BIOS or the
// Legacy Region2 interface is not kept), the scan's EFI_NOT_FOUND, UnLock's error, or an error
// carrying the CSM16's AX & 0x7FFF.
EFI_STATUS RequestLegacyArea(UINT64* area, UINT16 size);
// The table into an area from the CSM16, and the entry point into the F-segment area that the
// data block names. ReadyToBootPublish calls them, in this order, with Legacy Region2 kept;
// each leaves the table or the entry point where it was when it cannot complete.
void PlaceTableInLegacyRegion();
void PlaceEntryPointInFSegment();
// Has the 16-bit module placed and writes its F-segment offset into the cell the data block
// names. EFI_SUCCESS, or the LocateProtocol or GetLegacyModule error, EFI_OUT_OF_RESOURCES when
// the placement returns 0, EFI_NOT_FOUND when the cell lies outside the F segment, or the error
// of an OpenLegacyWindow that fails; the cell is written only on success.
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

// Legacy region placement, inside the lifecycle folder: ReadyToBootPublish calls it.
#pragma once

#include "driver/platform/uefi_types.h"

// The first position from 0xE0000 below 0x100000, in 16-byte steps, that holds the
// compatibility table's signature: EFI_SUCCESS with *table set, or EFI_NOT_FOUND.
EFI_STATUS ScanForCompatibilityTable(UINT8** table);
// Compatibility16GetTableAddress's region flags (BX): where the CSM16 may take the area.
inline constexpr UINT16 kLegacyAreaFSegment = 0x0001;
inline constexpr UINT16 kLegacyAreaESegment = 0x0002;
// Its alignment flags (DX): the lowest bit set is the alignment in bytes.
inline constexpr UINT16 kLegacyAreaByteAligned = 0x0001;
inline constexpr UINT16 kLegacyAreaParagraphAligned = 0x0010;

// Asks the CSM16 (Compatibility16GetTableAddress) for `size` bytes in the regions, aligned as the
// flags say, with the E and F segments unlocked around the call and locked again after it.
// EFI_SUCCESS with *area = DS * 16 + BX; otherwise *area is untouched and the status is
// EFI_PROTOCOL_ERROR (the Legacy BIOS or the Legacy Region2 interface is not kept), the scan's
// EFI_NOT_FOUND, UnLock's error, or an error carrying the CSM16's AX & 0x7FFF.
EFI_STATUS RequestLegacyArea(UINT64* area, UINT16 size, UINT16 regions, UINT16 alignment);
// The table into an area from the CSM16 (E segment, byte aligned), the 2.x entry point into the
// F-segment area that the data block names, and the SMBIOS 3 entry point into a 16-byte aligned
// F-segment area from the CSM16, where a legacy scan for "_SM3_" finds it. Each runs only for an
// entry point the build publishes. ReadyToBootPublish calls them, in this order, with Legacy
// Region2 kept; each leaves the table or its entry point where it was when it cannot complete.
void PlaceTableInLegacyRegion();
void PlaceEntryPointInFSegment();
void PlaceSmbios3EntryPointInFSegment();
// Has the 16-bit module placed and writes its F-segment offset into the cell the data block
// names. EFI_SUCCESS, or the LocateProtocol or GetLegacyModule error, EFI_OUT_OF_RESOURCES when
// the placement returns 0, EFI_NOT_FOUND when the cell lies outside the F segment, or the error
// of an OpenLegacyWindow that fails; the cell is written only on success.
EFI_STATUS PlaceLegacyModule();

// The legacy BIOS data block's fields (drawn in legacy_placement.cpp).
inline constexpr UINTN kFSegmentBlockPointer = 0xFFF4C;   // u16: offset of the data block
inline constexpr UINTN kFSegmentBlockModuleCell = 0x10;   // u16: offset of the module cell
inline constexpr UINTN kFSegmentBlockCompatTable = 0x18;  // u16: offset of the compat table
inline constexpr UINTN kFSegmentBlockEntryPoint = 0x1A;   // u16: offset of the entry point area

// The SMBIOS 2.x entry point ("_SM_" / "_DMI_"), 31 bytes:
//
//   offset  size  field                              maintained by
//   0x00    4     anchor string "_SM_"               template
//   0x04    1     entry point structure checksum     RefreshEntryPoint
//   0x05    1     entry point length (0x1F)          template
//   0x06    1     SMBIOS major version (2)           template
//   0x07    1     SMBIOS minor version (7)           template
//   0x08    2     maximum structure size             RefreshEntryPoint
//   0x0A    1     entry point revision (0)           template
//   0x0B    5     formatted area (0)                 template
//   0x10    5     intermediate anchor "_DMI_"        template
//   0x15    1     intermediate checksum              RefreshEntryPoint
//   0x16    2     structure table length             RefreshEntryPoint
//   0x18    4     structure table address            RefreshEntryPoint
//   0x1C    2     number of SMBIOS structures        RefreshEntryPoint
//   0x1E    1     SMBIOS BCD revision (0x27)         template
#pragma once

#include "driver/platform/uefi_types.h"

inline constexpr UINTN kEntryPointSize = 0x1F;
inline constexpr UINTN kEpChecksumOffset = 0x04;
inline constexpr UINTN kEpLengthOffset = 0x05;
inline constexpr UINTN kEpMaxStructureSizeOffset = 0x08;
inline constexpr UINTN kEpIntermediateAnchorOffset = 0x10;
inline constexpr UINTN kEpIntermediateChecksumOffset = 0x15;
inline constexpr UINTN kEpTableLengthOffset = 0x16;
inline constexpr UINTN kEpTableAddressOffset = 0x18;
inline constexpr UINTN kEpStructureCountOffset = 0x1C;
inline constexpr UINTN kEpBcdRevisionOffset = 0x1E;
inline constexpr UINTN kEpIntermediateLength = 15;

extern const UINT8 EntryPointTemplate[kEntryPointSize];

// Makes the entry point at ep writable: UnLock of the whole F segment when ep lies there and the
// legacy region protocol is known (EFI_SUCCESS, and no call, otherwise). On failure the segment
// stays as it is and must not be written or closed.
EFI_STATUS OpenEntryPoint(const UINT8* ep);
// Lock of the F segment after a successful OpenEntryPoint that unlocked it.
void CloseEntryPoint(const UINT8* ep);
// Recomputes the table fields and both checksums of the entry point at ep from the live table;
// the caller has opened it.
void WriteEntryPoint(UINT8* ep);

// Open, write, close. An F-segment entry point whose UnLock fails is left as it stands, and not
// locked.
void RefreshEntryPoint(UINT8* ep);

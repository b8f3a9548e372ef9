// The SMBIOS 2.x entry point, 31 bytes, little-endian:
//
//   offset  size  field                            template  maintained by
//   0x00    4     anchor string                    "_SM_"    template
//   0x04    1     entry point structure checksum   0         RefreshEntryPoint
//   0x05    1     entry point length               0x1F      template
//   0x06    1     SMBIOS major version             2         template
//   0x07    1     SMBIOS minor version             7         template
//   0x08    2     maximum structure size           0x0100    RefreshEntryPoint
//   0x0A    1     entry point revision             0         template
//   0x0B    5     formatted area                   0         template
//   0x10    5     intermediate anchor string       "_DMI_"   template
//   0x15    1     intermediate checksum            0         RefreshEntryPoint
//   0x16    2     structure table length           0         RefreshEntryPoint
//   0x18    4     structure table address          0         RefreshEntryPoint
//   0x1C    2     number of SMBIOS structures      0x0010    RefreshEntryPoint
//   0x1E    1     SMBIOS BCD revision              0x27      template
//
// The SMBIOS 3 (64-bit) entry point, 24 bytes, little-endian, published beside the 2.x one or
// alone when the build's settings ask for it (driver_settings.h):
//
//   offset  size  field                            template  maintained by
//   0x00    5     anchor string                    "_SM3_"   template
//   0x05    1     entry point structure checksum   0         RefreshEntryPoint
//   0x06    1     entry point length               0x18      template
//   0x07    1     SMBIOS major version             3         the build's setting, on copying
//   0x08    1     SMBIOS minor version             0         the build's setting, on copying
//   0x09    1     SMBIOS docrev                    0         the build's setting, on copying
//   0x0A    1     entry point revision             1         template
//   0x0B    1     reserved                         0         template
//   0x0C    4     structure table maximum size     0         RefreshEntryPoint
//   0x10    8     structure table address          0         RefreshEntryPoint
//
// The maximum size is the table's length in use, the 2.x point's structure table length, so
// that both name the same bytes; the address is the whole of Base.
//
// Every copy of an entry point starts as its template; RefreshEntryPoint (entry_point.h)
// maintains the fields marked so.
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

inline constexpr UINTN kSmbios3EntryPointSize = 0x18;
inline constexpr UINTN kEp3ChecksumOffset = 0x05;
inline constexpr UINTN kEp3LengthOffset = 0x06;
inline constexpr UINTN kEp3MajorVersionOffset = 0x07;
inline constexpr UINTN kEp3MinorVersionOffset = 0x08;
inline constexpr UINTN kEp3DocrevOffset = 0x09;
inline constexpr UINTN kEp3RevisionOffset = 0x0A;
inline constexpr UINTN kEp3MaxTableSizeOffset = 0x0C;
inline constexpr UINTN kEp3TableAddressOffset = 0x10;

extern const UINT8 Smbios3EntryPointTemplate[kSmbios3EntryPointSize];

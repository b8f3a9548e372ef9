// PI hand-off blocks (HOBs): the generic header and the GUID-extension HOB.
//
//   offset  size  field
//   0x00    2     HobType
//   0x02    2     HobLength (bytes, header included)
//   0x04    4     Reserved
//   0x08    16    Name (GUID-extension HOB only)
//   0x18    ...   data (GUID-extension HOB only)
//
// HOBs are read through the byte accessors; these constants name the offsets.
#pragma once

#include "driver/platform/uefi_types.h"

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

inline constexpr UINTN kHobTypeOffset = 0x00;
inline constexpr UINTN kHobLengthOffset = 0x02;
inline constexpr UINTN kHobHeaderSize = 0x08;
inline constexpr UINTN kGuidHobNameOffset = 0x08;
inline constexpr UINTN kGuidHobDataOffset = 0x18;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == kHobHeaderSize);

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == kGuidHobNameOffset);
static_assert(sizeof(EFI_HOB_GUID_TYPE) == kGuidHobDataOffset);

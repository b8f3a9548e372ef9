// PI EFI_FIRMWARE_VOLUME2_PROTOCOL. Each member receives its own interface first.
#pragma once

#include "driver/platform/uefi_types.h"

using EFI_SECTION_TYPE = UINT8;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;

// Declared ahead of its body because the ReadSection function type below takes a pointer to it,
// while the body in turn holds a member of that function type.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

using EFI_FV_READ_SECTION = EFI_STATUS(EFIAPI*)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                const EFI_GUID* NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                                VOID** Buffer, UINTN* BufferSize,
                                                UINT32* AuthenticationStatus);

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID* GetVolumeAttributes;
  VOID* SetVolumeAttributes;
  VOID* ReadFile;
  // The one member with a callable type. The three opaque pointers before it take 8 bytes each,
  // which puts it at 0x18.
  EFI_FV_READ_SECTION ReadSection;
  VOID* WriteFile;
  VOID* GetNextFile;
  // Only 4 bytes wide, so the compiler adds 4 bytes of padding after it to align ParentHandle:
  // 0x30 + 4 + 4 = 0x38.
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID* GetInfo;
  VOID* SetInfo;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 0x18);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 0x30);
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 0x38);
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 0x50);

// PI EFI_LEGACY_REGION2_PROTOCOL: opens and closes the shadowed legacy BIOS region
// (0xC0000-0xFFFFF) for writing. Each member receives its own interface first.
#pragma once

#include "driver/platform/uefi_types.h"

// Lays out a table of five pointers through which a caller changes the access state of a legacy
// range given as Start and Length. Lock, BootLock and UnLock share one function type, so the
// compiler accepts any of them in place of another, and only their order in the table tells them
// apart.
struct EFI_LEGACY_REGION2_PROTOCOL;

using EFI_LEGACY_REGION2_DECODE = EFI_STATUS(EFIAPI*)(EFI_LEGACY_REGION2_PROTOCOL* This,
                                                      UINT32 Start, UINT32 Length,
                                                      UINT32* Granularity, BOOLEAN* On);
using EFI_LEGACY_REGION2_LOCK = EFI_STATUS(EFIAPI*)(EFI_LEGACY_REGION2_PROTOCOL* This, UINT32 Start,
                                                    UINT32 Length, UINT32* Granularity);
using EFI_LEGACY_REGION2_BOOT_LOCK = EFI_LEGACY_REGION2_LOCK;
using EFI_LEGACY_REGION2_UNLOCK = EFI_LEGACY_REGION2_LOCK;

struct EFI_LEGACY_REGION2_PROTOCOL {
  EFI_LEGACY_REGION2_DECODE Decode;
  EFI_LEGACY_REGION2_LOCK Lock;
  EFI_LEGACY_REGION2_BOOT_LOCK BootLock;
  EFI_LEGACY_REGION2_UNLOCK UnLock;
  VOID* GetInfo;
};
static_assert(offsetof(EFI_LEGACY_REGION2_PROTOCOL, Lock) == 0x08);
// Three 8-byte pointers come first, so 3 * 8 = 0x18.
static_assert(offsetof(EFI_LEGACY_REGION2_PROTOCOL, UnLock) == 0x18);
static_assert(sizeof(EFI_LEGACY_REGION2_PROTOCOL) == 0x28);

// LegacyImageProtocol: the legacy-support driver's service that hands out a 16-bit module and
// places it in the legacy region. A record of function addresses, called without an interface
// pointer.
//
//   offset  member
//   0x00    GetLegacyModule
//   0x28    OpenLegacyWindow
//   0x30    CloseLegacyWindow
//   0x40    PlaceInLegacyRegion
#pragma once

#include "driver/platform/uefi_types.h"

using LEGACY_IMAGE_GET_LEGACY_MODULE = EFI_STATUS(EFIAPI*)(UINTN Selector1, UINTN Selector2,
                                                           UINTN Selector3, VOID** Image,
                                                           UINTN* ImageSize);
using LEGACY_IMAGE_OPEN_LEGACY_WINDOW = EFI_STATUS(EFIAPI*)(UINT32 Start, UINT32 Length,
                                                            UINT32* FirstRestore,
                                                            UINT32* SecondRestore);
using LEGACY_IMAGE_CLOSE_LEGACY_WINDOW = EFI_STATUS(EFIAPI*)(UINT32 FirstRestore,
                                                             UINT32 SecondRestore);
using LEGACY_IMAGE_PLACE_IN_LEGACY_REGION = UINTN(EFIAPI*)(VOID* Image, UINT16 ImageSize,
                                                           UINTN Argument3, UINTN Argument4);

struct LegacyImageProtocol {
  LEGACY_IMAGE_GET_LEGACY_MODULE GetLegacyModule;
  VOID* Reserved08[4];
  LEGACY_IMAGE_OPEN_LEGACY_WINDOW OpenLegacyWindow;
  LEGACY_IMAGE_CLOSE_LEGACY_WINDOW CloseLegacyWindow;
  VOID* Reserved38;
  LEGACY_IMAGE_PLACE_IN_LEGACY_REGION PlaceInLegacyRegion;
};
static_assert(offsetof(LegacyImageProtocol, GetLegacyModule) == 0x00);
static_assert(offsetof(LegacyImageProtocol, OpenLegacyWindow) == 0x28);
static_assert(offsetof(LegacyImageProtocol, CloseLegacyWindow) == 0x30);
static_assert(offsetof(LegacyImageProtocol, PlaceInLegacyRegion) == 0x40);
static_assert(sizeof(LegacyImageProtocol) == 0x48);

// Dynamic platform data: what only the running board knows, written into the loaded table.
#pragma once

#include "driver/platform/uefi_types.h"

// Keeps the board-information record (LocateProtocol of BoardInfoProtocol). Without a board
// driver the record stays null; the dynamic updates and the board hooks are then skipped, and
// the update pass stays pending.
void LocateBoardInfo();
// Ready-to-boot, before the pending pass: when the pass is still pending because start-up found
// no board record, LocateBoardInfo once more (a board driver dispatched after this one may have
// installed it since). Otherwise it makes no call.
void LocateLateBoardInfo();

// Calls the board's ReadyToBootHook, when there is a board record that has one; its result is
// not examined.
void CallReadyToBootHook();

// Runs StartHookA, StartHookB, StartHookC, then RunDynamicUpdatePass.
void StartDynamicUpdates();
// Runs the update pass once per boot (slots, onboard devices, memory, extended onboard devices,
// with the two memory hooks); later calls do nothing. Without a board record it does nothing
// and the pass stays pending.
void RunDynamicUpdatePass();

// The update steps. Each takes the table's start address and patches bytes and strings of
// existing structures in place. EFI_SUCCESS when its variable was applied or does not exist;
// otherwise the variable read's error, EFI_OUT_OF_RESOURCES without a buffer to read it into,
// EFI_NOT_READY without a board record or EFI_INVALID_PARAMETER for a null table, each with the
// table unchanged.
EFI_STATUS UpdateSlots(UINT8* table);
EFI_STATUS UpdateOnboardDevices(UINT8* table);
EFI_STATUS UpdateOnboardDevicesExt(UINT8* table);
EFI_STATUS UpdateMemoryDevices(UINT8* table);

// Memory module identification.
inline constexpr UINTN kDimmSpdRecordSize = 63;
UINT8 DetectMemoryType(UINT64 smbusAddress);
EFI_STATUS WriteModuleManufacturer(UINT8* structure, UINT64 smbusAddress, const UINT8* record);
EFI_STATUS WriteModuleSerialNumber(UINT8* structure, UINT64 smbusAddress, const UINT8* record);
EFI_STATUS WriteModulePartNumber(UINT8* structure, UINT64 smbusAddress, const UINT8* record);

// Builds the BIOS Language Information structure (type 13) from "PlatformLangCodes" and
// "PlatformLang", replacing the table's first type-13 structure or adding one.
void BuildBiosLanguageStructure();

// The dynamic update pass: the start hooks, then once per boot the slot, onboard-device,
// memory and extended onboard-device updates, interleaved with the two memory hooks.
//
// Order seen by the board driver (each step reads its gate when it is reached):
//   StartHookA, StartHookB, StartHookC                    (StartDynamicUpdates only)
//   UpdateSlots                                           (no gate)
//   UpdateOnboardDevices       if OnboardDeviceUpdate
//   BeforeMemoryHook
//   UpdateMemoryDevices
//   AfterMemoryHook
//   UpdateOnboardDevicesExt    if OnboardExtUpdate
// A failing step does not stop the pass, and DynamicUpdatePending is cleared after the last
// step whatever happened, so the ready-to-boot call never retries.
//
// Without a board record the pass does not run and stays pending: a board driver dispatched
// after this one may install BoardInfoProtocol before ready-to-boot, where
// LocateLateBoardInfo looks for it once more, so the pass and ReadyToBootHook still run then.
// The start hooks belong to start-up and are not called late.
#include "driver/dynamic/dynamic.h"
#include "driver/dynamic/dynamic_internal.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/uefi_guids.h"

namespace {

// Each step gets the table's start as it stands when the step begins: a hook may have edited
// the table, and an edit may have moved it.
UINT8* TableStart() {
  return gDriver.Core.Table.Base;
}

void RunUpdateSteps() {
  IgnoreStatus(UpdateSlots(TableStart()));
  if (Board()->OnboardDeviceUpdate != 0) IgnoreStatus(UpdateOnboardDevices(TableStart()));
  CallBoardHook(Board()->BeforeMemoryHook);
  IgnoreStatus(UpdateMemoryDevices(TableStart()));
  CallBoardHook(Board()->AfterMemoryHook);
  if (Board()->OnboardExtUpdate != 0) IgnoreStatus(UpdateOnboardDevicesExt(TableStart()));
}

}  // namespace

void LocateBoardInfo() {
  VOID* board = nullptr;
  if (EFI_ERROR(LocateInterface(&kBoardInfoProtocolGuid, &board))) board = nullptr;
  gDriver.Dynamic.BoardInfo = static_cast<BoardInfoProtocol*>(board);
}

void LocateLateBoardInfo() {
  if (gDriver.Dynamic.DynamicUpdatePending == 0 || Board() != nullptr) return;
  LocateBoardInfo();
}

void CallReadyToBootHook() {
  if (Board() != nullptr) CallBoardHook(Board()->ReadyToBootHook);
}

void StartDynamicUpdates() {
  // Without a board record there is no hook to call and nothing to update from.
  if (Board() != nullptr) {
    CallBoardHook(Board()->StartHookA);
    CallBoardHook(Board()->StartHookB);
    CallBoardHook(Board()->StartHookC);
  }
  RunDynamicUpdatePass();
}

void RunDynamicUpdatePass() {
  if (gDriver.Dynamic.DynamicUpdatePending == 0) return;
  // Nothing to update from yet: the pass waits (LocateLateBoardInfo).
  if (Board() == nullptr) return;
  RunUpdateSteps();
  gDriver.Dynamic.DynamicUpdatePending = 0;
}

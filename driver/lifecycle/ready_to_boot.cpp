// Ready-to-boot publication: the notification that start-up registers in the
// EFI_EVENT_GROUP_READY_TO_BOOT group. It completes the table, places it and its entry point in
// the legacy region, publishes the entry point as the SMBIOS configuration table and announces
// the publication through two event groups.
//
// Order, once per boot:
//
//   1  CloseEvent(own event)
//   2  BuildBiosLanguageStructure
//      LocateProtocol(BoardInfoProtocol), only when start-up found no board record and the
//      pass is still pending (LocateLateBoardInfo)
//   3  RunDynamicUpdatePass (does nothing when start-up ran it, or without a board record)
//   4  ReadyToBootHook, if there is a board record that has one  not examined
//   5  Legacy Region2: LocateHandleBuffer, HandleProtocol(first handle), FreePool
//   6  Legacy BIOS: the same (5 and 6: KeepLegacyInterfaces)
//   7  with Legacy Region2: PlaceTableInLegacyRegion, then PlaceEntryPointInFSegment (a 2.x
//      entry point), then PlaceSmbios3EntryPointInFSegment (an SMBIOS 3 one)
//   8  PlaceLegacyModule                                          not examined
//   9  RefreshEntryPoint of every published entry point, in one bracket
//  10  InstallConfigurationTable(SMBIOS_TABLE_GUID, CurrentEntryPoint), for a 2.x entry point,
//      then InstallConfigurationTable(SMBIOS3_TABLE_GUID, the SMBIOS 3 one), for an SMBIOS 3
//      entry point                                                not examined
//  11  PublishedEventGroup1, then PublishedEventGroup2: CreateEventEx, SignalEvent, CloseEvent
//      (AnnounceToEventGroup)
//
// The language structure and the board hook run before the placement, so what they change is
// part of the placed table; the configuration table is installed after the final refresh, so
// its first reader sees the final address, length, count and checksums.
#include "driver/core/driver_state.h"
#include "driver/core/entry_point.h"
#include "driver/dynamic/dynamic.h"
#include "driver/lifecycle/legacy_placement.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/lifecycle/lifecycle_internal.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/uefi_guids.h"

namespace {

// Steps 2 to 4: everything that still changes the table before it is placed. A board driver
// dispatched after this one gets its data applied here, as it would have been at start-up.
void CompleteTable() {
  BuildBiosLanguageStructure();
  LocateLateBoardInfo();
  RunDynamicUpdatePass();
  CallReadyToBootHook();
}

// Steps 5 to 8: the kept legacy interfaces, then the three placements.
void PlaceInLegacyRegion() {
  KeepLegacyInterfaces();
  if (LegacyRegionKept()) {
    PlaceTableInLegacyRegion();
    PlaceEntryPointInFSegment();
    PlaceSmbios3EntryPointInFSegment();
  }
  IgnoreStatus(PlaceLegacyModule());
}

// Steps 9 to 11.
void Publish() {
  RefreshCurrentEntryPoints();
  if (PublishesSmbios2EntryPoint()) {
    IgnoreStatus(InstallConfigurationTableEntry(&kSmbiosTableGuid, gDriver.Core.CurrentEntryPoint));
  }
  if (PublishesSmbios3EntryPoint()) {
    IgnoreStatus(
        InstallConfigurationTableEntry(&kSmbios3TableGuid, gDriver.Core.CurrentSmbios3EntryPoint));
  }
  AnnounceToEventGroup(&kPublishedEventGroup1Guid);
  AnnounceToEventGroup(&kPublishedEventGroup2Guid);
}

}  // namespace

VOID EFIAPI ReadyToBootPublish(EFI_EVENT Event, VOID* Context) {
  static_cast<void>(Context);
  // Closing the event keeps the group from calling again; should the close fail, the flag still
  // makes a later signal do nothing (a second placement would release the legacy area as pool).
  if (gDriver.Lifecycle.Published != 0) return;
  gDriver.Lifecycle.Published = 1;
  IgnoreStatus(CloseFirmwareEvent(Event));
  CompleteTable();
  PlaceInLegacyRegion();
  Publish();
}

EFI_STATUS JoinReadyToBootPublication() {
  // Taken here, in the file that defines it, the notification's address is PC-relative; taken
  // in another file, the compiler reaches it through _GLOBAL_OFFSET_TABLE_, which a firmware
  // image does not provide.
  EFI_EVENT event = nullptr;
  return JoinReadyToBootGroup(TPL_CALLBACK, ReadyToBootPublish, nullptr, &event);
}

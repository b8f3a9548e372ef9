// Ready-to-boot publication: the notification that start-up registers in the
// EFI_EVENT_GROUP_READY_TO_BOOT group. It completes the table, places it and its entry point in
// the legacy region, publishes the entry point as the SMBIOS configuration table and announces
// the publication through two event groups.
//
// Order, once per boot:
//
//   1  CloseEvent(own event)
//   2  BuildBiosLanguageStructure
//   3  RunDynamicUpdatePass (does nothing when start-up ran it)
//   4  ReadyToBootHook, if there is a board record that has one  not examined
//   5  Legacy Region2: LocateHandleBuffer, HandleProtocol(first handle), FreePool
//   6  Legacy BIOS: the same
//   7  with Legacy Region2: PlaceTableInLegacyRegion, then PlaceEntryPointInFSegment
//   8  PlaceLegacyModule                                          not examined
//   9  RefreshEntryPoint
//  10  InstallConfigurationTable(SMBIOS_TABLE_GUID, CurrentEntryPoint)  not examined
//  11  PublishedEventGroup1, then PublishedEventGroup2: CreateEventEx, SignalEvent, CloseEvent
//
// The language structure and the board hook run before the placement, so what they change is
// part of the placed table; the configuration table is installed after the final refresh, so
// its first reader sees the final address, length, count and checksums.
#include "driver/core/entry_point.h"
#include "driver/driver_state.h"
#include "driver/dynamic/dynamic.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/lifecycle/lifecycle_internal.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/uefi_guids.h"

namespace {

EFI_BOOT_SERVICES* BootServices() {
  return gDriver.Platform.BootServices;
}

// The notify function of the two announcement events: signalling a group runs the functions
// of the other drivers' events in it; this one has nothing to do.
VOID EFIAPI AnnouncementNotify(EFI_EVENT, VOID*) {}

// The interface on the first handle that carries the protocol, or null.
VOID* LocateOnFirstHandle(const EFI_GUID* guid) {
  EFI_GUID* protocol = const_cast<EFI_GUID*>(guid);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(
          BootServices()->LocateHandleBuffer(ByProtocol, protocol, nullptr, &count, &handles))) {
    return nullptr;
  }
  VOID* interface = nullptr;
  if (count == 0 || EFI_ERROR(BootServices()->HandleProtocol(handles[0], protocol, &interface))) {
    interface = nullptr;
  }
  IgnoreStatus(BootServices()->FreePool(handles));
  return interface;
}

// Creates an event in the group, signals the group through it and closes it. An event that
// could not be created is neither signalled nor closed: there is no event to name.
void AnnounceToGroup(const EFI_GUID* group) {
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AnnouncementNotify,
                                              nullptr, group, &event))) {
    return;
  }
  IgnoreStatus(BootServices()->SignalEvent(event));
  IgnoreStatus(BootServices()->CloseEvent(event));
}

// Steps 2 to 4: everything that still changes the table before it is placed.
void CompleteTable() {
  BuildBiosLanguageStructure();
  IgnoreStatus(RunDynamicUpdatePass());
  BoardInfoProtocol* board = gDriver.Dynamic.BoardInfo;
  if (board != nullptr) CallBoardHook(board->ReadyToBootHook);
}

// Steps 5 to 8: the kept legacy interfaces, then the three placements.
void PlaceInLegacyRegion() {
  gDriver.Platform.LegacyRegion =
      static_cast<EFI_LEGACY_REGION2_PROTOCOL*>(LocateOnFirstHandle(&kLegacyRegion2ProtocolGuid));
  gDriver.Platform.LegacyBios =
      static_cast<EFI_LEGACY_BIOS_PROTOCOL*>(LocateOnFirstHandle(&kLegacyBiosProtocolGuid));
  if (gDriver.Platform.LegacyRegion != nullptr) {
    PlaceTableInLegacyRegion();
    PlaceEntryPointInFSegment();
  }
  IgnoreStatus(PlaceLegacyModule());
}

// Steps 9 to 11.
void Publish() {
  RefreshEntryPoint(gDriver.Core.CurrentEntryPoint);
  IgnoreStatus(BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&kSmbiosTableGuid),
                                                         gDriver.Core.CurrentEntryPoint));
  AnnounceToGroup(&kPublishedEventGroup1Guid);
  AnnounceToGroup(&kPublishedEventGroup2Guid);
}

}  // namespace

VOID EFIAPI ReadyToBootPublish(EFI_EVENT Event, VOID* Context) {
  static_cast<void>(Context);
  // Closing the event keeps the group from calling again; should the close fail, the flag still
  // makes a later signal do nothing (a second placement would release the legacy area as pool).
  if (gDriver.Lifecycle.Published != 0) return;
  gDriver.Lifecycle.Published = 1;
  IgnoreStatus(BootServices()->CloseEvent(Event));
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

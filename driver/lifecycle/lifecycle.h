// Driver lifecycle: entry and table load, start-up completion, ready-to-boot publication and
// legacy placement. This header is the host's door to the driver: DriverEntry is the driver's
// image entry point, ReadyToBootPublish the notification start-up registers, and ResetDriver
// the reset a host needs between simulated boots.
#pragma once

#include "driver/platform/driver_settings.h"
#include "driver/platform/system_table.h"

// EFI_SUCCESS once the interface record is installed (or its installation attempted). When
// start-up gives up it has installed nothing, registered no event and released every pool
// block it obtained, and returns: EFI_OUT_OF_RESOURCES when the entry point copy cannot be
// allocated; the status of ReadVolumeFileSection when no volume yields the table image;
// EFI_VOLUME_CORRUPTED when the section is shorter than its 16-byte GUID, the table is longer
// than 65535 bytes, or its structures do not reach an end-of-table structure within the table
// (or one has a Length below 4); the AllocatePool status when the table's runtime buffer cannot
// be allocated.
extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// The ready-to-boot notification.
VOID EFIAPI ReadyToBootPublish(EFI_EVENT Event, VOID* Context);

// Puts every driver-wide variable back to its load value: the kept firmware pointers, the
// build's settings and the state of the layers above them. The driver then starts as freshly
// loaded. A host that boots the linked driver with other settings calls SetDriverSettings
// (driver/platform/driver_settings.h) after this.
void ResetDriver();

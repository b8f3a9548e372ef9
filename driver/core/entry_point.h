// Keeping the SMBIOS 2.x entry point ("_SM_" / "_DMI_") in step with the live table: its layout
// and template are entry_point_template.h's.
#pragma once

#include "driver/core/entry_point_template.h"
#include "driver/platform/uefi_types.h"

// Makes the entry point at ep writable: UnLock of the whole F segment when ep lies there and the
// legacy region protocol is known (EFI_SUCCESS, and no call, otherwise). On failure the segment
// stays as it is and must not be written or closed.
EFI_STATUS OpenEntryPoint(const UINT8* ep);
// Lock of the F segment after a successful OpenEntryPoint that unlocked it.
void CloseEntryPoint(const UINT8* ep);
// Recomputes the table fields and both checksums of the entry point at ep from the live table;
// the caller has opened it.
void WriteEntryPoint(UINT8* ep);

// Open, write, close. An F-segment entry point whose UnLock fails is left as it stands, and not
// locked.
void RefreshEntryPoint(UINT8* ep);
// RefreshEntryPoint of the current entry point.
void RefreshCurrentEntryPoint();

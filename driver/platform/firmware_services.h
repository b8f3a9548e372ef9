// The routines the driver builds on the firmware's services: keeping the firmware tables,
// pool allocation, variable reads that grow their buffer, the ready-to-boot group, the
// configuration table and the HOB list.
#pragma once

#include "driver/platform/system_table.h"

// Marks a firmware result the driver deliberately does not examine, so every such place can be
// found.
inline void IgnoreStatus(EFI_STATUS) {}

// Keeps the image handle, the system table and its boot and runtime services tables, once:
// later calls change nothing.
void RecordSystemTable(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// AllocatePool(EfiBootServicesData, size); null when the allocation fails.
VOID* AllocateBootDataPool(UINTN size);

// Reads a variable into *buffer. When the value is longer than *size, reads it instead into a
// new boot-services pool buffer of the size the firmware reports and stores that buffer in
// *buffer (the caller's own buffer is not released); the new buffer then belongs to the caller,
// whatever the second read returns. A null *buffer starts with size 0.
EFI_STATUS GetVariableIntoPool(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                               UINTN* size, VOID** buffer);

// CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, notify, context, ready-to-boot group, event).
EFI_STATUS JoinReadyToBootGroup(EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                EFI_EVENT* event);

// VendorTable of the first configuration table entry with the GUID, or null.
VOID* FindConfigurationTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID* guid);

// Moves *cursor to the next HOB of the type after the one under it. EFI_NOT_FOUND (cursor
// unchanged) at the end of the list, EFI_INVALID_PARAMETER for a null cursor.
EFI_STATUS SeekHobType(UINT16 type, const UINT8** cursor);

// Moves *cursor to the next GUID-extension HOB with the name GUID after the one under it; a
// GUID-extension HOB whose HobLength leaves no room for a name is passed over. The cursor is
// unchanged on failure: EFI_NOT_FOUND at the end of the list, EFI_INVALID_PARAMETER for a null
// GUID or cursor.
EFI_STATUS SeekGuidHob(const EFI_GUID* guid, const UINT8** cursor);

// The routines the driver builds on the firmware's services: keeping the firmware tables, pool,
// variable reads, protocol and handle lookups, volume reads, events, the configuration table,
// the legacy-range bracket and the CSM16 call, and the HOB list. Every call the driver makes
// through a firmware pointer is made here; the kept pointers themselves stay in this folder
// (kept_firmware.h).
#pragma once

#include "driver/platform/legacy_bios.h"
#include "driver/platform/system_table.h"

// Marks a result the driver deliberately does not examine, so every such place can be found: a
// status, or the truth value of a routine that cannot fail where it is called.
inline void IgnoreStatus(EFI_STATUS) {}

// ---- The firmware tables ------------------------------------------------------------------

// Keeps the image handle, the system table and its boot and runtime services tables, once:
// later calls change nothing.
void RecordSystemTable(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// Forgets every kept pointer and interface: all null, as when the driver is loaded.
void ResetKeptFirmware();

// VendorTable of the first configuration table entry with the GUID, or null.
VOID* FindConfigurationTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID* guid);
// The same search in the kept system table's configuration table.
VOID* FindKeptConfigurationTable(const EFI_GUID* guid);

// InstallConfigurationTable(guid, table): the entry is added, or replaced.
EFI_STATUS InstallConfigurationTableEntry(const EFI_GUID* guid, VOID* table);

// ---- Pool ---------------------------------------------------------------------------------

// AllocatePool(EfiBootServicesData, size); null when the allocation fails.
VOID* AllocateBootDataPool(UINTN size);
// AllocatePool(EfiRuntimeServicesData, size, buffer); its status. *buffer is written only by
// the firmware.
EFI_STATUS AllocateRuntimeData(UINTN size, VOID** buffer);
// AllocatePool(EfiRuntimeServicesData, size); null when the firmware has none.
UINT8* AllocateRuntimePool(UINTN size);
// FreePool(buffer). Releasing a block the driver obtained cannot be helped by looking at the
// result, so it is not examined.
void ReleasePool(VOID* buffer);
// AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, the pages that hold `size` bytes,
// `highest`): pages of runtime-services data that end at or below `highest`; null when the
// firmware has none.
UINT8* AllocateRuntimePagesBelow(UINTN size, EFI_PHYSICAL_ADDRESS highest);
// FreePages(buffer, the pages that hold `size` bytes) of pages from AllocateRuntimePagesBelow;
// not examined, as ReleasePool.
void ReleasePages(VOID* buffer, UINTN size);
// SetMem(buffer, size, value).
void FirmwareFill(VOID* buffer, UINTN size, UINT8 value);

// ---- Variables ----------------------------------------------------------------------------

// GetVariable(name, vendor, attributes, size, buffer), as the firmware answers it.
EFI_STATUS ReadVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                        VOID* buffer);

// Reads a variable into *buffer. When the value is longer than *size, reads it instead into a
// new boot-services pool buffer of the size the firmware reports and stores that buffer in
// *buffer (the caller's own buffer is not released); the new buffer then belongs to the caller,
// whatever the second read returns. A null *buffer starts with size 0.
EFI_STATUS GetVariableIntoPool(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                               UINTN* size, VOID** buffer);

// ---- Protocols, handles and volumes -------------------------------------------------------

// LocateProtocol(guid, no registration, interface): the first instance installed. *interface
// is written only by the firmware.
EFI_STATUS LocateInterface(const EFI_GUID* guid, VOID** interface);

// The interface on the first handle that carries the protocol, or null: LocateHandleBuffer,
// HandleProtocol of the first handle (when there is one), then FreePool of the handle buffer.
VOID* LocateOnFirstHandle(const EFI_GUID* guid);

// InstallProtocolInterface on the existing handle (passed through a variable of its own, as the
// firmware may write it), as a native interface.
EFI_STATUS InstallInterface(EFI_HANDLE handle, const EFI_GUID* guid, VOID* interface);

// Reads section instance 0 of the type from the named file, from the first firmware volume that
// yields it. *buffer must be null on entry; on success the caller owns the new pool buffer.
// Otherwise an error: the last HandleProtocol or ReadSection failure, EFI_NOT_FOUND when the
// last volume answered with a warning (its buffer is released) or there is no volume, or the
// LocateHandleBuffer failure.
EFI_STATUS ReadVolumeFileSection(const EFI_GUID* name, UINT8 sectionType, VOID** buffer,
                                 UINTN* size);

// ---- Events -------------------------------------------------------------------------------

// CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, notify, context, ready-to-boot group, event).
EFI_STATUS JoinReadyToBootGroup(EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                EFI_EVENT* event);

// CloseEvent(event).
EFI_STATUS CloseFirmwareEvent(EFI_EVENT event);

// Creates an event in the group (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, a notify function with
// nothing to do), signals the group through it and closes it. An event that could not be
// created is neither signalled nor closed: there is no event to name.
void AnnounceToEventGroup(const EFI_GUID* group);

// ---- The legacy region --------------------------------------------------------------------

// Locates the Legacy Region2 interface, then the Legacy BIOS interface, each on the first
// handle that carries it (LocateOnFirstHandle), and keeps them; a missing one is kept as null.
void KeepLegacyInterfaces();
bool LegacyRegionKept();
bool LegacyBiosKept();

// The bracket around every write to the legacy region. OpenLegacyRange is UnLock(start, length)
// of the kept Legacy Region2 interface: on an error the range stays read-only and must not be
// written. CloseLegacyRange is Lock of the same range; its status is not examined, as nothing
// the driver could do would lock the range after a refusal. Without a kept interface neither
// calls the firmware, and OpenLegacyRange answers EFI_NOT_READY.
EFI_STATUS OpenLegacyRange(UINT32 start, UINT32 length);
void CloseLegacyRange(UINT32 start, UINT32 length);

// Open, write() (an EFI_STATUS), close: the status of write(). A range that cannot be opened is
// neither written nor closed, and the UnLock status is returned.
template <typename Write>
EFI_STATUS WithLegacyRangeOpen(UINT32 start, UINT32 length, Write write) {
  EFI_STATUS status = OpenLegacyRange(start, length);
  if (EFI_ERROR(status)) return status;
  status = write();
  CloseLegacyRange(start, length);
  return status;
}

// FarCall86(segment, offset, registers, no stack) of the kept Legacy BIOS interface: the 16-bit
// code's registers on return are in *registers. Its Boolean result is not relied on. Nothing is
// called without a kept interface.
void CallCompatibility16(UINT16 segment, UINT16 offset, EFI_IA32_REGISTER_SET* registers);

// ---- The HOB list -------------------------------------------------------------------------

// Moves *cursor to the next HOB of the type after the one under it. EFI_NOT_FOUND (cursor
// unchanged) at the end of the list, EFI_INVALID_PARAMETER for a null cursor.
EFI_STATUS SeekHobType(UINT16 type, const UINT8** cursor);

// Moves *cursor to the next GUID-extension HOB with the name GUID after the one under it; a
// GUID-extension HOB whose HobLength leaves no room for a name is passed over. The cursor is
// unchanged on failure: EFI_NOT_FOUND at the end of the list, EFI_INVALID_PARAMETER for a null
// GUID or cursor.
EFI_STATUS SeekGuidHob(const EFI_GUID* guid, const UINT8** cursor);

// The members of gSmbiosInterface, inside the protocol folder. Other drivers reach them only
// through the installed record; the driver itself calls EraseByHandle and ReplaceByHandle,
// declared in smbios_interface.h.
//
// The standard members carry an Smbios prefix because their PI names (Add, Remove, ...) are too
// general for driver-wide names; FindFreeHandle and RefreshEntryPoint carry it because the core
// routines they wrap already own those names.
#pragma once

#include "driver/core/structure_table.h"
#include "driver/protocol/smbios_interface.h"

// EFI_SMBIOS_PROTOCOL members: This is taken and ignored.
EFI_STATUS EFIAPI SmbiosAdd(const SmbiosInterface* This, EFI_HANDLE ProducerHandle,
                            EFI_SMBIOS_HANDLE* SmbiosHandle, EFI_SMBIOS_TABLE_HEADER* Record);
EFI_STATUS EFIAPI SmbiosUpdateString(const SmbiosInterface* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                     UINTN* StringNumber, CHAR8* String);
EFI_STATUS EFIAPI SmbiosRemove(const SmbiosInterface* This, EFI_SMBIOS_HANDLE SmbiosHandle);
EFI_STATUS EFIAPI SmbiosGetNext(const SmbiosInterface* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                EFI_SMBIOS_TYPE* Type, EFI_SMBIOS_TABLE_HEADER** Record,
                                EFI_HANDLE* ProducerHandle);

// Extended members: no interface parameter, and none of them touches the producer registry.
VOID* EFIAPI QueryEntryPoint();
VOID* EFIAPI QueryScratchArea();
UINT16 EFIAPI QueryTableSize();
UINT16 EFIAPI SmbiosFindFreeHandle();
EFI_STATUS EFIAPI InsertAutoHandle(VOID* Record, UINT16 Size);
EFI_STATUS EFIAPI InsertWithHandle(UINT16 Handle, VOID* Record, UINT16 Size);
EFI_STATUS EFIAPI CopyOutByHandle(UINT16 Handle, VOID** Buffer, UINT16* Size);
EFI_STATUS EFIAPI CopyOutByType(UINT8 Type, UINT8 Instance, VOID** Buffer, UINT16* Size);
EFI_STATUS EFIAPI SmbiosRefreshEntryPoint();

// EraseByHandle, also handing back (when not null) the figures the entry point was refreshed
// with, for Remove's own refresh.
EFI_STATUS EraseHandle(UINT16 Handle, TableFigures* figures);

// SmbiosInterface: the 128-byte record installed under EFI_SMBIOS_PROTOCOL. Its head is the PI
// EFI_SMBIOS_PROTOCOL; the eleven extended operations follow in the same record, for drivers of
// this firmware that treat the interface as the longer record.
//
//   offset  member               offset  member
//   0x00    Add                  0x48    InsertAutoHandle
//   0x08    UpdateString         0x50    InsertWithHandle
//   0x10    Remove               0x58    EraseByHandle
//   0x18    GetNext              0x60    CopyOutByHandle
//   0x20    MajorVersion (2)     0x68    CopyOutByType
//   0x21    MinorVersion (6)     0x70    ReplaceByHandle
//   0x22    6 zero bytes         0x78    RefreshEntryPoint
//   0x28    QueryEntryPoint
//   0x30    QueryScratchArea
//   0x38    QueryTableSize
//   0x40    FindFreeHandle
//
// The standard members take the interface as This and ignore it; the extended members take no
// interface parameter.
#pragma once

#include "driver/platform/uefi_types.h"

using EFI_SMBIOS_HANDLE = UINT16;
using EFI_SMBIOS_TYPE = UINT8;

// The value drivers built for the current PI interface pass to Add for an automatically chosen
// handle (earlier ones pass 0, which Add takes the same way); GetNext's start and end value too.
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

struct EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  UINT8 Length;
  EFI_SMBIOS_HANDLE Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

struct SmbiosInterface;

using EFI_SMBIOS_ADD = EFI_STATUS(EFIAPI*)(const SmbiosInterface* This, EFI_HANDLE ProducerHandle,
                                           EFI_SMBIOS_HANDLE* SmbiosHandle,
                                           EFI_SMBIOS_TABLE_HEADER* Record);
using EFI_SMBIOS_UPDATE_STRING = EFI_STATUS(EFIAPI*)(const SmbiosInterface* This,
                                                     EFI_SMBIOS_HANDLE* SmbiosHandle,
                                                     UINTN* StringNumber, CHAR8* String);
using EFI_SMBIOS_REMOVE = EFI_STATUS(EFIAPI*)(const SmbiosInterface* This,
                                              EFI_SMBIOS_HANDLE SmbiosHandle);
using EFI_SMBIOS_GET_NEXT = EFI_STATUS(EFIAPI*)(const SmbiosInterface* This,
                                                EFI_SMBIOS_HANDLE* SmbiosHandle,
                                                EFI_SMBIOS_TYPE* Type,
                                                EFI_SMBIOS_TABLE_HEADER** Record,
                                                EFI_HANDLE* ProducerHandle);

using SMBIOS_QUERY_ENTRY_POINT = VOID*(EFIAPI*)();
using SMBIOS_QUERY_SCRATCH_AREA = VOID*(EFIAPI*)();
using SMBIOS_QUERY_TABLE_SIZE = UINT16(EFIAPI*)();
using SMBIOS_FIND_FREE_HANDLE = UINT16(EFIAPI*)();
using SMBIOS_INSERT_AUTO_HANDLE = EFI_STATUS(EFIAPI*)(VOID* Record, UINT16 Size);
using SMBIOS_INSERT_WITH_HANDLE = EFI_STATUS(EFIAPI*)(UINT16 Handle, VOID* Record, UINT16 Size);
using SMBIOS_ERASE_BY_HANDLE = EFI_STATUS(EFIAPI*)(UINT16 Handle);
using SMBIOS_COPY_OUT_BY_HANDLE = EFI_STATUS(EFIAPI*)(UINT16 Handle, VOID** Buffer, UINT16* Size);
using SMBIOS_COPY_OUT_BY_TYPE = EFI_STATUS(EFIAPI*)(UINT8 Type, UINT8 Instance, VOID** Buffer,
                                                    UINT16* Size);
using SMBIOS_REPLACE_BY_HANDLE = EFI_STATUS(EFIAPI*)(UINT16 Handle, VOID* Record, UINT16 Size);
using SMBIOS_REFRESH_ENTRY_POINT = EFI_STATUS(EFIAPI*)();

struct SmbiosInterface {
  EFI_SMBIOS_ADD Add;
  EFI_SMBIOS_UPDATE_STRING UpdateString;
  EFI_SMBIOS_REMOVE Remove;
  EFI_SMBIOS_GET_NEXT GetNext;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 Zero[6];
  SMBIOS_QUERY_ENTRY_POINT QueryEntryPoint;
  SMBIOS_QUERY_SCRATCH_AREA QueryScratchArea;
  SMBIOS_QUERY_TABLE_SIZE QueryTableSize;
  SMBIOS_FIND_FREE_HANDLE FindFreeHandle;
  SMBIOS_INSERT_AUTO_HANDLE InsertAutoHandle;
  SMBIOS_INSERT_WITH_HANDLE InsertWithHandle;
  SMBIOS_ERASE_BY_HANDLE EraseByHandle;
  SMBIOS_COPY_OUT_BY_HANDLE CopyOutByHandle;
  SMBIOS_COPY_OUT_BY_TYPE CopyOutByType;
  SMBIOS_REPLACE_BY_HANDLE ReplaceByHandle;
  SMBIOS_REFRESH_ENTRY_POINT RefreshEntryPoint;
};
static_assert(offsetof(SmbiosInterface, Add) == 0x00);
static_assert(offsetof(SmbiosInterface, UpdateString) == 0x08);
static_assert(offsetof(SmbiosInterface, Remove) == 0x10);
static_assert(offsetof(SmbiosInterface, GetNext) == 0x18);
static_assert(offsetof(SmbiosInterface, MajorVersion) == 0x20);
static_assert(offsetof(SmbiosInterface, MinorVersion) == 0x21);
static_assert(offsetof(SmbiosInterface, Zero) == 0x22);
static_assert(offsetof(SmbiosInterface, QueryEntryPoint) == 0x28);
static_assert(offsetof(SmbiosInterface, QueryScratchArea) == 0x30);
static_assert(offsetof(SmbiosInterface, QueryTableSize) == 0x38);
static_assert(offsetof(SmbiosInterface, FindFreeHandle) == 0x40);
static_assert(offsetof(SmbiosInterface, InsertAutoHandle) == 0x48);
static_assert(offsetof(SmbiosInterface, InsertWithHandle) == 0x50);
static_assert(offsetof(SmbiosInterface, EraseByHandle) == 0x58);
static_assert(offsetof(SmbiosInterface, CopyOutByHandle) == 0x60);
static_assert(offsetof(SmbiosInterface, CopyOutByType) == 0x68);
static_assert(offsetof(SmbiosInterface, ReplaceByHandle) == 0x70);
static_assert(offsetof(SmbiosInterface, RefreshEntryPoint) == 0x78);
static_assert(sizeof(SmbiosInterface) == 128);

// The record the driver installs. Constant: callers only read it.
extern const SmbiosInterface gSmbiosInterface;

// The extended operations the driver itself uses.
EFI_STATUS EFIAPI EraseByHandle(UINT16 Handle);
EFI_STATUS EFIAPI ReplaceByHandle(UINT16 Handle, VOID* Record, UINT16 Size);

// The extended operations of the interface record (offsets 0x28 to 0x78): thin entries onto the
// structure table core for drivers of this firmware. They take no interface parameter and never
// touch the producer registry: a structure they insert under a handle that had a slot inherits
// it, and a structure they erase leaves its slot behind.
//
// Copies handed out by CopyOutByHandle and CopyOutByType are EfiBootServicesData pool of exactly
// one structure's span; they belong to the caller, who releases them with FreePool.
#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/firmware_services.h"
#include "driver/protocol/protocol_operations.h"

namespace {

// Hands the caller a boot-services pool copy of the structure, or, for a null structure (none
// found), EFI_INVALID_PARAMETER. On every failure *Buffer is null and *Size is 0.
EFI_STATUS CopyOut(const UINT8* structure, VOID** Buffer, UINT16* Size) {
  *Buffer = nullptr;
  *Size = 0;
  if (structure == nullptr) return EFI_INVALID_PARAMETER;
  UINT16 span = StructureSpan(structure);
  *Size = span;
  *Buffer = AllocateBootDataPool(span);
  if (*Buffer == nullptr) {
    *Size = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes(*Buffer, structure, span);
  return EFI_SUCCESS;
}

}  // namespace

VOID* EFIAPI QueryEntryPoint() {
  return QueriedEntryPoint();
}

VOID* EFIAPI QueryScratchArea() {
  return gDriver.Core.ScratchArea;
}

// The buffer length, not the bytes in use: in the legacy region, the capacity of the area.
UINT16 EFIAPI QueryTableSize() {
  return gDriver.Core.Table.BufferLength;
}

UINT16 EFIAPI SmbiosFindFreeHandle() {
  return FindFreeHandle();
}

// The handle the structure received is left in the Handle field of the caller's record, unless
// the record is a structure of the live table (table_edits.h); the new structure is then the
// one just before the end-of-table structure.
EFI_STATUS EFIAPI InsertAutoHandle(VOID* Record, UINT16 Size) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  return TableInsert(static_cast<UINT8*>(Record), Size, kAutomaticHandle);
}

// Handle 0xFFFF makes this an automatic insertion, exactly as InsertAutoHandle.
EFI_STATUS EFIAPI InsertWithHandle(UINT16 Handle, VOID* Record, UINT16 Size) {
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  return TableInsert(static_cast<UINT8*>(Record), Size, Handle);
}

// EFI_NOT_FOUND for a handle not in the table; otherwise what TableDelete says (it refuses the
// end-of-table structure, which every walk depends on, with EFI_INVALID_PARAMETER).
EFI_STATUS EFIAPI EraseByHandle(UINT16 Handle) {
  return EraseHandle(Handle, nullptr);
}

// The structure LocateByHandle would find, found by the walk that also surveys the table for
// the deletion.
EFI_STATUS EraseHandle(UINT16 Handle, TableFigures* figures) {
  EditSurvey survey = SurveyForHandle(Handle);
  if (!survey.Found) return EFI_NOT_FOUND;
  return TableDeleteFound(survey, figures);
}

EFI_STATUS EFIAPI CopyOutByHandle(UINT16 Handle, VOID** Buffer, UINT16* Size) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* cursor = gDriver.Core.Table.Base;
  return CopyOut(LocateByHandle(&cursor, Handle) ? cursor : nullptr, Buffer, Size);
}

// The Instance-th structure of the type from the start of the table (from 1); type 127 copies
// the end-of-table structure whatever Instance is. There is no 0th structure of a type.
EFI_STATUS EFIAPI CopyOutByType(UINT8 Type, UINT8 Instance, VOID** Buffer, UINT16* Size) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (Instance == 0 && Type != kEndOfTableType) return CopyOut(nullptr, Buffer, Size);
  UINT8* cursor = gDriver.Core.Table.Base;
  UINT8* found = nullptr;
  bool located = LocateByType(&cursor, &found, Type, Instance);
  return CopyOut(located ? found : nullptr, Buffer, Size);
}

// The record takes the old structure's handle and lands before the first structure with a
// higher handle. EFI_NOT_FOUND for an absent handle; otherwise the status of the replacement,
// which is the status the erase or the insertion would give. The replacement is one edit: when
// it fails, the old structure is still in its place and the table is as it was.
EFI_STATUS EFIAPI ReplaceByHandle(UINT16 Handle, VOID* Record, UINT16 Size) {
  // One walk finds the structure (as LocateByHandle from Base) and surveys the table for the
  // replacement.
  EditSurvey survey = SurveyForHandle(Handle);
  if (!survey.Found) return EFI_NOT_FOUND;
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  return TableReplaceFound(survey, static_cast<UINT8*>(Record), Size);
}

EFI_STATUS EFIAPI SmbiosRefreshEntryPoint() {
  RefreshCurrentEntryPoints();
  return EFI_SUCCESS;
}

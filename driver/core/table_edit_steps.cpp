// The steps shared by TableInsert, TableDelete and TableReplace: the snapshot, the lock
// bracket, the commit rule, the record checks and the handle rules (table_edit_steps.h).
#include "driver/core/table_edit_steps.h"

#include "driver/core/table_state.h"
#include "driver/core/table_validation.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/firmware_services.h"

namespace {

bool EditsLockedArea() {
  return LegacyRegionKept() && gDriver.Core.Table.InLegacyRegion == 1;
}

// Start and Length are read from the table each time; an edit in the legacy region changes
// neither.
UINT32 AreaStart() {
  return static_cast<UINT32>(reinterpret_cast<UINTN>(gDriver.Core.Table.Base));
}

}  // namespace

UINT8* TakeSnapshot() {
  const StructureTable& table = gDriver.Core.Table;
  UINT8* snapshot = static_cast<UINT8*>(AllocateBootDataPool(table.BufferLength));
  if (snapshot != nullptr) CopyBytes(snapshot, table.Base, table.BufferLength);
  return snapshot;
}

EFI_STATUS OpenArea() {
  if (!EditsLockedArea()) return EFI_SUCCESS;
  return OpenLegacyRange(AreaStart(), gDriver.Core.Table.BufferLength);
}

void CloseArea() {
  if (!EditsLockedArea()) return;
  CloseLegacyRange(AreaStart(), gDriver.Core.Table.BufferLength);
}

void Commit(const PendingBuffer& pending) {
  if (pending.Buffer == nullptr) return;
  CommitEditedBuffer(pending.Buffer, pending.Length, pending.InPages);
}

RecordPlace PlaceOfRecord(const UINT8* record, UINT16 size) {
  UINTN start = reinterpret_cast<UINTN>(record);
  UINTN end = start + size;
  UINTN base = reinterpret_cast<UINTN>(gDriver.Core.Table.Base);
  UINTN limit = base + gDriver.Core.Table.BufferLength;
  if (end <= base || start >= limit) return RecordPlace::kOutside;
  if (start >= base && end <= limit) return RecordPlace::kInsideTable;
  return RecordPlace::kAcrossTable;
}

EFI_STATUS CheckInsertedRecord(const UINT8* record, UINT16 size) {
  if (!CheckRecordEnd(record, size)) return EFI_PROTOCOL_ERROR;
  if (IsEndOfTable(record)) return EFI_INVALID_PARAMETER;
  // Part of such a record would be read from the table as the edit rewrites it, and its Handle
  // field may be one of the table's own bytes.
  if (PlaceOfRecord(record, size) == RecordPlace::kAcrossTable) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

UINT32 FirstRaisedCandidate(UINT16 handle) {
  UINT32 highest = gDriver.Core.Table.HighestHandle;
  UINT32 inserted = handle == kAutomaticHandle ? highest : handle;
  return (inserted > highest ? inserted : highest) + 1;
}

EditSurvey SurveyLiveTable(const UINT8* skip, UINT16 handle) {
  return SurveyTable(gDriver.Core.Table.Base, skip, handle, FirstRaisedCandidate(handle));
}

EditSurvey SurveyForHandle(UINT16 handle) {
  return SurveyTable(gDriver.Core.Table.Base, nullptr, handle, FirstRaisedCandidate(handle), true);
}

bool RaisedEndOfTableHandle(UINT16 handle, const EditSurvey& survey, UINT16* raised) {
  // At least one more than the larger of the end-of-table handle and the inserted handle. In a
  // table whose handles are not in ascending order that value may already be held by a
  // structure; it would then be handed out again by the next automatic insertion, so the
  // lowest free handle from there on is taken. Neither the inserted handle (below the start)
  // nor a structure a replacement takes out (re-inserted under its own handle) changes which
  // handles are held.
  UINT32 candidate = FirstRaisedCandidate(handle);
  CoreAssert(candidate == survey.WindowStart);
  // All 64 handles of the window are held: the rest 64 candidates a walk. The end-of-table
  // structure, which LowestFreeHandleFrom does not count, holds HighestHandle, below them all.
  if (~survey.WindowHeld == 0)
    return LowestFreeHandleFrom(gDriver.Core.Table.Base, candidate + 64, raised);
  candidate += static_cast<UINT32>(__builtin_ctzll(~survey.WindowHeld));
  if (candidate >= kEnumerationHandle) return false;
  *raised = static_cast<UINT16>(candidate);
  return true;
}

bool TableLengthFits(UINT32 length) {
  return gDriver.Core.Table.InLegacyRegion == 1 || length <= kMaxTableLength;
}

const UINT8* RecordSource(const UINT8* record, UINT16 size, const UINT8* snapshot) {
  if (PlaceOfRecord(record, size) != RecordPlace::kInsideTable) return record;
  return snapshot + (record - gDriver.Core.Table.Base);
}

UINT16 AssignHandle(UINT8* record, UINT16 size, UINT16 handle) {
  StructureTable& table = gDriver.Core.Table;
  UINT16 assigned = handle;
  if (handle == kAutomaticHandle) {
    assigned = table.HighestHandle;
  } else if (handle > table.HighestHandle) {
    table.HighestHandle = handle;
  }
  // Written into a structure of the table, the handle would give two structures one handle.
  if (PlaceOfRecord(record, size) == RecordPlace::kOutside)
    WriteU16(record + kStructureHandleOffset, assigned);
  return assigned;
}

void PlaceRecord(UINT8* at, const UINT8* source, UINT16 size, UINT16 handle) {
  CopyBytes(at, source, size);
  WriteU16(at + kStructureHandleOffset, handle);
}

void RaiseEndOfTableHandle(UINT8* endOfTable, UINT16 raised) {
  StructureTable& table = gDriver.Core.Table;
  CoreAssert(IsEndOfTable(endOfTable));
  CoreAssert(raised > table.HighestHandle);
  if (table.HighestHandle >= HandleOf(endOfTable)) {
    table.HighestHandle = raised;
    WriteU16(endOfTable + kStructureHandleOffset, table.HighestHandle);
  }
}

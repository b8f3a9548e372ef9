// Edits of the live structure table: TableInsert and TableDelete, with the string routine the
// protocol operations need (SetStringAt).
//
// An insertion at position O (the first structure whose Handle is higher than the requested
// handle, or the end-of-table structure), in the destination buffer:
//
//   offset          size                     content
//   0               O                        structures before the position, unchanged
//   O               Size                     the caller's record, its Handle field assigned
//   O + Size        TableSpan(snapshot + O)  from the structure that was at O through the
//                                            end-of-table structure, copied from the snapshot;
//                                            the end-of-table Handle raised (invariant 2)
//   U + Size        up to the buffer end     not part of the table (U: bytes in use before)
//
// A deletion of the structure at offset O with span S:
//
//   offset          size                     content
//   0               O                        structures before it, unchanged
//   O               U - O - S                the structures after it, moved down by S
//   U - S           S (legacy region)        the old bytes, now free space for insertions
//
// The buffers, by where the table lives:
//
//   InLegacyRegion  table buffer                             edit
//   0               EfiRuntimeServicesData, BufferLength     a new buffer per edit, committed
//                   bytes (pool; pages below 4 GiB where     after success
//                   the pool's lies above and a 2.x entry
//                   point is published)
//   1               the reserved legacy area, capacity       in place, between UnLock and Lock
//                   BufferLength                             of the area
//
// Invariants:
//   1. A failed edit changes nothing: not the table, not HighestHandle, not the caller's record.
//      Every check and every allocation comes before the first write.
//   2. After every insertion, and after every edit, the end-of-table Handle equals
//      HighestHandle, and no other structure holds it; every insertion raises it to the lowest
//      handle no structure holds from one more than the larger of its old value and the inserted
//      handle (one more, in a table whose handles ascend), and it never reaches the reserved
//      handles 0xFFFE and 0xFFFF.
//   3. The buffer start-up allocated (Reallocated 0) is never released by an edit; each later
//      edit releases the buffer the previous one allocated.
//   4. The snapshot of TableInsert is EfiBootServicesData and is released before it returns.
//   5. In the legacy region the area is unlocked on entry and locked on exit, on every outcome.
//   6. A record inside the live table (table_edits.h) is copied from the snapshot and not
//      written.
//
// The lock bracket, the commit rule and the handle rules are the steps of table_edit_steps.h,
// shared with TableReplace.
#include "driver/core/table_edits.h"

#include "driver/core/driver_state.h"
#include "driver/core/structure_table.h"
#include "driver/core/table_edit_steps.h"
#include "driver/core/table_state.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/firmware_services.h"

namespace {

// ---- Insertion ---------------------------------------------------------------------------

// The checks of an insertion, before anything is allocated or written, from the survey of the
// live table. On success *raised is the handle the end-of-table structure takes.
EFI_STATUS ValidateInsertion(const UINT8* record, UINT16 size, UINT16 handle,
                             const EditSurvey& survey, UINT16* raised) {
  const StructureTable& table = gDriver.Core.Table;
  if (handle != kAutomaticHandle) {
    // 0xFFFE starts and ends a GetNext enumeration; no structure may hold it.
    if (handle == kEnumerationHandle) return EFI_INVALID_PARAMETER;
    if (survey.HandleHeld) return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = CheckInsertedRecord(record, size);
  if (EFI_ERROR(status)) return status;
  if (!RaisedEndOfTableHandle(handle, survey, raised)) return EFI_OUT_OF_RESOURCES;
  // Outside the legacy region the buffer grows by Size.
  if (!TableLengthFits(static_cast<UINT32>(table.BufferLength) + size)) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

// TableInsert's edit, run inside the bracket: checks, snapshot, destination, then the writes.
// Outside the legacy region the new buffer is handed back in *pending for the commit; inside it
// the table is rewritten in place. On failure nothing has been written and nothing is held.
// One walk of the live table (the survey) gives the position, the bytes in use, the handles
// held and the figures of the new table.
EFI_STATUS InsertRecord(UINT8* record, UINT16 size, UINT16 handle, UINT16* assignedHandle,
                        PendingBuffer* pending) {
  EditSurvey survey = SurveyLiveTable(nullptr, handle);
  UINT16 raised = 0;
  EFI_STATUS status = ValidateInsertion(record, size, handle, survey, &raised);
  if (EFI_ERROR(status)) return status;

  StructureTable& table = gDriver.Core.Table;
  UINT8* snapshot = TakeSnapshot();
  if (snapshot == nullptr) return EFI_OUT_OF_RESOURCES;

  // The position: the first structure whose Handle is higher than the handle, or the
  // end-of-table structure (with 0xFFFF no handle is higher). The snapshot holds the same bytes
  // at the same offsets as the live table.
  UINTN position = survey.Landing;
  UINT8* destination;
  if (table.InLegacyRegion == 1) {
    if (static_cast<UINT32>(survey.Used) + size > table.BufferLength) {
      ReleasePool(snapshot);
      return EFI_OUT_OF_RESOURCES;
    }
    destination = table.Base;
  } else {
    UINT16 length = static_cast<UINT16>(table.BufferLength + size);
    UINT8 inPages = 0;
    if (EFI_ERROR(AllocateTableBuffer(length, &destination, &inPages))) {
      ReleasePool(snapshot);
      return EFI_OUT_OF_RESOURCES;
    }
    // The buffer starts as the old one: the structures before the position now, the bytes the
    // record and the moved structures do not cover (any after the old table's end) last.
    CopyBytes(destination, table.Base, position);
    UINTN covered = static_cast<UINTN>(survey.Used) + size;
    if (covered < table.BufferLength)
      CopyBytes(destination + covered, table.Base + covered, table.BufferLength - covered);
    *pending = PendingBuffer{destination, length, inPages, TableFigures{0, 0, 0}};
  }
  // Nothing can fail from here on.

  const UINT8* source = RecordSource(record, size, snapshot);
  UINT16 assigned = AssignHandle(record, size, handle);
  PlaceRecord(destination + position, source, size, assigned);
  // From the structure that was at the position through the end-of-table structure.
  CopyBytes(destination + position + size, snapshot + position, survey.Used - position);
  RaiseEndOfTableHandle(destination + survey.EndOfTable + size, raised);

  // The record is one structure of exactly Size bytes (CheckRecordEnd), and not an
  // end-of-table structure.
  pending->Figures =
      TableFigures{static_cast<UINT16>(survey.Used + size), static_cast<UINT16>(survey.Count + 1),
                   survey.LargestOther > size ? survey.LargestOther : size};
  ReleasePool(snapshot);
  if (assignedHandle != nullptr) *assignedHandle = assigned;
  return EFI_SUCCESS;
}

// ---- Deletion ----------------------------------------------------------------------------

// TableDelete's edit, run inside the bracket: in the legacy region the structures after it move
// down in place; outside it the table without the structure is built in a new buffer, handed
// back in *pending for the commit.
// The survey (one walk) has left the structure out: it gives the bytes in use and the figures
// of the table without it.
EFI_STATUS DeleteStructure(UINT8* structure, const EditSurvey& survey, PendingBuffer* pending) {
  // Every walk depends on the end-of-table structure; it stays.
  if (IsEndOfTable(structure)) return EFI_INVALID_PARAMETER;

  StructureTable& table = gDriver.Core.Table;
  UINT16 span = StructureSpan(structure);
  UINTN offset = static_cast<UINTN>(structure - table.Base);
  TableFigures figures{static_cast<UINT16>(survey.Used - span),
                       static_cast<UINT16>(survey.Count - 1), survey.LargestOther};
  if (table.InLegacyRegion == 1) {
    // In place: BufferLength stays the capacity, and the S bytes after the new end become
    // free space.
    CopyBytes(structure, structure + span, survey.Used - offset - span);
    pending->Figures = figures;
    return EFI_SUCCESS;
  }

  UINT16 length = static_cast<UINT16>(table.BufferLength - span);
  UINT8* buffer = nullptr;
  UINT8 inPages = 0;
  if (EFI_ERROR(AllocateTableBuffer(length, &buffer, &inPages))) return EFI_OUT_OF_RESOURCES;
  CopyBytes(buffer, table.Base, offset);
  CopyBytes(buffer + offset, structure + span, table.BufferLength - offset - span);
  *pending = PendingBuffer{buffer, length, inPages, figures};
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS TableInsert(UINT8* record, UINT16 size, UINT16 handle, UINT16* assignedHandle,
                       TableFigures* figures) {
  return Bracketed(
      [&](PendingBuffer* pending) {
        return InsertRecord(record, size, handle, assignedHandle, pending);
      },
      figures);
}

EFI_STATUS TableDelete(UINT8* structure, TableFigures* figures) {
  return Bracketed(
      [&](PendingBuffer* pending) {
        return DeleteStructure(structure, SurveyLiveTable(structure, HandleOf(structure)), pending);
      },
      figures);
}

EFI_STATUS TableDeleteFound(const EditSurvey& survey, TableFigures* figures) {
  CoreAssert(survey.Found);
  UINT8* structure = gDriver.Core.Table.Base + survey.Skipped;
  return Bracketed(
      [&](PendingBuffer* pending) { return DeleteStructure(structure, survey, pending); }, figures);
}

void SetStringAt(UINT8* copy, UINT8 n, const CHAR8* newString) {
  UINTN newLength = StringLength(newString);
  CoreAssert(newLength >= 1 && newLength <= kLongestReplacementString);

  // The caller gives the number of a string the copy has: the lookup cannot miss.
  UINT8* string = StringAt(copy, n);
  UINT8* terminator = string;
  while (*terminator != 0)
    ++terminator;
  // The closing pair: the first two consecutive NULs from the string on. The tail runs from
  // just after the string's NUL through the second NUL of the pair; for the last string it is
  // the closing NUL alone.
  UINT8* pair = string;
  while (pair[0] != 0 || pair[1] != 0)
    ++pair;
  UINT8* tail = terminator + 1;
  UINTN tailLength = static_cast<UINTN>(pair + 2 - tail);

  UINT8 replacement = static_cast<UINT8>(newLength + 1);
  CopyBytes(string + replacement, tail, tailLength);
  CopyBytes(string, newString, replacement);
}

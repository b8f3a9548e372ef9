// TableReplace: one structure of the live table exchanged for a caller's record under the same
// handle, as a single edit. It gives the table that erasing the structure and then inserting
// the record with the structure's handle would give, but it checks and allocates everything
// before it writes anything, so a failure leaves the old structure in its place and the table,
// HighestHandle and the caller's record exactly as they were.
//
// The replaced structure R (offset O, span S) and the record (Size bytes). The record lands at
// offset P of the table without R: before the first other structure whose Handle is higher
// than R's, or before the end-of-table structure. Q is the offset, in the table as it stands,
// of the structure the record lands before. When Q lies before R:
//
//   offset          size           content
//   0               Q              structures before Q, unchanged
//   Q               Size           the record, Handle = R's handle
//   Q + Size        O - Q          structures from Q up to R
//   O + Size        end - O - S    the structures after R; the end-of-table Handle raised
//
// When Q lies after R:
//
//   offset          size           content
//   0               O              structures before R, unchanged
//   O               Q - O - S      structures between R and Q
//   Q - S           Size           the record, Handle = R's handle
//   Q - S + Size    end - Q        from Q through the end-of-table structure, its Handle raised
//
// end is BufferLength outside the legacy region (the whole buffer moves to a new one of
// BufferLength - S + Size bytes) and the bytes in use inside it (the area's capacity stays; the
// bytes after the new end are free space).
//
// Invariants (those of TableInsert and TableDelete):
//   1. Every check and every allocation comes before the first write; the snapshot
//      (EfiBootServicesData, BufferLength bytes) is allocated first and released before return.
//   2. The end-of-table Handle rises as an explicit-handle insertion of R's handle raises it (the
//      lowest handle no structure holds from one more than the larger of HighestHandle and R's
//      handle), and equals HighestHandle afterwards; it never reaches 0xFFFE.
//   3. The buffer start-up allocated is never released; the entry point is refreshed only
//      after a success; in the legacy region the area is unlocked on entry and locked on exit
//      on every outcome.
//   4. A record inside the live table (table_edits.h) is copied from the snapshot and not
//      written.
//
// The lock bracket, the commit rule and the handle rules are the steps of table_edit_steps.h,
// shared with TableInsert and TableDelete.
#include "driver/core/driver_state.h"
#include "driver/core/structure_table.h"
#include "driver/core/table_edit_steps.h"
#include "driver/core/table_edits.h"
#include "driver/core/table_state.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/firmware_services.h"

namespace {

// ---- Checks ------------------------------------------------------------------------------

// The refusals of the erase, then those of the insertion, in that order, so each failure gives
// the status the two edits would give. The survey has left the replaced structure out.
// On success *raised is the handle the end-of-table structure takes.
EFI_STATUS ValidateReplacement(const UINT8* replaced, const UINT8* record, UINT16 size,
                               const EditSurvey& survey, UINT16* raised) {
  const StructureTable& table = gDriver.Core.Table;
  // Every walk depends on the end-of-table structure; it cannot be taken out.
  if (IsEndOfTable(replaced)) return EFI_INVALID_PARAMETER;
  UINT16 handle = HandleOf(replaced);
  // A structure holding a reserved handle cannot be re-inserted under it: 0xFFFE is the
  // enumeration value, and 0xFFFF would be taken as a request for a new handle.
  if (handle == kEnumerationHandle || handle == kAutomaticHandle) return EFI_INVALID_PARAMETER;
  // Another structure with the handle (the end-of-table one included): after the erase the
  // insertion would find it and refuse.
  if (survey.HandleHeld) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckInsertedRecord(record, size);
  if (EFI_ERROR(status)) return status;
  if (!RaisedEndOfTableHandle(handle, survey, raised)) return EFI_OUT_OF_RESOURCES;
  UINT16 span = StructureSpan(replaced);
  if (!TableLengthFits(static_cast<UINT32>(table.BufferLength) - span + size))
    return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

// ---- The edit ----------------------------------------------------------------------------

// Appends bytes to the table being built.
struct Builder {
  UINT8* Destination;
  UINTN Written;
  void Put(const UINT8* from, UINTN n) {
    CopyBytes(Destination + Written, from, n);
    Written += n;
  }
};

// TableReplace's edit, run inside the bracket: checks, snapshot, destination, then the table
// rebuilt from the snapshot with the record in its new place. Outside the legacy region the
// new buffer is handed back in *pending for the commit.
// The survey (one walk of the live table, the replaced structure left out) gives the handles
// held, the landing place, the bytes in use and the figures of the table without it.
EFI_STATUS Replace(UINT8* replaced, const EditSurvey& survey, UINT8* record, UINT16 size,
                   PendingBuffer* pending) {
  UINT16 raised = 0;
  EFI_STATUS status = ValidateReplacement(replaced, record, size, survey, &raised);
  if (EFI_ERROR(status)) return status;

  StructureTable& table = gDriver.Core.Table;
  UINT16 handle = HandleOf(replaced);
  UINT16 span = StructureSpan(replaced);
  UINTN offset = static_cast<UINTN>(replaced - table.Base);
  UINTN used = survey.Used;

  UINT8* snapshot = TakeSnapshot();
  if (snapshot == nullptr) return EFI_OUT_OF_RESOURCES;

  UINT8* destination;
  UINTN end;  // bytes of the old buffer that the new layout carries over
  if (table.InLegacyRegion == 1) {
    if (used - span + size > table.BufferLength) {
      ReleasePool(snapshot);
      return EFI_OUT_OF_RESOURCES;
    }
    destination = table.Base;
    end = used;
  } else {
    UINT16 length = static_cast<UINT16>(table.BufferLength - span + size);
    UINT8 inPages = 0;
    if (EFI_ERROR(AllocateTableBuffer(length, &destination, &inPages))) {
      ReleasePool(snapshot);
      return EFI_OUT_OF_RESOURCES;
    }
    end = table.BufferLength;
    *pending = PendingBuffer{destination, length, inPages, TableFigures{0, 0, 0}};
  }
  // Nothing can fail from here on. In the legacy region the table is rebuilt in place, so every
  // byte is taken from the snapshot, the record's too when it lies in the table.

  const UINT8* source = RecordSource(record, size, snapshot);
  // The re-insertion is an explicit-handle insertion: HighestHandle rises to the handle.
  UINT16 assigned = AssignHandle(record, size, handle);

  // Where the record lands: the first structure other than the replaced one whose Handle is
  // higher, or the end-of-table structure; the snapshot holds the live table's bytes.
  UINTN landing = survey.Landing;
  Builder out{destination, 0};
  UINTN placed;
  if (landing < offset) {
    out.Put(snapshot, landing);
    placed = out.Written;
    out.Put(source, size);
    out.Put(snapshot + landing, offset - landing);
    out.Put(snapshot + offset + span, end - offset - span);
  } else {
    out.Put(snapshot, offset);
    out.Put(snapshot + offset + span, landing - offset - span);
    placed = out.Written;
    out.Put(source, size);
    out.Put(snapshot + landing, end - landing);
  }
  WriteU16(destination + placed + kStructureHandleOffset, assigned);
  // The end-of-table handle rises, as after every insertion. The end-of-table structure moved
  // by the record's size less the replaced span.
  RaiseEndOfTableHandle(destination + survey.EndOfTable - span + size, raised);
  pending->Figures = TableFigures{static_cast<UINT16>(used - span + size), survey.Count,
                                  survey.LargestOther > size ? survey.LargestOther : size};

  ReleasePool(snapshot);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS TableReplace(UINT8* structure, UINT8* record, UINT16 size, TableFigures* figures) {
  return Bracketed(
      [&](PendingBuffer* pending) {
        return Replace(structure, SurveyLiveTable(structure, HandleOf(structure)), record, size,
                       pending);
      },
      figures);
}

EFI_STATUS TableReplaceFound(const EditSurvey& survey, UINT8* record, UINT16 size,
                             TableFigures* figures) {
  CoreAssert(survey.Found);
  UINT8* structure = gDriver.Core.Table.Base + survey.Skipped;
  return Bracketed(
      [&](PendingBuffer* pending) { return Replace(structure, survey, record, size, pending); },
      figures);
}

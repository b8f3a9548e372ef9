// The steps every edit of the live table shares, inside the core folder: TableInsert, TableDelete
// and TableReplace are each built from them, so the lock bracket, the commit rule and the
// handle rules exist once.
//
// An edit runs as
//
//   Bracketed(edit):  OpenArea            UnLock of [Base, Base + BufferLength) in the legacy
//                                         region, when the Legacy Region2 interface is known
//                     OpenCurrentEntryPoints  UnLock of the F segment, when an entry point
//                                         the build publishes lies there (after
//                                         ready-to-boot); one UnLock for all of them
//                     edit(&pending)      checks, snapshot, new buffer, then the writes (not
//                                         run when either UnLock failed: its status is
//                                         returned, and the F segment is not locked)
//                     on success:
//                       Commit(pending)   the new buffer becomes the live table
//                       WriteCurrentEntryPointsWith  every published entry point describes
//                                         it, from the figures the edit measured before it
//                                         wrote (no walk)
//                     CloseCurrentEntryPoints  Lock of the F segment, when it was opened
//                     CloseArea           Lock of the table's range, on every outcome
//
// Both are writable before anything changes, so an edit never leaves the table changed under
// an entry point that still describes the old one, and the 2.x and the SMBIOS 3 entry points
// are written together or not at all.
//
// An edit in the legacy region is made in place and leaves `pending` empty; outside it builds a
// new EfiRuntimeServicesData buffer (AllocateTableBuffer, table_state.h: pool, or pages below
// 4 GiB where the pool's lies above) and hands it over in `pending`.
#pragma once

#include "driver/core/driver_state.h"
#include "driver/core/entry_point.h"
#include "driver/core/structure_table.h"
#include "driver/platform/uefi_types.h"

// One of our own invariants does not hold: stop rather than damage the table.
inline void CoreAssert(bool holds) {
  if (!holds) __builtin_trap();
}

// ---- Snapshot -----------------------------------------------------------------------------

// The snapshot of an insertion or replacement: BufferLength bytes of EfiBootServicesData holding
// a copy of the live buffer, or null when it cannot be allocated. The caller releases it.
UINT8* TakeSnapshot();

// ---- The lock bracket and the commit rule -------------------------------------------------

// A new table buffer an edit made outside the legacy region, waiting to be committed. Null
// buffer: the edit was made in place. Either way the edit leaves the figures of the table it
// built, from what it measured before, for the entry point refresh.
struct PendingBuffer {
  UINT8* Buffer;
  UINT16 Length;
  UINT8 InPages;         // the buffer is pages below 4 GiB, not pool (AllocateTableBuffer)
  TableFigures Figures;  // MeasureTable of the edited table
};

// OpenLegacyRange of the table's legacy area, [Base, Base + BufferLength); its status
// (EFI_SUCCESS, and no call, outside the legacy region or without the Legacy Region2
// interface). CloseArea is CloseLegacyRange of the same area, under the same condition.
EFI_STATUS OpenArea();
void CloseArea();

// Makes a new buffer the live table (CommitEditedBuffer of table_state.h). An empty pending
// buffer changes nothing.
void Commit(const PendingBuffer& pending);

// Runs an edit (EFI_STATUS edit(PendingBuffer*)) inside the bracket: commit and refresh on
// success, lock on every outcome. A table area or an entry point that cannot be unlocked is not
// edited: the edit fails with the UnLock status, as a write there would be lost (or fault), or
// leave the entry point describing a table that is no longer there, while reported as done.
// The entry point is written with the figures the edit left (no walk of the new table); on
// success they are also stored in *figures (when not null), for a caller that refreshes the
// entry point once more.
template <typename Edit>
EFI_STATUS Bracketed(Edit edit, TableFigures* figures = nullptr) {
  EFI_STATUS status = OpenArea();
  if (EFI_ERROR(status)) {
    CloseArea();
    return status;
  }
  status = OpenCurrentEntryPoints();
  if (EFI_ERROR(status)) {
    CloseArea();
    return status;
  }
  PendingBuffer pending{nullptr, 0, 0, TableFigures{0, 0, 0}};
  status = edit(&pending);
  if (!EFI_ERROR(status)) {
    Commit(pending);
    WriteCurrentEntryPointsWith(pending.Figures);
    if (figures != nullptr) *figures = pending.Figures;
  }
  CloseCurrentEntryPoints();
  CloseArea();
  return status;
}

// ---- Checks, before anything is allocated or written --------------------------------------

// Where a caller's record of Size bytes lies against the live buffer [Base, Base + BufferLength)
// (a record inside the live table: table_edits.h).
enum class RecordPlace {
  kOutside,      // the caller's own memory
  kInsideTable,  // wholly inside the live buffer
  kAcrossTable,  // partly inside
};
RecordPlace PlaceOfRecord(const UINT8* record, UINT16 size);

// The refusals that concern the record itself: EFI_PROTOCOL_ERROR when CheckRecordEnd refuses
// it; EFI_INVALID_PARAMETER for an end-of-table record (it would hide every structure after it)
// or a record that lies across the edge of the live buffer.
EFI_STATUS CheckInsertedRecord(const UINT8* record, UINT16 size);

// The first handle the end-of-table structure may take after an insertion under the handle
// (0xFFFF: the automatic one): one more than the larger of HighestHandle and the inserted
// handle. The survey of the edit starts its window of held handles there.
UINT32 FirstRaisedCandidate(UINT16 handle);

// The live table surveyed for an edit under the handle, leaving out `skip` (the structure a
// replacement or deletion takes out; null for an insertion): one walk from Base.
EditSurvey SurveyLiveTable(const UINT8* skip, UINT16 handle);

// The handle the end-of-table structure takes after an insertion under the handle (0xFFFF: the
// automatic one): the lowest handle that no structure of the table holds, at or above
// FirstRaisedCandidate. The survey's window answers it in all but a table holding the 64
// handles from there; beyond them the table is walked once per 64 candidates
// (LowestFreeHandleFrom). False when no such handle lies below the reserved 0xFFFE (the handles
// have run out).
bool RaisedEndOfTableHandle(UINT16 handle, const EditSurvey& survey, UINT16* raised);

// True when the table may take a buffer of the length: any length in the legacy region (the
// free space is measured later), at most 65535 bytes outside it.
bool TableLengthFits(UINT32 length);

// ---- Writes, once nothing can fail --------------------------------------------------------

// The bytes to copy for the record: the record itself, or, for a record inside the live table,
// the same offset of the snapshot.
const UINT8* RecordSource(const UINT8* record, UINT16 size, const UINT8* snapshot);

// Gives the inserted structure its handle and raises HighestHandle for an explicit one; returns
// the handle. 0xFFFF: HighestHandle, the end-of-table handle. Otherwise the handle, and
// HighestHandle becomes the larger of itself and it. The caller's record gets the handle only
// when it lies outside the live table; the placed copy always gets it (PlaceRecord).
UINT16 AssignHandle(UINT8* record, UINT16 size, UINT16 handle);

// Copies the Size bytes of the record (from `source`) to `at` and writes the handle into the
// copy's Handle field.
void PlaceRecord(UINT8* at, const UINT8* source, UINT16 size, UINT16 handle);

// The end-of-table structure (where the edit placed it) takes the raised handle
// RaisedEndOfTableHandle chose, and HighestHandle follows it, when HighestHandle has reached
// its handle (always, while the end-of-table handle equals HighestHandle before the edit).
void RaiseEndOfTableHandle(UINT8* endOfTable, UINT16 raised);

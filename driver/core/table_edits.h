// Edits of the live structure table: insertion and deletion, and the two record routines the
// protocol operations need.
#pragma once

#include "driver/platform/uefi_types.h"

// Inserts the Size bytes at record as a new structure, before the first structure whose handle
// is higher than Handle (0xFFFF: an automatic handle, just before the end-of-table structure).
// On success the handle the structure received is stored in *assignedHandle (when not null) and
// written into the caller's record, unless the record lies inside the live table (a structure
// found there with GetNext): such a record is copied as it stood and left as it is, since its
// Handle field belongs to a structure of the table, and the edit may release or rewrite the
// buffer it lies in, so callers take the handle from *assignedHandle, never from the record. A
// record that lies partly inside the live buffer is refused with EFI_INVALID_PARAMETER. On
// failure nothing changes: not the table, not HighestHandle, not the caller's record.
EFI_STATUS TableInsert(UINT8* record, UINT16 size, UINT16 handle, UINT16* assignedHandle = nullptr);

// Removes the structure (found in the live table) from the table.
EFI_STATUS TableDelete(UINT8* structure);

// True when the record is a well-formed single structure of exactly Size bytes.
bool CheckRecordEnd(const UINT8* record, UINT16 size);

// Replaces string n of the structure copy by newString (1 to 254 characters). The copy has room
// for the result. Always EFI_SUCCESS.
EFI_STATUS SetStringAt(UINT8* copy, UINT8 n, const CHAR8* newString);

// Replaces the structure (found in the live table) by the Size bytes at record, under the
// structure's handle, as one edit: the table afterwards is the one that TableDelete of the
// structure followed by TableInsert of the record with that handle would give (the record lands
// before the first structure with a higher handle; the end-of-table handle rises by one), and
// the status is the one the first of the two that failed would give. Writes the handle into the
// caller's record, unless the record lies inside the live table (as TableInsert: copied as it
// stood, not written; partly inside: EFI_INVALID_PARAMETER). On failure nothing changes: not the
// table, not HighestHandle, not the record.
EFI_STATUS TableReplace(UINT8* structure, UINT8* record, UINT16 size);

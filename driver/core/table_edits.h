// Edits of the live structure table: insertion and deletion, replacement, and the string routine
// the protocol operations need. The checks of a caller's record are table_validation.h's.
//
// A record inside the live table. A caller may hand an insertion or a replacement a structure
// of the live table itself (GetNext gives out such addresses). Such a record is copied as it
// stood, from the edit's snapshot, which holds it at the same offset and which the edit never
// overwrites; and it is never written, since its Handle field is one of the table's own bytes
// and the edit may release or rewrite the buffer it lies in. Callers therefore take the handle
// from TableInsert's assignedHandle, never from the record. A record that lies only partly
// inside the live buffer is refused with EFI_INVALID_PARAMETER: neither source holds all of it.
#pragma once

#include "driver/platform/uefi_types.h"

// Inserts the Size bytes at record as a new structure, before the first structure whose handle
// is higher than Handle (0xFFFF: an automatic handle, just before the end-of-table structure).
// On success the handle the structure received is stored in *assignedHandle (when not null) and
// written into the caller's record, unless the record lies inside the live table (above). On
// failure nothing changes: not the table, not HighestHandle, not the caller's record.
// Statuses: EFI_INVALID_PARAMETER for a handle in use or 0xFFFE, or an end-of-table record;
// EFI_PROTOCOL_ERROR for a record CheckRecordEnd refuses; EFI_OUT_OF_RESOURCES when the raised
// end-of-table handle would reach 0xFFFE, the table would pass 65535 bytes or the legacy area's
// free space, or a buffer cannot be allocated; the UnLock status for a legacy area that cannot
// be opened.
EFI_STATUS TableInsert(UINT8* record, UINT16 size, UINT16 handle, UINT16* assignedHandle = nullptr);

// Removes the structure, which the caller found in the live table, from the table; on failure
// nothing changes. Statuses: EFI_INVALID_PARAMETER for the end-of-table structure, which every
// walk depends on; EFI_OUT_OF_RESOURCES when the smaller buffer cannot be allocated (outside
// the legacy region); the UnLock status for a legacy area that cannot be opened.
EFI_STATUS TableDelete(UINT8* structure);

// The longest string SetStringAt takes: its length and its NUL are counted in 8 bits. A longer
// string, or an empty one (two NULs would end the string-set early), is the caller's to refuse.
inline constexpr UINTN kLongestReplacementString = 254;

// Replaces string n of the structure copy by newString (1 to kLongestReplacementString
// characters). The copy has room for the result.
void SetStringAt(UINT8* copy, UINT8 n, const CHAR8* newString);

// Replaces the structure (found in the live table) by the Size bytes at record, under the
// structure's handle, as one edit: the table afterwards is the one that TableDelete of the
// structure followed by TableInsert of the record with that handle would give (the record lands
// before the first structure with a higher handle; the end-of-table handle rises by one), and
// the status is the one the first of the two that failed would give. Writes the handle into the
// caller's record, unless the record lies inside the live table (above). On failure nothing
// changes: not the table, not HighestHandle, not the record.
EFI_STATUS TableReplace(UINT8* structure, UINT8* record, UINT16 size);

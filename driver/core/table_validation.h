// The validation stage of the structure table: the checks a table image passes before the core
// walks it, and the check a caller's record passes before an edit takes it. The core's walks
// (structure_table.h) trust what they walk; these checks are bounded by the length the caller
// vouches for and are the only place that reads untrusted bytes structure by structure.
#pragma once

#include "driver/platform/uefi_types.h"

// True when the `length` bytes at `table` are a table the core may adopt: at most
// kMaxTableLength bytes; walked within `length`, every structure has a Length of at least its
// header and a string-set that closes, and the walk reaches an end-of-table structure; the
// structures before it hold distinct handles below 0xFFFE; and sealing finds the end-of-table
// structure a handle (SealedHandle: one no structure holds, from the handle of the structure
// before it plus one, below 0xFFFE).
bool TableImageIsSound(const UINT8* table, UINTN length);

// True when the record is a well-formed single structure of exactly Size bytes.
bool CheckRecordEnd(const UINT8* record, UINT16 size);

// The validation stage of the structure table (table_validation.h).
#include "driver/core/table_validation.h"

#include "driver/core/structure_table.h"
#include "driver/platform/byte_access.h"

namespace {

// The end-of-table handle that sealing gives is the handle before it plus one; an image whose
// last structure holds 0xFFFD or above would give the end-of-table structure a reserved handle
// (0xFFFE, 0xFFFF) or wrap it to 0, where automatic insertions would reuse handles in use.
constexpr UINT16 kLastSealableHandle = 0xFFFC;

// A bounded walk of the image as the core will later walk it without bounds: every structure
// has a Length of at least its header, and its string-set closes (two NULs) inside the table.
// True when the walk reaches an end-of-table structure within `length` bytes and sealing it
// gives an ordinary handle.
bool TableImageIsWellFormed(const UINT8* table, UINTN length) {
  UINTN at = 0;
  UINT16 lastHandle = 0;
  while (at + kStructureHeaderSize <= length) {
    const UINT8 formatted = table[at + kStructureLengthOffset];
    if (formatted < kStructureHeaderSize) return false;
    // The string-set begins at Length; the span ends after the first pair of NULs from there.
    UINTN p = at + formatted;
    while (p + 1 < length && (table[p] != 0 || table[p + 1] != 0))
      ++p;
    if (p + 1 >= length) return false;
    if (table[at + kStructureTypeOffset] == kEndOfTableType)
      return lastHandle <= kLastSealableHandle;
    lastHandle = ReadU16(table + at + kStructureHandleOffset);
    at = p + 2;
  }
  return false;
}

// True when the structures before the end-of-table structure hold distinct ordinary handles
// and none holds the handle sealing will give the end-of-table structure (the handle of the
// structure before it plus one). Two structures with one handle would make every search by
// handle find the first of them, and a GetNext enumeration through them would never end.
// Runs on a table the bounded walk has accepted, so the core's walks are safe on it.
bool HandlesAreDistinct(const UINT8* table) {
  UINT16 sealed = 0;
  for (const UINT8* s = table; !IsEndOfTable(s); s += StructureSpan(s)) {
    sealed = static_cast<UINT16>(HandleOf(s) + 1);
  }
  for (const UINT8* s = table; !IsEndOfTable(s); s += StructureSpan(s)) {
    const UINT16 handle = HandleOf(s);
    if (handle >= kEnumerationHandle || handle == sealed) return false;
    for (const UINT8* t = s + StructureSpan(s); !IsEndOfTable(t); t += StructureSpan(t)) {
      if (HandleOf(t) == handle) return false;
    }
  }
  return true;
}

}  // namespace

bool TableImageIsSound(const UINT8* table, UINTN length) {
  if (length > kMaxTableLength) return false;
  return TableImageIsWellFormed(table, length) && HandlesAreDistinct(table);
}

bool CheckRecordEnd(const UINT8* record, UINT16 size) {
  // Every byte read here lies within the Size bytes the caller vouched for.
  if (size < kStructureHeaderSize) return false;
  UINTN length = record[kStructureLengthOffset];
  if (length < kStructureHeaderSize) return false;
  if (size < length + 2) return false;
  if (record[size - 2] != 0 || record[size - 1] != 0) return false;
  // The record must be exactly one structure: its span, measured within Size, is Size. Stray
  // bytes after the closing NUL pair would otherwise enter the table and be walked as a
  // further structure.
  UINTN p = length;
  while (record[p] != 0 || record[p + 1] != 0)
    ++p;
  return p + 2 == size;
}

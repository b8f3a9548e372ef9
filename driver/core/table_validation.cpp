// The validation stage of the structure table (table_validation.h).
#include "driver/core/table_validation.h"

#include "driver/core/structure_table.h"
#include "driver/platform/byte_routines.h"

namespace {

// A bounded walk of the image as the core will later walk it without bounds: every structure
// has a Length of at least its header, and its string-set closes (two NULs) inside the table.
// True when the walk reaches an end-of-table structure within `length` bytes.
bool TableImageIsWellFormed(const UINT8* table, UINTN length) {
  UINTN at = 0;
  while (at + kStructureHeaderSize <= length) {
    const UINT8 formatted = table[at + kStructureLengthOffset];
    if (formatted < kStructureHeaderSize) return false;
    // The string-set begins at Length; the span ends after the first pair of NULs from there.
    UINTN p = at + formatted;
    while (p + 1 < length && (table[p] != 0 || table[p + 1] != 0))
      ++p;
    if (p + 1 >= length) return false;
    if (table[at + kStructureTypeOffset] == kEndOfTableType) return true;
    at = p + 2;
  }
  return false;
}

// The handles are checked a quarter of the handle space at a time against a bitmap of that
// quarter: 2 KiB of stack, below the size at which a firmware compiler probes the stack.
constexpr UINT32 kHandleQuarterShift = 14;
constexpr UINT32 kHandlesPerQuarter = 1u << kHandleQuarterShift;

// True when the structures before the end-of-table structure hold distinct ordinary handles.
// Two structures with one handle would make every search by handle find the first of them, and
// a GetNext enumeration through them would never end. Runs on a table the bounded walk has
// accepted, so the core's walks are safe on it. Linear in the table: one walk, then one per
// quarter of the handle space that the handles use (usually one), each marking the quarter's
// handles in a bitmap instead of comparing every pair.
bool HandlesAreDistinct(const UINT8* table) {
  UINT32 quarters = 0;
  for (const UINT8* s = table; !IsEndOfTable(s); s += StructureSpan(s)) {
    const UINT16 handle = HandleOf(s);
    if (handle >= kEnumerationHandle) return false;
    quarters |= 1u << (handle >> kHandleQuarterShift);
  }
  for (UINT32 quarter = 0; quarter < 4; ++quarter) {
    if ((quarters & (1u << quarter)) == 0) continue;
    UINT64 held[kHandlesPerQuarter / 64];
    FillBytes(held, sizeof held, 0);
    for (const UINT8* s = table; !IsEndOfTable(s); s += StructureSpan(s)) {
      const UINT32 handle = HandleOf(s);
      if ((handle >> kHandleQuarterShift) != quarter) continue;
      const UINT32 index = handle % kHandlesPerQuarter;
      const UINT64 bit = 1ull << (index % 64);
      if ((held[index / 64] & bit) != 0) return false;
      held[index / 64] |= bit;
    }
  }
  return true;
}

}  // namespace

bool TableImageIsSound(const UINT8* table, UINTN length) {
  if (length > kMaxTableLength) return false;
  UINT16 sealed = 0;
  return TableImageIsWellFormed(table, length) && HandlesAreDistinct(table) &&
         SealedHandle(table, &sealed);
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

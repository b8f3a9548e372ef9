// Walking the SMBIOS structure table (one structure's format: structure_table.h).
//
// The table, from Base:
//
//   offset          size            content
//   0               span(s1)        first structure
//   span(s1)        span(s2)        second structure, right after the first one's span
//   ...
//   TableSpan - 6   6 (usually)     end-of-table structure: Type 127, Length 4, no strings
//   TableSpan       up to the buffer end: not part of the table
//
// Invariants the walks rely on:
//   1. Every table ends in a structure of type 127; every walk stops at the first one.
//   2. A span is measured from Length, never inside the formatted area, so zero bytes among
//      the fields do not end a structure.
//   3. Every byte count is 16 bits wide; a table holds at most 65535 bytes.
//   4. No routine here keeps a position between calls or allocates: an edit may move the
//      table to another buffer.
#include "driver/core/structure_table.h"

#include "driver/core/driver_state.h"
#include "driver/platform/byte_access.h"

namespace {

UINT8* NextStructure(UINT8* structure) {
  return structure + StructureSpan(structure);
}
const UINT8* NextStructure(const UINT8* structure) {
  return structure + StructureSpan(structure);
}

}  // namespace

UINT16 StructureSpan(const UINT8* structure) {
  UINTN p = structure[kStructureLengthOffset];
  while (structure[p] != 0 || structure[p + 1] != 0)
    ++p;
  return static_cast<UINT16>(p + 2);
}

UINT16 TableSpan(const UINT8* structure) {
  UINT16 total = 0;
  for (const UINT8* s = structure;; s = NextStructure(s)) {
    total = static_cast<UINT16>(total + StructureSpan(s));
    if (IsEndOfTable(s)) return total;
  }
}

UINT16 CountStructures(const UINT8* structure) {
  UINT16 count = 0;
  for (const UINT8* s = structure;; s = NextStructure(s)) {
    ++count;
    if (IsEndOfTable(s)) return count;
  }
}

UINT16 LargestStructure(const UINT8* structure) {
  // The end-of-table structure does not count, whatever its span: the entry point's maximum
  // structure size describes the structures a reader has to buffer.
  UINT16 largest = 0;
  for (const UINT8* s = structure; !IsEndOfTable(s); s = NextStructure(s)) {
    UINT16 span = StructureSpan(s);
    if (span > largest) largest = span;
  }
  return largest;
}

bool LocateByType(UINT8** cursor, UINT8** found, UINT8 type, UINT8 n) {
  *found = nullptr;
  UINT8* walk = *cursor;
  while (!IsEndOfTable(walk)) {
    if (walk[kStructureTypeOffset] == type && --n == 0) {
      *found = walk;
      *cursor = NextStructure(walk);
      return true;
    }
    walk = NextStructure(walk);
  }
  // The end-of-table structure answers a request for type 127 whatever instance was asked for.
  if (type != kEndOfTableType) return false;
  *found = walk;
  *cursor = NextStructure(walk);
  return true;
}

bool LocateByHandle(UINT8** cursor, UINT16 handle) {
  // The handle is compared before the type, so the end-of-table structure is found by its
  // handle like any other structure.
  for (;;) {
    if (HandleOf(*cursor) == handle) return true;
    if (IsEndOfTable(*cursor)) return false;
    *cursor = NextStructure(*cursor);
  }
}

UINT8* StringAt(UINT8* structure, UINT8 n) {
  UINT8* p = structure + structure[kStructureLengthOffset];
  for (UINT8 k = 1; k < n; ++k) {
    while (*p != 0)
      ++p;
    ++p;
  }
  return p;
}

void SealEndOfTable(UINT8* start) {
  // It is the handle of the structure just before the end-of-table structure that counts, not
  // the largest handle. With no structure before it, the end-of-table structure gets handle 0,
  // so the first automatic insertion receives handle 0.
  UINT16 sealed = 0;
  UINT8* s = start;
  for (; !IsEndOfTable(s); s = NextStructure(s))
    sealed = static_cast<UINT16>(HandleOf(s) + 1);
  WriteU16(s + kStructureHandleOffset, sealed);
  gDriver.Core.Table.HighestHandle = sealed;
}

UINT16 FindFreeHandle() {
  for (UINT32 h = 0; h <= 0xFFFE; ++h) {
    UINT8* cursor = gDriver.Core.Table.Base;
    if (!LocateByHandle(&cursor, static_cast<UINT16>(h))) return static_cast<UINT16>(h);
  }
  return 0xFFFF;
}

UINTN CountStrings(const UINT8* structure) {
  const UINT8* p = structure + structure[kStructureLengthOffset];
  // Two NULs right at Length: a structure without strings.
  if (p[0] == 0 && p[1] == 0) return 0;
  // Otherwise every NUL up to and including the first of the closing pair ends one string.
  UINTN count = 0;
  for (;; ++p) {
    if (*p != 0) continue;
    ++count;
    if (p[1] == 0) return count;
  }
}

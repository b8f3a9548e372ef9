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
//   5. A string-set is scanned a word at a time only inside the live buffer
//      [Base, Base + BufferLength), never past its end; anywhere else (a caller's record, the
//      loaded image, a copy) one byte at a time, as far as the closing NUL pair.
#include "driver/core/structure_table.h"

#include "driver/core/driver_state.h"
#include "driver/platform/byte_access.h"

namespace {

constexpr UINTN kWord = sizeof(UINT64);
constexpr UINT64 kOnes = 0x0101010101010101ull;
constexpr UINT64 kHighBits = 0x8080808080808080ull;

UINTN AddressOf(const UINT8* p) {
  return reinterpret_cast<UINTN>(p);
}

// The last address at which a scan that starts at p may read a nine-byte window (a word and the
// word one byte further): nine bytes before the end of the live buffer when p lies in it
// (bytes past the table but inside the buffer belong to the driver: free space in the legacy
// area, or nothing). Otherwise 0, and the scan reads single bytes only, since nothing says how
// long the caller's buffer is.
UINTN LastWindow(const UINT8* p) {
  const StructureTable& table = gDriver.Core.Table;
  UINTN base = AddressOf(table.Base);
  UINTN end = base + table.BufferLength;
  UINTN at = AddressOf(p);
  return table.Base != nullptr && at >= base && at < end ? end - (kWord + 1) : 0;
}

// Bit 7 of byte i set where a NUL pair starts at q + i, for the nine bytes from q: byte i of
// the OR of the word at q and the word at q + 1 is zero exactly where bytes i and i + 1 both
// are. Zero bytes of that OR are found with the (x - 0x01..) & ~x & 0x80.. test, whose lowest
// mark is always exact (a borrow only runs upwards from a zero byte); only the lowest is used.
inline UINT64 PairStarts(const UINT8* q) {
  UINT64 either = LoadWord(q) | LoadWord(q + 1);
  return (either - kOnes) & ~either & kHighBits;
}

// The structure after this one: past the first position from Length at which two zero bytes
// follow each other, the closing NUL pair of the string-set. Eight positions at a time while
// their nine bytes lie inside the live buffer (up to `last`), then byte by byte, exactly as far
// as a byte-at-a-time scan reads. The words are loaded at whatever alignment the string-set
// has: that measured faster than aligned words, whose first one needs the bytes before it
// masked off on the path from one structure to the next. Inside the buffer a span is below
// 65536; past it the span is taken in 16 bits, as every byte count of a table is. Inlined into
// every walk: a call per structure would cost as much as the scan.
[[gnu::always_inline]] inline const UINT8* NextWithin(const UINT8* structure, UINTN last) {
  const UINT8* q = structure + structure[kStructureLengthOffset];
  for (; AddressOf(q) <= last; q += kWord) {
    UINT64 starts = PairStarts(q);
    if (starts != 0) return q + (__builtin_ctzll(starts) >> 3) + 2;
  }
  while (q[0] != 0 || q[1] != 0)
    ++q;
  return structure + static_cast<UINT16>(q + 2 - structure);
}
inline UINT8* NextWithin(UINT8* structure, UINTN last) {
  return const_cast<UINT8*>(NextWithin(static_cast<const UINT8*>(structure), last));
}

[[gnu::always_inline]] inline UINT16 SpanWithin(const UINT8* structure, UINTN last) {
  return static_cast<UINT16>(NextWithin(structure, last) - structure);
}

}  // namespace

UINT16 StructureSpan(const UINT8* structure) {
  return SpanWithin(structure, LastWindow(structure));
}

UINT16 TableSpan(const UINT8* structure) {
  UINTN last = LastWindow(structure);
  const UINT8* s = structure;
  for (; !IsEndOfTable(s); s = NextWithin(s, last)) {
  }
  return static_cast<UINT16>(s + SpanWithin(s, last) - structure);
}

UINT16 CountStructures(const UINT8* structure) {
  UINTN last = LastWindow(structure);
  UINT16 count = 1;
  for (const UINT8* s = structure; !IsEndOfTable(s); s = NextWithin(s, last))
    ++count;
  return count;
}

UINT16 LargestStructure(const UINT8* structure) {
  // The end-of-table structure does not count, whatever its span: the entry point's maximum
  // structure size describes the structures a reader has to buffer.
  UINTN last = LastWindow(structure);
  UINT16 largest = 0;
  for (const UINT8* s = structure; !IsEndOfTable(s);) {
    const UINT8* next = NextWithin(s, last);
    UINT16 span = static_cast<UINT16>(next - s);
    if (span > largest) largest = span;
    s = next;
  }
  return largest;
}

TableFigures MeasureTable(const UINT8* structure) {
  UINTN last = LastWindow(structure);
  TableFigures figures{0, 1, 0};
  const UINT8* s = structure;
  while (!IsEndOfTable(s)) {
    const UINT8* next = NextWithin(s, last);
    UINT16 span = static_cast<UINT16>(next - s);
    if (span > figures.Largest) figures.Largest = span;
    ++figures.Count;
    s = next;
  }
  figures.Span = static_cast<UINT16>(s + SpanWithin(s, last) - structure);
  return figures;
}

EditSurvey SurveyTable(const UINT8* start, const UINT8* skip, UINT16 handle, UINT32 windowStart,
                       bool skipFirstHolder) {
  UINTN last = LastWindow(start);
  EditSurvey survey{0, 1, 0, 0, 0, 0, false, false, windowStart, 0};
  bool landed = false;
  const UINT8* s = start;
  for (;; ++survey.Count) {
    UINT16 h = HandleOf(s);
    if (skipFirstHolder && skip == nullptr && h == handle) skip = s;
    if (s == skip) {
      survey.Skipped = static_cast<UINTN>(s - start);
      survey.Found = true;
    } else if (h == handle) {
      survey.HandleHeld = true;
    }
    UINT32 window = static_cast<UINT32>(h) - windowStart;
    if (window < 64) survey.WindowHeld |= 1ull << window;
    if (IsEndOfTable(s)) break;
    const UINT8* next = NextWithin(s, last);
    if (s != skip) {
      if (!landed && h > handle) {
        survey.Landing = static_cast<UINTN>(s - start);
        landed = true;
      }
      UINT16 span = static_cast<UINT16>(next - s);
      if (span > survey.LargestOther) survey.LargestOther = span;
    }
    s = next;
  }
  survey.EndOfTable = static_cast<UINTN>(s - start);
  if (!landed) survey.Landing = survey.EndOfTable;
  survey.Used = static_cast<UINT16>(s + SpanWithin(s, last) - start);
  return survey;
}

bool LocateByType(UINT8** cursor, UINT8** found, UINT8 type, UINT8 n) {
  *found = nullptr;
  UINTN last = LastWindow(*cursor);
  UINT8* walk = *cursor;
  while (!IsEndOfTable(walk)) {
    if (walk[kStructureTypeOffset] == type && --n == 0) {
      *found = walk;
      *cursor = NextWithin(walk, last);
      return true;
    }
    walk = NextWithin(walk, last);
  }
  // The end-of-table structure answers a request for type 127 whatever instance was asked for.
  if (type != kEndOfTableType) return false;
  *found = walk;
  *cursor = NextWithin(walk, last);
  return true;
}

bool LocateByHandle(UINT8** cursor, UINT16 handle) {
  // The handle is compared before the type, so the end-of-table structure is found by its
  // handle like any other structure.
  UINTN last = LastWindow(*cursor);
  UINT8* s = *cursor;
  for (;;) {
    if (HandleOf(s) == handle) break;
    if (IsEndOfTable(s)) break;
    s = NextWithin(s, last);
  }
  *cursor = s;
  return HandleOf(s) == handle;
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
  UINTN last = LastWindow(start);
  UINT16 sealed = 0;
  UINT8* s = start;
  for (; !IsEndOfTable(s); s = NextWithin(s, last))
    sealed = static_cast<UINT16>(HandleOf(s) + 1);
  WriteU16(s + kStructureHandleOffset, sealed);
  gDriver.Core.Table.HighestHandle = sealed;
}

UINT16 FindFreeHandle() {
  // A walk per candidate, from the table's start: the core keeps no index of the handles.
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

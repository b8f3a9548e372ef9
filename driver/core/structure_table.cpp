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

// A scan step at q reads the eleven bytes [q, q + 11): the word at q and the word at q + 1,
// which find a NUL pair starting at q + i for i < 8, and the word at q + 3, which holds the
// Length of the structure after such a pair (at q + i + 3).
constexpr UINTN kWindow = kWord + 3;

UINTN AddressOf(const UINT8* p) {
  return reinterpret_cast<UINTN>(p);
}

// The last address at which a scan step may start: kWindow bytes before the end of the live
// buffer when p lies in it (bytes past the table but inside the buffer belong to the driver:
// free space in the legacy area, or nothing). Otherwise 0, and the scan reads single bytes
// only, since nothing says how long the caller's buffer is.
UINTN LastWindow(const UINT8* p) {
  const StructureTable& table = gDriver.Core.Table;
  UINTN base = AddressOf(table.Base);
  UINTN end = base + table.BufferLength;
  UINTN at = AddressOf(p);
  return table.Base != nullptr && at >= base && at < end ? end - kWindow : 0;
}

// Bit 7 of byte i set where a NUL pair starts at q + i, for the nine bytes from q, or 0 when
// none does: byte i of the OR of the word at q and the word at q + 1 is zero exactly where bytes
// i and i + 1 both are. Zero bytes of that OR are found with the (x - 0x01..) & ~x & 0x80..
// test, whose lowest mark is always exact (a borrow only runs upwards from a zero byte); only
// the lowest is used.
//
// The test is made in two parts. Bit 7 of a byte of x - 0x01.. is set in the lowest zero byte
// of x and otherwise only in a byte of 0x81 or more or one a borrow runs through, so where all
// those bits are clear no pair starts, and the rest of the test is not needed. In a string-set
// of text that is every word but the one with the closing pair: two operations fewer on each.
[[gnu::always_inline]] inline UINT64 PairStarts(const UINT8* q) {
  UINT64 either = LoadWord(q) | LoadWord(q + 1);
  UINT64 borrowed = either - kOnes;
  if ((borrowed & kHighBits) == 0) return 0;
  return borrowed & ~either & kHighBits;
}

inline UINT64 RotateRight(UINT64 word, unsigned n) {
  return (word >> (n & 63)) | (word << ((0u - n) & 63));
}

// Byte i of `word`, where mark = 8 * i + 7 is the bit PairStarts set for position i: the word
// is turned left by 7 and then right by mark, which brings byte i down to the lowest byte for
// every i from 0 to 7 (a rotation loses no byte). One rotation by the mark itself, instead of
// a shift by mark - 7.
inline UINT8 ByteAtMark(UINT64 word, unsigned mark) {
  UINT64 lowest = RotateRight(RotateRight(word, 64 - 7), mark);
  return static_cast<UINT8>(lowest);
}

// A walk through the structures from a start structure. Each step finds the closing NUL pair of
// the current structure's string-set, from its Length on: eight positions at a time while the
// step's eleven bytes lie inside the live buffer (up to last_), then byte by byte, exactly as
// far as a byte-at-a-time scan reads. The words are loaded at whatever alignment the
// string-set has: that measured faster than aligned words, whose first one needs the bytes
// before it masked off.
//
// The next structure's Length is taken from the word the step already loaded rather than read
// from memory again once its address is known: the path from one structure to the next is the
// whole cost of a walk, and a load on it costs as much as the rest of the step. It is the same
// byte either way.
//
// Inside the buffer a span is below 65536; past it the span is taken in 16 bits, as every byte
// count of a table is. Inlined into every walk: a call per structure would cost as much as the
// scan.
class Walk {
 public:
  explicit Walk(const UINT8* start)
      : at_(start), length_(start[kStructureLengthOffset]), last_(LastWindow(start)) {}

  const UINT8* At() const { return at_; }
  bool AtEnd() const { return IsEndOfTable(at_); }

  // The structure after the current one (the walk does not move), and its Length when
  // nextLength is given. Without it nothing past the closing NUL pair is read by the byte scan:
  // the structure after an end-of-table structure may lie past the caller's buffer.
  [[gnu::always_inline]] const UINT8* Next(UINTN* nextLength) const {
    const UINT8* q = at_ + length_;
    for (; AddressOf(q) <= last_; q += kWord) {
      UINT64 starts = PairStarts(q);
      if (starts != 0) {
        unsigned mark = static_cast<unsigned>(__builtin_ctzll(starts));
        if (nextLength != nullptr) *nextLength = ByteAtMark(LoadWord(q + 3), mark);
        return q + 2 + (mark >> 3);
      }
    }
    while (q[0] != 0 || q[1] != 0)
      ++q;
    const UINT8* next = at_ + static_cast<UINT16>(q + 2 - at_);
    if (nextLength != nullptr) *nextLength = next[kStructureLengthOffset];
    return next;
  }

  // Moves to the next structure.
  [[gnu::always_inline]] void Step() { at_ = Next(&length_); }

  // The current structure's span.
  [[gnu::always_inline]] UINT16 Span() const { return static_cast<UINT16>(Next(nullptr) - at_); }

 private:
  const UINT8* at_;
  UINTN length_;
  UINTN last_;
};

UINT8* Mutable(const UINT8* structure) {
  return const_cast<UINT8*>(structure);
}

// The handle of the structure before the end-of-table structure plus one (32 bits: 0x10000 after
// a last handle of 0xFFFF); 0 when no structure precedes it.
UINT32 FirstSealCandidate(const UINT8* start) {
  UINT32 first = 0;
  for (Walk walk(start); !walk.AtEnd(); walk.Step())
    first = static_cast<UINT32>(HandleOf(walk.At())) + 1;
  return first;
}

}  // namespace

UINT16 StructureSpan(const UINT8* structure) {
  return Walk(structure).Span();
}

TableFigures MeasureTable(const UINT8* structure) {
  TableFigures figures{0, 1, 0};
  Walk walk(structure);
  while (!walk.AtEnd()) {
    const UINT8* s = walk.At();
    walk.Step();
    UINT16 span = static_cast<UINT16>(walk.At() - s);
    if (span > figures.Largest) figures.Largest = span;
    ++figures.Count;
  }
  figures.Span = static_cast<UINT16>(walk.At() + walk.Span() - structure);
  return figures;
}

UINT16 TableSpan(const UINT8* structure) {
  return MeasureTable(structure).Span;
}

UINT16 CountStructures(const UINT8* structure) {
  return MeasureTable(structure).Count;
}

UINT16 LargestStructure(const UINT8* structure) {
  return MeasureTable(structure).Largest;
}

EditSurvey SurveyTable(const UINT8* start, const UINT8* skip, UINT16 handle, UINT32 windowStart,
                       bool skipFirstHolder) {
  EditSurvey survey{0, 1, 0, 0, 0, 0, false, false, windowStart, 0};
  bool landed = false;
  Walk walk(start);
  for (;; ++survey.Count) {
    const UINT8* s = walk.At();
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
    if (walk.AtEnd()) break;
    walk.Step();
    if (s != skip) {
      if (!landed && h > handle) {
        survey.Landing = static_cast<UINTN>(s - start);
        landed = true;
      }
      UINT16 span = static_cast<UINT16>(walk.At() - s);
      if (span > survey.LargestOther) survey.LargestOther = span;
    }
  }
  const UINT8* end = walk.At();
  survey.EndOfTable = static_cast<UINTN>(end - start);
  if (!landed) survey.Landing = survey.EndOfTable;
  survey.Used = static_cast<UINT16>(end + walk.Span() - start);
  return survey;
}

bool LocateByType(UINT8** cursor, UINT8** found, UINT8 type, UINT8 n) {
  *found = nullptr;
  Walk walk(*cursor);
  for (; !walk.AtEnd(); walk.Step()) {
    if (walk.At()[kStructureTypeOffset] == type && --n == 0) {
      *found = Mutable(walk.At());
      *cursor = Mutable(walk.At() + walk.Span());
      return true;
    }
  }
  // The end-of-table structure answers a request for type 127 whatever instance was asked for.
  if (type != kEndOfTableType) return false;
  *found = Mutable(walk.At());
  *cursor = Mutable(walk.At() + walk.Span());
  return true;
}

bool LocateByHandle(UINT8** cursor, UINT16 handle) {
  // The handle is compared before the type, so the end-of-table structure is found by its
  // handle like any other structure.
  Walk walk(*cursor);
  while (HandleOf(walk.At()) != handle && !walk.AtEnd())
    walk.Step();
  *cursor = Mutable(walk.At());
  return HandleOf(walk.At()) == handle;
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

bool LowestFreeHandleFrom(const UINT8* start, UINT32 first, UINT16* found) {
  // Each walk marks which of the 64 candidates from `window` on are held.
  for (UINT32 window = first; window < kEnumerationHandle; window += 64) {
    UINT64 held = 0;
    for (Walk walk(start); !walk.AtEnd(); walk.Step()) {
      UINT32 offset = static_cast<UINT32>(HandleOf(walk.At())) - window;
      if (offset < 64) held |= 1ull << offset;
    }
    if (~held == 0) continue;
    UINT32 candidate = window + static_cast<UINT32>(__builtin_ctzll(~held));
    if (candidate >= kEnumerationHandle) return false;
    *found = static_cast<UINT16>(candidate);
    return true;
  }
  return false;
}

bool SealedHandle(const UINT8* start, UINT16* sealed) {
  // It is the handle of the structure just before the end-of-table structure that counts, not
  // the largest handle. With no structure before it, the end-of-table structure gets handle 0,
  // so the first automatic insertion receives handle 0. In a table out of handle order that
  // handle may be held already; the end-of-table structure then takes the next free one, as an
  // insertion raises it (table_edit_steps.h), since the next automatic insertion receives it.
  return LowestFreeHandleFrom(start, FirstSealCandidate(start), sealed);
}

void SealEndOfTable(UINT8* start) {
  // A table without a sealed handle is refused by the image check before it gets here; should
  // one be sealed all the same, it takes the last handle plus one, in 16 bits.
  UINT16 sealed = 0;
  if (!SealedHandle(start, &sealed)) sealed = static_cast<UINT16>(FirstSealCandidate(start));
  UINT8* cursor = start;
  UINT8* end = nullptr;
  LocateByType(&cursor, &end, kEndOfTableType, 1);
  WriteU16(end + kStructureHandleOffset, sealed);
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

// Walking the SMBIOS structure table: measuring, counting, searching, sealing.
//
// Structure format (SMBIOS, little-endian):
//
//   offset   size        field
//   0x00     1           Type (127: end-of-table)
//   0x01     1           Length: formatted area, these four header bytes included
//   0x02     2           Handle
//   0x04     Length - 4  formatted area; string fields hold string numbers from 1, or 0
//   Length   variable    string-set: NUL-terminated strings, then one more NUL
//                        (a structure without strings ends with two NULs)
//
// A table is a run of structures back to back, ending with the first structure of type 127.
// Every byte count of a table is 16 bits wide. None of these routines allocates or keeps a
// position between calls: an edit may move the table.
#pragma once

#include "driver/platform/byte_access.h"
#include "driver/platform/uefi_types.h"

inline constexpr UINTN kStructureTypeOffset = 0x00;
inline constexpr UINTN kStructureLengthOffset = 0x01;
inline constexpr UINTN kStructureHandleOffset = 0x02;
inline constexpr UINTN kStructureHeaderSize = 4;
inline constexpr UINT8 kEndOfTableType = 127;

// Every byte count of a table is 16 bits wide: a table outside the legacy region holds at most
// this many bytes.
inline constexpr UINT32 kMaxTableLength = 0xFFFF;

// Handles with a meaning of their own.
inline constexpr UINT16 kAddAutomaticHandle = 0x0000;  // Add: choose a handle
inline constexpr UINT16 kEnumerationHandle = 0xFFFE;   // GetNext: start / nothing more; Add:
                                                       // choose a handle, as 0 does
inline constexpr UINT16 kAutomaticHandle = 0xFFFF;     // TableInsert: choose a handle

// The header fields of the structure at the address.
inline UINT16 HandleOf(const UINT8* structure) {
  return ReadU16(structure + kStructureHandleOffset);
}
inline bool IsEndOfTable(const UINT8* structure) {
  return structure[kStructureTypeOffset] == kEndOfTableType;
}

// Bytes the structure occupies: formatted area plus string-set through its closing NUL pair.
// Inside the live buffer the string-set is read a word at a time, never past the buffer's
// end; elsewhere a byte at a time.
UINT16 StructureSpan(const UINT8* structure);
// Bytes from the structure through the end of the end-of-table structure.
UINT16 TableSpan(const UINT8* structure);
// Structures from this one through the end-of-table structure, both counted.
UINT16 CountStructures(const UINT8* structure);
// Largest span before the end-of-table structure; 0 when given the end-of-table structure.
UINT16 LargestStructure(const UINT8* structure);

// The three figures of the table from the structure on that the entry point publishes, in one
// walk: TableSpan, CountStructures and LargestStructure of the same start.
struct TableFigures {
  UINT16 Span;     // TableSpan
  UINT16 Count;    // CountStructures
  UINT16 Largest;  // LargestStructure
};
TableFigures MeasureTable(const UINT8* structure);

// What an edit needs to know of the table from `start` before it changes anything, gathered in
// one walk (no result of it is kept past the edit). The structure the edit takes out is either
// given (`skip`) or, with skip null and skipFirstHolder, the first structure holding `handle`:
// the one LocateByHandle from `start` would find.
struct EditSurvey {
  UINT16 Used;          // TableSpan(start)
  UINT16 Count;         // CountStructures(start)
  UINT16 LargestOther;  // LargestStructure(start) with the skipped structure left out
  UINTN Landing;        // offset of the first structure other than the skipped one whose
                        // Handle is higher than `handle` (unsigned), or of the end-of-table
                        // structure
  UINTN EndOfTable;     // offset of the end-of-table structure
  UINTN Skipped;        // offset of the skipped structure (when there is one)
  bool Found;           // a structure was skipped
  bool HandleHeld;      // a structure other than the skipped one holds `handle` (end-of-table
                        // included)
  UINT32 WindowStart;   // the handles [WindowStart, WindowStart + 64) ...
  UINT64 WindowHeld;    // ... bit i set when some structure holds WindowStart + i
};
EditSurvey SurveyTable(const UINT8* start, const UINT8* skip, UINT16 handle, UINT32 windowStart,
                       bool skipFirstHolder = false);

// Finds the n-th (from 1) structure of the type at or after *cursor. On a hit: *found is the
// structure, *cursor just past it, true. On a miss: *found null, *cursor unchanged, false.
// Type 127 finds the end-of-table structure whatever n is.
bool LocateByType(UINT8** cursor, UINT8** found, UINT8 type, UINT8 n);
// Moves *cursor to the structure with the handle (end-of-table structure included) and returns
// true; on a miss leaves *cursor on the end-of-table structure and returns false.
bool LocateByHandle(UINT8** cursor, UINT16 handle);
// The start of the structure's n-th string (from 1). The caller guarantees the string exists.
UINT8* StringAt(UINT8* structure, UINT8 n);

// The lowest handle at or above `first` and below the reserved 0xFFFE that no structure of the
// table from `start` holds, the end-of-table structure not counted (sealing gives it a handle of
// its own; in the live table its handle lies below every `first` asked about). False when every
// such handle is held, or `first` is 0xFFFE or above. One walk per 64 candidates.
bool LowestFreeHandleFrom(const UINT8* start, UINT32 first, UINT16* found);

// The handle sealing gives the end-of-table structure of the table from `start`: the lowest
// handle no structure holds from the handle of the structure before it plus one
// (LowestFreeHandleFrom), which is that handle itself in a table whose last structure has the
// highest handle; 0 for a table holding only the end-of-table structure. False when there is
// none below 0xFFFE (the last structure holds 0xFFFD or above, or every handle from there on is
// held).
bool SealedHandle(const UINT8* start, UINT16* sealed);

// Gives the end-of-table structure, and HighestHandle, the handle SealedHandle names. The driver
// seals only tables TableImageIsSound accepts, which have one; any other takes the handle before
// the end-of-table structure plus one, in 16 bits.
void SealEndOfTable(UINT8* start);

// Lowest handle from 0 to 0xFFFE not used in the live table; 0xFFFF if all are used.
UINT16 FindFreeHandle();

// Number of strings in the structure's string-set.
UINTN CountStrings(const UINT8* structure);

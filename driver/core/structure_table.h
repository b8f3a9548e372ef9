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
inline constexpr UINT16 kEnumerationHandle = 0xFFFE;   // GetNext: start / nothing more
inline constexpr UINT16 kAutomaticHandle = 0xFFFF;     // TableInsert: choose a handle

// The header fields of the structure at the address.
inline UINT16 HandleOf(const UINT8* structure) {
  return ReadU16(structure + kStructureHandleOffset);
}
inline bool IsEndOfTable(const UINT8* structure) {
  return structure[kStructureTypeOffset] == kEndOfTableType;
}

// Bytes the structure occupies: formatted area plus string-set through its closing NUL pair.
UINT16 StructureSpan(const UINT8* structure);
// Bytes from the structure through the end of the end-of-table structure.
UINT16 TableSpan(const UINT8* structure);
// Structures from this one through the end-of-table structure, both counted.
UINT16 CountStructures(const UINT8* structure);
// Largest span before the end-of-table structure; 0 when given the end-of-table structure.
UINT16 LargestStructure(const UINT8* structure);

// Finds the n-th (from 1) structure of the type at or after *cursor. On a hit: *found is the
// structure, *cursor just past it, true. On a miss: *found null, *cursor unchanged, false.
// Type 127 finds the end-of-table structure whatever n is.
bool LocateByType(UINT8** cursor, UINT8** found, UINT8 type, UINT8 n);
// Moves *cursor to the structure with the handle (end-of-table structure included) and returns
// true; on a miss leaves *cursor on the end-of-table structure and returns false.
bool LocateByHandle(UINT8** cursor, UINT16 handle);
// The start of the structure's n-th string (from 1). The caller guarantees the string exists.
UINT8* StringAt(UINT8* structure, UINT8 n);

// Gives the end-of-table structure the handle of the structure before it plus one, and sets
// HighestHandle to it. A table holding only the end-of-table structure gets handle 0.
void SealEndOfTable(UINT8* start);

// Lowest handle from 0 to 0xFFFE not used in the live table; 0xFFFF if all are used.
UINT16 FindFreeHandle();

// Number of strings in the structure's string-set.
UINTN CountStrings(const UINT8* structure);

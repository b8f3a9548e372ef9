// The driver's own byte routines. The driver links against no library, so it copies, fills,
// compares and measures bytes itself. Copies and fills move a 64-bit word at a time.
#pragma once

#include "driver/platform/uefi_types.h"

// Copies n bytes from source to destination; correct when the two overlap (a destination above
// the source, inside it, is copied from the end).
void CopyBytes(VOID* destination, const VOID* source, UINTN n);

// Fills n bytes at buffer with value. Arguments in the order buffer, length, value.
void FillBytes(VOID* buffer, UINTN n, UINT8 value);

// Compares n bytes; 0 when they are equal, nonzero otherwise.
INTN CompareBytes(const VOID* a, const VOID* b, UINTN n);

// Length of a NUL-terminated byte string, the NUL not counted.
UINTN StringLength(const CHAR8* s);

inline bool GuidsEqual(const EFI_GUID* a, const EFI_GUID* b) {
  return CompareBytes(a, b, sizeof(EFI_GUID)) == 0;
}

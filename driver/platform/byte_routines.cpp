#include "driver/platform/byte_routines.h"

void CopyBytes(VOID* destination, const VOID* source, UINTN n) {
  UINT8* d = static_cast<UINT8*>(destination);
  const UINT8* s = static_cast<const UINT8*>(source);
  if (d == s || n == 0) return;
  if (d > s && d < s + n) {
    // The destination starts inside the source: copy from the end so no source byte is
    // overwritten before it is read.
    while (n-- > 0)
      d[n] = s[n];
    return;
  }
  for (UINTN i = 0; i < n; ++i)
    d[i] = s[i];
}

void FillBytes(VOID* buffer, UINTN n, UINT8 value) {
  UINT8* b = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < n; ++i)
    b[i] = value;
}

INTN CompareBytes(const VOID* a, const VOID* b, UINTN n) {
  const UINT8* x = static_cast<const UINT8*>(a);
  const UINT8* y = static_cast<const UINT8*>(b);
  for (UINTN i = 0; i < n; ++i) {
    if (x[i] != y[i]) return static_cast<INTN>(x[i]) - static_cast<INTN>(y[i]);
  }
  return 0;
}

UINTN StringLength(const CHAR8* s) {
  UINTN n = 0;
  while (s[n] != '\0')
    ++n;
  return n;
}

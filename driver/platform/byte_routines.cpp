// The byte routines copy and fill a 64-bit word at a time: a few single bytes until the
// destination is word-aligned, then four words per step (loads at whatever alignment the
// source has), then the last few bytes one by one. They never touch a byte outside the n they
// are given.
#include "driver/platform/byte_routines.h"

#include "driver/platform/byte_access.h"

namespace {

constexpr UINTN kWord = sizeof(UINT64);
constexpr UINTN kStep = 4 * kWord;

UINTN AddressOf(const VOID* p) {
  return reinterpret_cast<UINTN>(p);
}

// An empty assembly statement that claims to change the pointer. The compiler can then no
// longer see the loop as a whole-buffer copy or fill, which it would otherwise turn into a call
// to memcpy or memset: the driver image's own memcpy and memset may be built on these.
inline void KeepLoop(UINT8*& p) {
  __asm__("" : "+r"(p));
}

// Front to back. Safe when the destination lies below the source, even overlapping it: every
// step reads its words before it writes any, and writes only below what it reads next.
void CopyForward(UINT8* d, const UINT8* s, UINTN n) {
  if (n >= kStep) {
    for (; (AddressOf(d) & (kWord - 1)) != 0; --n, KeepLoop(d))
      *d++ = *s++;
    for (; n >= kStep; n -= kStep, d += kStep, s += kStep) {
      UINT64 w0 = LoadWord(s), w1 = LoadWord(s + 8), w2 = LoadWord(s + 16), w3 = LoadWord(s + 24);
      StoreWord(d, w0);
      StoreWord(d + 8, w1);
      StoreWord(d + 16, w2);
      StoreWord(d + 24, w3);
      KeepLoop(d);
    }
    for (; n >= kWord; n -= kWord, d += kWord, s += kWord, KeepLoop(d))
      StoreWord(d, LoadWord(s));
  }
  for (; n > 0; --n, KeepLoop(d))
    *d++ = *s++;
}

// Back to front, for a destination above the source and inside it: the mirror of CopyForward.
void CopyBackward(UINT8* d, const UINT8* s, UINTN n) {
  d += n;
  s += n;
  if (n >= kStep) {
    for (; (AddressOf(d) & (kWord - 1)) != 0; --n, KeepLoop(d))
      *--d = *--s;
    for (; n >= kStep; n -= kStep) {
      d -= kStep;
      s -= kStep;
      UINT64 w0 = LoadWord(s), w1 = LoadWord(s + 8), w2 = LoadWord(s + 16), w3 = LoadWord(s + 24);
      StoreWord(d + 24, w3);
      StoreWord(d + 16, w2);
      StoreWord(d + 8, w1);
      StoreWord(d, w0);
      KeepLoop(d);
    }
    for (; n >= kWord; n -= kWord) {
      d -= kWord;
      s -= kWord;
      StoreWord(d, LoadWord(s));
      KeepLoop(d);
    }
  }
  for (; n > 0; --n, KeepLoop(d))
    *--d = *--s;
}

}  // namespace

void CopyBytes(VOID* destination, const VOID* source, UINTN n) {
  UINT8* d = static_cast<UINT8*>(destination);
  const UINT8* s = static_cast<const UINT8*>(source);
  if (d == s || n == 0) return;
  // The destination starts inside the source: copy from the end so no source byte is
  // overwritten before it is read. Compared as integers: the two may be different objects.
  if (AddressOf(d) > AddressOf(s) && AddressOf(d) - AddressOf(s) < n) {
    CopyBackward(d, s, n);
  } else {
    CopyForward(d, s, n);
  }
}

void FillBytes(VOID* buffer, UINTN n, UINT8 value) {
  UINT8* b = static_cast<UINT8*>(buffer);
  if (n >= kStep) {
    const UINT64 pattern = 0x0101010101010101ull * value;
    for (; (AddressOf(b) & (kWord - 1)) != 0; --n, KeepLoop(b))
      *b++ = value;
    for (; n >= kStep; n -= kStep, b += kStep) {
      StoreWord(b, pattern);
      StoreWord(b + 8, pattern);
      StoreWord(b + 16, pattern);
      StoreWord(b + 24, pattern);
      KeepLoop(b);
    }
    for (; n >= kWord; n -= kWord, b += kWord, KeepLoop(b))
      StoreWord(b, pattern);
  }
  for (; n > 0; --n, KeepLoop(b))
    *b++ = value;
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

// Little-endian accessors over byte addresses. Every multi-byte field of an SMBIOS structure,
// the entry point, a HOB, a variable payload or an SPD record is read and written through
// these, never through a cast to a wider type at an unaligned address.
#pragma once

#include "driver/platform/uefi_types.h"

inline UINT16 ReadU16(const UINT8* p) {
  return static_cast<UINT16>(p[0] | (p[1] << 8));
}
inline UINT32 ReadU32(const UINT8* p) {
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) |
         (static_cast<UINT32>(p[2]) << 16) | (static_cast<UINT32>(p[3]) << 24);
}
inline UINT64 ReadU64(const UINT8* p) {
  return static_cast<UINT64>(ReadU32(p)) | (static_cast<UINT64>(ReadU32(p + 4)) << 32);
}

inline void WriteU16(UINT8* p, UINT16 v) {
  p[0] = static_cast<UINT8>(v);
  p[1] = static_cast<UINT8>(v >> 8);
}
inline void WriteU32(UINT8* p, UINT32 v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<UINT8>(v >> (8 * i));
}
inline void WriteU64(UINT8* p, UINT64 v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<UINT8>(v >> (8 * i));
}

// Word-at-a-time scans read eight bytes as one little-endian 64-bit word. The byte copy into
// the word is what the language allows; the compiler turns it into a single load.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word scans assume a little-endian host");
inline UINT64 LoadWord(const UINT8* p) {
  UINT64 word;
  __builtin_memcpy(&word, p, sizeof word);
  return word;
}
inline void StoreWord(UINT8* p, UINT64 word) {
  __builtin_memcpy(p, &word, sizeof word);
}

// The address of a physical location below 4 GiB (legacy region, F-segment data block).
inline UINT8* PhysicalAddress(UINTN address) {
  return reinterpret_cast<UINT8*>(address);
}

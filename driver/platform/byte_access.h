// Little-endian accessors over byte addresses. Every multi-byte field of an SMBIOS structure,
// the entry point, a HOB, a variable payload or an SPD record is read and written through
// these, never through a cast to a wider type at an unaligned address.
#pragma once

#include "driver/platform/uefi_types.h"

// Each accessor moves the bytes through a copy into a variable of the field's width: what the
// language allows at any alignment, and what the compilers turn into a single load or store
// (a byte-by-byte assembly of the value was left as separate byte loads in the driver image).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the accessors assume a little-endian host");

inline UINT16 ReadU16(const UINT8* p) {
  UINT16 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline UINT32 ReadU32(const UINT8* p) {
  UINT32 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline UINT64 ReadU64(const UINT8* p) {
  UINT64 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

inline void WriteU16(UINT8* p, UINT16 v) {
  __builtin_memcpy(p, &v, sizeof v);
}
inline void WriteU32(UINT8* p, UINT32 v) {
  __builtin_memcpy(p, &v, sizeof v);
}
inline void WriteU64(UINT8* p, UINT64 v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// Word-at-a-time scans and copies read and write eight bytes as one little-endian 64-bit word.
inline UINT64 LoadWord(const UINT8* p) {
  return ReadU64(p);
}
inline void StoreWord(UINT8* p, UINT64 word) {
  WriteU64(p, word);
}

// The address of a physical location below 4 GiB (legacy region, F-segment data block).
inline UINT8* PhysicalAddress(UINTN address) {
  return reinterpret_cast<UINT8*>(address);
}

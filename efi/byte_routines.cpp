// The byte routines a compiler may emit calls to (structure copies, zero initialisation,
// comparisons). The image links no library, so it defines them itself. They move a machine
// word at a time and finish the last partial word byte by byte; x86-64 loads and stores words
// at any address, so no alignment is needed.
//
// The compiler must not turn these loops back into calls to themselves: -ffreestanding (which
// implies -fno-builtin) keeps clang from recognising them as copy or fill idioms.
#include <stddef.h>
#include <stdint.h>

namespace {

// A word at any address that may alias any object, so word-at-a-time access to bytes of other
// types, at any alignment, is sound.
using Word = uint64_t __attribute__((may_alias, aligned(1)));
constexpr size_t kWord = sizeof(Word);

// Each word is loaded before it is stored, so a forward copy is also right when the
// destination lies below the source and the two overlap: a store never reaches a source byte
// that is still to be read.
void CopyForward(unsigned char* to, const unsigned char* from, size_t n) {
  for (; n >= kWord; n -= kWord, to += kWord, from += kWord)
    *reinterpret_cast<Word*>(to) = *reinterpret_cast<const Word*>(from);
  for (; n != 0; --n)
    *to++ = *from++;
}

// Copies from the last byte down: correct when the destination lies above the source and the
// two overlap.
void CopyBackward(unsigned char* to, const unsigned char* from, size_t n) {
  to += n;
  from += n;
  for (; n >= kWord; n -= kWord) {
    to -= kWord;
    from -= kWord;
    *reinterpret_cast<Word*>(to) = *reinterpret_cast<const Word*>(from);
  }
  for (; n != 0; --n)
    *--to = *--from;
}

}  // namespace

extern "C" {

void* memcpy(void* destination, const void* source, size_t n) {
  CopyForward(static_cast<unsigned char*>(destination), static_cast<const unsigned char*>(source),
              n);
  return destination;
}

void* memmove(void* destination, const void* source, size_t n) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  // A destination above the source inside it would overwrite bytes before they are read when
  // copying forward.
  const auto toAddress = reinterpret_cast<uintptr_t>(to);
  const auto fromAddress = reinterpret_cast<uintptr_t>(from);
  if (toAddress > fromAddress && toAddress - fromAddress < n) {
    CopyBackward(to, from, n);
  } else {
    CopyForward(to, from, n);
  }
  return destination;
}

void* memset(void* buffer, int value, size_t n) {
  auto* to = static_cast<unsigned char*>(buffer);
  const auto byte = static_cast<unsigned char>(value);
  const uint64_t word = byte * 0x0101010101010101ULL;
  for (; n >= kWord; n -= kWord, to += kWord)
    *reinterpret_cast<Word*>(to) = word;
  for (; n != 0; --n)
    *to++ = byte;
  return buffer;
}

// Equal words are passed a word at a time; the first differing byte decides.
int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; n >= kWord && *reinterpret_cast<const Word*>(x) == *reinterpret_cast<const Word*>(y);
       n -= kWord, x += kWord, y += kWord) {
  }
  for (; n != 0; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

}  // extern "C"

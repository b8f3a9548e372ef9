// The byte routines a compiler may emit calls to (structure copies, zero initialisation,
// comparisons). The image links no library, so it defines them itself. They move a machine
// word at a time where both pointers allow it and a byte at a time otherwise.
//
// The compiler must not turn these loops back into calls to themselves: -ffreestanding (which
// implies -fno-builtin) keeps clang from recognising them as copy or fill idioms.
#include <stddef.h>
#include <stdint.h>

namespace {

// A word that may alias any object, so word-at-a-time access to bytes of other types is sound.
using Word = uint64_t __attribute__((may_alias));
constexpr size_t kWord = sizeof(Word);

bool WordAligned(const void* a, const void* b) {
  return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) % kWord) == 0;
}

void CopyForward(unsigned char* to, const unsigned char* from, size_t n) {
  if (WordAligned(to, from)) {
    for (; n >= kWord; n -= kWord, to += kWord, from += kWord)
      *reinterpret_cast<Word*>(to) = *reinterpret_cast<const Word*>(from);
  }
  for (; n != 0; --n)
    *to++ = *from++;
}

// Copies from the last byte down: correct when the destination lies above the source and the
// two overlap.
void CopyBackward(unsigned char* to, const unsigned char* from, size_t n) {
  to += n;
  from += n;
  if (WordAligned(to, from)) {
    for (; n >= kWord; n -= kWord) {
      to -= kWord;
      from -= kWord;
      *reinterpret_cast<Word*>(to) = *reinterpret_cast<const Word*>(from);
    }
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
  if (WordAligned(to, to)) {
    const Word word = byte * 0x0101010101010101ULL;
    for (; n >= kWord; n -= kWord, to += kWord)
      *reinterpret_cast<Word*>(to) = word;
  }
  for (; n != 0; --n)
    *to++ = byte;
  return buffer;
}

int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; n != 0; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

}  // extern "C"

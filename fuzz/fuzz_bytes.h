// The byte formats of the fuzz inputs: a cursor that reads little-endian values and
// length-prefixed byte runs (past the end everything reads as zero or empty, so every input
// means something), the writer that makes seed inputs in the same format, and the table images
// the protocol and table-edit targets read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return at_ >= size_; }
  std::uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | U8() << 8); }
  std::uint32_t U32() { return U16() | static_cast<std::uint32_t>(U16()) << 16; }
  // n bytes (fewer at the end of the input).
  Bytes Take(std::size_t n);
  // A run written by Output::Sized: a 16-bit length (at most `limit`), then the bytes.
  Bytes Sized(std::size_t limit = 0xFFFF);

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class Output {
 public:
  void U8(std::uint8_t v) { bytes_.push_back(v); }
  void U16(std::uint16_t v) {
    U8(static_cast<std::uint8_t>(v));
    U8(static_cast<std::uint8_t>(v >> 8));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v));
    U16(static_cast<std::uint16_t>(v >> 16));
  }
  void Raw(const Bytes& b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void Sized(const Bytes& b) {
    U16(static_cast<std::uint16_t>(b.size()));
    Raw(b);
  }
  const Bytes& Result() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A table image as the protocol and table-edit targets read it, in one of two forms:
//   u8 form      bit0 clear: the image as it stands, then
//     sized      the image (at most 65535 bytes)
//   bit0 set: an image generated from a few structures, so that a short input can stand for a
//   table of thousands of structures:
//     u8, u8     structures before the end-of-table structure: the first shifted left by the
//                second modulo 7 (up to 16,320; as many as fit 65535 bytes)
//     u8         handle order: 0 ascending, 1 descending, 2 shuffled, 3 neighbours swapped
//     u16, u8    first handle, step between handles (0: 1)
//     u16        spare bytes after the end-of-table structure
//     sized      templates: structures back to back, used in turn with their handles replaced
//                (none that walk: a 6-byte OEM structure)
Bytes ReadImage(Input& in);
void WriteRawImage(const Bytes& image, Output& out);
void WriteGeneratedImage(std::uint8_t few, std::uint8_t scale, std::uint8_t order,
                         std::uint16_t firstHandle, std::uint8_t step, std::uint16_t spare,
                         const Bytes& templates, Output& out);

}  // namespace fuzz

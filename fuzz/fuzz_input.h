// The byte formats of the fuzz inputs: a cursor that reads little-endian values and
// length-prefixed byte runs (past the end everything reads as zero or empty, so every input
// means something), the writer that makes seed inputs in the same format, and the platform a
// start-up or ready-to-boot input describes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/platform_description.h"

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

// The services a platform's faults can name, and the statuses they fail with.
extern const std::vector<std::string> kFaultServices;
extern const std::vector<EFI_STATUS> kFaultStatuses;

// A platform description as the input spells it:
//   u8 parties   bit0 board record, bit1 HOB list, bit2 Legacy Region2, bit3 Legacy BIOS,
//                bit4 legacy image service, bit5 onboard-device gate, bit6 extended gate,
//                bit7 the SPD HOB is raw data (otherwise built from the modules)
//   u8 more      bit0 the SPD HOB, bit1 the board driver is dispatched after this one
//   u8 x4        slot, onboard-device, memory-array and extended-device counts
//   sized        DevicesPerArray (at most 256)
//   sized        the table image (spare bytes included)
//   u8 n, n x    {u8 variable (SLOTS DATA, ONBOARD DEV DATA, ONBOARD DEV EXTENDED DATA,
//                 MEMORY DATA, PlatformLangCodes, PlatformLang), sized data}
//   sized        raw SPD HOB data
//   u8 n, n x    {u8 SMBus address, sized SPD bytes (at most 512)}
//   u16          compatibility table: 0xE0000 + 16 x value (0: the default place)
//   u8 n, n x    {u8 service, u16 nth (0: every call), u8 status} (at most 4; a warning only
//                for a section or variable read)
// WritePlatform writes what ReadPlatform reads back: the service faults it can name (the first
// four), none of the others.
tools::PlatformDescription ReadPlatform(Input& in);
void WritePlatform(const tools::PlatformDescription& d, Output& out);

}  // namespace fuzz

// A small PE32+ image builder for loader tests: a few sections placed one per 4 KiB page from
// RVA 0x1000, file data 0x200-aligned after 0x400 bytes of headers, and whatever header fields
// and data directories a case wants wrong.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace image_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kCode = 0x60000020;   // code, execute, read
inline constexpr std::uint32_t kData = 0xC0000040;   // initialised data, read, write
inline constexpr std::uint32_t kConst = 0x40000040;  // initialised data, read
inline constexpr std::size_t kPeOffset = 0x80;       // where the builder puts "PE\0\0"

struct TestSection {
  std::string name;
  std::uint32_t characteristics;
  Bytes data;
  std::uint32_t virtualSize = 0;  // 0: the data's size
};

struct TestImage {
  std::uint16_t machine = 0x8664;
  std::uint16_t magic = 0x20B;
  std::uint16_t subsystem = 11;
  std::uint16_t fileCharacteristics = 0x22;  // executable, large address aware
  std::uint64_t imageBase = 0x140000000;
  std::uint32_t sectionAlignment = 0x1000;
  std::uint32_t fileAlignment = 0x200;
  std::uint32_t entryRva = 0x1000;
  std::vector<TestSection> sections;
  std::map<int, std::pair<std::uint32_t, std::uint32_t>> directories;  // index -> {RVA, size}
};

// RVA of section i (0-based).
constexpr std::uint32_t SectionRva(std::size_t i) {
  return static_cast<std::uint32_t>(0x1000 * (i + 1));
}

Bytes Build(const TestImage& image);

// One .text section holding `code` at RVA 0x1000, the entry at `entryRva`.
TestImage CodeOnly(Bytes code, std::uint32_t entryRva = 0x1000);

void PutU16(Bytes& bytes, std::size_t at, std::uint16_t value);
void PutU32(Bytes& bytes, std::size_t at, std::uint32_t value);
void PutU64(Bytes& bytes, std::size_t at, std::uint64_t value);

}  // namespace image_test

/*
 * Turns a TestImage into the bytes of a PE32+ file in two passes: the first adds up the section
 * data to fix each file offset and the total length, the second fills a zeroed buffer with
 * headers, directories, section table and data. Header values are written as given, unchecked, so
 * a case can ask for an invalid one, and fields not written stay zero. The Put functions store
 * little-endian and throw std::out_of_range past the end; tests also use them to fill section
 * data.
 */
#include "tests/image/pe_builder.h"

#include <algorithm>
#include <cstring>

namespace image_test {

void PutU16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = value & 0xFF;
  bytes.at(at + 1) = value >> 8;
}

void PutU32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes.at(at + i) = (value >> (8 * i)) & 0xFF;
}

void PutU64(Bytes& bytes, std::size_t at, std::uint64_t value) {
  PutU32(bytes, at, static_cast<std::uint32_t>(value));
  PutU32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

Bytes Build(const TestImage& image) {
  constexpr std::size_t kHeaders = 0x400;
  constexpr std::size_t kCoff = kPeOffset + 4;
  constexpr std::size_t kOptional = kCoff + 20;
  constexpr std::size_t kOptionalSize = 0x70 + 16 * 8;
  // This comes to 0x80 + 4 + 20 + 0xF0 = 0x188. At 40 bytes an entry, 15 sections fit below 0x400;
  // a 16th would run into the first section's data.
  constexpr std::size_t kSectionTable = kOptional + kOptionalSize;

  std::size_t fileSize = kHeaders;
  std::vector<std::size_t> rawOffsets;
  for (const TestSection& section : image.sections) {
    rawOffsets.push_back(fileSize);
    // Rounds up to 0x200 whatever image.fileAlignment says: 3 bytes take 0x200, none take 0.
    fileSize += (section.data.size() + 0x1FF) / 0x200 * 0x200;
  }
  Bytes bytes(fileSize, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  PutU32(bytes, 0x3C, kPeOffset);
  std::memcpy(bytes.data() + kPeOffset, "PE\0\0", 4);

  PutU16(bytes, kCoff, image.machine);
  PutU16(bytes, kCoff + 2, static_cast<std::uint16_t>(image.sections.size()));
  PutU16(bytes, kCoff + 16, kOptionalSize);
  PutU16(bytes, kCoff + 18, image.fileCharacteristics);

  PutU16(bytes, kOptional, image.magic);
  PutU32(bytes, kOptional + 0x10, image.entryRva);
  PutU64(bytes, kOptional + 0x18, image.imageBase);
  PutU32(bytes, kOptional + 0x20, image.sectionAlignment);
  PutU32(bytes, kOptional + 0x24, image.fileAlignment);
  // The page after the last section ends the image, so three sections give 0x4000. Section data
  // over 0x1000 bytes would overlap its neighbour's RVA.
  PutU32(bytes, kOptional + 0x38, SectionRva(image.sections.size()));
  PutU32(bytes, kOptional + 0x3C, kHeaders);
  PutU16(bytes, kOptional + 0x44, image.subsystem);
  PutU16(bytes, kOptional + 0x46, 0x0160);  // dynamic base, NX compatible, high entropy
  PutU32(bytes, kOptional + 0x6C, 16);
  for (const auto& [index, directory] : image.directories) {
    PutU32(bytes, kOptional + 0x70 + 8 * index, directory.first);
    PutU32(bytes, kOptional + 0x70 + 8 * index + 4, directory.second);
  }

  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    const TestSection& section = image.sections[i];
    const std::size_t at = kSectionTable + 40 * i;
    std::memcpy(bytes.data() + at, section.name.data(),
                std::min<std::size_t>(8, section.name.size()));
    PutU32(bytes, at + 8,
           section.virtualSize != 0 ? section.virtualSize
                                    : static_cast<std::uint32_t>(section.data.size()));
    PutU32(bytes, at + 12, SectionRva(i));
    PutU32(bytes, at + 16,
           static_cast<std::uint32_t>((section.data.size() + 0x1FF) / 0x200 * 0x200));
    PutU32(bytes, at + 20, static_cast<std::uint32_t>(rawOffsets[i]));
    PutU32(bytes, at + 36, section.characteristics);
    std::copy(section.data.begin(), section.data.end(), bytes.begin() + rawOffsets[i]);
  }
  return bytes;
}

TestImage CodeOnly(Bytes code, std::uint32_t entryRva) {
  TestImage image;
  image.entryRva = entryRva;
  image.sections.push_back({".text", kCode, std::move(code)});
  return image;
}

}  // namespace image_test

// The image's own memcpy, memmove, memset and memcmp, called in the loaded image: a buffer with
// guard bytes at both ends, swept over lengths, alignments and (for memmove) overlaps in both
// directions, against the host library's results.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/firmware.h"
#include "sim/pe_loader.h"
#include "tests/support/boot_fixture.h"

namespace {

using Copy = void*(EFIAPI*)(void*, const void*, std::size_t);
using Fill = void*(EFIAPI*)(void*, int, std::size_t);
using Compare = int(EFIAPI*)(const void*, const void*, std::size_t);

constexpr std::uint8_t kGuard = 0xA5;
constexpr std::size_t kArea = 96;  // bytes the routines may touch, guards around them
constexpr std::size_t kGuardLength = 16;

class ImageByteRoutines : public testing::Test {
 protected:
  void SetUp() override {
    image_ = sim::MappedImage::Load(support::DriverImageBytes(), "smbios-driver.efi");
  }

  template <typename Function>
  Function Find(const std::string& name) {
    for (const sim::PeSymbol& symbol : image_->Headers().symbols) {
      if (symbol.name == name) return reinterpret_cast<Function>(image_->Base() + symbol.rva);
    }
    ADD_FAILURE() << "the image has no " << name;
    return nullptr;
  }

  // kGuardLength guard bytes, kArea bytes numbered 1, 2, ..., kGuardLength guard bytes.
  static std::vector<std::uint8_t> Buffer() {
    std::vector<std::uint8_t> buffer(kGuardLength + kArea + kGuardLength, kGuard);
    for (std::size_t i = 0; i < kArea; ++i)
      buffer[kGuardLength + i] = static_cast<std::uint8_t>(i + 1);
    return buffer;
  }

  sim::Firmware fw_;  // the image is mapped while a firmware lives, as in a boot
  std::unique_ptr<sim::MappedImage> image_;
};

TEST_F(ImageByteRoutines, CopyAndMoveMatchTheHostLibraryOverLengthsAlignmentsAndOverlaps) {
  const Copy memcpyOfImage = Find<Copy>("memcpy");
  const Copy memmoveOfImage = Find<Copy>("memmove");
  ASSERT_TRUE(memcpyOfImage && memmoveOfImage);
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t from = 0; from < 9; ++from) {
      for (std::size_t to = 0; to + length <= kArea && to < 50; ++to) {
        SCOPED_TRACE("length " + std::to_string(length) + ", from " + std::to_string(from) +
                     ", to " + std::to_string(to));
        // memmove within one buffer: overlapping either way, or not at all.
        std::vector<std::uint8_t> expected = Buffer();
        std::vector<std::uint8_t> actual = Buffer();
        std::memmove(expected.data() + kGuardLength + to, expected.data() + kGuardLength + from,
                     length);
        void* result = memmoveOfImage(actual.data() + kGuardLength + to,
                                      actual.data() + kGuardLength + from, length);
        EXPECT_EQ(result, actual.data() + kGuardLength + to);
        ASSERT_EQ(actual, expected) << "memmove";

        // memcpy between two buffers.
        const std::vector<std::uint8_t> source = Buffer();
        std::vector<std::uint8_t> target(source.size(), kGuard);
        std::vector<std::uint8_t> copied(source.size(), kGuard);
        std::memcpy(target.data() + kGuardLength + to, source.data() + kGuardLength + from, length);
        memcpyOfImage(copied.data() + kGuardLength + to, source.data() + kGuardLength + from,
                      length);
        ASSERT_EQ(copied, target) << "memcpy";
      }
    }
  }
}

TEST_F(ImageByteRoutines, FillAndCompareMatchTheHostLibrary) {
  const Fill memsetOfImage = Find<Fill>("memset");
  const Compare memcmpOfImage = Find<Compare>("memcmp");
  ASSERT_TRUE(memsetOfImage && memcmpOfImage);
  for (std::size_t length = 0; length <= 40; ++length) {
    for (std::size_t at = 0; at < 9; ++at) {
      std::vector<std::uint8_t> expected = Buffer();
      std::vector<std::uint8_t> actual = Buffer();
      std::memset(expected.data() + kGuardLength + at, 0x1C7, length);
      memsetOfImage(actual.data() + kGuardLength + at, 0x1C7, length);  // only the low byte counts
      ASSERT_EQ(actual, expected) << "memset of " << length << " at " << at;

      // Equal, then one byte above or below at each position.
      const std::vector<std::uint8_t> a = Buffer();
      EXPECT_EQ(memcmpOfImage(a.data() + at, a.data() + at, length), 0);
      for (std::size_t differs = 0; differs < length; ++differs) {
        std::vector<std::uint8_t> b = a;
        b[at + differs] = static_cast<std::uint8_t>(b[at + differs] + 1);
        EXPECT_LT(memcmpOfImage(a.data() + at, b.data() + at, length), 0);
        EXPECT_GT(memcmpOfImage(b.data() + at, a.data() + at, length), 0);
        b[at + differs] =
            static_cast<std::uint8_t>(a[at + differs] ^ 0x80);  // above 0x7F: unsigned
        EXPECT_EQ(memcmpOfImage(a.data() + at, b.data() + at, length) < 0,
                  a[at + differs] < b[at + differs]);
      }
    }
  }
}

}  // namespace

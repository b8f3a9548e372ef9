// The driver's own byte routines, swept over sizes and overlaps inside a buffer with guard
// bytes at both ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/platform/byte_routines.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kGuard = 4;
constexpr std::size_t kWork = 24;

// 'z' guards, then kWork distinct bytes, then 'z' guards.
Bytes Fresh() {
  Bytes b(kGuard + kWork + kGuard, 'z');
  for (std::size_t i = 0; i < kWork; ++i)
    b[kGuard + i] = static_cast<std::uint8_t>('a' + i);
  return b;
}

TEST(CopyBytes, MatchesAnOverlapSafeMoveForEveryOverlap) {
  // Every source and destination offset inside the work area and every length that fits:
  // disjoint, destination below, destination above inside the source, identical.
  for (std::size_t from = 0; from < kWork; ++from) {
    for (std::size_t to = 0; to < kWork; ++to) {
      for (std::size_t n = 0; from + n <= kWork && to + n <= kWork; ++n) {
        Bytes actual = Fresh();
        Bytes expected = Fresh();
        CopyBytes(actual.data() + kGuard + to, actual.data() + kGuard + from, n);
        std::memmove(expected.data() + kGuard + to, expected.data() + kGuard + from, n);
        ASSERT_EQ(actual, expected) << "from " << from << " to " << to << " n " << n;
      }
    }
  }
}

TEST(CopyBytes, BetweenSeparateBuffers) {
  Bytes source = Fresh();
  Bytes target(source.size(), 'z');
  CopyBytes(target.data() + kGuard, source.data() + kGuard, kWork);
  EXPECT_EQ(target, source);
}

TEST(FillBytes, BufferLengthValueAndNothingBeyond) {
  for (std::size_t at = 0; at < kWork; ++at) {
    for (std::size_t n = 0; at + n <= kWork; ++n) {
      Bytes actual = Fresh();
      Bytes expected = Fresh();
      FillBytes(actual.data() + kGuard + at, n, 0x5C);
      std::memset(expected.data() + kGuard + at, 0x5C, n);
      ASSERT_EQ(actual, expected) << "at " << at << " n " << n;
    }
  }
}

TEST(CompareBytes, ZeroOnlyWhenEqual) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t n;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", 3, true},    {"abc", "abd", 3, false}, {"abc", "abd", 2, true},
      {"xbc", "abc", 3, false},   {"", "", 0, true},        {"a\0b", "a\0c", 3, false},
      {"\xff", "\x01", 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareBytes(c.a, c.b, c.n) == 0, c.equal) << c.a << " / " << c.b << " " << c.n;
  }
}

TEST(StringLength, CountsUpToTheNul) {
  EXPECT_EQ(StringLength(""), 0u);
  EXPECT_EQ(StringLength("DIMM_A1"), 7u);
  EXPECT_EQ(StringLength("ab\0cd"), 2u);
  std::string long254(254, 'L');
  EXPECT_EQ(StringLength(long254.c_str()), 254u);
}

}  // namespace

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

// 'z' guards, then `work` distinct bytes, then 'z' guards.
Bytes Fresh(std::size_t work = kWork) {
  Bytes b(kGuard + work + kGuard, 'z');
  for (std::size_t i = 0; i < work; ++i)
    b[kGuard + i] = static_cast<std::uint8_t>('a' + i % 26 + i / 26);
  return b;
}

// Long enough for the word-at-a-time paths: every alignment of source and destination, runs
// of up to several steps of four words, and every overlap distance among them.
constexpr std::size_t kWideWork = 136;
constexpr std::size_t kWideOffsets = 40;
constexpr std::size_t kWideRun = 96;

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

TEST(CopyBytes, WordSizedRunsAtEveryAlignmentAndOverlap) {
  const Bytes fresh = Fresh(kWideWork);
  Bytes actual = fresh;
  Bytes expected = fresh;
  for (std::size_t from = 0; from < kWideOffsets; ++from) {
    for (std::size_t to = 0; to < kWideOffsets; ++to) {
      for (std::size_t n = 0; n <= kWideRun; ++n) {
        actual = fresh;
        expected = fresh;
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

TEST(FillBytes, WordSizedRunsAtEveryAlignment) {
  const Bytes fresh = Fresh(kWideWork);
  for (std::size_t at = 0; at < kWideOffsets; ++at) {
    for (std::size_t n = 0; n <= kWideRun; ++n) {
      Bytes actual = fresh;
      Bytes expected = fresh;
      FillBytes(actual.data() + kGuard + at, n, 0xA7);
      std::memset(expected.data() + kGuard + at, 0xA7, n);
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

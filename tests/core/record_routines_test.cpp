// CheckRecordEnd and SetStringAt over records in buffers of exactly their size, with guard
// bytes where the routine writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/core/core.h"
#include "tests/support/table_builder.h"

namespace {

using support::Bytes;
using support::Structure;

TEST(CheckRecordEnd, AcceptsExactlyOneWellFormedStructure) {
  struct Case {
    const char* name;
    Bytes record;
    int size;  // -1: the whole record
    bool accepted;
  };
  Bytes withStrings = Structure(17, 0x11, {1, 2, 3}, {"DIMM_A1", "BANK 0"});
  Bytes lastSet = Structure(1, 0, {1, 2});
  lastSet.back() = 0x20;
  Bytes phantom = Structure(1, 0, {1, 2});
  phantom.insert(phantom.end(), {0x01, 0x04, 0x99, 0x00, 0x00, 0x00});
  Bytes spareNuls = Structure(1, 0, {1, 2}, {"a"});
  spareNuls.insert(spareNuls.end(), {0x00, 0x00});
  const std::vector<Case> cases = {
      {"Length + 2 ending in two zero bytes", Structure(1, 0, {1, 2}), -1, true},
      {"a record with strings, Size its span", withStrings, -1, true},
      {"zero bytes inside the formatted area", Structure(1, 0, {0, 0, 0, 0}), -1, true},
      {"the bare header", Structure(0xC0, 0, {}), -1, true},
      {"Size Length + 1", Structure(1, 0, {1, 2}), 7, false},
      {"Size cuts the string-set", withStrings, static_cast<int>(withStrings.size()) - 1, false},
      {"last byte not zero", lastSet, -1, false},
      {"Length 3", Bytes{1, 3, 0, 0, 0, 0}, -1, false},
      {"Length 3, Size its span", Bytes{1, 3, 0x41, 0, 0}, -1, false},
      {"Length 2: the Handle bytes read as the string-set", Bytes{1, 2, 0, 0}, -1, false},
      {"Length 0", Bytes{1, 0, 0, 0}, -1, false},
      {"Length beyond Size", Bytes{1, 8, 0, 0, 0, 0}, -1, false},
      {"Size 0", Bytes{}, -1, false},
      {"Size 1", Bytes{0}, -1, false},
      {"Size 2, both zero", Bytes{0, 0}, -1, false},
      {"Size 3", Bytes{1, 4, 0}, -1, false},
      {"a further structure after the record", phantom, -1, false},
      {"a spare NUL pair after the record", spareNuls, -1, false},
  };
  for (const Case& c : cases) {
    std::size_t size = c.size < 0 ? c.record.size() : static_cast<std::size_t>(c.size);
    // Exactly Size bytes: a read beyond them is caught by AddressSanitizer.
    std::unique_ptr<UINT8[]> buffer(new UINT8[size]);
    std::copy(c.record.begin(), c.record.begin() + size, buffer.get());
    EXPECT_EQ(CheckRecordEnd(buffer.get(), static_cast<UINT16>(size)), c.accepted) << c.name;
  }
}

TEST(SetStringAt, ReplacesOneStringAndMovesTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> strings;
    UINT8 n;
    std::string replacement;
  };
  const std::vector<Case> cases = {
      {"the last string: only the closing NUL moves", {"alpha", "beta"}, 2, "xy"},
      {"five characters by two: the span shrinks by three", {"abcde", "f"}, 1, "xy"},
      {"a middle string by a longer one", {"a", "bb", "c"}, 2, "a longer string"},
      {"the only string by 254 characters", {"x"}, 1, std::string(254, 'L')},
      {"the first of three by one character", {"one", "two", "three"}, 1, "1"},
  };
  constexpr std::size_t kGuard = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes fields = {0x10, 0x00, 0x20};
    Bytes original = Structure(11, 0x0B, fields, c.strings);
    std::vector<std::string> replaced = c.strings;
    replaced[c.n - 1] = c.replacement;
    Bytes expected = Structure(11, 0x0B, fields, replaced);

    // The room a caller gives: the span plus the new string and its NUL, then guard bytes.
    std::size_t room = original.size() + c.replacement.size() + 1;
    Bytes copy(room + kGuard, 'z');
    std::copy(original.begin(), original.end(), copy.begin());

    SetStringAt(copy.data(), c.n, c.replacement.c_str());

    EXPECT_EQ(StructureSpan(copy.data()), expected.size());
    EXPECT_EQ(support::Hex(copy.data(), expected.size()), support::Hex(expected));
    EXPECT_EQ(Bytes(copy.begin() + room, copy.end()), Bytes(kGuard, 'z')) << "wrote past room";
  }
}

}  // namespace

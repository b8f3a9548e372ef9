// Walks over small hand-built tables. Each table lives in a heap buffer of exactly its own size,
// so a walk that reads one byte past the end-of-table structure is caught by AddressSanitizer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/core/structure_table.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/table_builder.h"

namespace {

using support::Bytes;
using support::Structure;
using support::Table;

// A table copied into an allocation of exactly its size.
class ExactBuffer {
 public:
  explicit ExactBuffer(const Bytes& bytes) : data_(new UINT8[bytes.size()]), size_(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  UINT8* Data() { return data_.get(); }
  UINT8* At(std::size_t offset) { return data_.get() + offset; }
  std::size_t Size() const { return size_; }

 private:
  std::unique_ptr<UINT8[]> data_;
  std::size_t size_;
};

TEST(StructureSpan, MeasuresFormattedAreaAndStringSet) {
  struct Case {
    const char* name;
    Bytes structure;
    UINT16 span;
  };
  const std::vector<Case> cases = {
      {"no strings: Length + 2", Structure(1, 1, {0x11, 0x22}), 8},
      {"strings of two and one characters: Length + 6", Structure(1, 1, {0x11}, {"ab", "c"}),
       5 + 6},
      {"zeros in the formatted area do not end it", Structure(17, 2, {0, 0, 0, 0, 0, 0}), 12},
      {"zeros in the formatted area, then strings", Structure(17, 2, {0, 0}, {"DIMM"}), 6 + 6},
      {"header only", Structure(127, 3, {}), 6},
  };
  for (const Case& c : cases) {
    ExactBuffer buffer(c.structure);
    EXPECT_EQ(StructureSpan(buffer.Data()), c.span) << c.name;
  }
}

TEST(TableWalks, SpanCountAndLargest) {
  struct Case {
    const char* name;
    Bytes table;
    UINT16 tableSpan;
    UINT16 count;
    UINT16 largest;
  };
  const Bytes bigEnd = Structure(127, 9, Bytes(40, 0), {"long end-of-table strings"});
  const std::vector<Case> cases = {
      {"three structures and the end-of-table structure",
       Table()
           .Add(0, 0, {1, 2}, {"BIOS"})
           .Add(1, 1, Bytes(8, 0))
           .Add(2, 2, {}, {"a", "b"})
           .End(3)
           .Build(),
       (6 + 6) + (12 + 2) + (4 + 5) + 6, 4, 14},
      {"only the end-of-table structure", Table().End(0).Build(), 6, 1, 0},
      {"a larger end-of-table structure is not the largest",
       Table().Add(1, 0, {1}).Add(2, 1, {1, 2}).AddRaw(bigEnd).Build(),
       static_cast<UINT16>(7 + 8 + bigEnd.size()), 3, 8},
  };
  for (const Case& c : cases) {
    ExactBuffer buffer(c.table);
    EXPECT_EQ(TableSpan(buffer.Data()), c.tableSpan) << c.name;
    EXPECT_EQ(CountStructures(buffer.Data()), c.count) << c.name;
    EXPECT_EQ(LargestStructure(buffer.Data()), c.largest) << c.name;
  }
}

TEST(TableWalks, FromTheEndOfTableStructure) {
  Bytes table = Table().Add(1, 0, Bytes(20, 0)).End(1).Build();
  ExactBuffer buffer(table);
  UINT8* end = buffer.At(26);
  EXPECT_EQ(TableSpan(end), 6);
  EXPECT_EQ(CountStructures(end), 1);
  EXPECT_EQ(LargestStructure(end), 0);
}

// Types 17, 4, 17, 17, end-of-table, at these offsets.
class LocateTest : public testing::Test {
 protected:
  LocateTest()
      : buffer_(Table()
                    .Add(17, 0x10, {1}, {"A1"})
                    .Add(4, 0x20, {2})
                    .Add(17, 0x11, {3}, {"A2"})
                    .Add(17, 0x12, {4}, {"A3"})
                    .End(0x30)
                    .Build()) {}
  static constexpr std::size_t kOffsets[] = {0, 9, 16, 25, 34};
  UINT8* At(int index) { return buffer_.At(kOffsets[index]); }
  UINT8* Past(int index) { return buffer_.At(kOffsets[index + 1]); }
  UINT8* PastEnd() { return buffer_.At(kOffsets[4] + 6); }

  ExactBuffer buffer_;
};

TEST_F(LocateTest, ByType) {
  struct Case {
    const char* name;
    int start;
    UINT8 type;
    UINT8 n;
    int found;  // index, or -1
  };
  const std::vector<Case> cases = {
      {"first of a type", 0, 17, 1, 0},
      {"second of a type, counted from the cursor", 0, 17, 2, 2},
      {"third of a type", 0, 17, 3, 3},
      {"fewer than n of the type", 0, 17, 4, -1},
      {"n counts from the cursor", 1, 17, 1, 2},
      {"another type", 0, 4, 1, 1},
      {"absent type", 0, 9, 1, -1},
      {"end-of-table structure by type 127", 0, 127, 1, 4},
      {"type 127 whatever n is", 2, 127, 7, 4},
      {"type 127 from the end-of-table structure itself", 4, 127, 1, 4},
  };
  for (const Case& c : cases) {
    UINT8* cursor = At(c.start);
    UINT8* found = reinterpret_cast<UINT8*>(1);
    bool hit = LocateByType(&cursor, &found, c.type, c.n);
    EXPECT_EQ(hit, c.found >= 0) << c.name;
    if (c.found >= 0) {
      EXPECT_EQ(found, At(c.found)) << c.name;
      EXPECT_EQ(cursor, c.found == 4 ? PastEnd() : Past(c.found)) << c.name;
    } else {
      EXPECT_EQ(found, nullptr) << c.name;
      EXPECT_EQ(cursor, At(c.start)) << c.name << ": a miss leaves the cursor";
    }
  }
}

TEST_F(LocateTest, EnumerationWithNOneVisitsEachOnceInTableOrder) {
  UINT8* cursor = At(0);
  UINT8* found = nullptr;
  std::vector<UINT8*> visited;
  while (LocateByType(&cursor, &found, 17, 1))
    visited.push_back(found);
  EXPECT_EQ(visited, (std::vector<UINT8*>{At(0), At(2), At(3)}));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(cursor, Past(3)) << "the last hit's cursor stays where the miss found it";
}

TEST_F(LocateTest, ByHandle) {
  struct Case {
    const char* name;
    int start;
    UINT16 handle;
    int at;  // where the cursor ends
    bool found;
  };
  const std::vector<Case> cases = {
      {"first structure", 0, 0x10, 0, true},
      {"a later structure", 0, 0x12, 3, true},
      {"end-of-table structure by its handle", 0, 0x30, 4, true},
      {"miss: the cursor rests on the end-of-table structure", 0, 0x99, 4, false},
      {"the search starts at the cursor", 2, 0x20, 4, false},
      {"type 127 is not a handle", 0, 127, 4, false},
  };
  for (const Case& c : cases) {
    UINT8* cursor = At(c.start);
    EXPECT_EQ(LocateByHandle(&cursor, c.handle), c.found) << c.name;
    EXPECT_EQ(cursor, At(c.at)) << c.name;
  }
}

// The live table's walks read the string-sets a word at a time inside the live buffer. Each
// table here becomes the live table in a pool buffer of exactly its size (the simulated pool's
// guard bytes are poisoned, so AddressSanitizer catches a read past the end), behind a first
// structure of 0 to 15 bytes more, so that the closing NUL pairs fall at every position of a
// word and the last one on the buffer's last bytes (and with them the Length that follows each
// pair, which the walk takes from the words it loaded). Every walk must agree with the
// byte-at-a-time reference walk of the test support.
TEST(TableWalks, WordAtATimeAgreesWithTheByteWalkAtEveryPlacement) {
  const std::vector<std::pair<const char*, Bytes>> tables = {
      {"strings of every length from one to seventeen",
       [] {
         Table t;
         for (UINT16 i = 0; i < 17; ++i)
           t.Add(static_cast<UINT8>(i % 3 + 1), i, Bytes(i % 5, 0),
                 {std::string(i + 1, 'a' + i % 26), "x"});
         return t.End(17).Build();
       }()},
      {"zero pairs in the formatted areas, no strings",
       Table().Add(1, 0, Bytes(9, 0)).Add(2, 1, Bytes(14, 0)).Add(3, 2, {}).End(3).Build()},
      {"a 0x01 byte after a string's NUL (the borrow of the zero-byte test)",
       Table()
           .Add(1, 0, {0},
                {"\x01",
                 "\x01\x01"
                 "b"})
           .Add(2, 1, {1, 0, 0}, {"a", "\x01"})
           .End(2)
           .Build()},
      {"a large end-of-table structure with strings, ending the buffer",
       Table()
           .Add(9, 0, Bytes(13, 1), {"PCIE_SLOT_1", "J1"})
           .AddRaw(Structure(127, 1, Bytes(21, 0), {"closing strings", "of the end"}))
           .Build()},
      {"only the end-of-table structure", Table().End(0).Build()},
      {"bytes of 0x80 and above in the strings (words the quick part of the test passes on)",
       Table()
           .Add(1, 0, {0xFF, 0x81}, {"\x80\x81\xFF\xFE\x90\xA0\xB0\xC0\xD0", "\xC3\xA9t\xC3\xA9"})
           .Add(2, 1, {}, {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"})
           .End(2)
           .Build()},
      {"Lengths of 0x80 and 0xFF, taken from the word that found the pair before them",
       Table()
           .Add(1, 0, Bytes(0x7C, 0), {"a"})
           .Add(2, 1, Bytes(0xFB, 0x11), {"bb", "c"})
           .Add(3, 2, Bytes(0x7C, 0))
           .Add(4, 3, Bytes(0xFB, 0))
           .End(4)
           .Build()},
  };
  for (const auto& [name, body] : tables) {
    for (std::size_t shift = 0; shift < 16; ++shift) {
      const std::string where = std::string(name) + ", shift " + std::to_string(shift);
      Bytes bytes = Structure(0x80, 0x7000, Bytes(shift, 0x5A));
      bytes.insert(bytes.end(), body.begin(), body.end());
      support::DriverFixture d;
      d.LoadTable(bytes);
      UINT8* base = gDriver.Core.Table.Base;
      // The reference walk of the live bytes (sealing has rewritten the end-of-table handle).
      auto reference = support::Walk(base, bytes.size());
      ASSERT_TRUE(reference.has_value()) << where;
      UINT16 largest = 0;
      for (const support::WalkedStructure& w : *reference) {
        if (w.type != 127 && w.span > largest) largest = static_cast<UINT16>(w.span);
        ASSERT_EQ(StructureSpan(base + w.offset), w.span) << where << ", offset " << w.offset;
      }
      const support::WalkedStructure& last = reference->back();
      EXPECT_EQ(TableSpan(base), bytes.size()) << where;
      EXPECT_EQ(CountStructures(base), reference->size()) << where;
      EXPECT_EQ(LargestStructure(base), largest) << where;
      TableFigures figures = MeasureTable(base);
      EXPECT_EQ(figures.Span, bytes.size()) << where;
      EXPECT_EQ(figures.Count, reference->size()) << where;
      EXPECT_EQ(figures.Largest, largest) << where;
      UINT8* cursor = base;
      EXPECT_TRUE(LocateByHandle(&cursor, last.handle)) << where;
      EXPECT_EQ(cursor, base + last.offset) << where;
      cursor = base;
      UINT8* found = nullptr;
      EXPECT_TRUE(LocateByType(&cursor, &found, 127, 1)) << where;
      EXPECT_EQ(found, base + last.offset) << where;
      EXPECT_EQ(cursor, base + bytes.size()) << where;
    }
  }
}

TEST(StringAt, StepsOverEarlierStrings) {
  ExactBuffer buffer(Structure(11, 0, {3}, {"one", "two", "three"}));
  const std::vector<std::pair<UINT8, std::string>> cases = {{1, "one"}, {2, "two"}, {3, "three"}};
  for (const auto& [n, text] : cases) {
    const UINT8* string = StringAt(buffer.Data(), n);
    EXPECT_EQ(string, buffer.At(5 + (n == 1 ? 0 : n == 2 ? 4 : 8)));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(string)), text);
  }
}

TEST(CountStrings, CountsTheStringSet) {
  struct Case {
    Bytes structure;
    UINTN strings;
  };
  const std::vector<Case> cases = {
      {Structure(1, 0, {1, 2, 3}), 0},
      {Structure(1, 0, {0, 0}, {"x"}), 1},
      {Structure(1, 0, {}, {"alpha", "b", "gamma"}), 3},
      {Structure(127, 5, {}), 0},
  };
  for (const Case& c : cases) {
    ExactBuffer buffer(c.structure);
    EXPECT_EQ(CountStrings(buffer.Data()), c.strings) << support::Hex(c.structure);
  }
}

// Structures with handles 1 to n, then one with handle 0, then the end-of-table structure.
Bytes HeldRun(std::uint16_t n) {
  Table t;
  for (std::uint16_t h = 1; h <= n; ++h)
    t.Add(1, h);
  return t.Add(1, 0).End().Build();
}

TEST(SealEndOfTable, TakesTheHandleOfTheStructureBeforeIt) {
  struct Case {
    const char* name;
    Bytes table;
    std::size_t endOffset;
    UINT16 sealed;
  };
  const std::vector<Case> cases = {
      {"the last handle counts, not the largest",
       Table().Add(1, 0x0040).Add(2, 0x0002).End(0x7777).Build(), 12, 0x0003},
      {"in order", Table().Add(1, 0).Add(2, 1).Add(3, 2).End(0).Build(), 18, 3},
      {"only the end-of-table structure: handle 0", Table().End(0x1234).Build(), 0, 0},
      // Out of handle order the last handle plus one may be held: the next free one is taken.
      {"the handle after the last is held",
       Table().Add(1, 0).Add(2, 0x0401).Add(3, 0x0400).End(0).Build(), 18, 0x0402},
      {"the image's own end-of-table handle does not count",
       Table().Add(1, 0x0002).Add(2, 0x0000).End(0x0001).Build(), 12, 0x0001},
      // Handles 1 to 70 held, then the last structure 0: the free handle lies past the first
      // 64 candidates.
      {"a run of held handles longer than 64", HeldRun(70), 6 * 71, 71},
  };
  for (const Case& c : cases) {
    support::DriverFixture d;
    ExactBuffer buffer(c.table);
    SealEndOfTable(buffer.Data());
    EXPECT_EQ(buffer.At(c.endOffset)[2] | (buffer.At(c.endOffset)[3] << 8), c.sealed) << c.name;
    EXPECT_EQ(gDriver.Core.Table.HighestHandle, c.sealed) << c.name;
  }
}

TEST(FindFreeHandle, LowestHandleNotInTheLiveTable) {
  struct Case {
    const char* name;
    Bytes table;
    UINT16 free;
  };
  const auto handles = [](std::vector<UINT16> list) {
    Table t;
    for (UINT16 h : list)
      t.Add(1, h);
    return t.End().Build();  // sealed by LoadTable
  };
  const std::vector<Case> cases = {
      {"a gap", handles({0, 1, 2, 4}), 3},
      {"the end-of-table handle counts as in use", handles({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 11},
      {"handle 0 free", handles({5, 6}), 0},
      {"only the end-of-table structure (handle 0)", handles({}), 1},
  };
  for (const Case& c : cases) {
    support::DriverFixture d;
    d.LoadTable(c.table);
    EXPECT_EQ(FindFreeHandle(), c.free) << c.name;
  }
}

}  // namespace

// BuildBiosLanguageStructure: the type-13 structure from "PlatformLangCodes" and "PlatformLang"
// in the variable store, inserted into or replacing in the live table.
#include <cstring>
#include <string_view>

#include "driver/core/producer_registry.h"
#include "tests/dynamic/dynamic_fixture.h"

namespace dynamic_test {
namespace {

using namespace std::string_view_literals;
using support::Table;

Bytes ToBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string Repeat(std::string_view cell, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += cell;
  return out;
}

std::vector<std::pair<std::uint16_t, EFI_HANDLE>> CopyRegistry() {
  std::vector<std::pair<std::uint16_t, EFI_HANDLE>> slots;
  for (const ProducerEntry& slot : gDriver.Core.Registry)
    slots.emplace_back(slot.Handle, slot.Producer);
  return slots;
}

// The structure the routine is expected to build, with its handle.
Bytes LanguageStructure(std::uint16_t handle, std::uint8_t installable, std::uint8_t current,
                        const std::vector<std::string>& strings) {
  Bytes b = {
      13,          0x16, static_cast<std::uint8_t>(handle), static_cast<std::uint8_t>(handle >> 8),
      installable, 0};
  b.insert(b.end(), 15, 0);
  b.push_back(current);
  for (const std::string& s : strings) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  b.push_back(0);
  if (strings.empty()) b.push_back(0);
  return b;
}

class LanguageTest : public DynamicTest {
 protected:
  void SetLanguages(std::string_view codes, std::string_view selected) {
    Fw().SetVariable(u"PlatformLangCodes", kGlobalVariableGuid, ToBytes(codes));
    Fw().SetVariable(u"PlatformLang", kGlobalVariableGuid, ToBytes(selected));
  }
  // Every structure of the table, as {type, handle, bytes}.
  struct Structure {
    std::uint8_t type;
    std::uint16_t handle;
    Bytes bytes;
    bool operator==(const Structure&) const = default;
  };
  std::vector<Structure> Structures(const Bytes& table) {
    std::vector<Structure> out;
    auto walked = support::Walk(table.data(), table.size());
    if (!walked) return out;
    for (const support::WalkedStructure& s : *walked) {
      out.push_back({s.type, s.handle,
                     Bytes(table.begin() + static_cast<std::ptrdiff_t>(s.offset),
                           table.begin() + static_cast<std::ptrdiff_t>(s.offset + s.span))});
    }
    return out;
  }
  // The structures neither of type 13 nor the end-of-table one, whose handle every insertion
  // raises.
  std::vector<Structure> Others(const Bytes& table) {
    std::vector<Structure> out;
    for (Structure& s : Structures(table)) {
      if (s.type != 13 && s.type != 127) out.push_back(s);
    }
    return out;
  }
  std::vector<Structure> OfType(const Bytes& table, std::uint8_t type) {
    std::vector<Structure> out;
    for (Structure& s : Structures(table)) {
      if (s.type == type) out.push_back(s);
    }
    return out;
  }
  Bytes TableWithoutLanguage() {
    return Load(Table()
                    .Add(0, 0x0000, {1, 2, 0, 0xF0, 3, 0x7F}, {"Vendor", "1.0"})
                    .Add(1, 0x0001, {1, 2, 3, 4}, {"Maker", "Board", "1", "S/N"})
                    .End()
                    .Build());
  }
};

// ---- The structure's bytes ----------------------------------------------------------------------

TEST_F(LanguageTest, TwoCodesGiveThe55ByteStructure) {
  Bytes before = TableWithoutLanguage();
  SeedProducers(reinterpret_cast<EFI_HANDLE>(0x1234));
  const auto registry = CopyRegistry();
  std::uint16_t assigned = gDriver.Core.Table.HighestHandle;
  SetLanguages("en-US;fr-FR\0"sv, "fr-FR"sv);

  BuildBiosLanguageStructure();

  const std::uint8_t h0 = static_cast<std::uint8_t>(assigned);
  const std::uint8_t h1 = static_cast<std::uint8_t>(assigned >> 8);
  const Bytes expected = {0x0D, 0x16, h0,   h1,   0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
                          'e',  'n',  '|',  'U',  'S',  '|',  'i',  's',  'o',  '8',  '8',
                          '5',  '9',  '-',  '1',  0x00, 'f',  'r',  '|',  'F',  'R',  '|',
                          'i',  's',  'o',  '8',  '8',  '5',  '9',  '-',  '1',  0x00, 0x00};
  ASSERT_EQ(expected.size(), 55u);
  std::vector<Structure> languages = OfType(d.TableBytes(), 13);
  ASSERT_EQ(languages.size(), 1u);
  EXPECT_EQ(support::Hex(languages[0].bytes), support::Hex(expected));
  EXPECT_EQ(Others(d.TableBytes()), Others(before));
  EXPECT_EQ(CopyRegistry(), registry);  // inserted through the table edits, not through Add
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

TEST_F(LanguageTest, OneCodeGivesThe39ByteStructureUnderTheOldHandle) {
  Load(Table()
           .Add(0, 0x0000, {1, 2, 0, 0xF0, 3, 0x7F}, {"Vendor", "1.0"})
           .Add(13, 0x000D, Bytes(0x12, 0x00), {"de|DE|iso8859-1", "old"})
           .Add(32, 0x0020, {0, 0, 0, 0, 0, 0, 0})
           .End()
           .Build());
  Bytes before = d.TableBytes();
  SetLanguages("en-US\0"sv, "en-US"sv);

  BuildBiosLanguageStructure();

  const Bytes expected = {0x0D, 0x16, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x01, 'e',  'n',  '|',  'U',  'S',  '|',  'i',  's',
                          'o',  '8',  '8',  '5',  '9',  '-',  '1',  0x00, 0x00};
  ASSERT_EQ(expected.size(), 39u);
  std::vector<Structure> languages = OfType(d.TableBytes(), 13);
  ASSERT_EQ(languages.size(), 1u);
  EXPECT_EQ(support::Hex(languages[0].bytes), support::Hex(expected));
  EXPECT_EQ(Others(d.TableBytes()), Others(before));
}

TEST_F(LanguageTest, OnlyTheFirstOfTwoLanguageStructuresIsReplaced) {
  Load(Table()
           .Add(13, 0x000D, Bytes(0x12, 0x00), {"de|DE|iso8859-1"})
           .Add(13, 0x000E, Bytes(0x12, 0x00), {"ja|JP|unicode"})
           .End()
           .Build());
  SetLanguages("fr-FR\0"sv, "fr-FR"sv);
  std::vector<Structure> old = OfType(d.TableBytes(), 13);

  BuildBiosLanguageStructure();

  std::vector<Structure> now = OfType(d.TableBytes(), 13);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].bytes, LanguageStructure(0x000D, 1, 1, {"fr|FR|iso8859-1"}));
  EXPECT_EQ(now[1], old[1]);
}

// ---- Code lists ---------------------------------------------------------------------------------

struct CodesCase {
  const char* name;
  std::string codes;
  std::string selected;
  std::uint8_t installable;
  std::uint8_t current;
  std::vector<std::string> strings;
};

std::vector<std::string> Times(const std::string& s, int n) {
  return std::vector<std::string>(static_cast<std::size_t>(n), s);
}

std::vector<std::string> Alternating(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(i % 2 == 0 ? "en|US|iso8859-1" : "fr|FR|iso8859-1");
  return out;
}

const CodesCase kCodesCases[] = {
    {"without the closing NUL", std::string("en-US;fr-FR"), "en-US", 1, 1, {"en|US|iso8859-1"}},
    {"rows naming another region",
     std::string("zh-ch;pt-BR;sv-FI;nb-NO\0", 24),
     "sv-FI",
     4,
     3,
     {"zh|CN|unicode", "pt|PT|iso8859-1", "sv|SE|iso8859-1", "no|NO|iso8859-1"}},
    {"selected code listed twice",
     std::string("en-US;fr-FR;en-US\0", 18),
     "en-US",
     3,
     3,
     {"en|US|iso8859-1", "fr|FR|iso8859-1", "en|US|iso8859-1"}},
    {"code without a row is left out",
     std::string("xx-XX;fr-FR\0", 12),
     "fr-FR",
     1,
     1,
     {"fr|FR|iso8859-1"}},
    {"letter case counts", std::string("EN-US;de-DE\0", 12), "EN-US", 1, 0, {"de|DE|iso8859-1"}},
    {"selected code not listed",
     std::string("en-US;fr-FR\0", 12),
     "de-DE",
     2,
     0,
     {"en|US|iso8859-1", "fr|FR|iso8859-1"}},
    {"selected value shorter than a code",
     std::string("en-US\0", 6),
     std::string("en\0", 3),
     1,
     0,
     {"en|US|iso8859-1"}},
    {"empty list", std::string("\0", 1), "en-US", 0, 0, {}},
    {"selected value longer than its buffer",
     std::string("en-US;fr-FR\0", 12),
     std::string("fr-FR;extra\0", 12),
     2,
     2,
     {"en|US|iso8859-1", "fr|FR|iso8859-1"}},
    {"list longer than its buffer", Repeat("en-US;fr-FR;", 25), "fr-FR", 50, 50, Alternating(50)},
    {"more codes than fit", Repeat("en-US;", 80), "en-US", 62, 62, Times("en|US|iso8859-1", 62)},
    {"shorter strings fit more", Repeat("zh-ch;", 80), "zh-ch", 71, 71, Times("zh|CN|unicode", 71)},
};

class CodesTest : public LanguageTest, public ::testing::WithParamInterface<CodesCase> {};

TEST_P(CodesTest, CountAndCurrentLanguageMatchTheStrings) {
  const CodesCase& c = GetParam();
  TableWithoutLanguage();
  std::uint16_t assigned = gDriver.Core.Table.HighestHandle;
  SetLanguages(c.codes, c.selected);

  BuildBiosLanguageStructure();

  std::vector<Structure> languages = OfType(d.TableBytes(), 13);
  ASSERT_EQ(languages.size(), 1u);
  Bytes expected = LanguageStructure(assigned, c.installable, c.current, c.strings);
  EXPECT_LE(expected.size(), 1024u);
  EXPECT_EQ(support::Hex(languages[0].bytes), support::Hex(expected));
  EXPECT_EQ(OutstandingBootBlocks(), 0u);  // grown variable buffers released too
}

INSTANTIATE_TEST_SUITE_P(Cases, CodesTest, ::testing::ValuesIn(kCodesCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---- Calls and failures -------------------------------------------------------------------------

TEST_F(LanguageTest, CallsInOrderAndReleasesItsBufferLast) {
  TableWithoutLanguage();
  SetLanguages("en-US;fr-FR\0"sv, "fr-FR"sv);

  BuildBiosLanguageStructure();

  const std::vector<sim::TraceEntry>& trace = Fw().Trace();
  std::vector<std::string> services = Fw().TraceServices();
  ASSERT_GE(services.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(services.begin(), services.begin() + 4),
            (std::vector<std::string>{"GetVariable", "GetVariable", "AllocatePool", "SetMem"}));
  EXPECT_NE(trace[0].detail.find("\"PlatformLangCodes\""), std::string::npos);
  EXPECT_NE(trace[0].detail.find("size 0x100"), std::string::npos);
  EXPECT_NE(trace[1].detail.find("\"PlatformLang\""), std::string::npos);
  EXPECT_NE(trace[1].detail.find("size 0x6"), std::string::npos);
  EXPECT_NE(trace[2].detail.find("EfiBootServicesData, size 0x400"), std::string::npos);
  EXPECT_NE(trace[3].detail.find("size 0xF, value 0x0"), std::string::npos);
  // The 1024-byte buffer is released last.
  std::string buffer = trace[2].detail.substr(trace[2].detail.find("buffer ") + 7);
  EXPECT_EQ(services.back(), "FreePool");
  EXPECT_EQ(trace.back().detail, buffer);
}

struct FailureCase {
  const char* name;
  bool codes;     // "PlatformLangCodes" stored
  bool selected;  // "PlatformLang" stored
  std::string failingService;
  unsigned nth;
  std::string codesValue;
};

const FailureCase kFailureCases[] = {
    {"no code list", false, true, "", 0, "en-US\0"},
    {"no selected language", true, false, "", 0, "en-US\0"},
    {"no structure buffer", true, true, "AllocatePool", 1, std::string("en-US\0", 6)},
    {"no structure buffer after a grown list", true, true, "AllocatePool", 2, Repeat("en-US;", 50)},
    {"no grown list buffer", true, true, "AllocatePool", 1, Repeat("en-US;", 50)},
    {"second read of a grown list fails", true, true, "GetVariable", 2, Repeat("en-US;", 50)},
};

class LanguageFailureTest : public LanguageTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LanguageFailureTest, LeavesTheTableAsItWasAndNothingAllocated) {
  const FailureCase& c = GetParam();
  Bytes before = TableWithoutLanguage();
  if (c.codes) Fw().SetVariable(u"PlatformLangCodes", kGlobalVariableGuid, ToBytes(c.codesValue));
  if (c.selected) Fw().SetVariable(u"PlatformLang", kGlobalVariableGuid, ToBytes("en-US"));
  if (!c.failingService.empty()) Fw().FailNthCall(c.failingService, c.nth, EFI_OUT_OF_RESOURCES);

  BuildBiosLanguageStructure();

  EXPECT_EQ(d.TableBytes(), before);
  EXPECT_EQ(Fw().CallCount("SetMem"), 0u);
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LanguageFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return CaseName(info.param.name); });

}  // namespace
}  // namespace dynamic_test

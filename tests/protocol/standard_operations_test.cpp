// Add, UpdateString, Remove and GetNext, called through the record as another driver calls
// them, over a table in runtime pool and over one in the locked legacy region.
#include <string>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "tests/protocol/protocol_fixture.h"

namespace protocol_test {
namespace {

using support::Table;

// Reports a missing structure without stopping the test and returns an empty value, so a caller
// that indexes its strings must use a checked access.
support::WalkedStructure Walked(const LoadedDriver& d, std::uint16_t handle) {
  for (const auto& s : d.Structures()) {
    if (s.handle == handle) return s;
  }
  ADD_FAILURE() << "no structure with handle " << handle;
  return {};
}

// ---- Add --------------------------------------------------------------------------------

struct AddCase {
  const char* name;
  // Zero asks for an automatic handle, so Add cannot be asked for handle 0 itself. On success the
  // variable passed in is overwritten with the assigned handle.
  EFI_SMBIOS_HANDLE requested;
  // Null is accepted as a producer and reads back as null.
  EFI_HANDLE producer;
  EFI_SMBIOS_HANDLE assigned;
  std::vector<std::uint16_t> handles;  // the table afterwards, in table order
};

// A class of its own gives these tests their own suite name, which the instantiation below refers
// to.
class AddTest : public ProtocolTest {};

TEST_P(AddTest, GivesTheAutomaticOrTheGivenHandle) {
  const AddCase cases[] = {
      // Handle 0 takes the end-of-table handle, which moves up by one.
      {"automatic", 0x0000, kProducer, 0x0006, {0, 1, 2, 3, 5, 6, 7}},
      // 0xFFFE, as drivers built for the current PI interface ask for an automatic handle, takes
      // the same path as 0.
      {"automatic, the current PI value", 0xFFFE, kProducer, 0x0006, {0, 1, 2, 3, 5, 6, 7}},
      {"automatic, the current PI value, no producer",
       0xFFFE,
       nullptr,
       0x0006,
       {0, 1, 2, 3, 5, 6, 7}},
      // A free handle below those in use lands before the first higher handle.
      {"free handle in a gap", 0x0004, kProducer, 0x0004, {0, 1, 2, 3, 4, 5, 7}},
      {"handle above the table", 0x0020, nullptr, 0x0020, {0, 1, 2, 3, 5, 0x20, 0x21}},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedDriver& d = Load();
    Bytes record = OemRecord(0x7777, {"Added"});
    EFI_SMBIOS_HANDLE handle = c.requested;
    ASSERT_EQ(caller::Add(c.producer, &handle, record), EFI_SUCCESS);
    EXPECT_EQ(handle, c.assigned);
    EXPECT_EQ(RecordHandle(record), c.assigned) << "the caller's record holds the handle";
    EXPECT_EQ(d.Handles(), c.handles);
    EXPECT_EQ(d.StructureBytes(c.assigned), record);
    EXPECT_EQ(d.ProducerOf(c.assigned), c.producer);
    ExpectConsistent(d);
  }
}

// The value 0xFFFE keeps its GetNext meaning beside its Add meaning: an enumeration from it
// visits the added structure in its place and ends with 0xFFFE, and FindFreeHandle still
// answers the lowest free handle.
TEST_P(AddTest, CurrentPiValueLeavesEnumerationAndFreeHandlesAlone) {
  LoadedDriver& d = Load();
  Bytes first = OemRecord(0x7777, {"first"});
  Bytes second = OemRecord(0x7777, {"second"});
  EFI_SMBIOS_HANDLE handle = 0xFFFE;
  ASSERT_EQ(caller::Add(kProducer, &handle, first), EFI_SUCCESS);
  EXPECT_EQ(handle, 0x0006);
  handle = 0x0000;
  ASSERT_EQ(caller::Add(nullptr, &handle, second), EFI_SUCCESS);
  EXPECT_EQ(handle, 0x0007);

  std::vector<std::uint16_t> visited;
  std::vector<EFI_HANDLE> producers;
  EFI_SMBIOS_HANDLE walk = 0xFFFE;
  EFI_SMBIOS_TABLE_HEADER* record = nullptr;
  EFI_HANDLE producer = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  while ((status = caller::GetNext(&walk, std::nullopt, &record, &producer)) == EFI_SUCCESS &&
         visited.size() < 16) {
    visited.push_back(walk);
    producers.push_back(producer);
  }
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(walk, 0xFFFE);
  EXPECT_EQ(visited, (std::vector<std::uint16_t>{0, 1, 2, 3, 5, 6, 7, 8}));
  EXPECT_EQ(producers[5], kProducer);
  EXPECT_EQ(producers[6], nullptr);
  EXPECT_EQ(caller::FindFreeHandle(), 0x0004);
  ExpectConsistent(d);
}

struct RefusedAdd {
  const char* name;
  Bytes table;
  EFI_SMBIOS_HANDLE requested;
  // Kept unmodified as the reference for the check after the call; the test hands Add a copy.
  Bytes record;
  EFI_STATUS status;
};

TEST_P(AddTest, RefusalsChangeNothing) {
  const RefusedAdd cases[] = {
      {"handle in use", StandardTable(), 0x0002, OemRecord(0), EFI_ALREADY_STARTED},
      {"end-of-table handle", StandardTable(), kStandardEndHandle, OemRecord(0),
       EFI_ALREADY_STARTED},
      // The core would take 0xFFFF as "choose a handle", which the caller could not learn.
      {"handle 0xFFFF", StandardTable(), 0xFFFF, OemRecord(0), EFI_ALREADY_STARTED},
      {"end-of-table record, given handle", StandardTable(), 0x0004, support::Structure(127, 0, {}),
       EFI_ALREADY_STARTED},
      {"end-of-table record, automatic", StandardTable(), 0x0000, support::Structure(127, 0, {}),
       EFI_OUT_OF_RESOURCES},
      {"Length below the header", StandardTable(), 0x0000, Bytes{11, 3, 0, 0, 0, 0},
       EFI_OUT_OF_RESOURCES},
      {"automatic at the handle limit", TableAtHandleLimit(), 0x0000, OemRecord(0),
       EFI_OUT_OF_RESOURCES},
      // 0xFFFE fails as 0 does, and is left as the caller gave it.
      {"automatic (0xFFFE) at the handle limit", TableAtHandleLimit(), 0xFFFE, OemRecord(0),
       EFI_OUT_OF_RESOURCES},
      {"given handle at the handle limit", TableAtHandleLimit(), 0x0004, OemRecord(0),
       EFI_ALREADY_STARTED},
  };
  for (const RefusedAdd& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedDriver& d = Load(c.table);
    Bytes record = c.record;
    DriverSnapshot before = Capture(d);
    EFI_SMBIOS_HANDLE handle = c.requested;
    EXPECT_EQ(caller::Add(kProducer, &handle, record), c.status);
    EXPECT_EQ(handle, c.requested);
    EXPECT_EQ(record, c.record);
    ExpectUnchanged(before, d);
  }
}

// The TEST_P bodies run only through an instantiation like this one, here once for each placement.
// A new suite needs its own.
INSTANTIATE_TEST_SUITE_P(Placements, AddTest,
                         testing::Values(Placement::Pool, Placement::LegacyRegion), PlacementName);

// ---- Remove -----------------------------------------------------------------------------

class RemoveTest : public ProtocolTest {};

// Unlike an insertion, a removal leaves the end-of-table handle at 6, so only handle 2 disappears
// from the list.
TEST_P(RemoveTest, ErasesTheStructureAndForgetsItsProducer) {
  LoadedDriver& d = Load();
  ASSERT_EQ(caller::Remove(0x0002), EFI_SUCCESS);
  EXPECT_EQ(d.Handles(), (std::vector<std::uint16_t>{0, 1, 3, 5, 6}));
  EXPECT_EQ(d.ProducerOf(0x0002), nullptr);
  // Handles 2 and 3 start with the same producer, so this shows that the slot is cleared by handle
  // and not by producer value.
  EXPECT_EQ(d.ProducerOf(0x0003), d.ImageHandle());
  // GetNext now steps from handle 1 straight to handle 3.
  EFI_SMBIOS_HANDLE handle = 0x0001;
  EFI_SMBIOS_TABLE_HEADER* record = nullptr;
  // The producer output is optional; null is passed when it is not wanted.
  ASSERT_EQ(caller::GetNext(&handle, std::nullopt, &record, nullptr), EFI_SUCCESS);
  EXPECT_EQ(handle, 0x0003);
  ExpectConsistent(d);
}

// The three cases share one status, so a caller cannot tell an absent handle from the protected
// end-of-table structure. 0xFFFE is the value that starts and ends an enumeration and never names
// a structure.
TEST_P(RemoveTest, RefusalsChangeNothing) {
  const std::pair<const char*, EFI_SMBIOS_HANDLE> cases[] = {
      {"handle not in the table", 0x0004},
      // Every walk depends on the end-of-table structure: it cannot be removed.
      {"end-of-table structure", kStandardEndHandle},
      {"enumeration handle", 0xFFFE},
  };
  for (const auto& [name, handle] : cases) {
    SCOPED_TRACE(name);
    LoadedDriver& d = Load();
    DriverSnapshot before = Capture(d);
    EXPECT_EQ(caller::Remove(handle), EFI_INVALID_PARAMETER);
    ExpectUnchanged(before, d);
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, RemoveTest,
                         testing::Values(Placement::Pool, Placement::LegacyRegion), PlacementName);

// ---- UpdateString -----------------------------------------------------------------------

struct UpdateCase {
  const char* name;
  EFI_SMBIOS_HANDLE handle;
  // String numbers count from 1, so number 2 is the element at index 1 of the expected strings.
  UINTN number;
  std::string string;
  std::vector<std::string> strings;  // the structure's strings afterwards
};

class UpdateStringTest : public ProtocolTest {};

// The update is carried out as a removal and an insertion under the same handle. The tests
// therefore expect an insertion's side effect, a higher end-of-table handle, although the number
// of structures stays the same.
TEST_P(UpdateStringTest, ReplacesOneStringUnderTheSameHandle) {
  // The 254-character case is the longest string accepted; the refusals below include 255.
  const UpdateCase cases[] = {
      {"middle string, longer", 0x0001, 2, "Motherboard X1", {"Maker", "Motherboard X1", "S/N 42"}},
      {"last string, shorter", 0x0001, 3, "7", {"Maker", "Board", "7"}},
      {"first string, 254 characters",
       0x0000,
       1,
       std::string(254, 'v'),
       {std::string(254, 'v'), "1.02"}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedDriver& d = Load();
    Bytes old = d.StructureBytes(c.handle);
    // Must be read before the update, because Walked looks at the live table and would afterwards
    // return the new string.
    std::size_t oldLength = Walked(d, c.handle).strings.at(c.number - 1).size();
    std::vector<std::uint16_t> handles = d.Handles();
    // Only the registry of this snapshot is used, since a successful update does change the buffer
    // and the end-of-table handle.
    DriverSnapshot before = Capture(d);

    ASSERT_EQ(caller::UpdateString(c.handle, c.number, c.string), EFI_SUCCESS);
    EXPECT_EQ(Walked(d, c.handle).strings, c.strings);
    // Terminators cancel out, so the size changes by the text alone. Replacing "Board" (5) with
    // "Motherboard X1" (14) makes the structure 9 bytes longer.
    EXPECT_EQ(d.StructureBytes(c.handle).size(), old.size() - oldLength + c.string.size());

    Bytes now = d.StructureBytes(c.handle);
    // A fatal check, because the next comparison builds a range of old[1] bytes, the header's
    // Length field, and would run past an empty vector.
    ASSERT_FALSE(now.empty());
    // The formatted area (handle included) is untouched; the span changes by the difference.
    EXPECT_EQ(Bytes(now.begin(), now.begin() + old[1]), Bytes(old.begin(), old.begin() + old[1]));
    // Same place, same registry slot; the explicit-handle re-insertion raises the end handle.
    handles.back() = kStandardEndHandle + 1;
    EXPECT_EQ(d.Handles(), handles);
    // The comparison covers slot positions as well as contents, so dropping the producer and
    // recording it again in another slot would fail.
    EXPECT_TRUE(before.registry == Capture(d).registry);
    EXPECT_EQ(gDriver.Core.Table.HighestHandle, kStandardEndHandle + 1);
    ExpectConsistent(d);
  }
}

struct RefusedUpdate {
  const char* name;
  Bytes table;
  EFI_SMBIOS_HANDLE handle;
  // Wide enough to show whether the number is checked before it is narrowed. Cut to 8 bits, 256
  // would become 0; cut to 32 bits, 2^32 + 1 would become 1 and name a real string of handle 2.
  UINTN number;
  std::string string;
  EFI_STATUS status;
};

// The cases also fix the order of the checks. Handle 4 is absent in the first two, yet number 0
// gives EFI_NOT_FOUND and number 1 gives EFI_INVALID_PARAMETER. Handle 2 has two strings, so
// number 3 is the first one out of range.
TEST_P(UpdateStringTest, RefusalsChangeNothing) {
  const RefusedUpdate cases[] = {
      // String number 0 is answered before the handle is looked up.
      {"number 0, absent handle", StandardTable(), 0x0004, 0, "x", EFI_NOT_FOUND},
      {"absent handle", StandardTable(), 0x0004, 1, "x", EFI_INVALID_PARAMETER},
      {"number above the string count", StandardTable(), 0x0002, 3, "x", EFI_NOT_FOUND},
      {"number 256", StandardTable(), 0x0002, 256, "x", EFI_NOT_FOUND},
      {"number 2^32 + 1", StandardTable(), 0x0002, 0x100000001ULL, "x", EFI_NOT_FOUND},
      {"structure without strings", StandardTable(), 0x0005, 1, "x", EFI_NOT_FOUND},
      {"end-of-table structure", StandardTable(), kStandardEndHandle, 1, "x", EFI_NOT_FOUND},
      // An empty string would end the string-set early and split the structure.
      {"empty string", StandardTable(), 0x0002, 1, "", EFI_UNSUPPORTED},
      {"255 characters", StandardTable(), 0x0002, 1, std::string(255, 'x'), EFI_UNSUPPORTED},
      // The re-insertion would raise the end-of-table handle to 0xFFFE: the old structure stays.
      {"re-insertion refused", TableAtHandleLimit(), 0x0000, 1, "New maker", EFI_ALREADY_STARTED},
  };
  for (const RefusedUpdate& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedDriver& d = Load(c.table);
    DriverSnapshot before = Capture(d);
    EXPECT_EQ(caller::UpdateString(c.handle, c.number, c.string), c.status);
    // The unchanged pool blocks matter here as well: a refused update must release whatever it
    // allocated for the new structure.
    ExpectUnchanged(before, d);
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, UpdateStringTest,
                         testing::Values(Placement::Pool, Placement::LegacyRegion), PlacementName);

// ---- GetNext ----------------------------------------------------------------------------

struct Enumeration {
  const char* name;
  Bytes table;
  // An empty optional means no filter, which differs from a filter of 0, a valid type.
  std::optional<std::uint8_t> filter;
  std::vector<std::uint16_t> visited;
};

class GetNextTest : public ProtocolTest {};

TEST_P(GetNextTest, VisitsTheStructuresInTableOrderThenEnds) {
  // In the unsorted table the end-of-table handle is 0x11, one above the structure just before it
  // and not one above the highest handle, 0x40.
  const Enumeration cases[] = {
      {"no filter", StandardTable(), std::nullopt, {0, 1, 2, 3, 5, 6}},
      {"memory devices", StandardTable(), 17, {2, 3}},
      {"end-of-table filter", StandardTable(), 127, {6}},
      {"absent type", StandardTable(), 4, {}},
      // Table order, not handle order.
      {"unsorted table",
       Table().Add(4, 0x0040, {0x01}).Add(4, 0x0002, {0x01}).Add(7, 0x0010, {0x01}).End().Build(),
       std::nullopt,
       {0x40, 0x02, 0x10, 0x11}},
  };
  for (const Enumeration& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedDriver& d = Load(c.table);
    // The list stays valid for the whole loop because GetNext does not edit the table.
    std::vector<support::WalkedStructure> structures = d.Structures();
    std::vector<std::uint16_t> visited;
    // 0xFFFE asks for the first structure. After that the same variable is both the result of one
    // call and the starting point of the next, so it must not be reset inside the loop.
    EFI_SMBIOS_HANDLE handle = 0xFFFE;
    // One call per structure, and one more that ends the enumeration.
    for (std::size_t call = 0; call <= structures.size(); ++call) {
      // An address that no call should return, so a write to the output on the final call would
      // show.
      auto* untouched = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(0x1234);
      EFI_SMBIOS_TABLE_HEADER* record = untouched;
      EFI_HANDLE producer = kProducer;
      EFI_STATUS status = caller::GetNext(&handle, c.filter, &record, &producer);
      if (status != EFI_SUCCESS) {
        // The end: the handle is back at 0xFFFE and the outputs are not written.
        EXPECT_EQ(status, EFI_NOT_FOUND);
        EXPECT_EQ(handle, 0xFFFE);
        EXPECT_EQ(record, untouched);
        EXPECT_EQ(producer, kProducer);
        break;
      }
      visited.push_back(handle);
      // The record must point into the live table itself, not at a copy.
      for (const auto& s : structures) {
        if (s.handle == handle) {
          EXPECT_EQ(reinterpret_cast<UINT8*>(record), gDriver.Core.Table.Base + s.offset);
        }
      }
      EXPECT_EQ(producer, d.ImageHandle());
    }
    EXPECT_EQ(visited, c.visited);
    // The loop is bounded so that an enumeration that never ends cannot hang the test. In that
    // case no call fails, and the leftover handle gives it away here.
    EXPECT_EQ(handle, 0xFFFE) << "the enumeration did not end";
  }
}

// An unknown start handle does not resume at a neighbour; it ends the enumeration just as the last
// structure does. The search begins after the given handle, so starting at 6 with filter 127 does
// not return the end-of-table structure again.
TEST_P(GetNextTest, EndsAtAnUnknownHandleOrTheEndOfTable) {
  const std::pair<EFI_SMBIOS_HANDLE, std::optional<std::uint8_t>> cases[] = {
      {0x0004, std::nullopt},
      {0x0004, 17},
      {kStandardEndHandle, std::nullopt},
      {kStandardEndHandle, 127},
  };
  // One load serves all the cases, because GetNext only reads; the snapshot check after the loop
  // confirms it.
  LoadedDriver& d = Load();
  DriverSnapshot before = Capture(d);
  for (const auto& [start, filter] : cases) {
    SCOPED_TRACE(testing::Message() << "from " << start);
    EFI_SMBIOS_HANDLE handle = start;
    auto* untouched = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(0x1234);
    EFI_SMBIOS_TABLE_HEADER* record = untouched;
    EXPECT_EQ(caller::GetNext(&handle, filter, &record, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(handle, 0xFFFE);
    EXPECT_EQ(record, untouched);
  }
  ExpectUnchanged(before, d);
}

TEST_P(GetNextTest, ReportsTheRecordedProducer) {
  LoadedDriver& d = Load();
  Bytes added = OemRecord(0);
  // A given handle is used so that the expected list below can name it; handle 4 is the free one
  // in the standard table.
  EFI_SMBIOS_HANDLE addedHandle = 0x0004;
  ASSERT_EQ(caller::Add(kProducer, &addedHandle, added), EFI_SUCCESS);
  // An extended insertion records nothing: a handle that never had a slot reads as null.
  Bytes inserted = OemRecord(0);
  ASSERT_EQ(caller::InsertWithHandle(0x0030, inserted), EFI_SUCCESS);

  const std::pair<EFI_SMBIOS_HANDLE, EFI_HANDLE> expected[] = {
      {0x0001, d.ImageHandle()}, {0x0004, kProducer}, {0x0030, nullptr}};
  for (const auto& [wanted, producer] : expected) {
    EFI_SMBIOS_HANDLE handle = 0xFFFE;
    EFI_SMBIOS_TABLE_HEADER* record = nullptr;
    // Starts at a value that is neither null nor an expected producer, so the null case passes
    // only if GetNext wrote null.
    EFI_HANDLE reported = reinterpret_cast<EFI_HANDLE>(0x1);
    // GetNext has to run before the comparison, because it updates the handle being compared. Each
    // step overwrites the producer, so the value left belongs to the structure where the loop
    // stopped. For handle 4 that is the fifth call, after 0, 1, 2 and 3.
    while (caller::GetNext(&handle, std::nullopt, &record, &reported) == EFI_SUCCESS &&
           handle != wanted) {
    }
    // The loop also stops when the enumeration ends, and the handle is then 0xFFFE; this check
    // tells the two exits apart.
    ASSERT_EQ(handle, wanted);
    EXPECT_EQ(reported, producer) << "handle " << wanted;
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, GetNextTest,
                         testing::Values(Placement::Pool, Placement::LegacyRegion), PlacementName);

}  // namespace
}  // namespace protocol_test

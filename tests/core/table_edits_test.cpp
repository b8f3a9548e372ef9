// TableInsert and TableDelete on the simulated firmware: real pool buffers, the real lock
// bracket over a table in the locked legacy region, and the trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/platform/kept_firmware.h"
#include "tests/core/edit_checks.h"

namespace core_test {
namespace {

using support::DriverFixture;
using support::Structure;
using support::Table;

// ---- Insertion --------------------------------------------------------------------------

TEST(TableInsert, PlacesTheRecordAndRaisesTheEndOfTableHandle) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> table;
    std::uint16_t handle;
    std::vector<std::uint16_t> after;  // walk order, end-of-table handle last
    std::uint16_t assigned;
  };
  const std::vector<Case> cases = {
      {"automatic: the end-of-table handle, just before it", Range(0, 9), 0xFFFF,
       Concat(Range(0, 10), {11}), 10},
      {"explicit above all: before the end-of-table structure", Range(0, 9), 20,
       Concat(Range(0, 9), {20, 21}), 20},
      {"explicit in a gap: between its neighbours, the end still rises",
       Concat(Range(0, 4), Range(6, 9)), 5, Concat(Range(0, 9), {11}), 5},
      {"explicit below all: first", {2, 3}, 1, {1, 2, 3, 5}, 1},
      {"explicit into a table of only the end-of-table structure", {}, 1, {1, 2}, 1},
      {"automatic into a table of only the end-of-table structure", {}, 0xFFFF, {0, 1}, 0},
      {"before the first higher handle, even out of order",
       {0x40, 0x02},
       0x10,
       {0x10, 0x40, 0x02, 0x11},
       0x10},
      {"automatic with the end-of-table handle at 0xFFFC",
       {0xFFFB},
       0xFFFF,
       {0xFFFB, 0xFFFC, 0xFFFD},
       0xFFFC},
      {"explicit 0xFFFC: the end-of-table handle reaches 0xFFFD", Range(0, 4), 0xFFFC,
       Concat(Range(0, 4), {0xFFFC, 0xFFFD}), 0xFFFC},
      {"unsorted: automatic takes the sealed handle, the end skips the held one",
       {0, 3, 1},
       0xFFFF,
       {0, 3, 1, 2, 4},
       2},
      {"unsorted: explicit, the end skips a run of held handles",
       {0, 5, 6, 1},
       4,
       {0, 4, 5, 6, 1, 7},
       4},
  };
  for (Where where : kBothPlaces) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(where)) + ": " + c.name);
      DriverFixture d;
      Place(d, TableOf(c.table), where);
      UINT16 lengthBefore = d.Table().BufferLength;
      Bytes record = Record();

      UINT16 assigned = 0xBAD0;
      ASSERT_EQ(TableInsert(record.data(), static_cast<UINT16>(record.size()), c.handle, &assigned),
                EFI_SUCCESS);

      EXPECT_EQ(Handles(d), c.after);
      EXPECT_EQ(HandleField(record), c.assigned) << "the caller's record holds the handle";
      EXPECT_EQ(assigned, c.assigned);
      EXPECT_EQ(d.Table().HighestHandle, c.after.back());
      Bytes placed(Locate(c.assigned), Locate(c.assigned) + record.size());
      EXPECT_EQ(support::Hex(placed), support::Hex(record));
      EXPECT_EQ(d.Table().BufferLength,
                where == Where::kPool ? lengthBefore + record.size() : lengthBefore);
      ExpectTableDescribed(d);
      EXPECT_EQ(BootDataBlocks(d), 0u) << "the snapshot is released";
    }
  }
}

TEST(TableInsert, RefusalsChangeNothingAndAllocateNothing) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> table;
    Bytes record;
    int size;  // -1: the record's own size
    std::uint16_t handle;
    EFI_STATUS status;
  };
  Bytes lastByteSet = Record();
  lastByteSet.back() = 0x01;
  Bytes strayStructure = Record();
  for (std::uint8_t b : Bytes{0x01, 0x04, 0x55, 0x00, 0x00, 0x00})
    strayStructure.push_back(b);
  Bytes extraNulPair = Record();
  extraNulPair.insert(extraNulPair.end(), {0x00, 0x00});
  const Bytes shortHeader = {0xC0, 0x03, 0x00, 0x00, 0x00, 0x00};
  const Bytes zeroLength = {0xC0, 0x00, 0x00, 0x00};
  const Bytes lengthTwo = {0xC0, 0x02, 0x00, 0x00};  // its span is its Size
  const Bytes badEndOfTable = {127, 0x04, 0x00, 0x00, 0x00, 0x01};
  const Bytes record = Record();
  const int tooShort = static_cast<int>(record.size()) - 1;

  const std::vector<Case> cases = {
      {"handle in the table", Range(0, 9), record, -1, 5, EFI_INVALID_PARAMETER},
      {"the end-of-table structure's handle", Range(0, 9), record, -1, 10, EFI_INVALID_PARAMETER},
      {"the enumeration handle 0xFFFE", Range(0, 9), record, -1, 0xFFFE, EFI_INVALID_PARAMETER},
      {"handle in use is found before the record is checked", Range(0, 9), zeroLength, -1, 3,
       EFI_INVALID_PARAMETER},
      {"Size one short of the record (Length + 1 for a bare record)", Range(0, 3),
       Structure(0xC0, 0, {1, 2}), 7, 0xFFFF, EFI_PROTOCOL_ERROR},
      {"Size cuts the string-set", Range(0, 3), record, tooShort, 0xFFFF, EFI_PROTOCOL_ERROR},
      {"last byte not zero", Range(0, 3), lastByteSet, -1, 0xFFFF, EFI_PROTOCOL_ERROR},
      {"Length below 4", Range(0, 3), shortHeader, -1, 0xFFFF, EFI_PROTOCOL_ERROR},
      {"Length 0", Range(0, 3), zeroLength, -1, 0xFFFF, EFI_PROTOCOL_ERROR},
      {"Length 2", Range(0, 3), lengthTwo, -1, 0xFFFF, EFI_PROTOCOL_ERROR},
      {"Size 0", Range(0, 3), Bytes{}, -1, 0xFFFF, EFI_PROTOCOL_ERROR},
      {"Size 2 of zero bytes", Range(0, 3), Bytes{0, 0}, -1, 0xFFFF, EFI_PROTOCOL_ERROR},
      {"Size 3", Range(0, 3), Bytes{0xC0, 0x04, 0x00}, -1, 0xFFFF, EFI_PROTOCOL_ERROR},
      {"a further structure after the record", Range(0, 3), strayStructure, -1, 0xFFFF,
       EFI_PROTOCOL_ERROR},
      {"a spare NUL pair after the record", Range(0, 3), extraNulPair, -1, 0xFFFF,
       EFI_PROTOCOL_ERROR},
      {"an end-of-table record", Range(0, 3), Structure(127, 0, {}), -1, 0xFFFF,
       EFI_INVALID_PARAMETER},
      {"an end-of-table record with strings", Range(0, 3), Structure(127, 9, {1}, {"x"}), -1, 20,
       EFI_INVALID_PARAMETER},
      {"a malformed end-of-table record is refused as malformed", Range(0, 3), badEndOfTable, -1,
       0xFFFF, EFI_PROTOCOL_ERROR},
      {"explicit 0xFFFD would raise the end-of-table handle to 0xFFFE", Range(0, 4), record, -1,
       0xFFFD, EFI_OUT_OF_RESOURCES},
      {"automatic with the end-of-table handle at 0xFFFD",
       {0xFFFC},
       record,
       -1,
       0xFFFF,
       EFI_OUT_OF_RESOURCES},
      {"explicit low handle with the end-of-table handle at 0xFFFD",
       {0xFFFC},
       record,
       -1,
       1,
       EFI_OUT_OF_RESOURCES},
      {"unsorted: the first free handle above the end would be 0xFFFE",
       {0xFFFD, 0xFFFB},
       record,
       -1,
       0xFFFF,
       EFI_OUT_OF_RESOURCES},
      {"end-of-table handle already 0xFFFF: no wrap",
       {0xFFFE},
       record,
       -1,
       0xFFFF,
       EFI_OUT_OF_RESOURCES},
  };
  for (Where where : kBothPlaces) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(where)) + ": " + c.name);
      DriverFixture d;
      Place(d, TableOf(c.table), where);
      Capture before = CaptureState(d);
      std::size_t size = c.size < 0 ? c.record.size() : static_cast<std::size_t>(c.size);
      // Exactly Size bytes of the caller's memory: reading beyond them is caught.
      std::vector<UINT8> caller(c.record.begin(), c.record.begin() + size);
      Bytes callerBefore = caller;

      EXPECT_EQ(TableInsert(caller.data(), static_cast<UINT16>(size), c.handle), c.status);

      ExpectUnchanged(before, d);
      EXPECT_EQ(caller, callerBefore) << "the caller's record changed";
      EXPECT_EQ(d.Fw().TraceServices(), BracketOnly(where));
    }
  }
}

TEST(TableInsert, LegacyRegionFreeSpaceIsTheLimit) {
  const Bytes record = Record();
  const auto size = static_cast<UINT16>(record.size());
  struct Case {
    const char* name;
    int slack;
    EFI_STATUS status;
  };
  const std::vector<Case> cases = {
      {"Size equal to the free space", size, EFI_SUCCESS},
      {"one byte more than the free space", size - 1, EFI_OUT_OF_RESOURCES},
      {"no free space", 0, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverFixture d;
    Place(d, TableOf(Range(0, 3)), Where::kLegacy, static_cast<std::uint16_t>(c.slack));
    Capture before = CaptureState(d);
    Bytes caller = record;

    EXPECT_EQ(TableInsert(caller.data(), size, 0xFFFF), c.status);

    // The snapshot is taken before the room is measured, and released on both outcomes.
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(d.Table().BufferLength, before.bufferLength) << "the capacity stays";
      EXPECT_EQ(TableSpan(d.Table().Base), d.Table().BufferLength) << "the area is full";
      ExpectTableDescribed(d);
    } else {
      ExpectUnchanged(before, d);
      EXPECT_EQ(caller, record);
    }
    EXPECT_EQ(d.Fw().TraceServices(),
              (std::vector<std::string>{"UnLock", "AllocatePool", "FreePool", "Lock"}));
    EXPECT_EQ(BootDataBlocks(d), 0u);
  }
}

TEST(TableInsert, LegacyDeletionMakesRoomForALaterInsertion) {
  DriverFixture d;
  Place(d, TableOf(Range(0, 3)), Where::kLegacy, 0);
  UINT16 capacity = d.Table().BufferLength;
  Bytes record = Structure(0xC0, 0, {1, 2, 3, 4, 5});  // span 11: the span of a port connector
  ASSERT_EQ(StructureSpan(Locate(2)), record.size());
  EXPECT_EQ(TableInsert(record.data(), static_cast<UINT16>(record.size()), 0xFFFF),
            EFI_OUT_OF_RESOURCES);

  Bytes before = d.BufferBytes();
  ASSERT_EQ(TableDelete(Locate(2)), EFI_SUCCESS);
  EXPECT_EQ(d.Table().BufferLength, capacity);
  ExpectTableDescribed(d);
  // The freed bytes after the new end keep their old contents.
  Bytes after = d.BufferBytes();
  EXPECT_EQ(Bytes(after.end() - 11, after.end()), Bytes(before.end() - 11, before.end()));

  ASSERT_EQ(TableInsert(record.data(), static_cast<UINT16>(record.size()), 0xFFFF), EFI_SUCCESS);
  EXPECT_EQ(Handles(d), (std::vector<std::uint16_t>{0, 1, 3, 4, 5}));
  EXPECT_EQ(TableSpan(d.Table().Base), capacity);
  ExpectTableDescribed(d);
}

TEST(TableInsert, OutsideTheLegacyRegionTheTableStaysWithin65535Bytes) {
  const Bytes record = Structure(0xC0, 0, {});  // 6 bytes
  struct Case {
    const char* name;
    std::size_t tableLength;
    EFI_STATUS status;
  };
  const std::vector<Case> cases = {
      {"grows to exactly 65535 bytes", 65535 - 6, EFI_SUCCESS},
      {"would grow to 65536 bytes", 65536 - 6, EFI_OUT_OF_RESOURCES},
      {"already 65535 bytes", 65535, EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One OEM structure with a long string, and the end-of-table structure: 13 bytes besides
    // the string.
    Bytes table = Table().Add(11, 0, {1}, {std::string(c.tableLength - 13, 'S')}).End().Build();
    ASSERT_EQ(table.size(), c.tableLength);
    DriverFixture d;
    d.LoadTable(table);
    Capture before = CaptureState(d);
    Bytes caller = record;

    EXPECT_EQ(TableInsert(caller.data(), static_cast<UINT16>(caller.size()), 0xFFFF), c.status);

    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(d.Table().BufferLength, 65535);
      ExpectTableDescribed(d);
    } else {
      ExpectUnchanged(before, d);
      EXPECT_EQ(caller, record);
      EXPECT_EQ(d.Fw().CallCount("AllocatePool"), 0u);
    }
  }
}

// ---- Deletion ---------------------------------------------------------------------------

TEST(TableDelete, RemovesTheStructure) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> table;
    std::uint16_t handle;
    std::vector<std::uint16_t> after;
  };
  const std::vector<Case> cases = {
      {"the first structure", Range(0, 4), 0, {1, 2, 3, 4, 5}},
      {"a middle structure", Range(0, 4), 2, {0, 1, 3, 4, 5}},
      {"the structure before the end-of-table structure", Range(0, 4), 4, {0, 1, 2, 3, 5}},
      {"the only structure", {7}, 7, {8}},
  };
  for (Where where : kBothPlaces) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(where)) + ": " + c.name);
      DriverFixture d;
      Place(d, TableOf(c.table), where);
      UINT16 lengthBefore = d.Table().BufferLength;
      UINT16 highestBefore = d.Table().HighestHandle;
      UINT8* structure = Locate(c.handle);
      UINT16 span = StructureSpan(structure);

      ASSERT_EQ(TableDelete(structure), EFI_SUCCESS);

      EXPECT_EQ(Handles(d), c.after);
      EXPECT_EQ(d.Table().HighestHandle, highestBefore) << "a deletion does not move it";
      EXPECT_EQ(d.Table().BufferLength, where == Where::kPool ? lengthBefore - span : lengthBefore);
      ExpectTableDescribed(d);
    }
  }
}

TEST(TableDelete, OutsideTheLegacyRegionBytesAfterTheEndOfTableStructureStay) {
  DriverFixture d;
  d.LoadTable(TableOf(Range(0, 2), {0xAA, 0xBB, 0xCC}));
  ASSERT_EQ(TableDelete(Locate(1)), EFI_SUCCESS);
  Bytes buffer = d.BufferBytes();
  EXPECT_EQ(Bytes(buffer.end() - 3, buffer.end()), (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(Handles(d), (std::vector<std::uint16_t>{0, 2, 3}));
  ExpectTableDescribed(d);
}

TEST(TableDelete, TheEndOfTableStructureStays) {
  for (Where where : kBothPlaces) {
    SCOPED_TRACE(Name(where));
    DriverFixture d;
    Place(d, TableOf(Range(0, 4)), where);
    Capture before = CaptureState(d);

    EXPECT_EQ(TableDelete(Locate(5)), EFI_INVALID_PARAMETER);

    ExpectUnchanged(before, d);
    EXPECT_EQ(d.Fw().TraceServices(), BracketOnly(where)) << "no allocation, bracket closed";
  }
}

// ---- Allocation failure -----------------------------------------------------------------

struct Edit {
  const char* name;
  std::vector<std::uint16_t> table;
  bool insert;
  std::uint16_t handle;  // inserted with, or deleted
  std::size_t poolAllocations;
  std::size_t legacyAllocations;
};

const std::vector<Edit>& Edits() {
  static const std::vector<Edit> edits = {
      {"automatic insertion", Range(0, 5), true, 0xFFFF, 2, 1},
      {"explicit insertion in a gap", {0, 1, 3, 4}, true, 2, 2, 1},
      {"deletion", Range(0, 5), false, 2, 1, 0},
  };
  return edits;
}

EFI_STATUS RunEdit(const Edit& edit, Bytes& record) {
  if (edit.insert) {
    return TableInsert(record.data(), static_cast<UINT16>(record.size()), edit.handle);
  }
  return TableDelete(Locate(edit.handle));
}

TEST(EditAllocations, SnapshotFirstThenTheNewRuntimeBuffer) {
  for (Where where : kBothPlaces) {
    for (const Edit& edit : Edits()) {
      SCOPED_TRACE(std::string(Name(where)) + ": " + edit.name);
      DriverFixture d;
      Place(d, TableOf(edit.table), where);
      UINT16 length = d.Table().BufferLength;
      Bytes record = Record();
      std::size_t newLength =
          edit.insert ? length + record.size() : length - StructureSpan(Locate(edit.handle));
      ASSERT_EQ(RunEdit(edit, record), EFI_SUCCESS);

      std::vector<std::string> allocations;
      for (const sim::TraceEntry& e : d.Fw().Trace()) {
        if (e.service == "AllocatePool")
          allocations.push_back(e.detail.substr(0, e.detail.find(" => ")));
      }
      std::vector<std::string> expected;
      if (edit.insert) expected.push_back("EfiBootServicesData, size " + HexValue(length));
      if (where == Where::kPool) {
        expected.push_back("EfiRuntimeServicesData, size " + HexValue(newLength));
      }
      EXPECT_EQ(allocations, expected);
    }
  }
}

TEST(EditAllocations, EveryFailedAllocationLeavesEverythingAsItWas) {
  for (Where where : kBothPlaces) {
    for (const Edit& edit : Edits()) {
      std::size_t count = where == Where::kPool ? edit.poolAllocations : edit.legacyAllocations;
      for (unsigned nth = 1; nth <= count; ++nth) {
        SCOPED_TRACE(std::string(Name(where)) + ": " + edit.name + ", allocation " +
                     std::to_string(nth) + " fails");
        DriverFixture d;
        Place(d, TableOf(edit.table), where);
        Capture before = CaptureState(d);
        std::vector<std::uintptr_t> runtimeBefore = RuntimeBlocks(d);
        Bytes record = Record();
        const Bytes recordBefore = record;
        d.Fw().FailNthCall("AllocatePool", nth, EFI_OUT_OF_RESOURCES);

        EXPECT_EQ(RunEdit(edit, record), EFI_OUT_OF_RESOURCES);

        ExpectUnchanged(before, d);
        EXPECT_EQ(record, recordBefore) << "the caller's record changed";
        EXPECT_EQ(BootDataBlocks(d), 0u) << "the snapshot leaked";
        EXPECT_EQ(RuntimeBlocks(d), runtimeBefore) << "a runtime buffer leaked or was released";
        std::vector<std::string> services = d.Fw().TraceServices();
        if (where == Where::kLegacy) {
          ASSERT_FALSE(services.empty());
          EXPECT_EQ(services.front(), "UnLock");
          EXPECT_EQ(services.back(), "Lock");
        }
        EXPECT_EQ(Only(services, {"UnLock", "Lock"}), BracketOnly(where));
      }
    }
  }
}

// ---- Commit rule ------------------------------------------------------------------------

TEST(EditCommit, TheStartUpBufferIsNeverReleased) {
  DriverFixture d;
  d.LoadTable(TableOf(Range(0, 3)));
  UINT8* startUp = d.Table().Base;
  EXPECT_EQ(d.Table().Reallocated, 0);

  Bytes record = Record();
  ASSERT_EQ(TableInsert(record.data(), static_cast<UINT16>(record.size()), 0xFFFF), EFI_SUCCESS);
  UINT8* first = d.Table().Base;
  EXPECT_NE(first, startUp);
  EXPECT_EQ(d.Table().Reallocated, 1);
  EXPECT_TRUE(d.Fw().BlockAt(startUp).has_value()) << "the start-up buffer was released";
  EXPECT_EQ(d.Fw().TraceServices(),
            (std::vector<std::string>{"AllocatePool", "AllocatePool", "FreePool"}));

  d.Fw().ClearTrace();
  ASSERT_EQ(TableDelete(Locate(1)), EFI_SUCCESS);
  UINT8* second = d.Table().Base;
  EXPECT_TRUE(d.Fw().BlockAt(startUp).has_value());
  EXPECT_FALSE(d.Fw().BlockAt(first).has_value()) << "the first edit's buffer is retired";
  EXPECT_TRUE(d.Fw().BlockAt(second).has_value());
  EXPECT_EQ(d.Fw().TraceServices(), (std::vector<std::string>{"AllocatePool", "FreePool"}));
  ExpectTableDescribed(d);
}

TEST(EditCommit, InTheLegacyRegionEditsAreInPlace) {
  DriverFixture d;
  Place(d, TableOf(Range(0, 3)), Where::kLegacy);
  Bytes record = Record();
  ASSERT_EQ(TableInsert(record.data(), static_cast<UINT16>(record.size()), 0xFFFF), EFI_SUCCESS);
  ASSERT_EQ(TableDelete(Locate(2)), EFI_SUCCESS);
  EXPECT_EQ(d.Table().Base, PhysicalAddress(kLegacyArea));
  EXPECT_EQ(d.Table().Reallocated, 0);
  EXPECT_EQ(d.Fw().CallCount("FreePool"), 1u) << "only the insertion's snapshot";
}

// ---- The lock bracket -------------------------------------------------------------------

// The table's area and then the F segment are opened before the edit changes anything, and
// closed in the reverse order.
TEST(EditBracket, UnlocksTheAreaAndTheFSegmentAroundTheEdit) {
  DriverFixture d;
  Place(d, TableOf(Range(0, 3)), Where::kLegacy);
  d.MoveEntryPointToFSegment();
  d.Fw().ClearTrace();
  const std::uintptr_t ep = reinterpret_cast<std::uintptr_t>(gDriver.Core.CurrentEntryPoint);
  const std::string area =
      "start " + HexValue(kLegacyArea) + ", length " + HexValue(d.Table().BufferLength);
  const std::string fSegment = "start 0xF0000, length 0x10000";

  Bytes record = Record();
  ASSERT_EQ(TableInsert(record.data(), static_cast<UINT16>(record.size()), 0xFFFF), EFI_SUCCESS);
  ASSERT_EQ(TableDelete(Locate(1)), EFI_SUCCESS);

  std::vector<std::string> expected = {"UnLock", "UnLock", "AllocatePool", "FreePool", "Lock",
                                       "Lock",   "UnLock", "UnLock",       "Lock",     "Lock"};
  EXPECT_EQ(d.Fw().TraceServices(), expected);
  const std::vector<sim::TraceEntry>& trace = d.Fw().Trace();
  for (std::size_t i : {0u, 5u, 6u, 9u})
    EXPECT_EQ(trace[i].detail, area) << i;
  for (std::size_t i : {1u, 4u, 7u, 8u})
    EXPECT_EQ(trace[i].detail, fSegment) << i;
  EXPECT_TRUE(d.Fw().IsLocked(kLegacyArea));
  EXPECT_TRUE(d.Fw().IsLocked(ep));
  ExpectTableDescribed(d);
}

TEST(EditBracket, NoLockCallsForATableInPool) {
  DriverFixture d;
  d.LoadTable(TableOf(Range(0, 3)));
  d.KeepLegacyRegionInterface();  // known, but the table is not in the legacy region
  Bytes record = Record();
  ASSERT_EQ(TableInsert(record.data(), static_cast<UINT16>(record.size()), 0xFFFF), EFI_SUCCESS);
  ASSERT_EQ(TableDelete(Locate(1)), EFI_SUCCESS);
  EXPECT_EQ(d.Fw().TraceServices(),
            (std::vector<std::string>{"AllocatePool", "AllocatePool", "FreePool", "AllocatePool",
                                      "FreePool"}));
}

// A legacy area that cannot be unlocked is not edited: the edit fails with the UnLock status,
// changes nothing, allocates nothing, and the bracket still closes with Lock.
TEST(EditBracket, AnAreaThatCannotBeUnlockedIsNotEdited) {
  for (bool insert : {true, false}) {
    SCOPED_TRACE(insert ? "insertion" : "deletion");
    DriverFixture d;
    Place(d, TableOf(Range(0, 3)), Where::kLegacy);
    Capture before = CaptureState(d);
    Bytes record = Record();
    const Bytes callerRecord = record;
    d.Fw().FailNthCall("UnLock", 1, EFI_DEVICE_ERROR);

    const EFI_STATUS status =
        insert ? TableInsert(record.data(), static_cast<UINT16>(record.size()), 0xFFFF)
               : TableDelete(Locate(1));

    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    EXPECT_EQ(d.Fw().TraceServices(), (std::vector<std::string>{"UnLock", "Lock"}));
    ExpectUnchanged(before, d);
    EXPECT_EQ(record, callerRecord);
  }
}

TEST(EditBracketDeathTest, AnEditOfTheLockedAreaWithoutTheBracketFaults) {
  DriverFixture d;
  Place(d, TableOf(Range(0, 3)), Where::kLegacy);
  // Without the Legacy Region2 interface the edit cannot open the area: the write faults.
  gFirmware.LegacyRegion = nullptr;
  EXPECT_DEATH(IgnoreStatus(TableDelete(Locate(1))), "write to locked legacy memory");
}

}  // namespace
}  // namespace core_test

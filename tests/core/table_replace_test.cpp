// TableReplace on the simulated firmware, held against what TableDelete followed by TableInsert
// makes of the same table; and records that lie inside the live table, or across its edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/edit_checks.h"

namespace core_test {
namespace {

using support::DriverFixture;
using support::Structure;
using support::Table;

// Handles 0x40, 0x02, 0x10 in that order; the end-of-table structure is sealed to 0x11.
Bytes UnsortedTable() {
  return TableOf({0x40, 0x02, 0x10});
}

EFI_STATUS Replace(std::uint16_t handle, UINT8* record, std::size_t size) {
  return TableReplace(Locate(handle), record, static_cast<UINT16>(size));
}

// ---- Replacement ------------------------------------------------------------------------

TEST(TableReplace, GivesTheTableAnEraseAndAnInsertionWould) {
  struct Case {
    const char* name;
    Bytes table;
    std::uint16_t handle;
    Bytes record;                          // the caller's record, when `inTable` is empty
    std::optional<std::uint16_t> inTable;  // the record is this structure of the live table
  };
  const Bytes shorter = Structure(0xC0, 0x7777, {});  // span 6, against the 11 it replaces
  const std::vector<Case> cases = {
      {"a middle structure, by a longer record", TableOf(Range(0, 4)), 2, Record(), {}},
      {"a middle structure, by a shorter record", TableOf(Range(0, 4)), 2, shorter, {}},
      {"the first structure", TableOf(Range(0, 4)), 0, Record(), {}},
      {"the structure before the end-of-table structure", TableOf(Range(0, 4)), 4, Record(), {}},
      {"the only structure", TableOf({7}), 7, Record(), {}},
      // Table order is not handle order: the record lands before the first higher handle of
      // the table without the old structure.
      {"unsorted: the record lands before a structure that was ahead",
       UnsortedTable(),
       0x02,
       Record(),
       {}},
      {"unsorted: the record lands after structures that followed",
       UnsortedTable(),
       0x40,
       Record(),
       {}},
      {"the record is the replaced structure itself", TableOf(Range(0, 4)), 2, {}, 2},
      {"the record is a structure before the replaced one", TableOf(Range(0, 4)), 3, {}, 1},
      {"the record is a structure after the replaced one", TableOf(Range(0, 4)), 1, {}, 4},
      {"unsorted, the record is a structure that moves down", UnsortedTable(), 0x40, {}, 0x02},
      {"unsorted: the end-of-table handle skips a handle a structure holds",
       TableOf({0, 3, 1}),
       1,
       Record(),
       {}},
  };
  for (Where where : kBothPlaces) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(where)) + ": " + c.name);
      // The reference: the erase, then the explicit-handle insertion of the same bytes, on a
      // firmware of its own (one at a time).
      Bytes expectedTable;
      UINT16 expectedLength = 0;
      UINT16 expectedEnd = 0;
      {
        DriverFixture reference;
        Place(reference, c.table, where);
        Bytes bytes = c.record;
        if (c.inTable) {
          const UINT8* structure = Locate(*c.inTable);
          bytes.assign(structure, structure + StructureSpan(structure));
        }
        ASSERT_EQ(TableDelete(Locate(c.handle)), EFI_SUCCESS);
        ASSERT_EQ(TableInsert(bytes.data(), static_cast<UINT16>(bytes.size()), c.handle),
                  EFI_SUCCESS);
        expectedTable = reference.TableBytes();
        expectedLength = reference.Table().BufferLength;
        expectedEnd = reference.Table().HighestHandle;
      }

      DriverFixture d;
      Place(d, c.table, where);
      Bytes record = c.record;
      UINT8* address = c.inTable ? Locate(*c.inTable) : record.data();
      std::size_t size = c.inTable ? StructureSpan(address) : record.size();

      ASSERT_EQ(Replace(c.handle, address, size), EFI_SUCCESS);

      EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expectedTable));
      EXPECT_EQ(d.Table().BufferLength, expectedLength);
      // An explicit-handle insertion: the end-of-table handle rises past both.
      EXPECT_EQ(d.Table().HighestHandle, expectedEnd);
      if (!c.inTable) {
        EXPECT_EQ(HandleField(record), c.handle) << "the caller's record holds the handle";
      }
      ExpectTableDescribed(d);
      EXPECT_EQ(BootDataBlocks(d), 0u) << "the snapshot is released";
    }
  }
}

TEST(TableReplace, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    Bytes table;
    std::uint16_t handle;
    Bytes record;
    EFI_STATUS status;
    std::vector<Where> places;
    unsigned allocations;  // the snapshot, when the refusal comes after it
  };
  const std::vector<Where> both = {Where::kPool, Where::kLegacy};
  Bytes lastByteSet = Record();
  lastByteSet.back() = 0x01;
  Bytes extraNulPair = Record();
  extraNulPair.insert(extraNulPair.end(), {0x00, 0x00});
  const Bytes record = Record();
  const Bytes oneShort(record.begin(), record.end() - 1);
  const Bytes twice =
      Table().Add(8, 1, {1, 0, 0x11}).Add(8, 2, {2, 0, 0x11}).Add(8, 2, {3, 0, 0x11}).End().Build();
  // 65535 bytes: an OEM structure with a long string (7 bytes besides it), a port connector of
  // span 11 and the end-of-table structure (6). Replacing the port connector by 12 bytes would
  // need 65536.
  Bytes nearlyFull = Table()
                         .Add(11, 0, {1}, {std::string(65535 - 7 - 11 - 6, 'S')})
                         .Add(8, 1, {1, 0, 0x11}, {"J1"})
                         .End()
                         .Build();
  ASSERT_EQ(nearlyFull.size(), 65535u);
  // In the legacy region, a record 1 byte longer than the free space plus the replaced span
  // (a bare header and one string: 6 bytes besides the string).
  const Bytes overFreeSpace =
      Structure(0xC0, 0, {}, {std::string(kDefaultSlack + 11 + 1 - 6, 'L')});
  const std::vector<Case> cases = {
      {"the end-of-table structure", TableOf(Range(0, 4)), 5, record, EFI_INVALID_PARAMETER, both,
       0},
      {"a structure holding 0xFFFE", TableOf({0xFFFE}), 0xFFFE, record, EFI_INVALID_PARAMETER, both,
       0},
      {"another structure holds the handle", twice, 2, record, EFI_INVALID_PARAMETER, both, 0},
      {"Size one short", TableOf(Range(0, 4)), 2, oneShort, EFI_PROTOCOL_ERROR, both, 0},
      {"last byte not zero", TableOf(Range(0, 4)), 2, lastByteSet, EFI_PROTOCOL_ERROR, both, 0},
      {"a spare NUL pair after the record", TableOf(Range(0, 4)), 2, extraNulPair,
       EFI_PROTOCOL_ERROR, both, 0},
      {"an end-of-table record", TableOf(Range(0, 4)), 2, Structure(127, 0, {}),
       EFI_INVALID_PARAMETER, both, 0},
      {"the end-of-table handle would reach 0xFFFE", TableOf({0xFFFC}), 0xFFFC, record,
       EFI_OUT_OF_RESOURCES, both, 0},
      {"more than the free space and the old span",
       TableOf(Range(0, 4)),
       2,
       overFreeSpace,
       EFI_OUT_OF_RESOURCES,
       {Where::kLegacy},
       1},
      {"the table would pass 65535 bytes",
       nearlyFull,
       1,
       Structure(0xC0, 0, {1, 2, 3, 4, 5, 6}),
       EFI_OUT_OF_RESOURCES,
       {Where::kPool},
       0},
  };
  for (const Case& c : cases) {
    for (Where where : c.places) {
      SCOPED_TRACE(std::string(Name(where)) + ": " + c.name);
      DriverFixture d;
      Place(d, c.table, where);
      Capture before = CaptureState(d);
      // Exactly Size bytes of the caller's memory: reading beyond them is caught.
      Bytes caller = c.record;

      EXPECT_EQ(Replace(c.handle, caller.data(), caller.size()), c.status);

      ExpectUnchanged(before, d);
      EXPECT_EQ(caller, c.record) << "the caller's record changed";
      EXPECT_EQ(BootDataBlocks(d), 0u);
      std::vector<std::string> services = d.Fw().TraceServices();
      EXPECT_EQ(Only(services, {"UnLock", "Lock"}), BracketOnly(where));
      EXPECT_EQ(d.Fw().CallCount("AllocatePool"), c.allocations);
    }
  }
}

TEST(TableReplace, EveryFailedAllocationLeavesEverythingAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> inTable;
  };
  const Case cases[] = {{"the caller's record", {}}, {"a structure of the table", 4}};
  for (Where where : kBothPlaces) {
    // The snapshot, then (outside the legacy region) the new runtime buffer.
    unsigned allocations = where == Where::kPool ? 2 : 1;
    for (const Case& c : cases) {
      for (unsigned nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(std::string(Name(where)) + ": " + c.name + ", allocation " +
                     std::to_string(nth) + " fails");
        DriverFixture d;
        Place(d, TableOf(Range(0, 5)), where);
        Capture before = CaptureState(d);
        std::vector<std::uintptr_t> runtimeBefore = RuntimeBlocks(d);
        Bytes record = Record();
        UINT8* address = c.inTable ? Locate(*c.inTable) : record.data();
        std::size_t size = c.inTable ? StructureSpan(address) : record.size();
        d.Fw().FailNthCall("AllocatePool", nth, EFI_OUT_OF_RESOURCES);

        EXPECT_EQ(Replace(2, address, size), EFI_OUT_OF_RESOURCES);

        ExpectUnchanged(before, d);
        EXPECT_EQ(record, Record()) << "the caller's record changed";
        EXPECT_EQ(BootDataBlocks(d), 0u) << "the snapshot leaked";
        EXPECT_EQ(RuntimeBlocks(d), runtimeBefore) << "a runtime buffer leaked or was released";
        EXPECT_EQ(Only(d.Fw().TraceServices(), {"UnLock", "Lock"}), BracketOnly(where));
      }
    }
  }
}

// ---- Records across the edge of the live buffer -----------------------------------------

// A record that lies partly inside the live buffer can be read neither from the caller's
// memory (the edit rewrites the part inside) nor from the snapshot (which lacks the part
// outside): both edits refuse it. Shown in the legacy region, where the bytes on either side of
// the area are ordinary memory (a pool buffer is flanked by guard bytes).
TEST(EditRecord, AcrossTheEdgeOfTheLiveBufferIsRefused) {
  // The first structure has no strings, so a record whose header lies just before the table
  // and whose formatted area takes the table's first 4 bytes ends with the table's first NUL
  // pair: a well-formed 10-byte record reaching 6 bytes into the table.
  const Bytes table = Table().Add(0xC0, 0).Add(8, 1, {1, 0, 0x11}, {"J1"}).End().Build();
  const Bytes header = {0xC1, 0x08, 0x34, 0x12};
  const Bytes record = Record();
  struct Case {
    const char* name;
    bool replace;
    bool atTheStart;
  };
  const Case cases[] = {
      {"TableInsert, across the start", false, true},
      {"TableInsert, across the end", false, false},
      {"TableReplace, across the start", true, true},
      {"TableReplace, across the end", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverFixture d;
    Place(d, table, Where::kLegacy);
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(d.Table().Base);
    std::uintptr_t at;
    UINT16 size;
    if (c.atTheStart) {
      at = base - header.size();
      d.Fw().WritePhysical(at, header);
      size = 10;
    } else {
      // The record's first 6 bytes are the last bytes of the area's free space.
      at = base + d.Table().BufferLength - 6;
      d.Fw().WritePhysical(at, record);
      size = static_cast<UINT16>(record.size());
    }
    UINT8* address = PhysicalAddress(at);
    ASSERT_TRUE(CheckRecordEnd(address, size)) << "the record itself is well formed";
    Capture before = CaptureState(d);
    Bytes around = d.Fw().ReadPhysical(at, size);

    EFI_STATUS status =
        c.replace ? TableReplace(Locate(1), address, size) : TableInsert(address, size, 0xFFFF);

    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
    ExpectUnchanged(before, d);
    EXPECT_EQ(d.Fw().ReadPhysical(at, size), around) << "the record was written";
    EXPECT_EQ(d.Fw().TraceServices(), BracketOnly(Where::kLegacy));
  }
}

}  // namespace
}  // namespace core_test

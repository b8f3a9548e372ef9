// The SMBIOS 2.x entry point: its template, the refresh and the F-segment bracket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/edit_checks.h"

namespace core_test {
namespace {

using support::DriverFixture;
using support::Structure;
using support::Table;

TEST(EntryPointTemplate, HoldsTheInitialImage) {
  const Bytes expected = {'_',  'S',  'M',  '_',  0x00, 0x1F, 0x02, 0x07, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, '_',  'D',  'M',  'I',  '_',  0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x27};
  EXPECT_EQ(support::Hex(EntryPointTemplate, kEntryPointSize), support::Hex(expected));
}

// The bytes the refresh never writes: anchors, length, versions, revision, formatted area,
// BCD revision.
Bytes TemplateFields(const UINT8* ep) {
  Bytes out;
  out.reserve(4 + 3 + 11 + 1);  // reserved first: growing by inserts trips GCC 12 at -O3
  out.insert(out.end(), ep, ep + 4);
  out.insert(out.end(), ep + 5, ep + 8);
  out.insert(out.end(), ep + 0x0A, ep + 0x15);
  out.push_back(ep[0x1E]);
  return out;
}

TEST(RefreshEntryPoint, DescribesTheLiveTable) {
  DriverFixture d;
  // The end-of-table structure is the largest, and does not count as the maximum.
  const Bytes bigEnd = Structure(127, 0, Bytes(30, 0), {"end"});
  Bytes table = Table()
                    .Add(0, 0, {1, 2, 3}, {"Vendor", "1.0"})
                    .Add(1, 1, Bytes(20, 0))
                    .Add(17, 2, {4}, {"DIMM"})
                    .AddRaw(bigEnd)
                    .Build();
  d.LoadTable(table);  // refreshes
  const UINT8* ep = gDriver.Core.CurrentEntryPoint;

  EXPECT_EQ(ReadU16(ep + kEpStructureCountOffset), 4);
  EXPECT_EQ(ReadU16(ep + kEpTableLengthOffset), table.size());
  EXPECT_EQ(ReadU16(ep + kEpMaxStructureSizeOffset), 26) << "the type 1 structure, 24 + 2";
  EXPECT_EQ(ReadU32(ep + kEpTableAddressOffset),
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(d.Table().Base)));
  EXPECT_TRUE(support::EntryPointChecksumsValid(ep));
  EXPECT_EQ(TemplateFields(ep), TemplateFields(EntryPointTemplate));
  ExpectTableDescribed(d);

  Bytes once = d.EntryPointBytes();
  RefreshEntryPoint(gDriver.Core.CurrentEntryPoint);
  EXPECT_EQ(support::Hex(d.EntryPointBytes()), support::Hex(once)) << "refresh is idempotent";
  EXPECT_TRUE(d.Fw().TraceServices().empty()) << "no firmware call for a pool entry point";
}

TEST(RefreshEntryPoint, TableOfOnlyTheEndOfTableStructure) {
  DriverFixture d;
  d.LoadTable(Table().End().Build());
  const UINT8* ep = gDriver.Core.CurrentEntryPoint;
  EXPECT_EQ(ReadU16(ep + kEpStructureCountOffset), 1);
  EXPECT_EQ(ReadU16(ep + kEpTableLengthOffset), 6);
  EXPECT_EQ(ReadU16(ep + kEpMaxStructureSizeOffset), 0);
  EXPECT_TRUE(support::EntryPointChecksumsValid(ep));
}

// Where the entry point lies, whether the Legacy Region2 interface is known, and the calls the
// refresh makes.
TEST(RefreshEntryPoint, OpensTheFSegmentOnlyForAnEntryPointThere) {
  struct Case {
    const char* name;
    std::uintptr_t address;  // 0: the runtime-pool copy; 1: the CSM16's F-segment area
    bool interfaceKnown;
    bool bracketed;
  };
  const std::vector<Case> cases = {
      {"runtime pool, interface known", 0, true, false},
      {"runtime pool, interface unknown", 0, false, false},
      {"F segment, interface known", 1, true, true},
      {"last bytes of the F segment", 0xFFFE0, true, true},
      {"F segment before the interface is known", 1, false, false},
      {"just below the F segment", 0xEFFE0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverFixture d;
    d.LoadTable(Table().Add(1, 0, {1}, {"x"}).End().Build());
    EFI_LEGACY_REGION2_PROTOCOL* legacyRegion = d.Fw().LegacyRegionInterface();
    // A stale table address, so the refresh has something to write.
    WriteU32(gDriver.Core.CurrentEntryPoint + kEpTableAddressOffset, 0);
    if (c.address != 0) {
      std::uintptr_t at = c.address == 1 ? d.Fw().Csm().EntryPointAreaAddress() : c.address;
      d.Fw().WritePhysical(at, d.EntryPointBytes());
      UseEntryPointAt(PhysicalAddress(at));
      if (!c.bracketed) {
        // Opened by another party, so that an unbracketed refresh can write there.
        IgnoreStatus(legacyRegion->UnLock(legacyRegion, static_cast<UINT32>(at & ~0xFFFull), 0x1000,
                                          nullptr));
      }
    }
    if (c.interfaceKnown) d.KeepLegacyRegionInterface();
    d.Fw().ClearTrace();

    RefreshEntryPoint(gDriver.Core.CurrentEntryPoint);

    std::vector<std::string> expected;
    if (c.bracketed) expected = {"UnLock", "Lock"};
    EXPECT_EQ(d.Fw().TraceServices(), expected);
    if (c.bracketed) {
      for (const sim::TraceEntry& e : d.Fw().Trace()) {
        EXPECT_EQ(e.detail, "start 0xF0000, length 0x10000");
      }
      EXPECT_TRUE(
          d.Fw().IsLocked(reinterpret_cast<std::uintptr_t>(gDriver.Core.CurrentEntryPoint)));
    }
    ExpectTableDescribed(d);
  }
}

// An F segment that stays locked is not written: a refresh leaves every byte of the entry
// point, and no Lock follows the failed UnLock.
TEST(RefreshEntryPoint, LeavesAnFSegmentEntryPointThatCannotBeUnlocked) {
  DriverFixture d;
  d.LoadTable(Table().Add(1, 0, {1}, {"x"}).End().Build());
  d.KeepLegacyRegionInterface();
  d.MoveEntryPointToFSegment();
  const Bytes before = d.EntryPointBytes();
  d.Fw().FailNthCall("UnLock", 1, EFI_DEVICE_ERROR);
  d.Fw().ClearTrace();

  RefreshEntryPoint(gDriver.Core.CurrentEntryPoint);

  EXPECT_EQ(d.EntryPointBytes(), before);
  EXPECT_EQ(d.Fw().TraceServices(), std::vector<std::string>{"UnLock"});
  EXPECT_TRUE(d.Fw().IsLocked(reinterpret_cast<std::uintptr_t>(gDriver.Core.CurrentEntryPoint)));
}

// An edit whose entry point cannot be opened is not made: the table, the entry point and the
// locks stay as they were, in the pool and in the legacy region alike.
TEST(RefreshEntryPoint, AnEditWhoseEntryPointCannotBeUnlockedChangesNothing) {
  for (Where where : kBothPlaces) {
    for (bool insert : {true, false}) {
      SCOPED_TRACE(std::string(Name(where)) + (insert ? ": insertion" : ": deletion"));
      DriverFixture d;
      Place(d, TableOf(Range(0, 3)), where);
      d.KeepLegacyRegionInterface();
      d.MoveEntryPointToFSegment();
      Capture before = CaptureState(d);
      // In the legacy region the area's UnLock comes first.
      d.Fw().FailNthCall("UnLock", where == Where::kLegacy ? 2 : 1, EFI_DEVICE_ERROR);
      d.Fw().ClearTrace();
      Bytes record = Record();

      const EFI_STATUS status =
          insert ? TableInsert(record.data(), static_cast<UINT16>(record.size()), 0xFFFF)
                 : TableDelete(Locate(1));

      EXPECT_EQ(status, EFI_DEVICE_ERROR);
      ExpectUnchanged(before, d);
      const std::vector<std::string> expected =
          where == Where::kLegacy ? std::vector<std::string>{"UnLock", "UnLock", "Lock"}
                                  : std::vector<std::string>{"UnLock"};
      EXPECT_EQ(d.Fw().TraceServices(), expected);
      EXPECT_TRUE(
          d.Fw().IsLocked(reinterpret_cast<std::uintptr_t>(gDriver.Core.CurrentEntryPoint)));
      if (where == Where::kLegacy) {
        EXPECT_TRUE(d.Fw().IsLocked(reinterpret_cast<std::uintptr_t>(d.Table().Base)));
      }
    }
  }
}

}  // namespace
}  // namespace core_test

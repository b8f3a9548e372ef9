// The legacy region at its real address and EFI_LEGACY_REGION2_PROTOCOL over it: pages start
// locked, UnLock and Lock change exactly the pages a range touches, and a write into a locked
// page stops the run naming the address and the call that locked it.
#include <gtest/gtest.h>

#include "sim/firmware.h"
#include "tests/sim/sim_test_helpers.h"

namespace {

using simtest::Poke;

TEST(LegacyRegionTest, StartsLockedAndHostWritesKeepTheLocks) {
  sim::Firmware fw;
  for (std::uintptr_t page = sim::kLegacyRegionBase; page < sim::kLegacyRegionEnd;
       page += sim::kLegacyPageSize) {
    EXPECT_TRUE(fw.IsLocked(page)) << std::hex << page;
  }
  // The bytes land at 0xE0FFE to 0xE1001, so 1 and 2 end the first page and 3 and 4 begin the
  // second. Host writes get through without unlocking either page.
  fw.WritePhysical(0xE0FFE, {1, 2, 3, 4});  // across two locked pages
  EXPECT_EQ(fw.ReadPhysical(0xE0FFE, 4), (sim::Bytes{1, 2, 3, 4}));
  EXPECT_TRUE(fw.IsLocked(0xE0000) && fw.IsLocked(0xE1000));
  const sim::Bytes low = fw.LowMemoryImage();
  // The image is 1 MiB long and indexed by physical address, so low[0xE0FFF] is the second byte
  // written and 0xDFFFF lies just below the region.
  ASSERT_EQ(low.size(), 0x100000u);
  EXPECT_EQ(low[0xE0FFF], 2);
  EXPECT_EQ(low[0xDFFFF], 0);
  EXPECT_TRUE(fw.Trace().empty()) << "host access is not a firmware call";
}

TEST(LegacyRegionTest, UnLockAndLockChangeThePagesTheRangeTouches) {
  sim::Firmware fw;
  EFI_LEGACY_REGION2_PROTOCOL* region = fw.LegacyRegionInterface();
  ASSERT_NE(region, nullptr);
  struct Case {
    UINT32 start;
    UINT32 length;
    EFI_STATUS expected;
    // Both are 0 in rows that change nothing, which makes the check below expect every page to be
    // locked.
    std::uintptr_t firstPage;  // pages [firstPage, endPage) change
    std::uintptr_t endPage;
  };
  // Locks work on whole pages: 0xF0800 plus 0x1000 ends at 0xF1800, so pages 0xF0000 and 0xF1000
  // change. In the last row the end wraps to 0x1000 in 32 bits, so a test of the end alone would
  // not notice that the start is far outside.
  const Case cases[] = {
      {0xE0000, 0x20000, EFI_SUCCESS, 0xE0000, 0x100000},
      {0xF0800, 0x1000, EFI_SUCCESS, 0xF0000, 0xF2000},  // straddles two pages
      {0xFFFFF, 1, EFI_SUCCESS, 0xFF000, 0x100000},
      {0xF0000, 0, EFI_SUCCESS, 0, 0},
      {0xC0000, 0x1000, EFI_INVALID_PARAMETER, 0, 0},  // not mapped here
      {0xDF000, 0x2000, EFI_INVALID_PARAMETER, 0, 0},
      {0xFF000, 0x2000, EFI_INVALID_PARAMETER, 0, 0},
      {0x100000, 0, EFI_INVALID_PARAMETER, 0, 0},
      {0xFFFFF000, 0x2000, EFI_INVALID_PARAMETER, 0, 0},  // wraps around
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + " length " + std::to_string(c.length));
    UINT32 granularity = 0;
    EXPECT_EQ(region->UnLock(region, c.start, c.length, &granularity), c.expected);
    // Success reports the page size even for a length of 0, while a refused call leaves the preset
    // 0 alone.
    EXPECT_EQ(granularity, c.expected == EFI_SUCCESS ? 0x1000u : 0u);
    for (std::uintptr_t page = 0xE0000; page < 0x100000; page += 0x1000) {
      EXPECT_EQ(fw.IsLocked(page), page < c.firstPage || page >= c.endPage) << std::hex << page;
    }
    // Besides testing Lock, this returns the region to fully locked, which the next row's page
    // check relies on. Granularity is optional, so null is accepted.
    EXPECT_EQ(region->Lock(region, c.start, c.length, nullptr), c.expected);
    EXPECT_TRUE(fw.IsLocked(0xE0000) && fw.IsLocked(0xFF000));
  }
  // The first two trace entries come from the first row. Only the UnLock entry shows a
  // granularity, as Lock was given no place to store one.
  EXPECT_EQ(fw.Trace().front().service, "UnLock");
  EXPECT_EQ(fw.Trace().front().detail, "start 0xE0000, length 0x20000 => granularity 0x1000");
  EXPECT_EQ(fw.Trace().at(1).service, "Lock");
  EXPECT_EQ(fw.Trace().at(1).detail, "start 0xE0000, length 0x20000");
}

TEST(LegacyRegionTest, UnlockedPagesTakeWrites) {
  sim::Firmware fw;
  EFI_LEGACY_REGION2_PROTOCOL* region = fw.LegacyRegionInterface();
  // Sixteen bytes are asked for but the whole page opens, so the write to its last byte, 0xE4FFF,
  // goes through.
  ASSERT_EQ(region->UnLock(region, 0xE4000, 0x10, nullptr), EFI_SUCCESS);
  Poke(0xE4FFF, 0x77);
  EXPECT_EQ(fw.ReadPhysical(0xE4FFF, 1), sim::Bytes{0x77});
  UINT32 granularity = 0;
  BOOLEAN on = 1;
  // Decode succeeds but does not disturb the locks: the page unlocked above stays unlocked.
  EXPECT_EQ(region->Decode(region, 0xE0000, 0x20000, &granularity, &on), EFI_SUCCESS);
  EXPECT_FALSE(fw.IsLocked(0xE4000));
}

TEST(LegacyRegionTest, AbsentWhenNotConfigured) {
  sim::FirmwareOptions options;
  options.legacyRegion = false;
  sim::Firmware fw(options);
  EXPECT_EQ(fw.LegacyRegionInterface(), nullptr);
  EXPECT_TRUE(fw.HandlesWith(kLegacyRegion2ProtocolGuid).empty());
  EXPECT_TRUE(fw.IsLocked(0xF0000)) << "the region is shadowed and locked all the same";
}

TEST(LegacyLockDeathTest, WriteIntoLockedPageNamesTheAddressAndTheLock) {
  // The style has to be set before the first EXPECT_DEATH, which reads it when it runs.
  simtest::UseThreadsafeDeathTests();
  sim::Firmware fw;
  EFI_LEGACY_REGION2_PROTOCOL* region = fw.LegacyRegionInterface();
  ASSERT_EQ(region->UnLock(region, 0xF0000, 0x10000, nullptr), EFI_SUCCESS);
  // Locks all of page 0xF1000 although the length covers only half of it. This is call #1 in the
  // trace, after the UnLock at #0, and the message below refers to it by that number.
  ASSERT_EQ(region->Lock(region, 0xF1000, 0x800, nullptr), EFI_SUCCESS);
  // The last byte before the locked page, showing that the lock does not spill over into its
  // neighbour.
  Poke(0xF0FFF);  // still unlocked

  EXPECT_DEATH(Poke(0xF1234),
               "simulated firmware: write to locked legacy memory at 0xF1234 \\(page 0xF1000, "
               "last locked by Lock \\(trace #1: start 0xF1000, length 0x800\\)\\)");
  // This page was never unlocked or locked by a call, so the report names the shadowing that
  // locked it at the start.
  EXPECT_DEATH(Poke(0xE0010),
               "write to locked legacy memory at 0xE0010 .*shadowing of the legacy BIOS");
}

}  // namespace

// Legacy region placement: the compatibility table scan, the CSM16's area for the table, the
// entry point's F-segment area and the 16-bit module's cell, each read back from legacy memory
// and the trace.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/core/driver_state.h"
#include "driver/lifecycle/legacy_placement.h"
#include "driver/lifecycle/lifecycle.h"
#include "tests/lifecycle/lifecycle_checks.h"

namespace lifecycle_test {
namespace {

using support::BootFixture;

constexpr std::uintptr_t kDefaultCompatibilityTable = 0xFE000;

void EraseCompatibilityTable(sim::Firmware& fw) {
  fw.WritePhysical(kDefaultCompatibilityTable, support::Bytes(16, 0));
}

// The scan over 0xE0000-0xFFFFF in 16-byte steps.
struct ScanCase {
  const char* name;
  std::uintptr_t table;  // 0: the table's signature is erased
  std::vector<std::uintptr_t> decoys;
  std::uintptr_t expected;  // 0: not found
};

class CompatibilityTableScan : public testing::TestWithParam<ScanCase> {};

TEST_P(CompatibilityTableScan, FindsTheFirstAlignedSignature) {
  const ScanCase& c = GetParam();
  BootFixture boot;
  if (c.table == 0) {
    EraseCompatibilityTable(boot.Fw());
  } else {
    boot.Fw().Csm().SetCompatibilityTableAddress(c.table);
  }
  for (std::uintptr_t decoy : c.decoys)
    boot.Fw().Csm().PlaceSignatureAt(decoy);
  UINT8* found = nullptr;
  const EFI_STATUS status = ScanForCompatibilityTable(&found);
  if (c.expected == 0) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
  } else {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(found), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Positions, CompatibilityTableScan,
    testing::Values(
        ScanCase{"FirstPosition", 0xE0000, {}, 0xE0000},
        ScanCase{"LastPosition", 0xFFFF0, {}, 0xFFFF0},
        ScanCase{"MisalignedSignaturesAreSkipped", 0xFE000, {0xE0004, 0xE0008, 0xFFFF4}, 0xFE000},
        ScanCase{"ScanStartsInTheESegment", 0xFE000, {0xE0010}, 0xE0010},
        ScanCase{"OnlyAMisalignedSignature", 0, {0xE0004}, 0}, ScanCase{"NoSignature", 0, {}, 0}),
    [](const testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

// Where the compatibility table stands decides both placements.
struct CompatibilityCase {
  const char* name;
  std::function<void(sim::Firmware&)> arrange;
  bool tableInLegacyRegion;
  bool entryPointInFSegment;
};

class CompatibilityPlace : public testing::TestWithParam<CompatibilityCase> {};

TEST_P(CompatibilityPlace, DecidesThePlacements) {
  const CompatibilityCase& c = GetParam();
  BootFixture boot;
  BootSample(boot);
  c.arrange(boot.Fw());
  boot.ReadyToBoot();
  const auto published = boot.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(support::DescribesRealTable(*published));
  EXPECT_EQ(InLegacyRegion(published->tableAddress), c.tableInLegacyRegion);
  EXPECT_EQ(InLegacyRegion(published->entryPointAddress), c.entryPointInFSegment);
  // Without a compatibility table nothing is unlocked for the CSM16, and it is not called.
  EXPECT_EQ(FirstCall(boot.Fw(), "FarCall86") >= 0, c.tableInLegacyRegion);
  EXPECT_EQ(FirstCall(boot.Fw(), kUnlockEF) >= 0, c.tableInLegacyRegion);
}

INSTANTIATE_TEST_SUITE_P(
    Places, CompatibilityPlace,
    testing::Values(
        CompatibilityCase{"InTheFSegment", [](sim::Firmware&) {}, true, true},
        CompatibilityCase{"InTheLastPosition",
                          [](sim::Firmware& fw) { fw.Csm().SetCompatibilityTableAddress(0xFFFF0); },
                          true, true},
        // The data block can name only an F-segment table: the entry point stays in pool.
        CompatibilityCase{"InTheESegment",
                          [](sim::Firmware& fw) { fw.Csm().SetCompatibilityTableAddress(0xE0000); },
                          true, false},
        CompatibilityCase{"Absent", EraseCompatibilityTable, false, false},
        // A bare signature before the real table is no table: the CSM16 is not called through
        // it, the table stays in runtime pool, and the F-segment block still finds the real one.
        CompatibilityCase{"StraySignatureFirst",
                          [](sim::Firmware& fw) { fw.Csm().PlaceSignatureAt(0xE0010); }, false,
                          true},
        CompatibilityCase{"OnlyMisaligned",
                          [](sim::Firmware& fw) {
                            EraseCompatibilityTable(fw);
                            fw.Csm().PlaceSignatureAt(0xFE004);
                          },
                          false, false}),
    [](const testing::TestParamInfo<CompatibilityCase>& info) { return info.param.name; });

// The area is DS * 16 + BX, wherever the CSM16 finds it.
class AreaAddress : public testing::TestWithParam<std::uintptr_t> {};

TEST_P(AreaAddress, IsSegmentTimesSixteenPlusOffset) {
  BootFixture boot;
  BootSample(boot);
  boot.Fw().Csm().SetHeap(GetParam(), 0x1000);
  boot.ReadyToBoot();
  const EFI_IA32_REGISTER_SET answer = boot.Fw().Csm().LastReturnRegisters();
  EXPECT_EQ(answer.X.DS * 16u + answer.X.BX, GetParam());
  const auto published = boot.FromFSegment();
  ASSERT_TRUE(published.has_value());
  EXPECT_TRUE(support::DescribesRealTable(*published));
  EXPECT_EQ(published->tableAddress, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Heaps, AreaAddress, testing::Values(0xE9000, 0xF1000),
                         [](const testing::TestParamInfo<std::uintptr_t>& info) {
                           return info.param < 0xF0000 ? "ESegment" : "FSegment";
                         });

// A refusal by the CSM16, or a range that cannot be opened: the table stays in runtime pool,
// the entry point still moves to the F segment and carries the pool table's address.
struct RefusalCase {
  const char* name;
  std::uint16_t csmError;   // AX the CSM16 returns, 0: none
  const char* failService;  // fails its nth call at ready-to-boot, or nullptr
  unsigned nth;
  std::vector<std::string> expectedLegacyCalls;  // UnLock, Lock and FarCall86 up to the F segment
};

class TableStaysInPool : public testing::TestWithParam<RefusalCase> {};

TEST_P(TableStaysInPool, WhileTheEntryPointMoves) {
  const RefusalCase& c = GetParam();
  BootFixture boot;
  BootSample(boot);
  if (c.csmError != 0) boot.Fw().Csm().SetAllocationError(c.csmError);
  if (c.failService != nullptr) boot.Fw().FailNthCall(c.failService, c.nth, EFI_DEVICE_ERROR);
  boot.ReadyToBoot();

  const auto published = boot.FromFSegment();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(support::DescribesRealTable(*published));
  const auto block = boot.Fw().BlockAt(
      reinterpret_cast<const void*>(static_cast<std::uintptr_t>(published->tableAddress)));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, EfiRuntimeServicesData);
  std::vector<std::string> legacy = Calls(boot.Fw(), {"UnLock", "Lock", "FarCall86"});
  ASSERT_GE(legacy.size(), c.expectedLegacyCalls.size());
  legacy.resize(c.expectedLegacyCalls.size());
  EXPECT_TRUE(MatchesInOrder(legacy, c.expectedLegacyCalls));
  // E and F are locked again whatever the CSM16 answered.
  EXPECT_TRUE(boot.Fw().IsLocked(0xE0000));
  EXPECT_TRUE(boot.Fw().IsLocked(0xEF000));
  EXPECT_TRUE(boot.Fw().OutstandingBlocks(EfiBootServicesData).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, TableStaysInPool,
    testing::Values(
        RefusalCase{
            "CsmHasNoRoom", 0x8009, nullptr, 0, {kUnlockEF, "FarCall86", kLockEF, kUnlockF}},
        RefusalCase{"CsmErrorWithoutTopBit",
                    0x0003,
                    nullptr,
                    0,
                    {kUnlockEF, "FarCall86", kLockEF, kUnlockF}},
        RefusalCase{"CsmCallFails", 0, "FarCall86", 1, {kUnlockEF, "FarCall86", kLockEF, kUnlockF}},
        RefusalCase{"SegmentsCannotBeOpened", 0, "UnLock", 1, {kUnlockEF, kUnlockF}},
        RefusalCase{"AreaCannotBeOpened",
                    0,
                    "UnLock",
                    2,
                    {kUnlockEF, "FarCall86", kLockEF, "UnLock start 0xE8000", kUnlockF}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The status a refusal carries: an error whose low 15 bits are AX & 0x7FFF.
TEST(RequestLegacyArea, CarriesTheCsmErrorAndProducesNoAddress) {
  BootFixture boot;
  BootSample(boot);
  boot.ReadyToBoot();  // keeps the Legacy Region2 and Legacy BIOS interfaces
  const struct {
    std::uint16_t ax;
    EFI_STATUS expected;
  } cases[] = {{0x8009, EFI_OUT_OF_RESOURCES},
               {0x0003, EFI_UNSUPPORTED},
               {0x8000, EfiError(0)},
               {0xFFFF, EfiError(0x7FFF)}};
  for (const auto& c : cases) {
    boot.Fw().Csm().SetAllocationError(c.ax);
    boot.Fw().ClearTrace();
    UINT64 area = 0x5A5A;
    EXPECT_EQ(RequestLegacyArea(&area, 0x20, kLegacyAreaESegment, kLegacyAreaByteAligned),
              c.expected)
        << std::hex << c.ax;
    EXPECT_EQ(area, 0x5A5Au);
    EXPECT_TRUE(MatchesInOrder(
        Calls(boot.Fw(), {"UnLock", "Lock", "FarCall86"}),
        {kUnlockEF, "FarCall86 F000:8050 AX=0006 BX=0002 CX=0020 DX=0001", kLockEF}));
  }
}

TEST(RequestLegacyArea, WithoutLegacyBiosIsAProtocolError) {
  sim::FirmwareOptions options;
  options.legacyBios = false;
  BootFixture boot(options);
  BootSample(boot);
  boot.ReadyToBoot();
  boot.Fw().ClearTrace();
  UINT64 area = 0;
  EXPECT_EQ(RequestLegacyArea(&area, 0x20, kLegacyAreaESegment, kLegacyAreaByteAligned),
            EFI_PROTOCOL_ERROR);
  EXPECT_TRUE(boot.Fw().Trace().empty());
}

// The F segment cannot be opened for the entry point: it stays where it is, and nothing is
// written there.
TEST(EntryPointPlacement, StaysInPoolWhenTheFSegmentCannotBeOpened) {
  BootFixture boot;
  BootSample(boot);
  const std::uintptr_t area = boot.Fw().Csm().EntryPointAreaAddress();
  const support::Bytes areaBefore = boot.Fw().ReadPhysical(area, 31);
  boot.Fw().FailNthCall("UnLock", 3, EFI_DEVICE_ERROR);
  boot.ReadyToBoot();

  EXPECT_EQ(boot.Fw().ReadPhysical(area, 31), areaBefore);
  EXPECT_FALSE(boot.FromFSegment().has_value());
  const auto published = boot.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(support::DescribesRealTable(*published));
  EXPECT_FALSE(InLegacyRegion(published->entryPointAddress));
  EXPECT_TRUE(InLegacyRegion(published->tableAddress));
  // Nothing was opened, so nothing is locked again: the module placement follows at once.
  const long failed = FirstCall(boot.Fw(), kUnlockF);
  ASSERT_GE(failed, 0);
  EXPECT_EQ(boot.Fw().Trace()[failed + 1].service, "LocateProtocol");
  EXPECT_EQ(boot.Fw().CallCount("Lock") + 1, boot.Fw().CallCount("UnLock"));
}

// A handle that carries the legacy image GUID with no interface: the module is not placed and
// the rest of the publication goes on.
TEST(LegacyModulePlacement, SkippedWhenTheProtocolHasNoInterface) {
  sim::FirmwareOptions options;
  options.legacyImage = false;
  BootFixture boot(options);
  boot.Fw().InstallProtocol(boot.Fw().CreateHandle(), kLegacyImageProtocolGuid, nullptr);
  BootSample(boot);
  boot.ReadyToBoot();
  const auto published = boot.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  EXPECT_TRUE(support::DescribesRealTable(*published));
  EXPECT_EQ(boot.Fw().CallCount("GetLegacyModule"), 0u);
}

TEST(EntryPointPlacement, StaysInPoolWhenTheBlockNamesNoCompatibilityTable) {
  BootFixture boot;
  BootSample(boot);
  // The table moves to the E segment; the block then names a place without the signature.
  boot.Fw().Csm().SetCompatibilityTableAddress(0xE0000);
  const std::uintptr_t area = boot.Fw().Csm().EntryPointAreaAddress();
  boot.ReadyToBoot();
  EXPECT_EQ(boot.Fw().ReadPhysical(area, 31), support::Bytes(31, 0));
  const auto published = boot.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  EXPECT_TRUE(support::DescribesRealTable(*published));
  EXPECT_FALSE(InLegacyRegion(published->entryPointAddress));
}

// Offsets in the F-segment data block that would take a read or a write past the end of the F
// segment name nothing: that placement is not made, and the others go on.
struct BlockCase {
  const char* name;
  std::uintptr_t at;  // 0xFFF4C, or a field of the data block
  std::uint16_t offset;
  bool entryPointMoves;
  bool moduleCellWritten;
};

class DataBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(DataBlock, NamesNothingPastTheEndOfTheFSegment) {
  const BlockCase& c = GetParam();
  BootFixture boot;
  BootSample(boot);
  sim::Firmware& fw = boot.Fw();
  const std::uintptr_t at = c.at == 0xFFF4C ? c.at : fw.Csm().FSegmentBlockAddress() + c.at;
  fw.WritePhysical(at,
                   {static_cast<std::uint8_t>(c.offset), static_cast<std::uint8_t>(c.offset >> 8)});
  boot.ReadyToBoot();
  const auto published = boot.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(support::DescribesRealTable(*published));
  EXPECT_TRUE(InLegacyRegion(published->tableAddress));
  EXPECT_EQ(InLegacyRegion(published->entryPointAddress), c.entryPointMoves);
  EXPECT_EQ(fw.CallCount("OpenLegacyWindow"), c.moduleCellWritten ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, DataBlock,
    testing::Values(BlockCase{"BlockAtTheLastBytes", 0xFFF4C, 0xFFF0, false, false},
                    BlockCase{"BlockFieldsPastTheEnd", 0xFFF4C, 0xFFFF, false, false},
                    BlockCase{"EntryPointAreaCutShort", 0x1A, 0x10000 - 30, false, true},
                    BlockCase{"EntryPointAreaInTheLastBytes", 0x1A, 0x10000 - 32, true, true},
                    BlockCase{"ModuleCellPastTheEnd", 0x10, 0xFFFF, true, false}),
    [](const testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

// The 16-bit module: its F-segment offset in the cell, or nothing written at all.
struct ModuleCase {
  const char* name;
  sim::FirmwareOptions options;
  std::function<void(sim::Firmware&)> arrange;
  bool cellWritten;
  std::vector<std::string> calls;
};

sim::FirmwareOptions WithoutLegacyImage() {
  sim::FirmwareOptions options;
  options.legacyImage = false;
  return options;
}

class LegacyModule : public testing::TestWithParam<ModuleCase> {};

TEST_P(LegacyModule, CellHoldsTheLow16BitsOfThePlacement) {
  const ModuleCase& c = GetParam();
  BootFixture boot(c.options);
  BootSample(boot);
  c.arrange(boot.Fw());
  boot.ReadyToBoot();
  const std::uintptr_t cellAddress = boot.Fw().Csm().ModuleCellAddress();
  const auto cell = boot.Fw().ReadPhysical(cellAddress, 2);
  const unsigned value = cell[0] | (cell[1] << 8);
  if (c.cellWritten) {
    const std::uintptr_t placed = boot.Fw().LegacyImage().PlacedAddress();
    EXPECT_EQ(value, placed & 0xFFFF);
    EXPECT_EQ(value, placed - 0xF0000);
  } else {
    EXPECT_EQ(value, 0u);
  }
  EXPECT_TRUE(boot.Fw().IsLocked(cellAddress));
  EXPECT_TRUE(
      MatchesInOrder(Calls(boot.Fw(), {"LocateProtocol", "GetLegacyModule", "PlaceInLegacyRegion",
                                       "OpenLegacyWindow", "CloseLegacyWindow"}),
                     c.calls));
  // The publication goes on whatever became of the module.
  const auto published = boot.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  EXPECT_TRUE(support::DescribesRealTable(*published));
}

const std::vector<std::string> kAllModuleCalls = {
    "LocateProtocol LegacyImageProtocol", "GetLegacyModule 1, 0, 3", "PlaceInLegacyRegion",
    "OpenLegacyWindow start 0xF0000, length 0x10000", "CloseLegacyWindow"};

std::vector<std::string> FirstModuleCalls(std::size_t n) {
  return {kAllModuleCalls.begin(), kAllModuleCalls.begin() + n};
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LegacyModule,
    testing::Values(ModuleCase{"Placed", {}, [](sim::Firmware&) {}, true, kAllModuleCalls},
                    ModuleCase{"PlacementFails",
                               {},
                               [](sim::Firmware& fw) { fw.LegacyImage().SetPlacementFails(true); },
                               false,
                               FirstModuleCalls(3)},
                    ModuleCase{"ModuleUnavailable",
                               {},
                               [](sim::Firmware& fw) {
                                 fw.FailNthCall("GetLegacyModule", 1, EFI_NOT_FOUND);
                               },
                               false,
                               FirstModuleCalls(2)},
                    ModuleCase{"NoLegacyImageService", WithoutLegacyImage(), [](sim::Firmware&) {},
                               false, FirstModuleCalls(1)},
                    ModuleCase{"WindowDoesNotOpen",
                               {},
                               [](sim::Firmware& fw) {
                                 fw.FailNthCall("OpenLegacyWindow", 1, EFI_DEVICE_ERROR);
                               },
                               false,
                               FirstModuleCalls(4)}),
    [](const testing::TestParamInfo<ModuleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace lifecycle_test

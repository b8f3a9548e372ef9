// The legacy-support driver's LegacyImageProtocol: the module, the F-segment window and the
// placement of a module in the F segment.
#include <gtest/gtest.h>

#include "sim/firmware.h"
#include "tests/sim/sim_test_helpers.h"

namespace {

constexpr std::uintptr_t kFSegment = 0xF0000;

// True only if all 16 pages are in the given state. A mixture gives false for either value, so
// asking for false here is stricter than negating a call with true.
bool AllFPagesLocked(const sim::Firmware& firmware, bool locked) {
  for (std::uintptr_t page = kFSegment; page < 0x100000; page += 0x1000) {
    if (firmware.IsLocked(page) != locked) return false;
  }
  return true;
}

// Public members: the death test reaches the fixture from its statement.
class LegacyImageTest : public testing::Test {
 public:
  // A fatal failure here keeps the test body from running with a null protocol pointer.
  void SetUp() override { ASSERT_NE(image_, nullptr); }

  // Must be declared before image_, whose initialiser looks the protocol up in this firmware.
  sim::Firmware firmware_;
  LegacyImageProtocol* image_ =
      simtest::InstalledInterface<LegacyImageProtocol>(firmware_, kLegacyImageProtocolGuid);
};

TEST_F(LegacyImageTest, HandsOutTheModuleForSelectors103Only) {
  VOID* module = nullptr;
  UINTN size = 0;
  ASSERT_EQ(image_->GetLegacyModule(1, 0, 3, &module, &size), EFI_SUCCESS);
  ASSERT_EQ(size, 512u);
  EXPECT_EQ(static_cast<std::uint8_t*>(module)[0], 0x55);
  EXPECT_EQ(static_cast<std::uint8_t*>(module)[1], 0xAA);
  EXPECT_EQ(firmware_.Trace().back().service, "GetLegacyModule");

  // Each tuple differs from the accepted 1, 0, 3 in one position, so every selector is shown to be
  // checked. The null and the 7 show that a refused call leaves both outputs alone.
  for (const auto& [a, b, c] : {std::tuple{0, 0, 3}, std::tuple{1, 1, 3}, std::tuple{1, 0, 2}}) {
    VOID* untouched = nullptr;
    UINTN untouchedSize = 7;
    EXPECT_EQ(image_->GetLegacyModule(a, b, c, &untouched, &untouchedSize), EFI_INVALID_PARAMETER);
    EXPECT_EQ(untouched, nullptr);
    EXPECT_EQ(untouchedSize, 7u);
  }

  // A new module is served from the next GetLegacyModule on, so pointer and size are fetched again
  // instead of being kept from the first call.
  firmware_.LegacyImage().SetModule({0x55, 0xAA, 0x00, 0xCB});
  ASSERT_EQ(image_->GetLegacyModule(1, 0, 3, &module, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(static_cast<std::uint8_t*>(module)[3], 0xCB);
}

TEST_F(LegacyImageTest, WindowReallyUnlocksAndRelocksTheFSegment) {
  ASSERT_TRUE(AllFPagesLocked(firmware_, true));
  // OpenLegacyWindow fills in these two values and CloseLegacyWindow wants them back, so they must
  // be kept unchanged while the window is open.
  UINT32 first = 0;
  UINT32 second = 0;
  image_->OpenLegacyWindow(0xF0000, 0x10000, &first, &second);
  EXPECT_TRUE(firmware_.LegacyImage().WindowOpen());
  EXPECT_TRUE(AllFPagesLocked(firmware_, false));
  EXPECT_TRUE(firmware_.IsLocked(0xEF000));  // the E segment is not part of the window

  // Writable for real: the driver writes the module cell between the two calls.
  auto* cell = reinterpret_cast<volatile std::uint8_t*>(firmware_.Csm().ModuleCellAddress());
  *cell = 0x42;
  // Reading back through the host's view shows that the driver's plain store reached the simulated
  // physical memory.
  EXPECT_EQ(firmware_.ReadPhysical(firmware_.Csm().ModuleCellAddress(), 1)[0], 0x42);

  // A value other than the one handed out is refused and the window stays open, with every page
  // still unlocked. The refused call is traced too, which is why two closes are expected at the
  // end.
  EXPECT_EQ(image_->CloseLegacyWindow(first + 0x1000, second), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(AllFPagesLocked(firmware_, false));
  image_->CloseLegacyWindow(first, second);
  EXPECT_FALSE(firmware_.LegacyImage().WindowOpen());
  EXPECT_TRUE(AllFPagesLocked(firmware_, true));
  const std::vector<std::string> services = firmware_.TraceServices();
  EXPECT_EQ(
      std::vector<std::string>(services.end() - 3, services.end()),
      (std::vector<std::string>{"OpenLegacyWindow", "CloseLegacyWindow", "CloseLegacyWindow"}));
}

using LegacyImageDeathTest = LegacyImageTest;

// The statement runs in a child process, so the window it opens and the crash do not touch the
// parent's firmware. The message has to name the call that locked the page, not just the address.
TEST_F(LegacyImageDeathTest, WriteAfterCloseFaultsNamingTheAddressAndTheLock) {
  EXPECT_DEATH(
      {
        UINT32 first = 0;
        UINT32 second = 0;
        image_->OpenLegacyWindow(0xF0000, 0x10000, &first, &second);
        image_->CloseLegacyWindow(first, second);
        *reinterpret_cast<volatile std::uint8_t*>(firmware_.Csm().ModuleCellAddress()) = 0x42;
      },
      "locked legacy memory at 0xF8020.*CloseLegacyWindow");
}

struct Range {
  std::uintptr_t start;
  std::size_t length;
};

// The ranges are half open, so neighbours do not overlap: 16 bytes at 0xF4000 end at 0xF4010,
// where another range may start.
bool Overlap(Range a, Range b) {
  return a.start < b.start + b.length && b.start < a.start + a.length;
}

TEST_F(LegacyImageTest, PlacesTheModuleInAFreeFSegmentSpot) {
  // The table moved to where placements would begin, to show placement steps around it.
  firmware_.Csm().SetCompatibilityTableAddress(0xF4000);
  VOID* module = nullptr;
  UINTN size = 0;
  ASSERT_EQ(image_->GetLegacyModule(1, 0, 3, &module, &size), EFI_SUCCESS);
  sim::Csm16& csm = firmware_.Csm();
  // The spots a placement has to leave alone, including the table at its new address.
  const Range taken[] = {{csm.FSegmentBlockAddress(), 0x1C},
                         {csm.ModuleCellAddress(), 2},
                         {csm.EntryPointAreaAddress(), 31},
                         {0xF4000, 16},
                         {0xFFF4C, 2}};
  std::vector<Range> placed;
  // The second round places the same module again and must also avoid the copy from the first,
  // which shows that earlier placements are remembered.
  for (int round = 0; round < 2; ++round) {
    const UINTN address = image_->PlaceInLegacyRegion(module, static_cast<UINT16>(size), 0, 1);
    SCOPED_TRACE(address);
    ASSERT_GE(address, kFSegment);
    // The sum is the address behind the module and may equal 0x100000, as the last byte is then
    // 0xFFFFF.
    ASSERT_LE(address + size, 0x100000u);
    EXPECT_EQ(address % 16, 0u);
    EXPECT_EQ(firmware_.LegacyImage().PlacedAddress(), address);
    EXPECT_EQ(
        firmware_.ReadPhysical(address, size),
        sim::Bytes(static_cast<std::uint8_t*>(module), static_cast<std::uint8_t*>(module) + size));
    for (Range r : taken)
      EXPECT_FALSE(Overlap({address, size}, r)) << r.start;
    for (Range r : placed)
      EXPECT_FALSE(Overlap({address, size}, r)) << r.start;
    placed.push_back({address, size});
    EXPECT_EQ(firmware_.Trace().back().service, "PlaceInLegacyRegion");
  }
  // The module's bytes arrived without the test opening the window, and the placements left no
  // page unlocked.
  EXPECT_TRUE(AllFPagesLocked(firmware_, true));
  EXPECT_EQ(firmware_.ReadPhysical(0xF4000, 4), (sim::Bytes{0x49, 0x46, 0x45, 0x24}));
}

TEST_F(LegacyImageTest, PlacementYieldsZeroWhenItCannotPlace) {
  struct Case {
    const char* name;
    bool placementFails;
    sim::Bytes module;
    UINTN argument3, argument4;
  };
  // The large module is smaller than the 64 KiB segment but still cannot fit. A start from 0xF0000
  // to 0xF4000 with 0xC000 bytes covers 0xF4000 to 0xFBFFF, and the module cell at 0xF8020 lies in
  // there.
  const Case cases[] = {
      {"placement set to fail", true, sim::Bytes(512, 0x55), 0, 1},
      {"no room in the F segment", false, sim::Bytes(0xC000, 0x55), 0, 1},
      {"other arguments", false, sim::Bytes(512, 0x55), 1, 0},
      {"nothing to place", false, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one firmware, so both settings are made anew for each; otherwise the failure
    // set by the first row would decide the later ones.
    firmware_.LegacyImage().SetPlacementFails(c.placementFails);
    firmware_.LegacyImage().SetModule(c.module);
    VOID* module = nullptr;
    UINTN size = 0;
    // Fetching succeeds even for an empty module, with size 0; it is the placement that turns it
    // down.
    ASSERT_EQ(image_->GetLegacyModule(1, 0, 3, &module, &size), EFI_SUCCESS);
    // Zero can stand for failure because it is never an address in the F segment.
    EXPECT_EQ(
        image_->PlaceInLegacyRegion(module, static_cast<UINT16>(size), c.argument3, c.argument4),
        0u);
    EXPECT_EQ(firmware_.LegacyImage().PlacedAddress(), 0u);
  }
}

}  // namespace

// The legacy BIOS image data and the CSM16 model behind EFI_LEGACY_BIOS_PROTOCOL.FarCall86.
#include <gtest/gtest.h>

#include <functional>

#include "driver/platform/byte_access.h"
#include "sim/firmware.h"

namespace {

// Covers the simulated legacy BIOS in two parts. The image tests read physical memory and follow
// the pointer at 0xFFF4C to the F-segment block, and from there to the compatibility table, the
// module cell and the entry point area. The FarCall86 tests take the entry's segment and offset
// from that table, unlock the E and F segments and then ask function 6 for memory. Calling in with
// either segment locked, or at another entry, ends the process, which the death tests at the end
// expect.
constexpr std::uint32_t kSignature = 0x24454649;  // "$EFI"

// Works while the region is locked, which is how the image tests read it.
std::uint16_t PhysicalU16(const sim::Firmware& firmware, std::uintptr_t address) {
  const sim::Bytes bytes = firmware.ReadPhysical(address, 2);
  return ReadU16(bytes.data());
}

std::uint32_t PhysicalU32(const sim::Firmware& firmware, std::uintptr_t address) {
  const sim::Bytes bytes = firmware.ReadPhysical(address, 4);
  return ReadU32(bytes.data());
}

// Follows two pointers, both 16-bit offsets from 0xF0000: first the one at 0xFFF4C to the block,
// then the given field of the block. The result therefore lies in the F segment whatever the field
// holds.
std::uintptr_t BlockField(const sim::Firmware& firmware, std::size_t field) {
  const std::uintptr_t block = 0xF0000 + PhysicalU16(firmware, 0xFFF4C);
  return 0xF0000 + PhysicalU16(firmware, block + field);
}

TEST(Csm16Image, WritesTheTableAndTheFSegmentBlockAndLeavesTheRegionLocked) {
  sim::Firmware firmware;
  sim::Csm16& csm = firmware.Csm();
  const std::uintptr_t table = 0xFE000;  // FirmwareOptions default
  EXPECT_EQ(PhysicalU32(firmware, table), kSignature);
  // Pins the byte order in memory, which the comparison as a number alone would leave to ReadU32.
  EXPECT_EQ(firmware.ReadPhysical(table, 4), (sim::Bytes{0x49, 0x46, 0x45, 0x24}));

  const std::uintptr_t block = csm.FSegmentBlockAddress();
  EXPECT_EQ(block, 0xF0000u + PhysicalU16(firmware, 0xFFF4C));
  EXPECT_EQ(BlockField(firmware, 0x10), csm.ModuleCellAddress());
  EXPECT_EQ(BlockField(firmware, 0x18), table);
  EXPECT_EQ(BlockField(firmware, 0x1A), csm.EntryPointAreaAddress());
  EXPECT_EQ(csm.EntryPointAreaAddress() % 16, 0u);
  EXPECT_EQ(firmware.ReadPhysical(csm.EntryPointAreaAddress(), 31), sim::Bytes(31, 0));

  // Nothing overlaps: block fields up to 0x1B, the cell, the 31-byte area, the 16-byte table.
  struct Range {
    std::uintptr_t start;
    std::size_t length;
  };
  // The table stores the entry as a real-mode pair, segment at 0x0C and offset at 0x0E. The linear
  // address is segment * 16 + offset, so F000:1234 would be 0xF1234.
  const std::uintptr_t entry = (std::uintptr_t{PhysicalU16(firmware, table + 0x0C)} << 4) +
                               PhysicalU16(firmware, table + 0x0E);
  const Range ranges[] = {{block, 0x1C},
                          {csm.ModuleCellAddress(), 2},
                          {csm.EntryPointAreaAddress(), 31},
                          {table, 16},
                          {0xFFF4C, 2},
                          {entry, 1}};
  for (const Range& a : ranges) {
    for (const Range& b : ranges) {
      if (&a == &b) continue;
      // Two ranges meet when each starts before the other ends. The ends are exclusive, so one
      // starting at 0xFE010 may follow the 16-byte table at 0xFE000.
      EXPECT_FALSE(a.start < b.start + b.length && b.start < a.start + a.length)
          << a.start << " " << b.start;
    }
  }
  // Steps through both segments in 4 KB pages, 32 in all.
  for (std::uintptr_t page = 0xE0000; page < 0x100000; page += 0x1000)
    EXPECT_TRUE(firmware.IsLocked(page)) << page;
}

TEST(Csm16Image, TableMayStandAnywhereAndTheBlockNamesItOnlyInTheFSegment) {
  struct Case {
    std::uintptr_t address;
    bool blockNamesIt;
  };
  // Takes the first and last 16-byte places of the F segment and two places in the E segment. The
  // latter lie below 0xF0000, so the block's 16-bit offset cannot express them.
  for (const Case c : {Case{0xFE000, true}, Case{0xF0000, true}, Case{0xFFFF0, true},
                       Case{0xE0000, false}, Case{0xE7FF0, false}}) {
    SCOPED_TRACE(c.address);
    sim::FirmwareOptions options;
    options.compatibilityTableAddress = c.address;
    sim::Firmware firmware(options);
    EXPECT_EQ(PhysicalU32(firmware, c.address), kSignature);
    const std::uintptr_t named = BlockField(firmware, 0x18);
    EXPECT_EQ(named == c.address, c.blockNamesIt);
    // For a table in the E segment the field must also not lead to some other signature, so a
    // reader has to search for the table.
    EXPECT_EQ(PhysicalU32(firmware, named) == kSignature, c.blockNamesIt);

    // Moving it back to the default clears the old place and the block follows.
    firmware.Csm().SetCompatibilityTableAddress(0xFD000);
    EXPECT_NE(PhysicalU32(firmware, c.address), kSignature);
    EXPECT_EQ(PhysicalU32(firmware, 0xFD000), kSignature);
    EXPECT_EQ(BlockField(firmware, 0x18), 0xFD000u);
    EXPECT_TRUE(firmware.IsLocked(0xFD000));
  }
}

TEST(Csm16Image, RejectsTablePlacesThatAreMisalignedOutsideOrOverlapping) {
  sim::Firmware firmware;
  // In turn: not a multiple of 16, below the E segment, just past the F segment, and three
  // overlaps. A 16-byte table at 0xFFF40 would reach 0xFFF4F and cover the pointer at 0xFFF4C.
  for (std::uintptr_t bad :
       {std::uintptr_t{0xFE004}, std::uintptr_t{0xD0000}, std::uintptr_t{0x100000},
        std::uintptr_t{0xFFF40} /* the block pointer */, firmware.Csm().FSegmentBlockAddress(),
        std::uintptr_t{0xE8000} /* heap */}) {
    EXPECT_THROW(firmware.Csm().SetCompatibilityTableAddress(bad), std::invalid_argument) << bad;
  }
  // A refused move leaves the table where it was.
  EXPECT_EQ(PhysicalU32(firmware, 0xFE000), kSignature);
}

TEST(Csm16Image, PlacesDecoysAndBreaksTheBlockPointer) {
  sim::Firmware firmware;
  // The decoy stands 4 bytes off a 16-byte boundary, where SetCompatibilityTableAddress would
  // refuse a real table.
  firmware.Csm().PlaceSignatureAt(0xE0004);
  EXPECT_EQ(PhysicalU32(firmware, 0xE0004), kSignature);
  EXPECT_TRUE(firmware.IsLocked(0xE0004));
  firmware.Csm().BreakBlockCompatibilityPointer();
  EXPECT_NE(PhysicalU32(firmware, BlockField(firmware, 0x18)), kSignature);
}

// ---- FarCall86 --------------------------------------------------------------------------------

// Public members: the death-test cases set the fixture up through it.
class FarCallTest : public testing::Test {
 public:
  // Reads the entry from the table in memory, as a caller has to, so the tests don't depend on
  // where the model places it. This needs no unlocking.
  FarCallTest() {
    bios_ = firmware_.LegacyBiosInterface();
    const std::uintptr_t table = 0xFE000;
    segment_ = PhysicalU16(firmware_, table + 0x0C);
    offset_ = PhysicalU16(firmware_, table + 0x0E);
  }

  // Has to run before a far call that is meant to return. The length 0x20000 spans both segments
  // from 0xE0000.
  void UnlockEAndF() {
    EFI_LEGACY_REGION2_PROTOCOL* region = firmware_.LegacyRegionInterface();
    ASSERT_EQ(region->UnLock(region, 0xE0000, 0x20000, nullptr), EFI_SUCCESS);
  }

  // Compatibility16GetTableAddress; returns the registers on return.
  EFI_IA32_REGISTER_SET GetTableAddress(std::uint16_t bx, std::uint16_t cx, std::uint16_t dx,
                                        BOOLEAN* carry) {
    // Zeroed first, so the registers not set here enter the call as 0. AX selects the function,
    // and the same set carries the results back.
    EFI_IA32_REGISTER_SET regs{};
    regs.X.AX = 6;
    regs.X.BX = bx;
    regs.X.CX = cx;
    regs.X.DX = dx;
    *carry = bios_->FarCall86(bios_, segment_, offset_, &regs, nullptr, 0);
    return regs;
  }

  sim::Firmware firmware_;
  EFI_LEGACY_BIOS_PROTOCOL* bios_ = nullptr;
  std::uint16_t segment_ = 0;
  std::uint16_t offset_ = 0;
};

// One call to function 6 and what it must return. AX 0 means success, and otherwise the address
// isn't looked at.
struct Request {
  std::uint16_t bx, cx, dx;
  std::uint16_t ax;        // expected on return
  std::uintptr_t address;  // expected DS * 16 + BX when AX is 0
};

// The requests of a case run in order on one heap, so each expected address depends on the ones
// before it.
struct AllocationCase {
  const char* name;
  std::function<void(sim::Csm16&)> setup;
  std::vector<Request> requests;
};

TEST_F(FarCallTest, Function6AllocatesFromTheHeapWithTheAlignmentAsked) {
  const AllocationCase cases[] = {
      {"byte alignment packs",
       nullptr,
       {{2, 0x11, 1, 0, 0xE8000}, {2, 0x10, 1, 0, 0xE8011}, {2, 1, 0, 0, 0xE8021}}},
      {"lowest set bit of DX aligns",
       nullptr,
       {{2, 0x11, 1, 0, 0xE8000}, {2, 0x10, 0x10, 0, 0xE8020}, {2, 4, 0x18, 0, 0xE8030}}},
      {"heap exhaustion",
       [](sim::Csm16& csm) { csm.SetHeap(0xE4000, 0x100); },
       {{2, 0xF0, 1, 0, 0xE4000},
        {2, 0x11, 1, 0x8009, 0},
        {2, 0x10, 1, 0, 0xE40F0},
        {2, 1, 1, 0x8009, 0}}},
      {"larger than the heap", nullptr, {{2, 0x8001, 1, 0x8009, 0}, {2, 0x8000, 1, 0, 0xE8000}}},
      {"forced error, then restored",
       [](sim::Csm16& csm) { csm.SetAllocationError(0x8001); },
       {{2, 0x10, 1, 0x8001, 0}}},
      {"F segment: its own heap; both regions: the E segment first, then the F segment",
       [](sim::Csm16& csm) { csm.SetHeap(0xE4000, 0x20); },
       {{1, 0x18, 0x10, 0, 0xF8100},
        {1, 0x18, 0x10, 0, 0xF8120},
        {3, 0x20, 1, 0, 0xE4000},
        {3, 0x08, 1, 0, 0xF8138},
        {1, 0x100, 1, 0x8009, 0}}},
      {"no region, no size", nullptr, {{0, 0x10, 1, 0x8002, 0}, {2, 0, 1, 0x8002, 0}}},
  };
  for (const AllocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Csm16& csm = firmware_.Csm();
    csm.SetHeap(0xE8000, 0x8000);
    csm.SetAllocationError(0);
    if (c.setup) c.setup(csm);
    UnlockEAndF();
    for (const Request& r : c.requests) {
      BOOLEAN carry = 0;
      const EFI_IA32_REGISTER_SET out = GetTableAddress(r.bx, r.cx, r.dx, &carry);
      EXPECT_EQ(out.X.AX, r.ax) << "CX=" << r.cx;
      EXPECT_EQ(carry, r.ax != 0 ? 1 : 0);
      if (r.ax == 0) {
        EXPECT_EQ((std::uintptr_t{out.X.DS} << 4) + out.X.BX, r.address) << "CX=" << r.cx;
        EXPECT_EQ(out.X.DS, r.address >= 0xF0000 ? 0xF000 : 0xE000);
      }
      EXPECT_EQ(csm.LastCallRegisters().X.CX, r.cx);
      EXPECT_EQ(csm.LastReturnRegisters().X.AX, out.X.AX);
    }
  }
  // The forced error allocated nothing: the heap starts afresh where it was.
  firmware_.Csm().SetAllocationError(0);
  BOOLEAN carry = 0;
  EXPECT_EQ(GetTableAddress(2, 0x10, 1, &carry).X.BX, 0x8000);
}

TEST_F(FarCallTest, TracesRegistersAndAnswersUnknownFunctionsUnsupported) {
  UnlockEAndF();
  EFI_IA32_REGISTER_SET regs{};
  // A function number the model doesn't serve returns 0x8003 with carry set; it doesn't end the
  // process.
  regs.X.AX = 0x0005;
  EXPECT_EQ(bios_->FarCall86(bios_, segment_, offset_, &regs, nullptr, 0), 1);
  EXPECT_EQ(regs.X.AX, 0x8003);

  // Starts at 1, so the 0 below must come from the call.
  BOOLEAN carry = 1;
  GetTableAddress(2, 0x40, 1, &carry);
  EXPECT_EQ(carry, 0);
  const sim::TraceEntry& entry = firmware_.Trace().back();
  EXPECT_EQ(entry.service, "FarCall86");
  EXPECT_NE(entry.detail.find("AX=0006 BX=0002 CX=0040 DX=0001"), std::string::npos)
      << entry.detail;
  EXPECT_NE(entry.detail.find("AX=0000 DS=E000 BX=8000"), std::string::npos) << entry.detail;
}

TEST_F(FarCallTest, InjectedFaultComesBackInAx) {
  UnlockEAndF();
  // The injected status has EFI error number 9 and reaches the caller as 0x8009, the same answer
  // an exhausted heap gives.
  firmware_.FailNthCall("FarCall86", 1, EFI_OUT_OF_RESOURCES);
  BOOLEAN carry = 0;
  EXPECT_EQ(GetTableAddress(2, 0x10, 1, &carry).X.AX, 0x8009);
  EXPECT_EQ(carry, 1);
  // The fault is used up by one call, and BX 0x8000 below shows that the heap is still untouched.
  EXPECT_EQ(GetTableAddress(2, 0x10, 1, &carry).X.AX, 0);  // nothing was allocated before
  EXPECT_EQ(firmware_.Csm().LastReturnRegisters().X.BX, 0x8000);
}

using FarCallDeathTest = FarCallTest;

TEST_F(FarCallDeathTest, RefusesWrongEntriesAndLockedSegments) {
  struct Case {
    const char* name;
    std::function<void(FarCallTest&)> setup;
    std::uint16_t segment;  // 0: the table's entry
    std::uint16_t offset;
    const char* message;
  };
  // In the second case the relocked page is 0xFF000, away from the table at 0xFE000, so one locked
  // page anywhere in the range is enough. The third unlocks everything first, so only the entry
  // can be at fault.
  const Case cases[] = {
      {"locked as created", nullptr, 0, 0, "CSM16 called while the E/F segments are locked"},
      {"one F page locked again",
       [](FarCallTest& t) {
         t.UnlockEAndF();
         EFI_LEGACY_REGION2_PROTOCOL* region = t.firmware_.LegacyRegionInterface();
         region->Lock(region, 0xFF000, 0x1000, nullptr);
       },
       0, 0, "CSM16 called while the E/F segments are locked"},
      {"wrong entry", [](FarCallTest& t) { t.UnlockEAndF(); }, 0xF000, 0x0000,
       "not the CSM16 entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup runs inside the death statement and thus in the child process. What it unlocks
    // doesn't reach this process, and the next case starts locked again.
    EXPECT_DEATH(
        {
          if (c.setup) c.setup(*this);
          EFI_IA32_REGISTER_SET regs{};
          regs.X.AX = 6;
          regs.X.BX = 2;
          regs.X.CX = 0x10;
          bios_->FarCall86(bios_, c.segment != 0 ? c.segment : segment_,
                           c.segment != 0 ? c.offset : offset_, &regs, nullptr, 0);
        },
        c.message);
  }
}

}  // namespace

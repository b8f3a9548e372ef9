// The invariant checker on a booted driver: silent on a sound state before and after
// ready-to-boot, and each kind of damage named by the line it reports.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/platform/byte_access.h"
#include "sim/invariants.h"
#include "tests/lifecycle/lifecycle_checks.h"

namespace lifecycle_test {
namespace {

using support::BootFixture;

// ASSERT_EQ returns from this helper only. After a failed boot the ready-to-boot signal is
// skipped, but the calling test still runs on with the failure recorded.
void Boot(BootFixture& boot, bool readyToBoot) {
  boot.AddTableVolume(support::SampleTable());
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  if (readyToBoot) boot.ReadyToBoot();
}

// Writes a byte of the live table, opening its legacy page for the host if it lives there.
void PokeTable(BootFixture& boot, std::size_t offset, std::uint8_t value) {
  // The offset counts from wherever the table stands now, so the base is read at each call;
  // ready-to-boot may have moved the table.
  const auto address = reinterpret_cast<std::uintptr_t>(gDriver.Core.Table.Base) + offset;
  if (InLegacyRegion(address)) {
    boot.Fw().WritePhysical(address, {value});
  } else {
    *reinterpret_cast<std::uint8_t*>(address) = value;
  }
}

TEST(Invariants, SoundStateReportsNothing) {
  for (bool readyToBoot : {false, true}) {
    BootFixture boot;
    Boot(boot, readyToBoot);
    // The optional registry check is switched on here, so a sound state has to pass the stricter
    // form as well.
    const auto violations = sim::CheckInvariants(boot.Fw(), {.registryOnlyTableHandles = true});
    EXPECT_TRUE(violations.empty()) << sim::FormatViolations(violations);
  }
}

struct Damage {
  const char* name;
  // Decides which copy gets damaged: the one start-up built, or the one left after ready-to-boot
  // has placed and locked it.
  bool readyToBoot;
  std::function<void(BootFixture&)> apply;
  const char* reported;  // a part of the line the checker must report
};

const Damage kDamages[] = {
    {"DuplicateHandle", false,
     // The system structure (second, at offset 0x18 + strings) takes the BIOS structure's handle.
     [](BootFixture& boot) {
       // The first structure's span leads to the second one; byte 2 of a structure header is the
       // low byte of its handle.
       const std::uint8_t* base = gDriver.Core.Table.Base;
       PokeTable(boot, StructureSpan(base) + 2, 0x00);
     },
     "held by more than one structure"},
    {"ReservedHandle", true,
     [](BootFixture& boot) {
       // The handle is little-endian, so FE then FF reads as 0xFFFE.
       PokeTable(boot, 2, 0xFE);
       PokeTable(boot, 3, 0xFF);
     },
     "reserved handle 0xFFFE"},
    {"ZeroLength", false, [](BootFixture& boot) { PokeTable(boot, 1, 2); }, "has Length 2"},
    {"StringSetLeavesBuffer", false,
     // The end-of-table structure's closing NULs overwritten: its string-set runs to the end.
     [](BootFixture& boot) {
       // The span is measured before either write, so both offsets refer to the intact table.
       const std::size_t span = TableSpan(gDriver.Core.Table.Base);
       PokeTable(boot, span - 2, 'x');
       PokeTable(boot, span - 1, 'x');
     },
     "does not end inside"},
    {"EndHandleIsNotHighestHandle", false, [](BootFixture&) { ++gDriver.Core.Table.HighestHandle; },
     "is not HighestHandle"},
    {"ChecksumBroken", true,
     [](BootFixture& boot) {
       // After ready-to-boot the entry point can lie in locked legacy memory, hence the physical
       // write. Offset 0x0B is outside the intermediate part that starts at 0x10, so only the
       // outer sum is disturbed.
       const auto ep = reinterpret_cast<std::uintptr_t>(gDriver.Core.CurrentEntryPoint);
       boot.Fw().WritePhysical(ep + 0x0B, {0x55});
     },
     "checksum broken"},
    {"CountStale", false,
     [](BootFixture&) {
       std::uint8_t* ep = gDriver.Core.CurrentEntryPoint;
       // A count going from 5 to 6 adds 1 to both byte sums, and taking 1 from the intermediate
       // checksum at 0x15 cancels it in both. This holds while the low count byte does not carry;
       // 0xFF to 0x100 would shift the sums by 2.
       WriteU16(ep + 0x1C, static_cast<UINT16>(ReadU16(ep + 0x1C) + 1));
       ep[0x15] = static_cast<std::uint8_t>(ep[0x15] - 1);  // keep both checksums
     },
     "structures, the table has"},
    {"RegistryTwice", false,
     [](BootFixture&) { gDriver.Core.Registry[1].Handle = gDriver.Core.Registry[0].Handle; },
     "holds handle 0x0 twice"},
    {"RegistryGap", false,
     [](BootFixture&) { gDriver.Core.Registry[1].Handle = kEmptyProducerHandle; },
     "after an empty slot"},
    {"BootBlockLeft", false,
     [](BootFixture& boot) {
       VOID* block = nullptr;
       // Nothing frees this block, so it is still outstanding when the checker runs.
       boot.Fw().SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 16, &block);
     },
     "boot-services pool blocks outstanding"},
    {"PageUnlocked", true,
     [](BootFixture& boot) {
       // Opens a single 4 KB page, 0xE0000-0xE0FFF, which the driver leaves locked after
       // ready-to-boot.
       boot.Fw().LegacyRegionInterface()->UnLock(boot.Fw().LegacyRegionInterface(), 0xE0000, 0x1000,
                                                 nullptr);
     },
     "unlocked: 0xE0000"},
};

class InvariantDamage : public testing::TestWithParam<Damage> {};

TEST_P(InvariantDamage, IsReported) {
  BootFixture boot;
  Boot(boot, GetParam().readyToBoot);
  GetParam().apply(boot);
  const std::string report = sim::FormatViolations(sim::CheckInvariants(boot.Fw()));
  // The text is searched in the whole report, so a case still passes when its damage sets off
  // further violations.
  EXPECT_NE(report.find(GetParam().reported), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Cases, InvariantDamage, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // and underscores.
                           return std::string(info.param.name);
                         });

TEST(Invariants, RegistrySlotWithoutStructureOnlyWhenAskedFor) {
  BootFixture boot;
  Boot(boot, false);
  // Erasing by handle takes the structure out of the table but leaves its registry slot, a state
  // the default check accepts and the optional one reports.
  ASSERT_EQ(boot.Protocol()->EraseByHandle(0x0004), EFI_SUCCESS);
  EXPECT_TRUE(sim::CheckInvariants(boot.Fw()).empty());
  const std::string report =
      sim::FormatViolations(sim::CheckInvariants(boot.Fw(), {.registryOnlyTableHandles = true}));
  EXPECT_NE(report.find("holds handle 0x4, which no structure has"), std::string::npos) << report;
}

}  // namespace
}  // namespace lifecycle_test

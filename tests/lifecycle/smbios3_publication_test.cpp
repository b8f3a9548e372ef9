// The SMBIOS 3 entry point and a firmware whose memory lies above 4 GiB, through a whole boot:
// the calls of start-up, of ready-to-boot and of an edit for each build setting, where each
// entry point lies, and what the operating system finds through each.
//
//   setting  2.x point  SMBIOS 3 point  configuration tables            F segment (CSM board)
//   "2"      yes        no              SMBIOS_TABLE_GUID               "_SM_"
//   "2+3"    yes        yes             SMBIOS_TABLE_GUID, then SMBIOS3  "_SM_" and "_SM3_"
//   "3"      no         yes             SMBIOS3_TABLE_GUID              "_SM3_"
//
// While a 2.x point is published the table lies below 4 GiB: a runtime pool buffer above it is
// given back and pages below it taken instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/invariants.h"
#include "tests/lifecycle/lifecycle_checks.h"

namespace lifecycle_test {
namespace {

using support::BootFixture;

constexpr std::uint64_t kFourGiB = 0x100000000;

std::string HexAddress(std::uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(address));
  return text;
}

DriverSettings SettingsFor(UINT8 entryPoints) {
  DriverSettings settings = BuildDriverSettings();
  settings.EntryPoints = entryPoints;
  return settings;
}

sim::FirmwareOptions Board(UINT8 entryPoints, bool csm, bool above4GiB) {
  sim::FirmwareOptions options;
  options.driverSettings = SettingsFor(entryPoints);
  options.legacyRegion = csm;
  options.legacyBios = csm;
  options.legacyImage = csm;
  options.memoryAbove4GiB = above4GiB;
  return options;
}

// The table's buffer and the entry points: every runtime-services allocation and release.
std::vector<std::string> RuntimeMemoryCalls(const sim::Firmware& fw) {
  std::vector<std::string> calls;
  std::vector<std::string> runtimeBuffers;
  for (const std::string& call :
       Calls(fw, {"AllocatePool", "FreePool", "AllocatePages", "FreePages"})) {
    const bool runtime = call.find("EfiRuntimeServicesData") != std::string::npos;
    if (call.rfind("AllocatePool", 0) == 0 && !runtime) continue;
    if (call.rfind("AllocatePool", 0) == 0) {
      // "... => buffer 0x..." : its releases are kept too.
      runtimeBuffers.push_back(call.substr(call.find("buffer ") + 7));
      runtimeBuffers.back() = runtimeBuffers.back().substr(0, runtimeBuffers.back().find(' '));
    }
    if (call.rfind("FreePool", 0) == 0) {
      const std::string freed = call.substr(9, call.find(' ', 9) - 9);
      if (std::find(runtimeBuffers.begin(), runtimeBuffers.end(), freed) == runtimeBuffers.end())
        continue;
      calls.push_back("FreePool (a runtime buffer)");
      continue;
    }
    calls.push_back(call.substr(0, call.find(" =>")));
  }
  return calls;
}

struct StartUpCase {
  const char* name;
  UINT8 entryPoints;
  bool above4GiB;
  std::vector<std::string> expected;
};

void PrintTo(const StartUpCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr const char* kEntryPoint2 = "AllocatePool EfiRuntimeServicesData, size 0x1F";
constexpr const char* kEntryPoint3 = "AllocatePool EfiRuntimeServicesData, size 0x18";
constexpr const char* kTable = "AllocatePool EfiRuntimeServicesData, size 0x";
constexpr const char* kPagesBelow4GiB =
    "AllocatePages AllocateMaxAddress, EfiRuntimeServicesData, 1 page(s), max 0xFFFFFFFF";
constexpr const char* kScratch = "AllocatePool EfiRuntimeServicesData, size 0x";
constexpr const char* kRuntimeRelease = "FreePool (a runtime buffer)";

class SmbiosStartUp : public testing::TestWithParam<StartUpCase> {};

TEST_P(SmbiosStartUp, AllocatesTheEntryPointsThenATableTheEntryPointsCanName) {
  const StartUpCase& c = GetParam();
  BootFixture boot(Board(c.entryPoints, true, c.above4GiB));
  boot.AddTableVolume(support::SampleTable());
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(MatchesInOrder(RuntimeMemoryCalls(boot.Fw()), c.expected));

  // The table lies below 4 GiB exactly when a 2.x entry point names it or the memory does.
  const auto* current = static_cast<const std::uint8_t*>(boot.Protocol()->QueryEntryPoint());
  ASSERT_NE(current, nullptr);
  const bool two = c.entryPoints != kEntryPointsSmbios3;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(current), two ? 4 : 5),
            two ? "_SM_" : "_SM3_");
  const std::uint64_t table =
      two ? support::ReadPublished(boot.Fw(), reinterpret_cast<std::uintptr_t>(current))
                .tableAddress
          : support::ReadPublished3(boot.Fw(), reinterpret_cast<std::uintptr_t>(current))
                .tableAddress;
  EXPECT_EQ(table >= kFourGiB, c.above4GiB && !two);
  const auto violations = sim::CheckInvariants(boot.Fw(), {.registryOnlyTableHandles = true});
  EXPECT_TRUE(violations.empty()) << sim::FormatViolations(violations);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SmbiosStartUp,
    testing::Values(
        StartUpCase{"Smbios2", kEntryPointsSmbios2, false, {kEntryPoint2, kTable, kScratch}},
        StartUpCase{"Smbios2And3",
                    kEntryPointsSmbios2And3,
                    false,
                    {kEntryPoint2, kEntryPoint3, kTable, kScratch}},
        StartUpCase{"Smbios3", kEntryPointsSmbios3, false, {kEntryPoint3, kTable, kScratch}},
        // The pool's table buffer above 4 GiB goes back; pages below take its place.
        StartUpCase{"Smbios2Above4GiB",
                    kEntryPointsSmbios2,
                    true,
                    {kEntryPoint2, kTable, kRuntimeRelease, kPagesBelow4GiB, kScratch}},
        StartUpCase{
            "Smbios2And3Above4GiB",
            kEntryPointsSmbios2And3,
            true,
            {kEntryPoint2, kEntryPoint3, kTable, kRuntimeRelease, kPagesBelow4GiB, kScratch}},
        // Without a 2.x entry point the table may lie anywhere.
        StartUpCase{
            "Smbios3Above4GiB", kEntryPointsSmbios3, true, {kEntryPoint3, kTable, kScratch}}),
    [](const testing::TestParamInfo<StartUpCase>& info) { return info.param.name; });

// ---- Ready-to-boot --------------------------------------------------------------------------

struct PublicationCase {
  const char* name;
  UINT8 entryPoints;
  bool csm;
  bool above4GiB;
  std::vector<std::string> expected;  // UnLock, Lock, FarCall86, InstallConfigurationTable
};

void PrintTo(const PublicationCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr const char* kTableArea = "FarCall86 F000:8050 AX=0006 BX=0002";
constexpr const char* kSmbios3Area = "FarCall86 F000:8050 AX=0006 BX=0001 CX=0018 DX=0010";
constexpr const char* kUnlockArea = "UnLock start 0xE8000";
constexpr const char* kLockArea = "Lock start 0xE8000";
constexpr const char* kInstall2 = "InstallConfigurationTable SMBIOS_TABLE_GUID";
constexpr const char* kInstall3 = "InstallConfigurationTable SMBIOS3_TABLE_GUID";

class SmbiosReadyToBoot : public testing::TestWithParam<PublicationCase> {};

TEST_P(SmbiosReadyToBoot, PlacesAndPublishesEachEntryPointOfTheBuild) {
  const PublicationCase& c = GetParam();
  BootFixture boot(Board(c.entryPoints, c.csm, c.above4GiB));
  BootSample(boot);
  boot.ReadyToBoot();
  EXPECT_TRUE(MatchesInOrder(
      Calls(boot.Fw(), {"UnLock", "Lock", "FarCall86", "InstallConfigurationTable"}), c.expected));

  const bool two = c.entryPoints != kEntryPointsSmbios3;
  const bool three = c.entryPoints != kEntryPointsSmbios2;
  const auto published2 = boot.FromConfigurationTable();
  const auto published3 = boot.FromConfigurationTable3();
  ASSERT_EQ(published2.has_value(), two);
  ASSERT_EQ(published3.has_value(), three);
  if (two) {
    EXPECT_TRUE(support::DescribesRealTable(*published2));
  }
  if (three) {
    EXPECT_TRUE(support::DescribesRealTable3(*published3));
  }
  if (two && three) {
    // One table, named by both.
    EXPECT_EQ(published3->tableAddress, published2->tableAddress);
    EXPECT_EQ(published3->table, published2->table);
  }
  const std::uint64_t table = three ? published3->tableAddress : published2->tableAddress;
  EXPECT_EQ(InLegacyRegion(table), c.csm);
  EXPECT_EQ(table >= kFourGiB, !c.csm && c.above4GiB && !two);

  // A legacy scan of the F segment finds each entry point of a CSM board, and the configuration
  // tables name those copies.
  const auto legacy2 = boot.FromFSegment();
  const auto legacy3 = boot.FromFSegment3();
  EXPECT_EQ(legacy2.has_value(), c.csm && two);
  EXPECT_EQ(legacy3.has_value(), c.csm && three);
  if (legacy2) {
    EXPECT_EQ(legacy2->entryPointAddress, published2->entryPointAddress);
  }
  if (legacy3) {
    EXPECT_EQ(legacy3->entryPointAddress, published3->entryPointAddress);
    EXPECT_EQ(legacy3->entryPointAddress % 16, 0u);
    EXPECT_TRUE(boot.Fw().IsLocked(legacy3->entryPointAddress));
  }
  const auto violations = sim::CheckInvariants(boot.Fw(), {.registryOnlyTableHandles = true});
  EXPECT_TRUE(violations.empty()) << sim::FormatViolations(violations);
}

const std::vector<std::string> kPlaceTable = {kUnlockEF, kTableArea, kLockEF, kUnlockArea,
                                              kLockArea};
std::vector<std::string> Then(std::vector<std::string> first,
                              const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SmbiosReadyToBoot,
    testing::Values(
        PublicationCase{"Smbios2", kEntryPointsSmbios2, true, false,
                        Then(kPlaceTable, {kUnlockF, kLockF, kUnlockF, kLockF, kInstall2})},
        // The SMBIOS 3 point's F-segment area comes from the CSM16, after the 2.x point moved;
        // the final refresh opens the F segment once for both.
        PublicationCase{
            "Smbios2And3", kEntryPointsSmbios2And3, true, false,
            Then(kPlaceTable, {kUnlockF, kLockF, kUnlockEF, kSmbios3Area, kLockEF, kUnlockF, kLockF,
                               kUnlockF, kLockF, kInstall2, kInstall3})},
        PublicationCase{"Smbios3", kEntryPointsSmbios3, true, true,
                        Then(kPlaceTable, {kUnlockEF, kSmbios3Area, kLockEF, kUnlockF, kLockF,
                                           kUnlockF, kLockF, kInstall3})},
        // Without a CSM nothing moves: the configuration tables name the runtime copies.
        PublicationCase{
            "Smbios2And3UefiOnly", kEntryPointsSmbios2And3, false, true, {kInstall2, kInstall3}},
        PublicationCase{"Smbios3UefiOnly", kEntryPointsSmbios3, false, true, {kInstall3}}),
    [](const testing::TestParamInfo<PublicationCase>& info) { return info.param.name; });

// The SMBIOS 3 point's F-segment placement cannot complete: it stays in runtime pool, where the
// configuration table names it, and still names the placed table; the 2.x point is placed. The
// pool copy is written even when the final refresh cannot open the F segment: it would name the
// runtime buffer the table's move released.
TEST(SmbiosReadyToBoot, AnSmbios3PointTheFSegmentCannotTakeStaysInPool) {
  const struct {
    const char* name;
    const char* service;
    std::vector<unsigned> nth;  // of the ready-to-boot calls of the service
  } cases[] = {
      {"the CSM16 has no area for it", "FarCall86", {2}},
      {"the E and F segments cannot be opened for the CSM16", "UnLock", {4}},
      {"the F segment cannot be opened for the copy", "UnLock", {5}},
      {"the F segment cannot be opened for the copy nor the final refresh", "UnLock", {5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootFixture boot(Board(kEntryPointsSmbios2And3, true, false));
    BootSample(boot);
    for (const unsigned nth : c.nth)
      boot.Fw().FailNthCall(c.service, nth, EFI_DEVICE_ERROR);
    boot.ReadyToBoot();
    boot.Fw().ClearFaults();
    const auto published2 = boot.FromConfigurationTable();
    const auto published3 = boot.FromConfigurationTable3();
    ASSERT_TRUE(published2 && published3);
    EXPECT_TRUE(support::DescribesRealTable3(*published3));
    EXPECT_FALSE(InLegacyRegion(published3->entryPointAddress));
    EXPECT_EQ(published3->tableAddress, published2->tableAddress);
    EXPECT_TRUE(InLegacyRegion(published2->entryPointAddress));
    EXPECT_FALSE(boot.FromFSegment3().has_value());
    const auto violations = sim::CheckInvariants(boot.Fw());
    EXPECT_TRUE(violations.empty()) << sim::FormatViolations(violations);
  }
}

// ---- Edits ----------------------------------------------------------------------------------

// After ready-to-boot on a CSM board both points lie in the F segment: an edit opens the table's
// area and the F segment once, and writes both or, when the segment stays locked, neither.
TEST(SmbiosEdits, InTheLegacyRegionOpenTheFSegmentOnceForBothEntryPoints) {
  for (const bool unlockFails : {false, true}) {
    SCOPED_TRACE(unlockFails ? "the F segment stays locked" : "the F segment opens");
    BootFixture boot(Board(kEntryPointsSmbios2And3, true, false));
    Bytes image = support::SampleTable();
    image.resize(image.size() + 0x40, 0);  // room to grow in the legacy area
    boot.AddTableVolume(image);
    ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
    boot.ReadyToBoot();
    const auto before2 = boot.FromConfigurationTable();
    const auto before3 = boot.FromConfigurationTable3();
    boot.Fw().ClearTrace();
    if (unlockFails) boot.Fw().FailNthCall("UnLock", 2, EFI_DEVICE_ERROR);
    EFI_STATUS added = EFI_SUCCESS;
    AddRecord(boot.Protocol(), support::Structure(11, 0, {1}, {"after"}), &added);
    boot.Fw().ClearFaults();
    const auto after2 = boot.FromConfigurationTable();
    const auto after3 = boot.FromConfigurationTable3();
    const std::string area = RangeCall("UnLock", before2->tableAddress, image.size());
    if (unlockFails) {
      EXPECT_NE(added, EFI_SUCCESS);
      EXPECT_EQ(after2->entryPoint, before2->entryPoint);
      EXPECT_EQ(after3->entryPoint, before3->entryPoint);
      EXPECT_EQ(after3->table, before3->table);
    } else {
      EXPECT_EQ(added, EFI_SUCCESS);
      // The edit's bracket, then Add's refresh once the producer is recorded.
      EXPECT_TRUE(MatchesInOrder(
          Calls(boot.Fw(), {"UnLock", "Lock"}),
          {area, kUnlockF, kLockF, RangeCall("Lock", before2->tableAddress, image.size()), kUnlockF,
           kLockF}));
      EXPECT_TRUE(support::DescribesRealTable(*after2));
      EXPECT_TRUE(support::DescribesRealTable3(*after3));
      EXPECT_EQ(after3->table, after2->table);
      EXPECT_GT(after3->table.size(), before3->table.size());
    }
    const auto violations = sim::CheckInvariants(boot.Fw());
    EXPECT_TRUE(violations.empty()) << sim::FormatViolations(violations);
  }
}

// With the pool above 4 GiB each edit's new buffer is pages below 4 GiB, and the next edit
// releases them with FreePages; pages that cannot be had fail the edit with nothing changed.
TEST(SmbiosEdits, AboveFourGiBTakePagesBelowWhileA2xEntryPointIsPublished) {
  BootFixture boot(Board(kEntryPointsSmbios2And3, false, true));
  BootSample(boot);
  const SmbiosInterface* smbios = boot.Protocol();
  EFI_STATUS added = EFI_SUCCESS;
  AddRecord(smbios, support::Structure(11, 0, {1}, {"first"}), &added);
  ASSERT_EQ(added, EFI_SUCCESS);
  // The configuration tables are installed only at ready-to-boot: the current points are read.
  const auto first = support::ReadPublished(
      boot.Fw(), reinterpret_cast<std::uintptr_t>(smbios->QueryEntryPoint()));
  AddRecord(smbios, support::Structure(11, 0, {1}, {"second"}), &added);
  ASSERT_EQ(added, EFI_SUCCESS);
  EXPECT_TRUE(
      MatchesInOrder(RuntimeMemoryCalls(boot.Fw()),
                     {kTable, kRuntimeRelease, kPagesBelow4GiB, kTable, kRuntimeRelease,
                      kPagesBelow4GiB, "FreePages memory " + HexAddress(first.tableAddress)}));
  const auto current = support::ReadPublished(
      boot.Fw(), reinterpret_cast<std::uintptr_t>(smbios->QueryEntryPoint()));
  EXPECT_TRUE(support::DescribesRealTable(current));
  EXPECT_LT(current.tableAddress, kFourGiB);

  const std::size_t runtimeBlocks = boot.Fw().OutstandingBlocks(EfiRuntimeServicesData).size();
  boot.Fw().FailNthCall("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  AddRecord(smbios, support::Structure(11, 0, {1}, {"refused"}), &added);
  boot.Fw().ClearFaults();
  EXPECT_EQ(added, EFI_OUT_OF_RESOURCES);
  const auto unchanged = support::ReadPublished(
      boot.Fw(), reinterpret_cast<std::uintptr_t>(smbios->QueryEntryPoint()));
  EXPECT_EQ(unchanged.entryPoint, current.entryPoint);
  EXPECT_EQ(unchanged.table, current.table);
  EXPECT_EQ(boot.Fw().OutstandingBlocks(EfiRuntimeServicesData).size(), runtimeBlocks);
  const auto violations = sim::CheckInvariants(boot.Fw());
  EXPECT_TRUE(violations.empty()) << sim::FormatViolations(violations);
}

// Start-up whose pages below 4 GiB cannot be had gives up as when the pool has no room.
TEST(SmbiosStartUpFailure, NoPagesBelowFourGiBForTheTable) {
  BootFixture boot(Board(kEntryPointsSmbios2, true, true));
  boot.AddTableVolume(support::SampleTable());
  boot.Fw().FailEveryCall("AllocatePages", EFI_NOT_FOUND);
  EXPECT_EQ(boot.Boot(), EFI_OUT_OF_RESOURCES);
  boot.Fw().ClearFaults();
  EXPECT_TRUE(NothingLeftBehind(boot));
}

}  // namespace
}  // namespace lifecycle_test

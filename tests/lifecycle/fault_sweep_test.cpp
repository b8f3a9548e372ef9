// Every firmware call of start-up and of ready-to-boot failed in turn. A clean boot counts the
// calls of each service in each phase; then, for each service and each n, a fresh boot fails
// the n-th call of that phase. Whatever fails: no crash, no pool block left behind, and either
// the documented start-up failure (nothing installed, nothing registered) or a table that every
// reader finds described truthfully, through each entry point the build publishes, and that can
// still be edited. The sweeps run on the sample board as it is, and with the SMBIOS 3 entry
// point: beside the 2.x one on the CSM board, and alone or beside it on a board without a CSM
// whose memory lies above 4 GiB.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/invariants.h"
#include "tests/lifecycle/lifecycle_checks.h"

namespace lifecycle_test {
namespace {

using support::BootFixture;

enum class Phase { StartUp, ReadyToBoot };
// Prints the phase by name (not as the enum's bytes) in test listings.
void PrintTo(Phase phase, std::ostream* os) {
  *os << (phase == Phase::StartUp ? "StartUp" : "ReadyToBoot");
}

// The board the sweep boots.
struct Form {
  const char* name;
  UINT8 entryPoints;
  bool csm;
  bool above4GiB;
  bool Publishes2() const { return entryPoints != kEntryPointsSmbios3; }
  bool Publishes3() const { return entryPoints != kEntryPointsSmbios2; }
  sim::FirmwareOptions Options() const {
    sim::FirmwareOptions options;
    options.driverSettings.EntryPoints = entryPoints;
    options.legacyRegion = options.legacyBios = options.legacyImage = csm;
    options.memoryAbove4GiB = above4GiB;
    return options;
  }
};
const Form kSampleBoard = {"sample board", kEntryPointsSmbios2, true, false};

// A platform with everything the driver reads: a table with room to grow, board counts,
// language variables.
void Arrange(BootFixture& boot) {
  Bytes image = support::SampleTable();
  image.resize(image.size() + 0x40, 0);
  boot.AddTableVolume(image);
  boot.SetBoardCounts(1, 1, 1, 1);
  boot.SetLanguages({"en-US", "fr-FR"}, "en-US");
}

std::map<std::string, unsigned> CountCalls(Phase phase, const Form& form) {
  BootFixture boot(form.Options());
  Arrange(boot);
  EXPECT_EQ(boot.Boot(), EFI_SUCCESS);
  std::map<std::string, unsigned> counts;
  if (phase == Phase::ReadyToBoot) {
    boot.Fw().ClearTrace();
    boot.ReadyToBoot();
  }
  for (const sim::TraceEntry& entry : boot.Fw().Trace())
    ++counts[entry.service];
  return counts;
}

EFI_STATUS FaultFor(const std::string& service) {
  return service == "AllocatePool" ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;
}

// The statuses start-up documents when it gives up.
const std::set<EFI_STATUS> kStartUpFailures = {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR,
                                               EFI_NOT_FOUND, EFI_VOLUME_CORRUPTED};

// Boot-services blocks left: none, except one whose release the firmware was made to fail.
void CheckNoLeak(const sim::Firmware& fw, const std::string& service, const std::string& where) {
  const std::size_t allowed = service == "FreePool" ? 1 : 0;
  EXPECT_LE(fw.OutstandingBlocks(EfiBootServicesData).size(), allowed) << where;
}

// Every entry point a reader can find describes the table that is really there, and both
// entry points the same one.
void CheckReaders(BootFixture& boot, bool expect2, bool expect3, const std::string& where) {
  const auto configuration = boot.FromConfigurationTable();
  EXPECT_EQ(configuration.has_value(), expect2) << where;
  if (configuration) {
    EXPECT_TRUE(support::DescribesRealTable(*configuration)) << where;
  }
  if (const auto legacy = boot.FromFSegment()) {
    EXPECT_TRUE(support::DescribesRealTable(*legacy)) << where;
  }
  const auto configuration3 = boot.FromConfigurationTable3();
  EXPECT_EQ(configuration3.has_value(), expect3) << where;
  if (configuration3) {
    EXPECT_TRUE(support::DescribesRealTable3(*configuration3)) << where;
    if (configuration) {
      EXPECT_EQ(configuration3->table, configuration->table) << where;
    }
  }
  if (const auto legacy3 = boot.FromFSegment3()) {
    EXPECT_TRUE(support::DescribesRealTable3(*legacy3)) << where;
  }
}

// The invariant checker's verdict; a release the firmware was made to fail may leave its block,
// and a Lock made to fail at ready-to-boot leaves its range open.
void CheckSound(BootFixture& boot, Phase phase, const std::string& service,
                const std::string& where) {
  const sim::InvariantOptions options{
      .allowedBootBlocks = service == "FreePool" ? 1u : 0u,
      .legacyRegionLocked = !(phase == Phase::ReadyToBoot && service == "Lock")};
  const auto violations = sim::CheckInvariants(boot.Fw(), options);
  EXPECT_TRUE(violations.empty()) << where << "\n" << sim::FormatViolations(violations);
}

void RunFaultedBoot(Phase phase, const Form& form, const std::string& service, unsigned nth) {
  const std::string where = std::string(form.name) + ", " +
                            (phase == Phase::StartUp ? "start-up" : "ready-to-boot") + ": " +
                            service + " call " + std::to_string(nth) + " failed";
  BootFixture boot(form.Options());
  Arrange(boot);
  if (phase == Phase::StartUp) boot.Fw().FailNthCall(service, nth, FaultFor(service));
  const EFI_STATUS status = boot.Boot();
  boot.Fw().ClearFaults();  // a fault start-up did not reach stays out of ready-to-boot
  if (phase == Phase::StartUp && status != EFI_SUCCESS) {
    EXPECT_TRUE(kStartUpFailures.count(status) != 0) << where << ": " << sim::StatusName(status);
    EXPECT_TRUE(NothingLeftBehind(boot)) << where;
    CheckSound(boot, phase, service, where);
    return;
  }
  ASSERT_EQ(status, EFI_SUCCESS) << where;
  if (phase == Phase::StartUp) CheckNoLeak(boot.Fw(), service, where);

  if (phase == Phase::ReadyToBoot) {
    boot.Fw().ClearTrace();
    boot.Fw().FailNthCall(service, nth, FaultFor(service));
  }
  boot.ReadyToBoot();
  boot.Fw().ClearFaults();
  CheckNoLeak(boot.Fw(), service, where);
  CheckSound(boot, phase, service, where);

  // Without the ready-to-boot registration, or with a configuration table refused, there is no
  // such configuration table; everything else publishes each the build publishes.
  const bool registered = !(phase == Phase::StartUp && service == "CreateEventEx" && nth == 1);
  // The 2.x point's configuration table is installed first, then the SMBIOS 3 point's.
  const bool refused = phase == Phase::ReadyToBoot && service == "InstallConfigurationTable";
  const bool installed2 = form.Publishes2() && !(refused && nth == 1);
  const bool installed3 = form.Publishes3() && !(refused && nth == (form.Publishes2() ? 2u : 1u));
  const bool expect2 = registered && installed2;
  const bool expect3 = registered && installed3;
  CheckReaders(boot, expect2, expect3, where);

  // A second signal does nothing.
  boot.Fw().ClearTrace();
  boot.ReadyToBoot();
  EXPECT_TRUE(boot.Fw().Trace().empty()) << where << "\n" << boot.Fw().FormatTrace();

  // The table can still be edited, and the readers still find it described.
  const SmbiosInterface* smbios = boot.Protocol();
  if (smbios == nullptr) return;
  EFI_STATUS added = EFI_SUCCESS;
  AddRecord(smbios, support::Structure(11, 0, {1}, {"after"}), &added);
  EXPECT_EQ(added, EFI_SUCCESS) << where;
  CheckReaders(boot, expect2, expect3, where);
  CheckNoLeak(boot.Fw(), service, where);
  CheckSound(boot, phase, service, where);
}

void Sweep(Phase phase, const Form& form) {
  const std::map<std::string, unsigned> counts = CountCalls(phase, form);
  ASSERT_FALSE(counts.empty());
  std::size_t runs = 0;
  for (const auto& [service, count] : counts) {
    for (unsigned nth = 1; nth <= count; ++nth, ++runs) {
      RunFaultedBoot(phase, form, service, nth);
    }
  }
  std::printf("fault sweep %s (%s): %zu faulted runs over %zu calls\n",
              phase == Phase::StartUp ? "start-up" : "ready-to-boot", form.name, runs, runs);
}

class FaultSweep : public testing::TestWithParam<Phase> {};

TEST_P(FaultSweep, EveryCallFailedInTurn) {
  Sweep(GetParam(), kSampleBoard);
}

TEST_P(FaultSweep, EveryCallFailedInTurnWithTheSmbios3EntryPoint) {
  for (const Form& form :
       {Form{"both entry points, CSM board", kEntryPointsSmbios2And3, true, false},
        Form{"both entry points, no CSM, memory above 4 GiB", kEntryPointsSmbios2And3, false, true},
        Form{"SMBIOS 3 only, no CSM, memory above 4 GiB", kEntryPointsSmbios3, false, true}}) {
    Sweep(GetParam(), form);
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, FaultSweep, testing::Values(Phase::StartUp, Phase::ReadyToBoot),
                         [](const testing::TestParamInfo<Phase>& info) {
                           return info.param == Phase::StartUp ? "StartUp" : "ReadyToBoot";
                         });

}  // namespace
}  // namespace lifecycle_test

// The example board (examples/platform.yaml) booted as smbios-boot boots it, with its board driver
// dispatched before this driver, after it, or not at all: what is published, and which calls
// start-up and ready-to-boot make to find the board and apply its data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/driver_state.h"
#include "tests/lifecycle/lifecycle_checks.h"
#include "tools/boot_session.h"
#include "tools/driver_volume.h"
#include "tools/platform_description.h"
#include "tools/table_image.h"

namespace lifecycle_test {
namespace {

enum class BoardDriver { kFirst, kAfter, kNone };

tools::PlatformDescription Example(BoardDriver board) {
  const char* root = std::getenv("SMBIOS_SOURCE_DIR");
  tools::PlatformDescription d = tools::LoadPlatformDescription(
      std::string(root != nullptr && *root != '\0' ? root : SMBIOS_SOURCE_TREE) +
      "/examples/platform.yaml");
  d.board.present = board != BoardDriver::kNone;
  d.board.dispatchedAfterDriver = board == BoardDriver::kAfter;
  return d;
}

// What one boot through ready-to-boot shows, of the image dispatched from the volume or of the
// linked driver, as the suite runs: the published table and the calls of the services asked
// for, at start-up and at ready-to-boot, each as "Service detail: status" (for LocateProtocol
// and GetVariable the detail up to its first comma or out value).
struct Booted {
  EFI_STATUS started = EFI_NOT_FOUND;
  Bytes image;  // the table image offered
  Bytes published;
  std::vector<std::string> startUp;
  std::vector<std::string> readyToBoot;
};

std::vector<std::string> CallsOf(const sim::Firmware& fw, std::size_t from, std::size_t to,
                                 const std::vector<std::string>& services) {
  std::vector<std::string> calls;
  const std::vector<sim::TraceEntry>& trace = fw.Trace();
  for (std::size_t i = from; i < to && i < trace.size(); ++i) {
    if (std::find(services.begin(), services.end(), trace[i].service) == services.end()) continue;
    std::string call = trace[i].service;
    if (trace[i].service == "LocateProtocol" || trace[i].service == "GetVariable") {
      const std::string& detail = trace[i].detail;
      call += " " + detail.substr(0, std::min(detail.find(','), detail.find(" =>")));
    }
    calls.push_back(call + ": " + sim::StatusName(trace[i].status));
  }
  return calls;
}

Booted BootExample(BoardDriver board, const std::vector<std::string>& services) {
  tools::PlatformDescription d = Example(board);
  const bool image = support::DefaultDriverKind() == support::DriverKind::kImage;
  tools::DriverImage driver;
  if (image) {
    driver = tools::LoadDriverImage("");
    d.table.volume = tools::BuildBoardVolume(d.table.table, d.table.subtype, &driver);
  }
  Booted booted;
  booted.image = d.table.table;
  {
    tools::BootSession session(d);
    booted.started = image ? session.Dispatch(driver.path) : session.Start();
    const std::size_t afterStartUp = session.Fw().Trace().size();
    if (booted.started == EFI_SUCCESS) {
      session.SignalReadyToBoot();
      booted.published = session.Published().table;
    }
    booted.startUp = CallsOf(session.Fw(), 0, afterStartUp, services);
    booted.readyToBoot = CallsOf(session.Fw(), session.ReadyToBootTraceStart(),
                                 session.ReadyToBootTraceEnd(), services);
  }
  ResetDriverState();
  return booted;
}

// The first n entries (all, when fewer).
std::vector<std::string> First(std::vector<std::string> calls, std::size_t n) {
  calls.resize(std::min(calls.size(), n));
  return calls;
}

// The services through which the driver finds the board and applies its data, and the first
// call after them at ready-to-boot.
const std::vector<std::string> kBoardCalls = {
    "LocateProtocol",   "GetVariable",     "StartHookA",      "StartHookB",        "StartHookC",
    "BeforeMemoryHook", "AfterMemoryHook", "ReadyToBootHook", "LocateHandleBuffer"};

const std::string kLocateBoard = "LocateProtocol BoardInfoProtocol";
// The host's look for the interface record, as another driver makes it, ends start-up's calls.
const std::string kLocateInterface = "LocateProtocol EFI_SMBIOS_PROTOCOL: EFI_SUCCESS";
const std::string kVolumes = "LocateHandleBuffer: EFI_SUCCESS";  // the table image's volumes
const std::string kLanguageCodes = "GetVariable \"PlatformLangCodes\": EFI_SUCCESS";
const std::string kLanguage = "GetVariable \"PlatformLang\": EFI_SUCCESS";
const std::string kLegacyRegion = "LocateHandleBuffer: EFI_SUCCESS";

TEST(LateBoardDriver, TheExampleBoardPublishesWhatItPublishesWithTheBoardDriverFirst) {
  const Booted first = BootExample(BoardDriver::kFirst, kBoardCalls);
  const Booted after = BootExample(BoardDriver::kAfter, kBoardCalls);
  ASSERT_EQ(first.started, EFI_SUCCESS);
  ASSERT_EQ(after.started, EFI_SUCCESS);
  ASSERT_FALSE(first.published.empty());
  EXPECT_EQ(after.published, first.published);

  // Start-up looks for the board once, does not find it, and applies nothing.
  EXPECT_EQ(after.startUp, (std::vector<std::string>{kLocateBoard + ": EFI_NOT_FOUND", kVolumes,
                                                     kLocateInterface}));
  // Ready-to-boot: the language variables, the board found, the pass in its order (the start
  // hooks are start-up's), the board's hook, then the legacy parties.
  const std::vector<std::string> expected = {
      kLanguageCodes,
      kLanguage,
      kLocateBoard + ": EFI_SUCCESS",
      "GetVariable \"SLOTS DATA\": EFI_SUCCESS",
      "GetVariable \"ONBOARD DEV DATA\": EFI_SUCCESS",
      "BeforeMemoryHook: EFI_SUCCESS",
      "GetVariable \"MEMORY DATA\": EFI_SUCCESS",
      "AfterMemoryHook: EFI_SUCCESS",
      "GetVariable \"ONBOARD DEV EXTENDED DATA\": EFI_SUCCESS",
      "ReadyToBootHook: EFI_SUCCESS",
      kLegacyRegion};
  EXPECT_EQ(First(after.readyToBoot, expected.size()), expected);

  // With the board driver first, the pass is start-up's and ready-to-boot does not look again.
  ASSERT_FALSE(first.startUp.empty());
  EXPECT_EQ(first.startUp.front(), kLocateBoard + ": EFI_SUCCESS");
  EXPECT_EQ(First(first.readyToBoot, 4),
            (std::vector<std::string>{kLanguageCodes, kLanguage, "ReadyToBootHook: EFI_SUCCESS",
                                      kLegacyRegion}));
}

// Without a board driver the image is published as it is but for the language structure, and
// the board is looked for once more, in vain, at ready-to-boot.
TEST(LateBoardDriver, WithoutOneTheImageIsPublishedAndTheBoardLookedForTwice) {
  const Booted none = BootExample(BoardDriver::kNone, kBoardCalls);
  ASSERT_EQ(none.started, EFI_SUCCESS);
  const std::vector<tools::WalkedStructure> image = tools::WalkTable(none.image).structures;
  const std::vector<tools::WalkedStructure> published = tools::WalkTable(none.published).structures;
  ASSERT_EQ(published.size(), image.size());
  for (std::size_t i = 0; i < image.size(); ++i) {
    SCOPED_TRACE(i);
    if (image[i].type == 13) continue;  // the language structure, built at ready-to-boot
    if (image[i].type == 127) {
      // Sealed to the last handle plus one, then raised once by the language structure's
      // replacement.
      EXPECT_EQ(published[i].handle, image[i - 1].handle + 2);
      continue;
    }
    EXPECT_EQ(published[i].bytes, image[i].bytes);
  }
  EXPECT_EQ(none.startUp, (std::vector<std::string>{kLocateBoard + ": EFI_NOT_FOUND", kVolumes,
                                                    kLocateInterface}));
  EXPECT_EQ(First(none.readyToBoot, 4),
            (std::vector<std::string>{kLanguageCodes, kLanguage, kLocateBoard + ": EFI_NOT_FOUND",
                                      kLegacyRegion}));
  for (const std::string& call : none.readyToBoot)
    EXPECT_EQ(call.find("Hook"), std::string::npos) << call;
}

}  // namespace
}  // namespace lifecycle_test

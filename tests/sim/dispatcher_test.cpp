// The DXE dispatcher: dependency expressions, finding driver files in the offered volumes, and
// the passes that start each driver once what it waits for is installed.
#include "sim/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/platform/uefi_guids.h"
#include "sim/driver_file.h"
#include "sim/firmware.h"
#include "sim/firmware_volume.h"
#include "sim/pe_loader.h"
#include "sim_test_helpers.h"

namespace {

using sim::Bytes;
using sim::DepexVerdict;
using sim::DispatchedDriver;
using sim::FvFile;
using sim::operator==;
using simtest::kProtocolX;
using simtest::kProtocolY;
using ::testing::HasSubstr;

// Two distinct file names. The tests tell drivers apart by comparing these, so they must differ
// from each other and from any other GUID that names a file in the same volume.
constexpr EFI_GUID kDriverA = {
    0x7C41A0E2, 0x5D13, 0x4F6B, {0x9E, 0x20, 0x3A, 0x8C, 0x11, 0xD4, 0x62, 0x0B}};
constexpr EFI_GUID kDriverB = {
    0x2F9B6C13, 0x8E04, 0x4A7D, {0xB1, 0x5C, 0x60, 0x2E, 0x9F, 0x47, 0xA3, 0x18}};

// Builds the expression that requires one GUID and drops its last byte, the END opcode. What is
// left is the PUSH opcode and the 16 GUID bytes, 17 in all, which can be joined with further
// operands and operators. A caller has to add END itself.
Bytes Push(const EFI_GUID& guid) {
  Bytes depex = sim::DepexRequiringAll({guid});
  depex.pop_back();  // END
  return depex;
}

// Joins the parts in the order given. A dependency expression is postfix, so operands must be
// listed before the operator that takes them: X AND Y is written Push(X), Push(Y), kAnd, kEnd.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Single-opcode pieces for Concat. The braces give each array one element with the opcode as its
// value, not a length.
const Bytes kEnd = {sim::kDepexEnd};
const Bytes kAnd = {sim::kDepexAnd};
const Bytes kOr = {sim::kDepexOr};
const Bytes kNot = {sim::kDepexNot};
const Bytes kTrue = {sim::kDepexTrue};
const Bytes kFalse = {sim::kDepexFalse};

// Runs expressions through EvaluateDepex with a fixed predicate, so no Firmware is needed. For
// Push(X), Push(Y), kAnd, kEnd the stack goes from true to true, false and then to a single false;
// the verdict is Unsatisfied and the reason names Y, the missing protocol.
TEST(DepexTest, EvaluatesAgainstTheInstalledProtocols) {
  // X is installed, Y is not.
  auto installed = [](const EFI_GUID& guid) { return guid == kProtocolX; };
  // The expected messages are built with GuidText, so the rows don't repeat the GUID's digits.
  const std::string y = sim::GuidText(kProtocolY);
  struct Case {
    const char* name;
    Bytes depex;
    // Unsatisfied means a well-formed expression that is not true now and may become true later.
    // Refused means the bytes are no valid or supported expression, whatever is installed.
    DepexVerdict::Kind kind;
    std::string reason;  // a part of it
  };
  // A refusal gives the offset of the opcode at fault: in kTrue, kAnd, kEnd the AND at 0x1 finds
  // one operand where it needs two. An expression without END is reported one past its last byte,
  // so kTrue alone gives 0x1. When the result is false though no pushed protocol is missing, as
  // with NOT of X, there is nothing to name and the reason is "evaluates to FALSE".
  const Case cases[] = {
      {"TRUE", Concat({kTrue, kEnd}), DepexVerdict::Kind::Satisfied, ""},
      {"FALSE", Concat({kFalse, kEnd}), DepexVerdict::Kind::Unsatisfied, "evaluates to FALSE"},
      {"installed", Concat({Push(kProtocolX), kEnd}), DepexVerdict::Kind::Satisfied, ""},
      {"missing protocol", Concat({Push(kProtocolY), kEnd}), DepexVerdict::Kind::Unsatisfied,
       "needs " + y + ", which is not installed"},
      {"AND with one missing", Concat({Push(kProtocolX), Push(kProtocolY), kAnd, kEnd}),
       DepexVerdict::Kind::Unsatisfied, "needs " + y},
      {"OR with one missing", Concat({Push(kProtocolY), Push(kProtocolX), kOr, kEnd}),
       DepexVerdict::Kind::Satisfied, ""},
      {"NOT of a missing one", Concat({Push(kProtocolY), kNot, kEnd}),
       DepexVerdict::Kind::Satisfied, ""},
      {"NOT of an installed one", Concat({Push(kProtocolX), kNot, kEnd}),
       DepexVerdict::Kind::Unsatisfied, "evaluates to FALSE"},
      {"all of two, both missing", sim::DepexRequiringAll({kProtocolY, simtest::kGroupB}),
       DepexVerdict::Kind::Unsatisfied,
       "needs " + y + ", " + sim::GuidText(simtest::kGroupB) + ", which are not installed"},
      {"all of none", sim::DepexRequiringAll({}), DepexVerdict::Kind::Satisfied, ""},
      {"empty", {}, DepexVerdict::Kind::Refused, "offset 0x0: it is empty"},
      {"no END", Concat({kTrue}), DepexVerdict::Kind::Refused, "offset 0x1: it has no END"},
      {"GUID cut short", Bytes{sim::kDepexPush, 1, 2, 3}, DepexVerdict::Kind::Refused,
       "offset 0x0: PUSH needs a 16-byte GUID, only 0x3 bytes remain"},
      {"AND without operands", Concat({kTrue, kAnd, kEnd}), DepexVerdict::Kind::Refused,
       "offset 0x1: AND needs two operands"},
      {"OR without operands", Concat({kOr, kEnd}), DepexVerdict::Kind::Refused,
       "offset 0x0: OR needs two operands"},
      {"NOT without operand", Concat({kNot, kEnd}), DepexVerdict::Kind::Refused,
       "offset 0x0: NOT needs an operand"},
      {"END with two values", Concat({kTrue, kTrue, kEnd}), DepexVerdict::Kind::Refused,
       "offset 0x2: END finds 2 values on the stack, not one"},
      {"END with no value", Concat({kEnd}), DepexVerdict::Kind::Refused, "END finds 0 values"},
      {"bytes after END", Concat({kTrue, kEnd, kTrue}), DepexVerdict::Kind::Refused,
       "offset 0x1: END is followed by 0x1 more bytes"},
      {"unknown opcode", Bytes{0x0A, sim::kDepexEnd}, DepexVerdict::Kind::Refused,
       "offset 0x0: unknown opcode 0xA"},
      {"BEFORE", Concat({Bytes{sim::kDepexBefore}, Push(kProtocolX), kEnd}),
       DepexVerdict::Kind::Refused, "BEFORE (0x0) is not supported"},
      {"AFTER", Concat({Bytes{sim::kDepexAfter}, Push(kProtocolX), kEnd}),
       DepexVerdict::Kind::Refused, "AFTER (0x1) is not supported"},
      {"SOR", Concat({Bytes{sim::kDepexSor}, kTrue, kEnd}), DepexVerdict::Kind::Refused,
       "SOR (0x9) is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DepexVerdict verdict = sim::EvaluateDepex(c.depex, installed);
    EXPECT_EQ(verdict.kind, c.kind);
    // An empty expected reason is a substring of any text, so the Satisfied rows check the kind
    // alone.
    EXPECT_THAT(verdict.reason, HasSubstr(c.reason));
  }
}

// Pins the driver's own expression byte for byte, including the order of the two GUIDs, then
// evaluates it against a real Firmware instead of a fixed predicate.
TEST(DepexTest, TheDriverNeedsTheVolumeAndTheVariableService) {
  const Bytes depex = sim::SmbiosDriverDepex();
  EXPECT_EQ(depex, Concat({Push(kFirmwareVolume2ProtocolGuid), Push(sim::kVariableArchProtocolGuid),
                           kAnd, kEnd}));
  struct Case {
    const char* name;
    bool volume;
    bool variables;
    DepexVerdict::Kind kind;
    std::string reason;
  };
  const Case cases[] = {
      {"both", true, true, DepexVerdict::Kind::Satisfied, ""},
      {"no volume", false, true, DepexVerdict::Kind::Unsatisfied,
       "needs EFI_FIRMWARE_VOLUME2_PROTOCOL, which is not installed"},
      {"no variable service", true, false, DepexVerdict::Kind::Unsatisfied,
       "needs EFI_VARIABLE_ARCH_PROTOCOL, which is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::FirmwareOptions options;
    // The options are read when the Firmware is constructed, so the variable service has to be
    // switched off before the next line.
    options.variableArch = c.variables;
    sim::Firmware fw(options);
    // A volume without files is enough here: adding it installs the volume protocol, and the
    // expression asks for nothing more.
    if (c.volume) fw.AddFirmwareVolume(sim::BuildFirmwareVolume({}));
    // A protocol counts as installed once at least one handle carries it. The lambda refers to fw,
    // which outlives the call.
    const DepexVerdict verdict = sim::EvaluateDepex(
        depex, [&fw](const EFI_GUID& guid) { return !fw.HandlesWith(guid).empty(); });
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_THAT(verdict.reason, HasSubstr(c.reason));
  }
}

// Makes a driver file with a chosen name and expression. SmbiosDriverFile puts the PE32 section at
// index 0 and the dependency section at index 1, and the tests that replace or erase sections rely
// on that order. The two-byte image is no loadable program, which does no harm with Recorder
// because it never loads the image.
FvFile Driver(const EFI_GUID& name, const Bytes& depex) {
  FvFile file = sim::SmbiosDriverFile({'M', 'Z'});
  file.name = name;
  file.sections[1] = sim::RawSection(sim::kSectionDxeDepex, depex);
  return file;
}

// A starter that records the order of starts and installs a protocol for some drivers.
struct Recorder {
  // Not owned; it must outlive the starter, which installs protocols through it.
  sim::Firmware* fw;
  // The file names as GUID text, in the order the dispatcher started them.
  std::vector<std::string> started;
  std::vector<std::pair<EFI_GUID, EFI_GUID>> installs;  // driver -> protocol it installs

  // The returned function captures this object by pointer, so the Recorder must stay alive and in
  // place while Dispatch runs. It ignores the image information and reports success for every
  // driver.
  sim::DriverStarter Starter() {
    return [this](const sim::DriverFile& file, sim::DriverImageInfo*) {
      started.push_back(sim::GuidText(file.name));
      for (const auto& [driver, protocol] : installs) {
        // The protocol goes on a new handle with a null interface. That is enough to satisfy a
        // dependency, which looks for the protocol's presence and not at its interface. It is
        // installed before the starter returns, so the dispatcher sees it when it next evaluates a
        // waiting driver.
        if (driver == file.name) fw->InstallProtocol(fw->CreateHandle(), protocol, nullptr);
      }
      return EFI_SUCCESS;
    };
  }
};

// A freeform file is not a driver, so it gets no entry in the result at all, not even a refused
// one.
TEST(DispatchTest, NoDriverFileStartsNothing) {
  sim::Firmware fw;
  fw.AddFirmwareVolume(sim::BuildFirmwareVolume(
      {{kTableImageFileGuid, sim::kFvFileTypeFreeform, {sim::RawSection(0x19, {1})}}}));
  Recorder recorder{&fw, {}, {}};
  EXPECT_TRUE(sim::Dispatch(fw, recorder.Starter()).empty());
  EXPECT_TRUE(recorder.started.empty());
}

// A starts and installs X, which lets B start on a later look at the waiting drivers. Once nothing
// more can start, C is left over and is reported as NotStarted with the protocol it lacks.
TEST(DispatchTest, StartsADriverOnceWhatItWaitsForIsInstalled) {
  // B comes first but waits for X, which A installs; Y never appears.
  sim::Firmware fw;
  // A further GUID used purely as a file name; it has nothing to do with event groups here.
  const EFI_GUID kDriverC = simtest::kGroupA;
  fw.AddFirmwareVolume(sim::BuildFirmwareVolume(
      {Driver(kDriverB, Concat({Push(kProtocolX), kEnd})), Driver(kDriverA, Concat({kTrue, kEnd})),
       Driver(kDriverC, Concat({Push(kProtocolY), kEnd}))}));
  Recorder recorder{&fw, {}, {{kDriverA, kProtocolX}}};
  const std::vector<DispatchedDriver> result = sim::Dispatch(fw, recorder.Starter());
  EXPECT_EQ(recorder.started,
            (std::vector<std::string>{sim::GuidText(kDriverA), sim::GuidText(kDriverB)}));
  // The indexed checks below would read past the end of a shorter vector, so this one stops the
  // test.
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].outcome, DispatchedDriver::Outcome::Started);
  EXPECT_EQ(result[1].outcome, DispatchedDriver::Outcome::Started);
  // The result follows the order of starting and not the order in the volume: B is the first file
  // but the second entry.
  EXPECT_TRUE(result[1].file.name == kDriverB);
  EXPECT_EQ(result[2].outcome, DispatchedDriver::Outcome::NotStarted);
  EXPECT_THAT(result[2].reason, HasSubstr("needs " + sim::GuidText(kProtocolY)));
}

// A file that can never start is refused with a reason and keeps its place in the result, while
// the starter is not called for it.
TEST(DispatchTest, RefusesFilesItCannotStart) {
  FvFile noImage = Driver(kDriverA, Concat({kTrue, kEnd}));
  // Takes out the PE32 section and leaves the dependency section alone.
  noImage.sections.erase(noImage.sections.begin());
  FvFile noDepex = Driver(kDriverB, {});
  // Removes the dependency section itself. An expression that is present but empty is a different
  // case, refused by EvaluateDepex with "it is empty".
  noDepex.sections.erase(noDepex.sections.begin() + 1);
  FvFile malformed = Driver(simtest::kGroupA, Concat({kTrue, kAnd, kEnd}));
  sim::Firmware fw;
  fw.AddFirmwareVolume(sim::BuildFirmwareVolume({noImage, noDepex, malformed}));
  Recorder recorder{&fw, {}, {}};
  const std::vector<DispatchedDriver> result = sim::Dispatch(fw, recorder.Starter());
  EXPECT_TRUE(recorder.started.empty());
  ASSERT_EQ(result.size(), 3u);
  // In the order of the files in the volume, since the loop pairs them with the results by index.
  const char* reasons[] = {"no PE32 section", "no DXE_DEPEX section",
                           "offset 0x1: AND needs two operands"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result[i].outcome, DispatchedDriver::Outcome::Refused);
    EXPECT_THAT(result[i].reason, HasSubstr(reasons[i]));
  }
}

TEST(DispatchTest, FindsTheDriverInAnyVolume) {
  // The table in the first volume, the driver in the second: the driver reads the table through
  // the first. Once with the built image through the loader, once with the linked driver in its
  // place.
  const FvFile table = {
      kTableImageFileGuid,
      sim::kFvFileTypeFreeform,
      {sim::FreeformSubtypeGuidSection(kTableImageFileGuid, {127, 4, 0, 0, 0, 0})}};
  // Read once, outside the loop; its size is compared with the size the loader reports.
  const Bytes image = sim::ReadImageFile(sim::DriverImagePath());
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "image");
    sim::Firmware fw;
    fw.AddFirmwareVolume(sim::BuildFirmwareVolume({table}));
    fw.AddFirmwareVolume(sim::BuildFirmwareVolume({sim::SmbiosDriverFile(image)}));
    // Both starters are tied to this iteration's Firmware, so they are made inside the loop. The
    // lambda gives the loader the name under which it records the image.
    const sim::DriverStarter start =
        linked ? sim::LinkedStarter(fw)
               : sim::LoaderStarter(fw, [](const sim::DriverFile& f) { return f.Label(); });
    const std::vector<DispatchedDriver> result = sim::Dispatch(fw, start);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].outcome, DispatchedDriver::Outcome::Started);
    EXPECT_EQ(result[0].status, EFI_SUCCESS);
    // Volumes are counted from zero in the order they were added, so 1 is the second.
    EXPECT_EQ(result[0].file.volume, 1u);
    EXPECT_EQ(result[0].file.Label(),
              "FV file 18E3E9DC-9603-4544-861F-92C99776E6B8 (SmbiosTableDriver)");
    EXPECT_EQ(fw.DriverIsImage(), !linked);
    // These values describe a loaded image, and the linked driver has none.
    if (!linked) {
      EXPECT_EQ(result[0].image.file, result[0].file.Label());
      EXPECT_EQ(result[0].image.fileSize, image.size());
      EXPECT_NE(result[0].image.loadAddress, 0u);
    }
    // The outcome says that the start succeeded; the installed protocol shows that the driver did
    // its work.
    EXPECT_NE(simtest::InstalledInterface<void>(fw, kSmbiosProtocolGuid), nullptr);
  }
}

// The volume is present, so the variable service is the single unmet dependency.
TEST(DispatchTest, ADriverWhoseVariableServiceIsMissingIsNotStarted) {
  sim::FirmwareOptions options;
  options.variableArch = false;
  sim::Firmware fw(options);
  fw.AddFirmwareVolume(sim::BuildFirmwareVolume({sim::SmbiosDriverFile({'M', 'Z'})}));
  const std::vector<DispatchedDriver> result = sim::Dispatch(fw, sim::LinkedStarter(fw));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].outcome, DispatchedDriver::Outcome::NotStarted);
  EXPECT_THAT(result[0].reason, HasSubstr("EFI_VARIABLE_ARCH_PROTOCOL"));
  // An empty trace means no boot service call was recorded, so the driver's entry point did not
  // run.
  EXPECT_TRUE(fw.Trace().empty());
  EXPECT_EQ(simtest::InstalledInterface<void>(fw, kSmbiosProtocolGuid), nullptr);
}

}  // namespace

// StartDynamicUpdates and RunDynamicUpdatePass: the order of hooks and steps as the board driver
// and the variable store see it, the gates, the run-once rule and failing steps.
#include "driver/core/table_edits.h"
#include "sim/board_data.h"
#include "tests/dynamic/dynamic_fixture.h"

namespace dynamic_test {
namespace {

using support::Table;

// These labels must match the text that LabelledTrace makes of a variable read, because Steps
// returns that text unaltered.
const std::string kSlots = "GetVariable SLOTS DATA";
const std::string kOnboard = "GetVariable ONBOARD DEV DATA";
const std::string kMemory = "GetVariable MEMORY DATA";
const std::string kExtended = "GetVariable ONBOARD DEV EXTENDED DATA";

// SetUp leaves both gates open and gives each of the four steps one structure to work on. No
// variable is stored, so tests that look only at the order still see each step by its read, while
// the table changes only where a test stores data.
class PassTest : public DynamicTest {
 protected:
  void SetUp() override {
    // Has to run first, as the board record and the table below are set up on top of the base
    // fixture.
    DynamicTest::SetUp();
    sim::WriteBoardCounts({.slotCount = 1,
                           .onboardDeviceCount = 1,
                           .memoryArrayCount = 1,
                           .onboardExtCount = 1,
                           .onboardDeviceUpdate = true,
                           .onboardExtUpdate = true,
                           .devicesPerArray = {0}},
                          Board());
    Load(Table()
             .Add(9, 0x0900,
                  {0x01, 0xB6, 0x0D, 0x03, 0x04, 0x01, 0x00, 0x0C, 0x01, 0x00, 0x00, 0xA0, 0x10},
                  {"PCIE1"})
             .Add(10, 0x0A00, {0x03, 0x01}, {"Video"})
             .Add(16, 0x1000, Bytes(0x17 - 4, 0x00))
             .Add(41, 0x2900, {0x01, 0x03, 0x01, 0x00, 0x00, 0x10, 0x08}, {"LAN1"})
             .End()
             .Build());
  }
  // The hooks and the variable reads of the trace, in order.
  std::vector<std::string> Steps() {
    std::vector<std::string> steps;
    for (const std::string& label : LabelledTrace(Fw())) {
      // Drops the pool calls, which surround the variable reads and would hide the order of the
      // steps.
      if (label.find("Hook") != std::string::npos || label.starts_with("GetVariable")) {
        steps.push_back(label);
      }
    }
    return steps;
  }
};

struct GateCase {
  const char* name;
  std::uint8_t onboardDeviceUpdate;
  std::uint8_t onboardExtUpdate;
  std::vector<std::string> steps;
};

// Only the two onboard steps have a gate. The slot and memory steps run in each case, and so do
// the hooks around the memory step, even when the step next to them is skipped.
const GateCase kGateCases[] = {
    {"both gates open",
     1,
     1,
     {"StartHookA", "StartHookB", "StartHookC", kSlots, kOnboard, "BeforeMemoryHook", kMemory,
      "AfterMemoryHook", kExtended}},
    {"onboard devices gated off",
     0,
     1,
     {"StartHookA", "StartHookB", "StartHookC", kSlots, "BeforeMemoryHook", kMemory,
      "AfterMemoryHook", kExtended}},
    {"extended devices gated off",
     1,
     0,
     {"StartHookA", "StartHookB", "StartHookC", kSlots, kOnboard, "BeforeMemoryHook", kMemory,
      "AfterMemoryHook"}},
    {"both gated off",
     0,
     0,
     {"StartHookA", "StartHookB", "StartHookC", kSlots, "BeforeMemoryHook", kMemory,
      "AfterMemoryHook"}},
};

class GateTest : public PassTest, public ::testing::WithParamInterface<GateCase> {};

// Goes through StartDynamicUpdates, which runs the three start hooks and then the pass; the tests
// that call the pass directly see no start hooks.
TEST_P(GateTest, HooksAndStepsRunInTheirOrder) {
  const GateCase& c = GetParam();
  Board().OnboardDeviceUpdate = c.onboardDeviceUpdate;
  Board().OnboardExtUpdate = c.onboardExtUpdate;
  StartDynamicUpdates();
  EXPECT_EQ(Steps(), c.steps);
  EXPECT_EQ(gDriver.Dynamic.DynamicUpdatePending, 0);
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, GateTest, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// The gate is open when the pass begins and closed by the last hook before the extended step. If
// the gates were read once at the start, the extended variable would still be fetched.
TEST_F(PassTest, GatesAreReadWhenTheirStepIsReached) {
  // A hook that runs before the extended step closes its gate.
  Fw().BoardInfo().SetHookAction("AfterMemoryHook", [this] { Board().OnboardExtUpdate = 0; });
  RunDynamicUpdatePass();
  EXPECT_EQ(Steps(), (std::vector<std::string>{kSlots, kOnboard, "BeforeMemoryHook", kMemory,
                                               "AfterMemoryHook"}));
}

TEST_F(PassTest, SecondPassDoesNothing) {
  RunDynamicUpdatePass();
  // Without this the calls of the first pass would still be in the trace and the check for an
  // empty one would fail.
  Fw().ClearTrace();
  RunDynamicUpdatePass();
  EXPECT_TRUE(Fw().TraceServices().empty());
}

TEST_F(PassTest, FailingStepsDoNotStopThePass) {
  SetPlatformVariable(u"SLOTS DATA", Bytes(7, 0x04));  // too long: EFI_BUFFER_TOO_SMALL
  SetPlatformVariable(u"ONBOARD DEV DATA", sim::EncodeOnboardDevData({0x80}));
  // Counts variable reads across the pass: slots 1, onboard devices 2, memory 3. The number holds
  // only while both gates are open and the order of steps stays the same.
  Fw().FailNthCall("GetVariable", 3, EFI_DEVICE_ERROR);  // "MEMORY DATA"
  SetPlatformVariable(u"ONBOARD DEV EXTENDED DATA",
                      sim::EncodeOnboardDevExtendedData({{0x80, 0x21}}));
  // Taken before the pass. The slot and memory structures are expected to stay as they are because
  // their steps fail, while the two onboard steps still take effect.
  Bytes expected = d.TableBytes();
  // The old type 0x03 merged with status 0x80.
  expected[StructureOffset(expected, 10) + 4] = 0x83;
  expected[StructureOffset(expected, 41) + 0x05] = 0x83;
  expected[StructureOffset(expected, 41) + 0x09] = 0x21;

  RunDynamicUpdatePass();

  EXPECT_EQ(Steps(), (std::vector<std::string>{kSlots, kOnboard, "BeforeMemoryHook", kMemory,
                                               "AfterMemoryHook", kExtended}));
  EXPECT_EQ(d.TableBytes(), expected);
  EXPECT_EQ(gDriver.Dynamic.DynamicUpdatePending, 0);
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

TEST_F(PassTest, EachStepTakesTheTableAsItStandsThen) {
  // The hook adds a structure, which moves the table to a new buffer; the memory step must
  // write into the new one.
  Fw().BoardInfo().SetHookAction("BeforeMemoryHook", [] {
    Bytes record = support::Structure(32, 0x2000, {0, 0, 0, 0, 0, 0, 0});
    // An ASSERT inside the lambda leaves only the lambda, so the pass goes on even if the
    // insertion fails; the check on the table base below then stops the test.
    ASSERT_EQ(TableInsert(record.data(), static_cast<UINT16>(record.size()), 0x2000), EFI_SUCCESS);
  });
  sim::MemoryArrayRecord memory;
  memory.maximumCapacity = 0x00ABCDEF;
  SetPlatformVariable(u"MEMORY DATA", sim::EncodeMemoryData({memory}));
  // Kept only for comparison after the pass; it must not be used to reach the table once the hook
  // has moved it.
  UINT8* startBase = gDriver.Core.Table.Base;

  RunDynamicUpdatePass();

  // If the table had not moved, the checks below would pass without showing anything about the new
  // buffer.
  ASSERT_NE(gDriver.Core.Table.Base, startBase);
  Bytes table = d.TableBytes();
  std::size_t array = StructureOffset(table, 16);
  // The capacity is stored low byte first, so 0x00ABCDEF begins with 0xEF. SetUp filled this
  // structure's fields with zeros, so the values here and at 0x06 can only come from the memory
  // step.
  EXPECT_EQ(table[array + 0x07], 0xEF);
  EXPECT_EQ(table[array + 0x06], 6);
}

// Without a board record the pass waits: a board driver dispatched later may still bring one.
TEST_F(PassTest, WithoutABoardRecordNothingRunsAndThePassStaysPending) {
  Bytes before = d.TableBytes();
  SetPlatformVariable(u"SLOTS DATA",
                      sim::EncodeSlotsData(std::vector<sim::SlotEntry>(3, {0x04, 0x04})));
  gDriver.Dynamic.BoardInfo = nullptr;
  StartDynamicUpdates();
  EXPECT_TRUE(Fw().TraceServices().empty());
  EXPECT_EQ(gDriver.Dynamic.DynamicUpdatePending, 1);
  EXPECT_EQ(d.TableBytes(), before);
}

// The ready-to-boot look for a board record: made only while the pass is pending and no record
// is kept; a record found then lets the pending pass run in full, once.
TEST_F(PassTest, LateBoardRecordIsLookedForOnlyWhileThePassWaitsForOne) {
  auto locates = [this] { return Fw().CallCount("LocateProtocol"); };
  BoardInfoProtocol* board = gDriver.Dynamic.BoardInfo;

  // A record kept from start-up: no call.
  LocateLateBoardInfo();
  EXPECT_EQ(locates(), 0u);

  // No record, the pass pending: located, and the pass then runs.
  gDriver.Dynamic.BoardInfo = nullptr;
  LocateLateBoardInfo();
  EXPECT_EQ(locates(), 1u);
  EXPECT_EQ(gDriver.Dynamic.BoardInfo, board);
  Fw().ClearTrace();
  RunDynamicUpdatePass();
  EXPECT_EQ(Steps(), (std::vector<std::string>{kSlots, kOnboard, "BeforeMemoryHook", kMemory,
                                               "AfterMemoryHook", kExtended}));
  EXPECT_EQ(gDriver.Dynamic.DynamicUpdatePending, 0);

  // No record, the pass done: no call.
  gDriver.Dynamic.BoardInfo = nullptr;
  Fw().ClearTrace();
  LocateLateBoardInfo();
  EXPECT_TRUE(Fw().TraceServices().empty());
}

}  // namespace
}  // namespace dynamic_test

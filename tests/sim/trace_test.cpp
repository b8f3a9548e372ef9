// The call trace and fault injection, seen through the firmware tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/firmware.h"
#include "tests/sim/sim_test_helpers.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets its own Firmware, so its trace, faults and call counts start from nothing.
class TraceTest : public ::testing::Test {
 protected:
  // Goes through the boot services table, so the call is traced and can be failed by an injected
  // fault like a call from a driver.
  EFI_STATUS Allocate(void** buffer) { return bs->AllocatePool(EfiBootServicesData, 16, buffer); }

  sim::Firmware fw;
  // Members are initialised in declaration order, so fw has to stay above this pointer, which is
  // read out of its tables.
  EFI_BOOT_SERVICES* bs = fw.SystemTable()->BootServices;
};

// One allocation succeeds before the fault is set, so "2" means the second call after FailNthCall:
// results[1] fails, and results[2] succeeds again because the fault is spent.
TEST_F(TraceTest, NthCallFailsCountingFromNowAndDoesNothingElse) {
  void* buffer = nullptr;
  ASSERT_EQ(Allocate(&buffer), EFI_SUCCESS);  // before the fault: not counted
  fw.FailNthCall("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  fw.FailNthCall("FreePool", 1, EFI_DEVICE_ERROR);

  // Each slot starts with a non-null address that no allocation returns, so an untouched slot can
  // be told from one overwritten with null or with a block.
  void* results[3] = {&fw, &fw, &fw};
  EXPECT_EQ(Allocate(&results[0]), EFI_SUCCESS);
  EXPECT_EQ(Allocate(&results[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Allocate(&results[2]), EFI_SUCCESS);
  EXPECT_EQ(results[1], &fw) << "a failed AllocatePool leaves *Buffer untouched";
  // The three live blocks are buffer, results[0] and results[2].
  EXPECT_EQ(fw.OutstandingBlocks().size(), 3u) << "and allocates nothing";

  // FreePool counts its own calls: the AllocatePool calls in between have not used up its fault,
  // so the first release fails and the second one goes through.
  EXPECT_EQ(bs->FreePool(buffer), EFI_DEVICE_ERROR);
  EXPECT_TRUE(fw.BlockAt(buffer)) << "a failed FreePool releases nothing";
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);

  // Failed calls are traced too, in call order and with the injected status: four allocations,
  // then two releases.
  std::vector<EFI_STATUS> statuses;
  for (const sim::TraceEntry& entry : fw.Trace())
    statuses.push_back(entry.status);
  EXPECT_THAT(statuses, ElementsAre(EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS,
                                    EFI_DEVICE_ERROR, EFI_SUCCESS));
  // The count takes in the call before the fault and the one that failed: 1 + 3.
  EXPECT_EQ(fw.CallCount("AllocatePool"), 4u);
}

// One lasting fault is set in each of three places: the runtime services, a protocol interface and
// the boot services. ClearFaults has to lift all of them at once.
TEST_F(TraceTest, EveryCallFailsUntilFaultsAreCleared) {
  // Stored straight through Firmware, so the variable really exists and the failures below can
  // only come from the fault.
  fw.SetVariable(u"PlatformLang", kGlobalVariableGuid, {'e', 'n', 0});
  fw.FailEveryCall("GetVariable", EFI_DEVICE_ERROR);
  fw.FailEveryCall("UnLock", EFI_ACCESS_DENIED);
  fw.FailEveryCall("SetMem", EFI_DEVICE_ERROR);
  EFI_GET_VARIABLE getVariable = fw.SystemTable()->RuntimeServices->GetVariable;
  EFI_LEGACY_REGION2_PROTOCOL* region = fw.LegacyRegionInterface();

  std::uint8_t data[8] = {};
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Without the fault, a size of 0 for this 3-byte value would come back as 3 with
    // EFI_BUFFER_TOO_SMALL, so a size still at 0 shows that the lookup was never reached.
    UINTN size = 0;
    EXPECT_EQ(getVariable(const_cast<CHAR16*>(u"PlatformLang"),
                          const_cast<EFI_GUID*>(&kGlobalVariableGuid), nullptr, &size, nullptr),
              EFI_DEVICE_ERROR);
    EXPECT_EQ(size, 0u) << "a failed GetVariable leaves the size untouched";
  }
  EXPECT_EQ(region->UnLock(region, 0xF0000, 0x10000, nullptr), EFI_ACCESS_DENIED);
  EXPECT_TRUE(fw.IsLocked(0xF0000));
  // SetMem returns no status, so its failure shows only in the unchanged bytes and in the trace
  // entry.
  bs->SetMem(data, sizeof data, 0x11);
  EXPECT_EQ(data[0], 0) << "a failed SetMem fills nothing";
  EXPECT_EQ(fw.Trace().back().status, EFI_DEVICE_ERROR);

  // The same three calls are repeated with the same arguments, apart from a real buffer for
  // GetVariable, and must now take effect.
  fw.ClearFaults();
  UINTN size = sizeof data;
  EXPECT_EQ(getVariable(const_cast<CHAR16*>(u"PlatformLang"),
                        const_cast<EFI_GUID*>(&kGlobalVariableGuid), nullptr, &size, data),
            EFI_SUCCESS);
  EXPECT_EQ(region->UnLock(region, 0xF0000, 0x10000, nullptr), EFI_SUCCESS);
  bs->SetMem(data, sizeof data, 0x11);
  // GetVariable wrote only the first 3 bytes, so the last byte can hold 0x11 only if SetMem filled
  // the whole buffer.
  EXPECT_EQ(data[7], 0x11);
}

// A call made inside another (a notification run by SignalEvent) comes after it in the trace;
// the outer call's status is filled in when it returns.
TEST_F(TraceTest, NestedCallsKeepCallOrder) {
  // The event keeps a raw pointer to the context, and the context points to the log and captures
  // by reference, so both must outlive every signal.
  std::vector<std::string> log;
  simtest::Notified allocating{"n", &log, [&] {
                                 void* buffer = nullptr;
                                 EXPECT_EQ(Allocate(&buffer), EFI_SUCCESS);
                               }};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, simtest::RecordNotification,
                              &allocating, &simtest::kGroupA, &event),
            EFI_SUCCESS);
  // The first signal passes and runs the notification; the second fails before any notification,
  // so the log ends with one entry.
  fw.FailNthCall("SignalEvent", 2, EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(event), EFI_INVALID_PARAMETER);

  EXPECT_THAT(fw.TraceServices(),
              ElementsAre("CreateEventEx", "SignalEvent", "AllocatePool", "SignalEvent"));
  EXPECT_EQ(log.size(), 1u) << "the failed SignalEvent notified nobody";
  const std::string text = fw.FormatTrace();
  // Each traced call takes one line ending in a newline, so four calls give four newlines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  // The number in front is the zero-based position in the trace: CreateEventEx is 0 and the first
  // SignalEvent is 1. The eight trailing bytes of the group GUID, each 1, print as
  // 0101-010101010101.
  EXPECT_THAT(text, HasSubstr("   1 SignalEvent event#1 (group 11111111-1111-1111-0101-"
                              "010101010101) : EFI_SUCCESS\n"));
  EXPECT_THAT(text, HasSubstr("AllocatePool EfiBootServicesData, size 0x10 => buffer 0x"));
  EXPECT_THAT(text, HasSubstr("SignalEvent event#1 (group 11111111-1111-1111-0101-010101010101) "
                              ": EFI_INVALID_PARAMETER\n"));

  // Clearing empties the list, so the next call is entry 0 again.
  fw.ClearTrace();
  EXPECT_TRUE(fw.Trace().empty());
  EFI_HANDLE handle = fw.ImageHandle();
  // The address of the log merely serves as some non-null interface pointer; the test looks only
  // at how the call is described.
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&kSmbiosProtocolGuid),
                                         EFI_NATIVE_INTERFACE, &log),
            EFI_SUCCESS);
  EXPECT_THAT(fw.Trace().at(0).detail, HasSubstr("handle#1, EFI_SMBIOS_PROTOCOL, interface 0x"));
}

// Known values print by name. An unknown status falls back to 16 hex digits, where EfiError(0x55)
// shows the error bit at the top, and an unknown GUID falls back to its plain text form.
TEST(StatusAndGuidTextTest, NamesAndFallbacks) {
  EXPECT_EQ(sim::StatusName(EFI_BUFFER_TOO_SMALL), "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(sim::StatusName(EfiError(0x55)), "0x8000000000000055");
  EXPECT_EQ(sim::GuidText(kSmbiosProtocolGuid), "03583FF6-CB36-4940-947E-B9B39F4AFAF7");
  EXPECT_EQ(sim::GuidName(kLegacyRegion2ProtocolGuid), "EFI_LEGACY_REGION2_PROTOCOL");
  EXPECT_EQ(sim::GuidName(simtest::kGroupB), "22222222-2222-2222-0202-020202020202");
}

// Every slot the firmware does not offer stops the run naming the member.
TEST(UnofferedServiceDeathTest, ReportsTheMember) {
  simtest::UseThreadsafeDeathTests();
  using Untyped = VOID(EFIAPI*)();
  // The lambdas capture nothing, so they convert to plain function pointers and receive the tables
  // of the Firmware built inside the death test.
  struct Case {
    const char* member;
    void (*call)(EFI_SYSTEM_TABLE*);
  };
  const Case cases[] = {
      {"boot service RaiseTPL",
       [](EFI_SYSTEM_TABLE* st) { reinterpret_cast<Untyped>(st->BootServices->RaiseTPL)(); }},
      {"boot service LocateHandle",
       [](EFI_SYSTEM_TABLE* st) { reinterpret_cast<Untyped>(st->BootServices->LocateHandle)(); }},
      {"boot service CalculateCrc32",
       [](EFI_SYSTEM_TABLE* st) { reinterpret_cast<Untyped>(st->BootServices->CalculateCrc32)(); }},
      {"runtime service GetNextVariableName",
       [](EFI_SYSTEM_TABLE* st) {
         reinterpret_cast<Untyped>(st->RuntimeServices->GetNextVariableName)();
       }},
      {"runtime service SetVariable",
       [](EFI_SYSTEM_TABLE* st) {
         st->RuntimeServices->SetVariable(
             const_cast<CHAR16*>(u"X"), const_cast<EFI_GUID*>(&kGlobalVariableGuid), 0, 0, nullptr);
       }},
      {"legacy BIOS member Int86",
       [](EFI_SYSTEM_TABLE* st) {
         // The result of LocateProtocol is not checked: if the interface were missing, the run
         // would die without the expected message and the case would still fail.
         VOID* bios = nullptr;
         st->BootServices->LocateProtocol(const_cast<EFI_GUID*>(&kLegacyBiosProtocolGuid), nullptr,
                                          &bios);
         reinterpret_cast<Untyped>(static_cast<EFI_LEGACY_BIOS_PROTOCOL*>(bios)->Int86)();
       }},
      {"EFI_LEGACY_REGION2_PROTOCOL member GetInfo",
       [](EFI_SYSTEM_TABLE* st) {
         VOID* region = nullptr;
         st->BootServices->LocateProtocol(const_cast<EFI_GUID*>(&kLegacyRegion2ProtocolGuid),
                                          nullptr, &region);
         reinterpret_cast<Untyped>(static_cast<EFI_LEGACY_REGION2_PROTOCOL*>(region)->GetInfo)();
       }},
  };
  // The expected message includes the member's name, so a crash for another reason, or a stop in
  // the wrong slot, does not pass. The Firmware is created inside the statement, so each case dies
  // with a fresh one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_DEATH(
        {
          sim::Firmware fw;
          c.call(fw.SystemTable());
        },
        std::string("the driver called ") + c.member + ", which this firmware does not offer");
  }
}

}  // namespace

// Every operation of the record with each of its pool allocations failed in turn: a failure
// changes no table byte, leaks no pool block, refreshes no entry point and gives the status the
// operation maps it to; the first run without a failure succeeds and leaves the table and the
// entry point consistent. Also the firmware calls each editing operation makes, in order.
#include <functional>
#include <string>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/kept_firmware.h"
#include "tests/protocol/protocol_fixture.h"

namespace protocol_test {
namespace {

enum class Effect {
  ReadsOnly,      // neither the table nor the entry point changes
  RefreshesOnly,  // the entry point is refreshed
  ChangesTable,   // the table changes and the entry point is refreshed
};

struct Operation {
  const char* name;
  std::function<EFI_STATUS(LoadedDriver&)> call;
  Effect effect;
  // The status when the n-th allocation fails, for n = 1, 2, ...; one entry per allocation.
  std::vector<EFI_STATUS> poolFailures;
  std::vector<EFI_STATUS> legacyFailures;
};

EFI_STATUS CopyAndRelease(EFI_STATUS status, VOID* buffer) {
  if (status == EFI_SUCCESS) IgnoreStatus(gFirmware.BootServices->FreePool(buffer));
  return status;
}

const std::vector<Operation>& Operations() {
  constexpr EFI_STATUS OOR = EFI_OUT_OF_RESOURCES;
  constexpr EFI_STATUS STARTED = EFI_ALREADY_STARTED;
  static const std::vector<Operation> operations = {
      {"Add, automatic handle",
       [](LoadedDriver&) {
         Bytes record = OemRecord(0);
         EFI_SMBIOS_HANDLE handle = 0;
         return caller::Add(nullptr, &handle, record);
       },
       Effect::ChangesTable,
       {OOR, OOR},
       {OOR}},
      {"Add, given handle",
       [](LoadedDriver&) {
         Bytes record = OemRecord(0);
         EFI_SMBIOS_HANDLE handle = 0x0004;
         return caller::Add(nullptr, &handle, record);
       },
       Effect::ChangesTable,
       {STARTED, STARTED},
       {STARTED}},
      // The copy, then the replacement's snapshot and new buffer.
      {"UpdateString",
       [](LoadedDriver&) { return caller::UpdateString(0x0001, 2, "Motherboard X1"); },
       Effect::ChangesTable,
       {EFI_UNSUPPORTED, STARTED, STARTED},
       {EFI_UNSUPPORTED, STARTED}},
      {"Remove",
       [](LoadedDriver&) { return caller::Remove(0x0002); },
       Effect::ChangesTable,
       {EFI_INVALID_PARAMETER},
       {}},
      {"GetNext",
       [](LoadedDriver&) {
         EFI_SMBIOS_HANDLE handle = 0xFFFE;
         EFI_SMBIOS_TYPE type = 17;
         EFI_SMBIOS_TABLE_HEADER* record = nullptr;
         EFI_HANDLE producer = nullptr;
         return caller::GetNext(&handle, type, &record, &producer);
       },
       Effect::ReadsOnly,
       {},
       {}},
      {"QueryEntryPoint",
       [](LoadedDriver&) {
         return caller::QueryEntryPoint() == gDriver.Core.CurrentEntryPoint ? EFI_SUCCESS
                                                                            : EFI_NOT_FOUND;
       },
       Effect::ReadsOnly,
       {},
       {}},
      {"QueryScratchArea",
       [](LoadedDriver&) {
         return caller::QueryScratchArea() == gDriver.Core.ScratchArea ? EFI_SUCCESS
                                                                       : EFI_NOT_FOUND;
       },
       Effect::ReadsOnly,
       {},
       {}},
      {"QueryTableSize",
       [](LoadedDriver&) {
         return caller::QueryTableSize() == gDriver.Core.Table.BufferLength ? EFI_SUCCESS
                                                                            : EFI_NOT_FOUND;
       },
       Effect::ReadsOnly,
       {},
       {}},
      {"FindFreeHandle",
       [](LoadedDriver&) {
         return caller::FindFreeHandle() == 0x0004 ? EFI_SUCCESS : EFI_NOT_FOUND;
       },
       Effect::ReadsOnly,
       {},
       {}},
      {"InsertAutoHandle",
       [](LoadedDriver&) {
         Bytes record = OemRecord(0);
         return caller::InsertAutoHandle(record);
       },
       Effect::ChangesTable,
       {OOR, OOR},
       {OOR}},
      {"InsertWithHandle",
       [](LoadedDriver&) {
         Bytes record = OemRecord(0);
         return caller::InsertWithHandle(0x0004, record);
       },
       Effect::ChangesTable,
       {OOR, OOR},
       {OOR}},
      {"EraseByHandle",
       [](LoadedDriver&) { return caller::EraseByHandle(0x0002); },
       Effect::ChangesTable,
       {OOR},
       {}},
      {"CopyOutByHandle",
       [](LoadedDriver&) {
         VOID* buffer = nullptr;
         UINT16 size = 0;
         EFI_STATUS status = caller::CopyOutByHandle(0x0001, &buffer, &size);
         if (EFI_ERROR(status) && (buffer != nullptr || size != 0)) return EFI_PROTOCOL_ERROR;
         return CopyAndRelease(status, buffer);
       },
       Effect::ReadsOnly,
       {OOR},
       {OOR}},
      {"CopyOutByType",
       [](LoadedDriver&) {
         VOID* buffer = nullptr;
         UINT16 size = 0;
         EFI_STATUS status = caller::CopyOutByType(17, 2, &buffer, &size);
         if (EFI_ERROR(status) && (buffer != nullptr || size != 0)) return EFI_PROTOCOL_ERROR;
         return CopyAndRelease(status, buffer);
       },
       Effect::ReadsOnly,
       {OOR},
       {OOR}},
      {"ReplaceByHandle",
       [](LoadedDriver&) {
         Bytes record = OemRecord(0, {"A longer replacement", "record"});
         return caller::ReplaceByHandle(0x0002, record);
       },
       Effect::ChangesTable,
       {OOR, OOR},
       {OOR}},
      {"RefreshEntryPoint",
       [](LoadedDriver&) { return caller::RefreshEntryPoint(); },
       Effect::RefreshesOnly,
       {},
       {}},
  };
  return operations;
}

class AllocationFailureTest : public testing::TestWithParam<Placement> {};

TEST_P(AllocationFailureTest, EveryAllocationFailedInTurn) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    const std::vector<EFI_STATUS>& failures =
        GetParam() == Placement::Pool ? op.poolFailures : op.legacyFailures;
    for (unsigned n = 1; n <= failures.size() + 1; ++n) {
      SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
      LoadedDriver d(GetParam(), StandardTable());
      std::uint8_t scratch[8];
      gDriver.Core.ScratchArea = scratch;
      // A stale entry point shows any refresh.
      d.StaleEntryPoint();
      DriverSnapshot before = Capture(d);
      d.Fw().FailNthCall("AllocatePool", n, EFI_OUT_OF_RESOURCES);
      EFI_STATUS status = op.call(d);
      if (n <= failures.size()) {
        EXPECT_EQ(sim::StatusName(status), sim::StatusName(failures[n - 1]));
        ExpectUnchanged(before, d);
        continue;
      }
      // Every allocation the operation makes was failed once: this run has none failed.
      ASSERT_EQ(sim::StatusName(status), "EFI_SUCCESS") << d.Fw().FormatTrace();
      EXPECT_EQ(d.Fw().CallCount("AllocatePool"), failures.size());
      EXPECT_EQ(d.Fw().OutstandingBlocks(EfiBootServicesData).size(),
                before.bootServicesBlocks.size())
          << "boot-services pool left outstanding";
      if (op.effect == Effect::ReadsOnly) {
        ExpectUnchanged(before, d);
      } else {
        ExpectConsistent(d);
      }
    }
  }
}

// ---- Call order ---------------------------------------------------------------------------

// The trace reduced to what the order is about: pool calls with their memory type, lock calls
// with their start.
std::vector<std::string> CallSummary(const sim::Firmware& fw) {
  std::vector<std::string> out;
  for (const sim::TraceEntry& e : fw.Trace()) {
    std::string line = e.service;
    if (e.service == "AllocatePool" || e.service == "UnLock" || e.service == "Lock") {
      std::string detail = e.detail;
      std::size_t cut = detail.find(',');
      line += ' ';  // appended in pieces: " " + string trips GCC 12's -Wrestrict at -O3
      line += detail.substr(0, cut);
    }
    out.push_back(line);
  }
  return out;
}

struct CallOrder {
  const char* name;
  std::function<EFI_STATUS()> call;
  std::vector<std::string> pool;
  std::vector<std::string> legacy;
};

TEST_P(AllocationFailureTest, EditsMakeTheirFirmwareCallsInOrder) {
  const std::string boot = "AllocatePool EfiBootServicesData";
  const std::string runtime = "AllocatePool EfiRuntimeServicesData";
  const std::string openTable = "UnLock start 0xE8000";
  const std::string closeTable = "Lock start 0xE8000";
  const std::string openF = "UnLock start 0xF0000";
  const std::string closeF = "Lock start 0xF0000";
  const CallOrder cases[] = {
      {"Add",
       [] {
         Bytes record = OemRecord(0);
         EFI_SMBIOS_HANDLE handle = 0;
         return caller::Add(nullptr, &handle, record);
       },
       {boot, runtime, "FreePool"},
       {openTable, openF, boot, "FreePool", closeF, closeTable, openF, closeF}},
      {"Remove",
       [] { return caller::Remove(0x0002); },
       {runtime},
       {openTable, openF, closeF, closeTable, openF, closeF}},
      // The copy is allocated first and released last; the replacement is one edit inside it.
      // After ready-to-boot both the table's area and the F segment are open before the edit
      // changes anything.
      {"UpdateString",
       [] { return caller::UpdateString(0x0001, 2, "Motherboard X1"); },
       {boot, boot, runtime, "FreePool", "FreePool"},
       {boot, openTable, openF, boot, "FreePool", closeF, closeTable, "FreePool", openF, closeF}},
      {"ReplaceByHandle",
       [] {
         Bytes record = OemRecord(0);
         return caller::ReplaceByHandle(0x0002, record);
       },
       {boot, runtime, "FreePool"},
       {openTable, openF, boot, "FreePool", closeF, closeTable}},
      // A refused replacement still opens and closes the area and the F segment, and refreshes
      // nothing.
      {"ReplaceByHandle, refused",
       [] {
         Bytes record = support::Structure(127, 0, {});
         return caller::ReplaceByHandle(0x0002, record);
       },
       {},
       {openTable, openF, closeF, closeTable}},
  };
  for (const CallOrder& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedDriver d(GetParam(), StandardTable());
    IgnoreStatus(c.call());
    EXPECT_EQ(CallSummary(d.Fw()), GetParam() == Placement::Pool ? c.pool : c.legacy)
        << d.Fw().FormatTrace();
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, AllocationFailureTest,
                         testing::Values(Placement::Pool, Placement::LegacyRegion), PlacementName);

}  // namespace
}  // namespace protocol_test

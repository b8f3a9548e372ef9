// Every firmware call failed in turn on a full board (data/full-board.yaml: every board-data
// variable, slots, onboard devices, two memory arrays with real SPD dumps, a table out of handle
// order), once with the SPD HOB and once through ReadSpdByte; each call with two error statuses
// and, where the service has one, its warning (a section read that warns; a variable read that
// reports too small twice in a row).
//
//   - Start-up: a boot that gives up leaves nothing behind; one that succeeds leaves a sound
//     state (sim/invariants.h) and a table of the clean boot's shape in which every byte is the
//     clean boot's or, where the failed call fed it, the image's.
//   - Ready-to-boot: a sound state (the legacy region locked unless a Lock failed; no more
//     runtime blocks than the clean publication, but one whose release failed), and every
//     structure but the language one as the clean publication left it; the language structure
//     is the clean one or the one start-up left.
//   - Edits after ready-to-boot: a run of protocol operations with each of its UnLock, Lock,
//     FreePool and AllocatePool calls failed in turn: a failed operation leaves the table and
//     the entry point as they were, and the state stays sound.
// The sweeps run on the full board as it is, and with the SMBIOS 3 entry point: beside the 2.x
// one on the CSM board, and beside it or alone on the board without a CSM whose memory lies above
// 4 GiB, where every edit takes pages below 4 GiB while a 2.x entry point is published (its
// AllocatePages and FreePages calls are swept too). A failed edit leaves both entry points as
// they were. They run on the board of today's modules too (data/full-board-ddr4-ddr5.yaml: a
// driver built to decode DDR4 and DDR5, real DDR4, DDR3 and DDR5 dumps), where every
// ReadSpdByte of both SPD sources fails in turn.
// Each sweep prints how many faulted runs it made over how many calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/platform/driver_settings.h"
#include "sim/invariants.h"
#include "tests/lifecycle/lifecycle_checks.h"
#include "tools/boot_session.h"
#include "tools/platform_description.h"
#include "tools/table_image.h"

namespace lifecycle_test {
namespace {

enum class SpdSource { Hob, Reads };

// The board a sweep boots: the full board, with these entry points, parties and memory.
struct SweepBoard {
  const char* name;
  const char* file;  // in tests/lifecycle/data
  SpdSource spd;
  UINT8 entryPoints;
  bool csm;
  bool above4GiB;
};

void PrintTo(const SweepBoard& board, std::ostream* os) {
  *os << board.name;
}

tools::PlatformDescription FullBoard(const SweepBoard& form) {
  const SpdSource spd = form.spd;
  const char* root = std::getenv("SMBIOS_SOURCE_DIR");
  tools::PlatformDescription d = tools::LoadPlatformDescription(
      std::string(root != nullptr && *root != '\0' ? root : SMBIOS_SOURCE_TREE) +
      "/tests/lifecycle/data/" + form.file);
  if (spd == SpdSource::Reads) d.spdHob = tools::PlatformDescription::SpdHob::Absent;
  // Spare bytes after the end-of-table structure: room for edits in the legacy region.
  d.table.table.resize(d.table.table.size() + 0x100, 0);
  d.table.volume = tools::BuildTableVolume(d.table.table, d.table.subtype);
  d.settings.EntryPoints = form.entryPoints;
  d.legacy.region2 = d.legacy.bios = d.legacy.imageService = form.csm;
  d.memoryAbove4GiB = form.above4GiB;
  return d;
}

// One boot of the full board; the driver is loaded by the test.
struct Board {
  explicit Board(const SweepBoard& form) : description(FullBoard(form)), session(description) {}
  sim::Firmware& Fw() { return session.Fw(); }
  const SmbiosInterface* Protocol() {
    return static_cast<const SmbiosInterface*>(
        Fw().FindProtocol(Fw().ImageHandle(), kSmbiosProtocolGuid));
  }
  ~Board() { ResetDriverState(); }
  tools::PlatformDescription description;
  tools::BootSession session;
};

Bytes LiveTable() {
  const UINT8* base = gDriver.Core.Table.Base;
  return Bytes(base, base + TableSpan(base));
}

// The bytes of every entry point the build publishes: the 2.x one, then the SMBIOS 3 one.
Bytes LiveEntryPoint() {
  Bytes bytes;
  if (Settings().EntryPoints != kEntryPointsSmbios3) {
    const UINT8* ep = gDriver.Core.CurrentEntryPoint;
    bytes.insert(bytes.end(), ep, ep + 0x1F);
  }
  if (Settings().EntryPoints != kEntryPointsSmbios2) {
    const UINT8* ep = gDriver.Core.CurrentSmbios3EntryPoint;
    bytes.insert(bytes.end(), ep, ep + 0x18);
  }
  return bytes;
}

// The structures of a table by handle.
std::map<std::uint16_t, Bytes> ByHandle(const Bytes& table) {
  std::map<std::uint16_t, Bytes> all;
  const std::vector<support::WalkedStructure> walk =
      support::Walk(table.data(), table.size()).value();
  for (const support::WalkedStructure& s : walk) {
    all[s.handle] = Bytes(table.begin() + s.offset, table.begin() + s.offset + s.span);
  }
  return all;
}

struct Fault {
  std::string service;
  unsigned nth;
  EFI_STATUS status;
  bool twice;  // the next call fails the same way too
  std::string Name() const {
    return service + " call " + std::to_string(nth) + " " + sim::StatusName(status) +
           (twice ? " twice" : "");
  }
};

// The failures each call of a service is tried with.
std::vector<Fault> FaultsFor(const std::string& service, unsigned nth) {
  std::vector<Fault> faults;
  const bool pool = service == "AllocatePool";
  faults.push_back({service, nth, pool ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR, false});
  faults.push_back({service, nth, pool ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND, false});
  if (service == "ReadSection") faults.push_back({service, nth, EFI_WARN_BUFFER_TOO_SMALL, false});
  if (service == "GetVariable") faults.push_back({service, nth, EFI_BUFFER_TOO_SMALL, true});
  return faults;
}

void Arm(sim::Firmware& fw, const Fault& fault) {
  fw.FailNthCall(fault.service, fault.nth, fault.status);
  if (fault.twice) fw.FailNthCall(fault.service, fault.nth + 1, fault.status);
}

std::map<std::string, unsigned> CountCalls(const sim::Firmware& fw, std::size_t from = 0) {
  std::map<std::string, unsigned> counts;
  for (std::size_t i = from; i < fw.Trace().size(); ++i)
    ++counts[fw.Trace()[i].service];
  return counts;
}

// The structures of a table in table order.
std::vector<Bytes> Structures(const Bytes& table) {
  std::vector<Bytes> all;
  const std::vector<support::WalkedStructure> walk =
      support::Walk(table.data(), table.size()).value();
  for (const support::WalkedStructure& s : walk)
    all.emplace_back(table.begin() + s.offset, table.begin() + s.offset + s.span);
  return all;
}

// The structure types whose fields the failed call feeds at start-up: a board-data variable
// feeds its own structures; an SPD byte the memory arrays and devices; anything else the update
// pass needs (an allocation, the board record, the HOB list) every structure it updates.
std::set<std::uint8_t> FedTypes(const sim::Firmware& fw, const Fault& fault) {
  const std::set<std::uint8_t> memory = {16, 17, 19};
  if (fault.service == "ReadSpdByte") return memory;
  if (fault.service == "GetVariable") {
    // The failed read, and with `twice` the read after it.
    std::set<std::uint8_t> fed;
    unsigned seen = 0;
    for (const sim::TraceEntry& e : fw.Trace()) {
      if (e.service != "GetVariable") continue;
      ++seen;
      if (seen != fault.nth && !(fault.twice && seen == fault.nth + 1)) continue;
      if (e.detail.find("ONBOARD DEV EXTENDED DATA") != std::string::npos) {
        fed.insert(41);
      } else if (e.detail.find("ONBOARD DEV DATA") != std::string::npos) {
        fed.insert(10);
      } else if (e.detail.find("SLOTS DATA") != std::string::npos) {
        fed.insert(9);
      } else if (e.detail.find("MEMORY DATA") != std::string::npos) {
        fed.insert(memory.begin(), memory.end());
      }
    }
    return fed;
  }
  return {9, 10, 41, 16, 17, 19};
}

struct Totals {
  std::size_t runs = 0;
  std::size_t calls = 0;
};

void Report(const char* sweep, const SweepBoard& board, const Totals& totals) {
  std::printf("fault sweep %s (%s): %zu faulted runs over %zu calls\n", sweep, board.name,
              totals.runs, totals.calls);
}

// The statuses start-up documents when it gives up.
const std::set<EFI_STATUS> kStartUpFailures = {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR,
                                               EFI_NOT_FOUND, EFI_VOLUME_CORRUPTED,
                                               EFI_INVALID_PARAMETER};

class FullBoardSweep : public testing::TestWithParam<SweepBoard> {};

TEST_P(FullBoardSweep, StartUp) {
  std::vector<Bytes> cleanStructures;
  std::map<std::string, unsigned> counts;
  {
    Board board(GetParam());
    ASSERT_EQ(board.Fw().LoadDriver(), EFI_SUCCESS);
    cleanStructures = Structures(LiveTable());
    counts = CountCalls(board.Fw());
  }
  Totals totals;
  for (const auto& [service, count] : counts) {
    totals.calls += count;
    for (unsigned nth = 1; nth <= count; ++nth) {
      for (const Fault& fault : FaultsFor(service, nth)) {
        ++totals.runs;
        SCOPED_TRACE(fault.Name());
        Board board(GetParam());
        Arm(board.Fw(), fault);
        const EFI_STATUS status = board.Fw().LoadDriver();
        board.Fw().ClearFaults();
        const std::size_t leaked = service == "FreePool" ? 1 : 0;
        if (status != EFI_SUCCESS) {
          EXPECT_TRUE(kStartUpFailures.count(status)) << sim::StatusName(status);
          EXPECT_LE(board.Fw().OutstandingBlocks().size(), leaked);
          EXPECT_EQ(board.Protocol(), nullptr);
          continue;
        }
        const auto violations = sim::CheckInvariants(board.Fw(), {.allowedBootBlocks = leaked});
        EXPECT_TRUE(violations.empty()) << sim::FormatViolations(violations);
        const std::set<std::uint8_t> fed = FedTypes(board.Fw(), fault);
        const std::vector<Bytes> structures = Structures(LiveTable());
        ASSERT_EQ(structures.size(), cleanStructures.size()) << "a structure came or went";
        for (std::size_t k = 0; k < structures.size(); ++k) {
          const Bytes& s = structures[k];
          const Bytes& c = cleanStructures[k];
          ASSERT_EQ(s.size(), c.size()) << "structure " << k << " changed its span";
          EXPECT_TRUE(s == c || fed.count(s[0]) != 0)
              << "structure " << k << " (type " << int(s[0]) << ") differs from the clean boot's, "
              << "yet the failed call feeds nothing of it";
        }
      }
    }
  }
  Report("start-up", GetParam(), totals);
}

TEST_P(FullBoardSweep, ReadyToBoot) {
  std::map<std::uint16_t, Bytes> beforeClean, clean;
  std::map<std::string, unsigned> counts;
  std::size_t runtimeBlocks = 0;
  {
    Board board(GetParam());
    ASSERT_EQ(board.Fw().LoadDriver(), EFI_SUCCESS);
    beforeClean = ByHandle(LiveTable());
    const std::size_t from = board.Fw().Trace().size();
    board.Fw().SignalReadyToBoot();
    clean = ByHandle(LiveTable());
    counts = CountCalls(board.Fw(), from);
    runtimeBlocks = board.Fw().OutstandingBlocks(EfiRuntimeServicesData).size();
  }
  Totals totals;
  for (const auto& [service, count] : counts) {
    totals.calls += count;
    for (unsigned nth = 1; nth <= count; ++nth) {
      for (const Fault& fault : FaultsFor(service, nth)) {
        ++totals.runs;
        SCOPED_TRACE(fault.Name());
        Board board(GetParam());
        ASSERT_EQ(board.Fw().LoadDriver(), EFI_SUCCESS);
        Arm(board.Fw(), fault);
        board.Fw().SignalReadyToBoot();
        board.Fw().ClearFaults();
        const bool releaseFailed = service == "FreePool";
        const auto violations =
            sim::CheckInvariants(board.Fw(), {.allowedBootBlocks = releaseFailed ? 1u : 0u,
                                              .legacyRegionLocked = service != "Lock"});
        EXPECT_TRUE(violations.empty()) << sim::FormatViolations(violations);
        // A table the placement could not move keeps its runtime buffer.
        const std::size_t kept = gDriver.Core.Table.InLegacyRegion ? 0 : 1;
        EXPECT_LE(board.Fw().OutstandingBlocks(EfiRuntimeServicesData).size(),
                  runtimeBlocks + kept + (releaseFailed ? 1 : 0));
        std::map<std::uint16_t, Bytes> after = ByHandle(LiveTable());
        for (auto& [handle, s] : after) {
          if (s[0] == 13 || s[0] == 127) continue;  // the language structure; the end
          EXPECT_EQ(s, clean[handle]) << "handle " << handle << " changed";
        }
        EXPECT_EQ(after.size(), clean.size());
        // SetMem and CopyMem have no status: a "failed" one silently did nothing, which the
        // language structure it was building shows.
        const bool silent = service == "SetMem" || service == "CopyMem";
        for (auto& [handle, s] : after) {
          if (s[0] != 13 || silent) continue;
          EXPECT_TRUE(s == clean[handle] || s == beforeClean[handle])
              << "the language structure is neither the clean one nor start-up's";
        }
      }
    }
  }
  Report("ready-to-boot", GetParam(), totals);
}

// Protocol operations after ready-to-boot; each status in order. A failed operation must
// leave the table and the entry point as they were.
std::vector<EFI_STATUS> RunEdits(const SmbiosInterface* smbios, sim::Firmware& fw) {
  std::vector<EFI_STATUS> results;
  Bytes table = LiveTable();
  Bytes entryPoint = LiveEntryPoint();
  auto step = [&](EFI_STATUS status) {
    if (EFI_ERROR(status)) {
      EXPECT_EQ(LiveTable(), table)
          << "failed operation " << results.size() << " changed the table";
      EXPECT_EQ(LiveEntryPoint(), entryPoint)
          << "failed operation " << results.size() << " changed the entry point";
    }
    results.push_back(status);
    table = LiveTable();
    entryPoint = LiveEntryPoint();
  };
  EFI_STATUS added = EFI_SUCCESS;
  AddRecord(smbios, support::Structure(11, 0, {1}, {"after publication"}), &added);
  step(added);
  EFI_SMBIOS_HANDLE handle = 0x0001;
  UINTN number = 3;
  char text[] = "Rev 2";
  step(smbios->UpdateString(smbios, &handle, &number, text));
  Bytes record = support::Structure(11, 0, {1}, {"replaced"});
  step(smbios->ReplaceByHandle(0x0002, record.data(), static_cast<UINT16>(record.size())));
  Bytes inserted = support::Structure(11, 0, {1}, {"inserted"});
  step(smbios->InsertWithHandle(0x0100, inserted.data(), static_cast<UINT16>(inserted.size())));
  step(smbios->Remove(smbios, 0x0003));
  step(smbios->EraseByHandle(0x0100));
  VOID* copy = nullptr;
  UINT16 size = 0;
  const EFI_STATUS copied = smbios->CopyOutByHandle(0x0004, &copy, &size);
  if (copy != nullptr) {
    const std::vector<support::WalkedStructure> walk =
        support::Walk(table.data(), table.size()).value();
    const auto found =
        std::find_if(walk.begin(), walk.end(), [](const auto& w) { return w.handle == 0x0004; });
    EXPECT_TRUE(found != walk.end() && size == found->span &&
                std::equal(table.begin() + found->offset, table.begin() + found->offset + size,
                           static_cast<const UINT8*>(copy)))
        << "the copy is not the structure";
    fw.ClearFaults();  // the copy is the caller's to release
    fw.SystemTable()->BootServices->FreePool(copy);
  }
  step(copied);
  return results;
}

TEST_P(FullBoardSweep, EditsAfterReadyToBoot) {
  std::map<std::string, unsigned> counts;
  std::vector<EFI_STATUS> cleanResults;
  {
    Board board(GetParam());
    ASSERT_EQ(board.Fw().LoadDriver(), EFI_SUCCESS);
    board.Fw().SignalReadyToBoot();
    const std::size_t from = board.Fw().Trace().size();
    cleanResults = RunEdits(board.Protocol(), board.Fw());
    counts = CountCalls(board.Fw(), from);
  }
  for (EFI_STATUS status : cleanResults)
    ASSERT_EQ(status, EFI_SUCCESS);
  Totals totals;
  for (const char* service :
       {"UnLock", "Lock", "FreePool", "AllocatePool", "AllocatePages", "FreePages"}) {
    const unsigned count = counts[service];
    totals.calls += count;
    for (unsigned nth = 1; nth <= count; ++nth) {
      for (const Fault& fault : FaultsFor(service, nth)) {
        ++totals.runs;
        SCOPED_TRACE(fault.Name());
        Board board(GetParam());
        ASSERT_EQ(board.Fw().LoadDriver(), EFI_SUCCESS);
        board.Fw().SignalReadyToBoot();
        Arm(board.Fw(), fault);
        RunEdits(board.Protocol(), board.Fw());
        board.Fw().ClearFaults();
        EFI_LEGACY_REGION2_PROTOCOL* region = board.Fw().LegacyRegionInterface();
        if (fault.service == "Lock" && region != nullptr) {
          region->Lock(region, 0xE0000, 0x20000, nullptr);
        }
        const auto violations = sim::CheckInvariants(
            board.Fw(), {.allowedBootBlocks = fault.service == "FreePool" ? 1u : 0u});
        EXPECT_TRUE(violations.empty()) << sim::FormatViolations(violations);
      }
    }
  }
  Report("edits after ready-to-boot", GetParam(), totals);
}

// The board as it is keeps the names its sweeps always had.
std::string SweepName(const testing::TestParamInfo<SweepBoard>& info) {
  static const char* const kNames[] = {"Hob",
                                       "Reads",
                                       "HobBothEntryPoints",
                                       "HobBothEntryPointsUefiOnlyAbove4GiB",
                                       "HobSmbios3OnlyUefiOnlyAbove4GiB",
                                       "Ddr4Ddr5Hob",
                                       "Ddr4Ddr5Reads"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Spd, FullBoardSweep,
    testing::Values(
        SweepBoard{"SPD HOB", "full-board.yaml", SpdSource::Hob, kEntryPointsSmbios2, true, false},
        SweepBoard{"ReadSpdByte", "full-board.yaml", SpdSource::Reads, kEntryPointsSmbios2, true,
                   false},
        SweepBoard{"SPD HOB, both entry points", "full-board.yaml", SpdSource::Hob,
                   kEntryPointsSmbios2And3, true, false},
        SweepBoard{"SPD HOB, both entry points, no CSM, memory above 4 GiB", "full-board.yaml",
                   SpdSource::Hob, kEntryPointsSmbios2And3, false, true},
        SweepBoard{"SPD HOB, SMBIOS 3 only, no CSM, memory above 4 GiB", "full-board.yaml",
                   SpdSource::Hob, kEntryPointsSmbios3, false, true},
        SweepBoard{"today's modules, SPD HOB", "full-board-ddr4-ddr5.yaml", SpdSource::Hob,
                   kEntryPointsSmbios2, true, false},
        SweepBoard{"today's modules, ReadSpdByte", "full-board-ddr4-ddr5.yaml", SpdSource::Reads,
                   kEntryPointsSmbios2, true, false}),
    SweepName);

}  // namespace
}  // namespace lifecycle_test

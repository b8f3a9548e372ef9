#include "fuzz/boot_checks.h"

#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_checks.h"
#include "sim/invariants.h"

namespace fuzz {

namespace {

using model::Bytes;
using model::HexText;

// The first differing byte of two buffers, for messages.
std::string FirstDifference(const Bytes& expected, const std::uint8_t* actual,
                            std::size_t actualSize) {
  if (expected.size() != actualSize) {
    return "lengths " + std::to_string(expected.size()) + " (model) and " +
           std::to_string(actualSize) + " (driver)";
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i]) {
      return "byte " + HexText(i) + ": the model has " + HexText(expected[i]) + ", the driver " +
             HexText(actual[i]);
    }
  }
  return "";
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char cell[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
    text += cell;
  }
  return text;
}

// Fails with the message; with FUZZ_DEBUG set in the environment, the firmware's call trace
// first, for the one who looks into the failure.
[[noreturn]] void Failed(const std::string& message) {
  if (std::getenv("FUZZ_DEBUG") != nullptr) {
    std::fprintf(stderr, "%s", sim::Firmware::Current().FormatTrace().c_str());
  }
  Fail(message);
}

std::size_t Count(const std::vector<sim::PoolBlock>& blocks, EFI_MEMORY_TYPE type) {
  std::size_t n = 0;
  for (const sim::PoolBlock& block : blocks)
    n += block.type == type;
  return n;
}

// Board data the updates could apply: a variable of theirs, or a variable read the firmware is
// made to answer with a warning (which leaves the pool's bytes in the buffer as data).
bool HasBoardData(const tools::PlatformDescription& d) {
  for (const tools::Fault& fault : d.faults) {
    if (fault.service == "GetVariable" && !EFI_ERROR(fault.status)) return true;
  }
  for (const tools::Variable& v : d.variables) {
    if (v.name == "SLOTS DATA" || v.name == "ONBOARD DEV DATA" ||
        v.name == "ONBOARD DEV EXTENDED DATA" || v.name == "MEMORY DATA") {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<model::FaultRule> FaultRules(const std::vector<tools::Fault>& faults) {
  std::vector<model::FaultRule> rules;
  for (const tools::Fault& fault : faults) {
    if (fault.kind == tools::Fault::Kind::Service)
      rules.push_back({fault.service, fault.nth, fault.status});
  }
  return rules;
}

model::LegacySide LegacySideOf(const tools::PlatformDescription& d, const sim::Firmware& fw) {
  model::LegacySide legacy;
  legacy.region2 = d.legacy.region2;
  legacy.bios = d.legacy.bios;
  legacy.imageService = d.legacy.imageService;
  legacy.memory = fw.ReadPhysical(model::kLegacyStart, model::kLegacyEnd - model::kLegacyStart);
  if (d.legacy.imageService)
    legacy.moduleSize = const_cast<sim::Firmware&>(fw).LegacyImage().ModuleSize();
  if (d.legacy.bios) {
    for (const sim::Csm16::Area& area : const_cast<sim::Firmware&>(fw).Csm().Areas()) {
      if (area.name == "CSM16 function 6 heap") {
        legacy.heapStart = area.start;
        legacy.heapSize = area.size;
      }
    }
    legacy.fSegmentHeapNext = const_cast<sim::Firmware&>(fw).Csm().FSegmentHeapNext();
  }
  return legacy;
}

CheckedBoot::CheckedBoot(tools::BootSession& session, const tools::PlatformDescription& d)
    : session_(session), d_(d), model_(model::ModelOf(d)) {}

void CheckedBoot::CheckCalls(std::size_t from, std::size_t modelFrom, const char* phase) const {
  const std::vector<sim::TraceEntry>& trace = session_.Fw().Trace();
  const std::vector<std::string>& services = model_.Calls().Calls();
  const std::vector<std::string>& arguments = model_.Calls().Arguments();
  const std::size_t expected = services.size() - modelFrom;
  const std::size_t actual = trace.size() - from;
  // The first call where the driver's and the model's differ: another service, or arguments
  // that do not begin as the model's.
  auto same = [&](std::size_t i) {
    const sim::TraceEntry& entry = trace[from + i];
    const std::string& prefix = arguments[modelFrom + i];
    return entry.service == services[modelFrom + i] &&
           entry.detail.compare(0, prefix.size(), prefix) == 0;
  };
  std::size_t at = 0;
  while (at < expected && at < actual && same(at))
    ++at;
  if (at == expected && at == actual) return;
  if (std::getenv("FUZZ_DEBUG") != nullptr) {
    for (std::size_t i = 0; i < expected; ++i) {
      std::fprintf(stderr, "model %zu %s %s\n", i, services[modelFrom + i].c_str(),
                   arguments[modelFrom + i].c_str());
    }
  }
  std::string message = std::string(phase) +
                        ": the driver's firmware calls part from the model's at call " +
                        std::to_string(at) + ": the model has ";
  message += at < expected ? services[modelFrom + at] + " " + arguments[modelFrom + at]
                           : std::string("no more calls");
  message += "; the driver made:";
  for (std::size_t i = at < 8 ? 0 : at - 8; i < std::min(actual, at + 3); ++i) {
    const sim::TraceEntry& entry = trace[from + i];
    message += "\n    " + std::to_string(i) + (i == at ? " > " : "   ") + entry.service + " " +
               entry.detail + " : " + sim::StatusName(entry.status);
  }
  Failed(message);
}

void CheckedBoot::CheckBlocks(const char* phase) const {
  const std::vector<sim::PoolBlock> blocks = session_.Fw().OutstandingBlocks();
  const std::size_t boot = Count(blocks, EfiBootServicesData);
  const std::size_t runtime = Count(blocks, EfiRuntimeServicesData);
  const std::size_t expectedBoot = bootBlocksBefore_ + model_.OutstandingBootBlocks();
  const std::size_t expectedRuntime = runtimeBlocksBefore_ + model_.OutstandingRuntimeBlocks();
  if (boot != expectedBoot || runtime != expectedRuntime) {
    Failed(std::string(phase) + ": the driver holds " + std::to_string(boot) +
           " boot-services and " + std::to_string(runtime) +
           " runtime pool blocks; the model says " + std::to_string(expectedBoot) + " and " +
           std::to_string(expectedRuntime));
  }
}

void CheckedBoot::CheckTable(const char* phase) const {
  const sim::DriverView view = sim::ReadDriverView();
  const model::TableState& table = model_.Table();
  if (view.base == nullptr) Failed(std::string(phase) + ": the driver holds no table");
  if (view.inLegacyRegion != table.inLegacyRegion) {
    Failed(std::string(phase) + ": the table lies " +
           (view.inLegacyRegion ? "in the legacy region" : "in runtime pool") +
           "; the model says it must lie " +
           (table.inLegacyRegion ? "in the legacy region" : "in runtime pool"));
  }
  if (table.inLegacyRegion && reinterpret_cast<std::uintptr_t>(view.base) != table.legacyAddress) {
    Failed(std::string(phase) + ": the table lies at " +
           HexText(reinterpret_cast<std::uintptr_t>(view.base)) + "; the CSM16 gave " +
           HexText(table.legacyAddress));
  }
  if (view.bufferLength != table.buffer.size()) {
    Failed(std::string(phase) + ": BufferLength " + std::to_string(view.bufferLength) +
           "; the model says " + std::to_string(table.buffer.size()));
  }
  const std::string difference =
      model_.SpareBytesKnown()
          ? FirstDifference(table.buffer, view.base, view.bufferLength)
          : FirstDifference(table.InUse(), view.base,
                            std::min<std::size_t>(table.InUse().size(), view.bufferLength));
  if (!difference.empty())
    Failed(std::string(phase) + ": the table differs from the model's: " + difference);
  if (view.fromDriverState && view.highestHandle != table.highest) {
    Failed(std::string(phase) + ": HighestHandle " + HexText(view.highestHandle) +
           "; the model says " + HexText(table.highest));
  }
}

void CheckedBoot::CheckEntryPoint(const char* phase) const {
  const sim::DriverView view = sim::ReadDriverView();
  const sim::TableModel table = model_.TableView();
  const auto base = reinterpret_cast<std::uintptr_t>(view.base);
  // Each entry point of the build where the model says it lies (the F-segment area it was
  // given, or its runtime pool copy), holding the model's bytes; none other in use.
  auto check = [&](const char* which, const std::uint8_t* entryPoint, bool inFSegment,
                   std::uintptr_t place, const Bytes& expected) {
    const auto at = reinterpret_cast<std::uintptr_t>(entryPoint);
    if (entryPoint == nullptr) Failed(std::string(phase) + ": the " + which + " is missing");
    if (inFSegment) {
      if (at != place) {
        Failed(std::string(phase) + ": the " + which + " lies at " + HexText(at) +
               "; the legacy BIOS's place for it is " + HexText(place));
      }
    } else {
      const std::optional<sim::PoolBlock> block = session_.Fw().BlockAt(entryPoint);
      if (!block || block->type != EfiRuntimeServicesData || block->address != at) {
        Failed(std::string(phase) + ": the " + which + " at " + HexText(at) +
               " is not its runtime pool copy; the model keeps it there");
      }
    }
    const std::string difference = FirstDifference(expected, entryPoint, expected.size());
    if (!difference.empty()) {
      Failed(std::string(phase) + ": the " + which + " differs from the model's: " + difference +
             "\n    the model's:  " + HexBytes(expected.data(), expected.size()) +
             "\n    the driver's: " + HexBytes(entryPoint, expected.size()));
    }
  };
  if (model_.PublishesSmbios2()) {
    check("2.x entry point", view.entryPoint, model_.EntryPointInFSegment(),
          model_.EntryPointAddress(), table.EntryPoint(static_cast<std::uint32_t>(base)));
    if (base + table.Used() > model::kFourGiB) {
      Failed(std::string(phase) + ": the table at " + HexText(base) +
             " does not lie below 4 GiB, where the 2.x entry point's address can name it");
    }
  } else if (view.entryPoint != nullptr) {
    Failed(std::string(phase) + ": a 2.x entry point is in use in a build without one");
  }
  if (model_.PublishesSmbios3()) {
    check("SMBIOS 3 entry point", view.entryPoint3, model_.EntryPoint3InFSegment(),
          model_.EntryPoint3Address(), table.EntryPoint3(base));
  } else if (view.entryPoint3 != nullptr) {
    Failed(std::string(phase) + ": an SMBIOS 3 entry point is in use in a build without one");
  }
  if (model_.TableAbove4GiB() && base < model::kFourGiB) {
    Failed(std::string(phase) + ": the table lies at " + HexText(base) +
           ", below 4 GiB; without a 2.x entry point it stays in the pool's buffer above");
  }
  if (const SmbiosInterface* smbios = session_.Interface()) {
    // The 2.x entry point, or the SMBIOS 3 one in a build that publishes it alone.
    const std::uint8_t* current = model_.PublishesSmbios2() ? view.entryPoint : view.entryPoint3;
    if (smbios->QueryEntryPoint() != current)
      Failed(std::string(phase) +
             ": QueryEntryPoint names another entry point than the one in use");
    if (smbios->QueryTableSize() != view.bufferLength)
      Failed(std::string(phase) + ": QueryTableSize is not the table's BufferLength");
  }
}

void CheckedBoot::CheckProducers() const {
  const SmbiosInterface* smbios = session_.Interface();
  if (smbios == nullptr) return;
  const std::vector<model::Structure> structures = model_.Table().Structures();
  const std::uint8_t* base = sim::ReadDriverView().base;
  EFI_SMBIOS_HANDLE handle = model::kEnumerationHandle;
  for (std::size_t i = 0; i <= structures.size(); ++i) {
    EFI_SMBIOS_TABLE_HEADER* record = nullptr;
    EFI_HANDLE producer = nullptr;
    const EFI_STATUS status = smbios->GetNext(smbios, &handle, nullptr, &record, &producer);
    if (i == structures.size()) {
      if (status != EFI_NOT_FOUND)
        Failed("after start-up: GetNext goes on past the end-of-table structure");
      break;
    }
    const model::Structure& s = structures[i];
    if (status != EFI_SUCCESS || handle != s.handle ||
        reinterpret_cast<const std::uint8_t*>(record) != base + s.offset) {
      Failed("after start-up: GetNext's structure " + std::to_string(i) +
             " is not the table's (handle " + HexText(handle) + ", the table's " +
             HexText(s.handle) + ")");
    }
    // The registry has 200 slots, seeded in table order.
    const EFI_HANDLE expected = i < 200 ? session_.Fw().ImageHandle() : nullptr;
    if (producer != expected) {
      Failed("after start-up: structure " + HexText(s.handle) + " has producer " +
             HexText(reinterpret_cast<std::uintptr_t>(producer)) + "; start-up seeds it with " +
             HexText(reinterpret_cast<std::uintptr_t>(expected)));
    }
  }
}

bool CheckedBoot::StartUp() {
  sim::Firmware& fw = session_.Fw();
  const std::vector<sim::PoolBlock> before = fw.OutstandingBlocks();
  bootBlocksBefore_ = Count(before, EfiBootServicesData);
  runtimeBlocksBefore_ = Count(before, EfiRuntimeServicesData);
  const std::size_t traceFrom = fw.TraceServices().size();
  model_.StartUp(FaultRules(d_.faults));
  const EFI_STATUS status = session_.Start();
  CheckCalls(traceFrom, 0, "start-up");
  if (status != model_.StartStatus()) {
    const model::ImageVerdict& verdict = model_.Verdict();
    std::string why = verdict.acceptable ? "the image is acceptable"
                                         : "the image is not acceptable: " + verdict.reason;
    Failed("start-up returned " + sim::StatusName(status) + "; the model says " +
           sim::StatusName(model_.StartStatus()) + " (" + why + ")");
  }
  CheckBlocks("start-up");
  if (status != EFI_SUCCESS) return false;

  CheckTable("after start-up");
  CheckEntryPoint("after start-up");
  if (!HasBoardData(d_) || !d_.board.present) {
    // Nothing to update from: the published table is the image, sealed.
    const sim::DriverView view = sim::ReadDriverView();
    const std::string difference =
        FirstDifference(model_.Verdict().table, view.base, view.bufferLength);
    if (!difference.empty()) {
      Failed("after start-up without board data: the table is not the sealed image: " + difference);
    }
  }
  const SmbiosInterface* smbios = session_.Interface();
  if ((smbios != nullptr) != model_.InterfaceLocated()) {
    Failed(std::string("after start-up: the interface record is ") +
           (smbios != nullptr ? "installed" : "not installed") + "; the model says otherwise");
  }
  if (smbios != nullptr && (smbios->QueryScratchArea() != nullptr) != model_.ScratchArea()) {
    Failed(
        "after start-up: the scratch area " +
        std::string(model_.ScratchArea() ? "is missing" : "exists though its allocation failed"));
  }
  CheckProducers();
  return true;
}

void CheckedBoot::ReadyToBoot(const model::LegacySide& legacy,
                              const std::vector<model::FaultRule>* faults) {
  sim::Firmware& fw = session_.Fw();
  if (faults != nullptr) {
    model_.SetFaults(*faults);
  }
  const std::size_t traceFrom = fw.TraceServices().size();
  const std::size_t modelFrom = model_.Calls().Calls().size();
  model_.ReadyToBoot(legacy);
  session_.SignalReadyToBoot();
  CheckCalls(traceFrom, modelFrom, "ready-to-boot");
  CheckBlocks("ready-to-boot");
  CheckTable("after ready-to-boot");
  CheckEntryPoint("after ready-to-boot");

  const sim::DriverView view = sim::ReadDriverView();
  auto published = [&](const char* which, const EFI_GUID& guid, bool installed,
                       const std::uint8_t* entryPoint) {
    const void* configuration = fw.ConfigurationTable(guid);
    if (installed) {
      if (configuration != entryPoint) {
        Failed(std::string("after ready-to-boot: the ") + which +
               " configuration table does not name its entry point");
      }
    } else if (configuration != nullptr) {
      Failed(std::string("after ready-to-boot: the ") + which +
             " configuration table is installed though the model has none");
    }
  };
  published("SMBIOS", kSmbiosTableGuid, model_.ConfigurationTableInstalled(), view.entryPoint);
  published("SMBIOS 3", kSmbios3TableGuid, model_.ConfigurationTable3Installed(), view.entryPoint3);
  if (session_.Group1Runs() != model_.Group1Runs() ||
      session_.Group2Runs() != model_.Group2Runs()) {
    Failed("after ready-to-boot: the groups were announced " +
           std::to_string(session_.Group1Runs()) + " and " + std::to_string(session_.Group2Runs()) +
           " times; the model says " + std::to_string(model_.Group1Runs()) + " and " +
           std::to_string(model_.Group2Runs()));
  }
  if (std::getenv("FUZZ_DEBUG") != nullptr) {
    std::fprintf(stderr, "%s", fw.FormatTrace().c_str());
    std::fprintf(
        stderr,
        "ready-to-boot: table %zu bytes %s, entry point %s, SMBIOS 3 entry point %s, language %s, "
        "configuration table %d, groups %u %u, module cell %d\n",
        model_.Table().buffer.size(),
        model_.Table().inLegacyRegion ? HexText(model_.Table().legacyAddress).c_str() : "in pool",
        model_.EntryPointInFSegment() ? HexText(model_.EntryPointAddress()).c_str() : "in pool",
        model_.EntryPoint3InFSegment() ? HexText(model_.EntryPoint3Address()).c_str() : "in pool",
        model_.LanguageStructure() ? "placed" : "not placed", model_.ConfigurationTableInstalled(),
        model_.Group1Runs(), model_.Group2Runs(), model_.ModuleCellWritten());
  }
  if (model_.ModuleCellWritten()) {
    const std::uintptr_t placed = fw.LegacyImage().PlacedAddress();
    const Bytes cell = fw.ReadPhysical(model_.ModuleCellAddress(), 2);
    if (placed == 0 || (cell[0] | cell[1] << 8) != (placed & 0xFFFF))
      Failed("after ready-to-boot: the module cell does not hold the placed module's offset");
  }
}

void CheckedBoot::AddAfterReadyToBoot(std::uint16_t requested) {
  session_.Fw().ClearFaults();
  const SmbiosInterface* smbios = session_.Interface();
  if (smbios == nullptr) return;
  std::uint8_t record[] = {11, 5, 0, 0, 1, 'x', 0, 0};
  const Bytes modelRecord(record, record + sizeof record);
  const std::uint16_t automatic = model_.Table().highest;
  const EFI_STATUS expected = model_.AddAfterReadyToBoot(modelRecord);
  EFI_SMBIOS_HANDLE handle = requested;
  const EFI_STATUS status =
      smbios->Add(smbios, nullptr, &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record));
  if (status != expected) {
    Failed("an Add after ready-to-boot returned " + sim::StatusName(status) + "; the model says " +
           sim::StatusName(expected));
  }
  if (status == EFI_SUCCESS && handle != automatic) {
    Failed("an Add after ready-to-boot gave handle " + HexText(handle) +
           "; the next automatic handle is " + HexText(automatic));
  }
  CheckBlocks("after an Add past ready-to-boot");
  CheckTable("after an Add past ready-to-boot");
  CheckEntryPoint("after an Add past ready-to-boot");
}

}  // namespace fuzz

// Start-up on an arbitrary table image, then sequences of all fifteen operations of the
// interface record and ready-to-boot, with arbitrary records (up to 65535 bytes), handles,
// strings, string numbers and sizes, records that lie inside the live table, null pointers,
// and firmware failures at start-up, during an operation and during ready-to-boot. The
// driver runs beside the model of the table (sim/table_model.h), which knows the right answer.
//
// Input:
//   image        fuzz::ReadImage: as it stands or generated (fuzz/fuzz_input.h)
//   u8 n, n x    start-up failures (at most two): {u8 service, u8 nth (0: every call),
//                u8 status}
//   u8           the board's build settings: bits 0-1 the entry points (modulo 3: 2.x, 2.x and
//                SMBIOS 3, SMBIOS 3 alone), bits 2-4 the minor version SMBIOS 3 names
//   u8           the board: bit 0 the firmware's pool and pages lie above 4 GiB; bits 1-2 its
//                legacy parties (all three; none: no CSM; no Legacy BIOS; no Legacy Region2);
//                bit 3 an operation's failure of AllocatePool or FreePool is one of
//                AllocatePages or FreePages instead
//   then, until the input ends, operations:
//     u8 operation, u8 flags, u16 handle, u16 argument, sized payload (at most 65535 bytes)
//   flags: bit 7  a firmware failure during the operation: bits 0-1 the service (AllocatePool,
//                 FreePool, UnLock, Lock), bits 2-3 the call (1 to 4); for ready-to-boot the
//                 argument picks the service from a longer list and the call;
//          bit 6  the record is a structure of the live table (the payload's length picks it),
//          bit 5  ... given with a size from the argument instead of its span;
//          bit 4  a null pointer where the operation takes one.
//
// What must hold:
//   - start-up accepts the image exactly when the model finds it acceptable (or a failure it
//     was given made it give up, leaving nothing behind), and then holds the model's table,
//     registry and entry point, and the interface record it installs names version 2.6;
//   - after every operation, successful or not: its status and results are the model's
//     (GetNext's structure, handle and producer; FindFreeHandle's handle; a copy's bytes, size
//     and pool type; QueryEntryPoint's entry point; QueryTableSize), the driver's table,
//     buffer length, HighestHandle, registry and entry point are the model's, a caller's record
//     outside the table holds the assigned handle after a success and is untouched otherwise,
//     a failed edit left the table's whole buffer, the entry point and the registry byte for
//     byte, and the state is sound (sim/invariants.h);
//   - ready-to-boot leaves the model's table with the language structure built from the
//     variables below (or, when it was made to fail, possibly without), wherever it placed it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/platform/driver_settings.h"
#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/model_checks.h"
#include "sim/table_model.h"
#include "tools/boot_session.h"
#include "tools/table_image.h"
#include "tools/yaml_fields.h"

namespace {

using fuzz::Bytes;

enum Operation : std::uint8_t {
  kAdd,
  kUpdateString,
  kRemove,
  kGetNext,
  kQueryEntryPoint,
  kQueryScratchArea,
  kQueryTableSize,
  kFindFreeHandle,
  kInsertAutoHandle,
  kInsertWithHandle,
  kEraseByHandle,
  kCopyOutByHandle,
  kCopyOutByType,
  kReplaceByHandle,
  kRefreshEntryPoint,
  kReadyToBoot,
  kOperations
};

const char* const kOperationNames[] = {"Add",
                                       "UpdateString",
                                       "Remove",
                                       "GetNext",
                                       "QueryEntryPoint",
                                       "QueryScratchArea",
                                       "QueryTableSize",
                                       "FindFreeHandle",
                                       "InsertAutoHandle",
                                       "InsertWithHandle",
                                       "EraseByHandle",
                                       "CopyOutByHandle",
                                       "CopyOutByType",
                                       "ReplaceByHandle",
                                       "RefreshEntryPoint",
                                       "ready-to-boot"};

const char* const kEditServices[] = {"AllocatePool", "FreePool", "UnLock", "Lock"};
const char* const kPageServices[] = {"AllocatePages", "FreePages"};
const char* const kStartUpServices[] = {
    "AllocatePool",   "FreePool",      "LocateHandleBuffer",       "HandleProtocol", "ReadSection",
    "LocateProtocol", "CreateEventEx", "InstallProtocolInterface", "AllocatePages"};
// SetMem and CopyMem have no status: a "failed" one would build a language structure of
// whatever the buffer held, which no rule describes.
const char* const kReadyToBootServices[] = {
    "AllocatePool",   "FreePool",        "UnLock",
    "Lock",           "GetVariable",     "LocateHandleBuffer",
    "HandleProtocol", "FarCall86",       "CreateEventEx",
    "CloseEvent",     "SignalEvent",     "InstallConfigurationTable",
    "LocateProtocol", "GetLegacyModule", "PlaceInLegacyRegion",
    "AllocatePages",  "FreePages"};

template <typename T, std::size_t N>
constexpr std::size_t Count(const T (&)[N]) {
  return N;
}

// The language structure ready-to-boot builds from the variables the target offers:
// "PlatformLangCodes" = "en-US;fr-FR", "PlatformLang" = "fr-FR".
Bytes LanguageStructure() {
  Bytes s = {13, 0x16, 0, 0, 2, 0};
  s.resize(0x15, 0);
  s.push_back(2);  // the current language: the second
  for (const char* name : {"en|US|iso8859-1", "fr|FR|iso8859-1"}) {
    s.insert(s.end(), name, name + std::strlen(name));
    s.push_back(0);
  }
  s.push_back(0);
  return s;
}

// Everything a failed operation must leave as it was.
struct State {
  const std::uint8_t* base;
  std::uint16_t bufferLength;
  std::uint16_t highestHandle;
  Bytes buffer;
  const std::uint8_t* entryPointAddress;
  Bytes entryPoint;
  const std::uint8_t* entryPoint3Address;
  Bytes entryPoint3;
  Bytes registry;
  bool operator==(const State&) const = default;
};

State Capture() {
  const CoreState& core = gDriver.Core;
  State s{core.Table.Base,
          core.Table.BufferLength,
          core.Table.HighestHandle,
          Bytes(core.Table.Base, core.Table.Base + core.Table.BufferLength),
          core.CurrentEntryPoint,
          Bytes(core.CurrentEntryPoint, core.CurrentEntryPoint + 0x1F),
          core.CurrentSmbios3EntryPoint,
          Bytes(core.CurrentSmbios3EntryPoint, core.CurrentSmbios3EntryPoint + 0x18),
          {}};
  const auto* registry = reinterpret_cast<const std::uint8_t*>(core.Registry);
  s.registry.assign(registry, registry + sizeof core.Registry);
  return s;
}

bool IsEdit(std::uint8_t op) {
  return op == kAdd || op == kUpdateString || op == kRemove || op == kInsertAutoHandle ||
         op == kInsertWithHandle || op == kEraseByHandle || op == kReplaceByHandle;
}

bool InFSegment(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  return at >= 0xF0000 && at < 0x100000;
}

// The record an operation is given.
struct Argument {
  sim::ModelRecord record;  // as an insertion takes it (Size bytes)
  Bytes memory;             // Add's record and what follows it; UpdateString's string
  std::uint8_t* address = nullptr;
  std::uint16_t size = 0;
  std::uint8_t* host = nullptr;  // the caller's own block, when not in the table
  Bytes hostBytes;               // what it held
};

Argument MakeArgument(sim::Firmware& fw, const sim::TableModel& model, std::uint8_t op,
                      std::uint8_t flags, std::uint16_t argument, const Bytes& payload) {
  Argument a;
  if (flags & 0x40) {
    const std::size_t index = payload.size() % model.Structures().size();
    const std::size_t offset = model.OffsetOf(index);
    const Bytes& structure = model.Structures()[index];
    std::size_t size = structure.size();
    if (flags & 0x20) size = 1 + argument % (model.Used() - offset);
    a.address = gDriver.Core.Table.Base + offset;
    a.size = static_cast<std::uint16_t>(size);
    a.record = {model.BytesAt(offset, size), true};
    a.memory = structure;
    return a;
  }
  Bytes bytes = payload;
  if (op == kAdd) {
    // Add measures its record: the caller's memory holds a closing NUL pair after Length.
    bytes.insert(bytes.end(), {0, 0});
    const std::size_t length = bytes.size() >= 2 ? bytes[1] : 0;
    bytes.resize(std::max<std::size_t>({bytes.size(), length + 2, 6}), 0);
  } else if (op == kUpdateString) {
    bytes.insert(bytes.end(), {0, 0});
  }
  a.host = static_cast<std::uint8_t*>(fw.HostAllocate(bytes.size() + 1));
  if (!bytes.empty()) std::memcpy(a.host, bytes.data(), bytes.size());
  a.hostBytes = bytes;
  a.address = a.host;
  a.size = static_cast<std::uint16_t>(payload.size());
  a.record = {payload, false};
  a.memory = bytes;
  return a;
}

std::string TextOf(const Bytes& memory) {
  std::size_t n = 0;
  while (n < memory.size() && memory[n] != 0)
    ++n;
  return std::string(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(n));
}

// The table is where ready-to-boot put it: the model follows. Whether the Legacy Region2
// interface is kept only matters for an edit when the table or the entry point lies in the
// legacy region, which needs the interface.
void FollowPlacement(sim::TableModel& model, const sim::DriverView& view) {
  if (view.inLegacyRegion && !model.InLegacyRegion()) model.MoveToLegacyArea(model.BufferLength());
  const bool inFSegment = InFSegment(view.entryPoint) || InFSegment(view.entryPoint3);
  model.SetEntryPointInFSegment(inFSegment);
  model.SetLegacyRegionKnown(view.inLegacyRegion || inFSegment);
}

void Check(bool holds, const std::string& what) {
  if (!holds) fuzz::Fail(what);
}

// The bytes the CSM16's function 6 can hand out.
std::size_t HeapSize(sim::Firmware& fw) {
  for (const sim::Csm16::Area& area : fw.Csm().Areas()) {
    if (area.name == "CSM16 function 6 heap") return area.size;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const Bytes image = fuzz::ReadImage(in);
  const sim::ImageModel verdict = sim::ReadTableImage(image.data(), image.size());

  tools::PlatformDescription d;
  d.file = "fuzz-input";
  d.board.present = false;
  d.table.table = image;
  d.table.volume = tools::BuildTableVolume(d.table.table, d.table.subtype);
  d.variables.push_back({"PlatformLangCodes", kGlobalVariableGuid,
                         Bytes{'e', 'n', '-', 'U', 'S', ';', 'f', 'r', '-', 'F', 'R', 0}});
  d.variables.push_back({"PlatformLang", kGlobalVariableGuid, Bytes{'f', 'r', '-', 'F', 'R', 0}});
  bool freePoolFailed = false;
  for (std::uint8_t n = in.U8() % 3; n > 0; --n) {
    tools::Fault fault;
    fault.service = kStartUpServices[in.U8() % Count(kStartUpServices)];
    fault.nth = in.U8() % 8;
    fault.status = fuzz::kFaultStatuses[in.U8() % fuzz::kFaultStatuses.size()];
    if (!EFI_ERROR(fault.status) && fault.service != "ReadSection") fault.status = EFI_DEVICE_ERROR;
    freePoolFailed |= fault.service == "FreePool";
    d.faults.push_back(fault);
  }
  const bool startUpFaulted = !d.faults.empty();
  const std::uint8_t build = in.U8();
  d.settings.EntryPoints = build % 3;
  d.settings.Smbios3Minor = (build >> 2) & 7;
  const bool smbios2 = d.settings.EntryPoints != kEntryPointsSmbios3;
  const bool smbios3 = d.settings.EntryPoints != kEntryPointsSmbios2;
  const std::uint8_t board = in.U8();
  d.memoryAbove4GiB = (board & 0x01) != 0;
  const std::uint8_t parties = (board >> 1) & 3;
  d.legacy.region2 = parties != 1 && parties != 3;
  d.legacy.bios = parties == 0 || parties == 3;
  d.legacy.imageService = parties != 1;
  const bool csm = d.legacy.region2 && d.legacy.bios;
  const bool pageFaults = (board & 0x08) != 0;

  tools::BootSession session(d);
  sim::Firmware& fw = session.Fw();
  const EFI_STATUS started = session.Start();
  fw.ClearFaults();
  // Boot-services blocks a failed FreePool left behind.
  std::size_t leaked = freePoolFailed ? fw.OutstandingBlocks(EfiBootServicesData).size() : 0;
  if (started != EFI_SUCCESS) {
    Check(startUpFaulted || !verdict.acceptable, "start-up refused an acceptable image");
    Check(startUpFaulted || started == EFI_VOLUME_CORRUPTED,
          "start-up refused an image without EFI_VOLUME_CORRUPTED");
    fuzz::CheckSound(fw, {.allowedBootBlocks = leaked}, "after a start-up that gave up");
    return 0;
  }
  Check(verdict.acceptable, "start-up accepted an image it must refuse: " + verdict.reason);
  const SmbiosInterface* smbios = session.Interface();
  if (smbios == nullptr) {
    Check(startUpFaulted, "start-up installed no interface");
    return 0;
  }
  // The version a caller of the PI interface reads before it calls.
  Check(smbios->MajorVersion == 2 && smbios->MinorVersion == 6,
        "the interface record names version " + std::to_string(smbios->MajorVersion) + "." +
            std::to_string(smbios->MinorVersion) + ", not 2.6");
  sim::TableModel model(verdict, fw.ImageHandle());
  model.SetEntryPoints(smbios2, smbios3);
  model.SetPoolAbove4GiB(d.memoryAbove4GiB);
  model.SetSmbios3Version(d.settings.Smbios3Major, d.settings.Smbios3Minor,
                          d.settings.Smbios3Docrev);
  fuzz::CheckAgainstModel(model, "after start-up");
  fuzz::CheckSound(fw, {.registryOnlyTableHandles = true, .allowedBootBlocks = leaked},
                   "after start-up");
  const void* scratch = smbios->QueryScratchArea();
  if (scratch != nullptr || !startUpFaulted) {
    const std::optional<sim::PoolBlock> block = fw.BlockAt(scratch);
    Check(block && block->address == reinterpret_cast<std::uintptr_t>(scratch) &&
              block->type == EfiRuntimeServicesData && block->size >= image.size(),
          "the scratch area is not a runtime pool block as long as the image");
  }

  EFI_BOOT_SERVICES* bs = fw.SystemTable()->BootServices;
  const Bytes language = LanguageStructure();
  bool published = false;
  std::uint16_t walk = 0xFFFE;

  while (!in.AtEnd()) {
    const std::uint8_t op = in.U8() % kOperations;
    const std::uint8_t flags = in.U8();
    const std::uint16_t handle = in.U16();
    const std::uint16_t argument = in.U16();
    const Bytes payload = in.Sized();
    const std::string name = kOperationNames[op];
    const bool null = (flags & 0x10) != 0;

    Argument a = MakeArgument(fw, model, op, flags, argument, payload);
    const State before = Capture();
    const sim::DriverView view = sim::ReadDriverView();

    sim::FaultPlan plan;
    std::string faulted;
    if (flags & 0x80) {
      unsigned nth = ((flags >> 2) & 3) + 1;
      faulted = pageFaults && (flags & 3) < 2 ? kPageServices[flags & 1] : kEditServices[flags & 3];
      if (op == kReadyToBoot) {
        faulted = kReadyToBootServices[argument % Count(kReadyToBootServices)];
        nth = (argument >> 8) % 16 + 1;
      }
      const EFI_STATUS failure = faulted == "AllocatePool" || faulted == "AllocatePages"
                                     ? EFI_OUT_OF_RESOURCES
                                     : EFI_DEVICE_ERROR;
      fw.FailNthCall(faulted, nth, failure);
      plan = sim::FaultPlan(faulted, nth, failure);
    }

    EFI_STATUS status = EFI_SUCCESS;
    EFI_STATUS expected = EFI_SUCCESS;
    std::uint16_t assigned = 0;  // the handle an insertion writes into the caller's record
    VOID* copy = nullptr;
    UINT16 copySize = 0;
    std::optional<std::size_t> copied;  // the structure a copy must hold
    bool copyOperation = false;
    auto* record = a.address;
    switch (op) {
      case kAdd: {
        EFI_SMBIOS_HANDLE h = handle;
        std::uint16_t expectedHandle = handle;
        const auto producer = reinterpret_cast<EFI_HANDLE>(std::uintptr_t{argument});
        if (null) {
          expected = EFI_INVALID_PARAMETER;
          status = smbios->Add(
              smbios, producer, (argument & 1) ? nullptr : &h,
              (argument & 1) ? reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record) : nullptr);
        } else {
          expected = model.Add(producer, &expectedHandle, a.memory, a.record.inTable, plan);
          status =
              smbios->Add(smbios, producer, &h, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record));
          Check(h == expectedHandle, "Add left handle " + std::to_string(h) + ", the model's " +
                                         std::to_string(expectedHandle));
          assigned = expectedHandle;
        }
        break;
      }
      case kUpdateString: {
        EFI_SMBIOS_HANDLE h = handle;
        UINTN number = (argument & 0x8000) ? (UINTN{1} << 32) + (argument & 0xFF) : argument % 257;
        if (null) {
          expected = EFI_INVALID_PARAMETER;
          status =
              smbios->UpdateString(smbios, &h, (argument & 1) ? nullptr : &number,
                                   (argument & 1) ? reinterpret_cast<CHAR8*>(record) : nullptr);
        } else {
          expected = model.UpdateString(handle, number, TextOf(a.memory), plan);
          status = smbios->UpdateString(smbios, &h, &number, reinterpret_cast<CHAR8*>(record));
        }
        Check(h == handle, "UpdateString changed the caller's handle");
        break;
      }
      case kRemove:
        expected = model.Remove(handle, plan);
        status = smbios->Remove(smbios, handle);
        break;
      case kGetNext: {
        EFI_SMBIOS_HANDLE h = (argument & 1) ? walk : handle;
        const EFI_SMBIOS_TYPE type = static_cast<EFI_SMBIOS_TYPE>(argument >> 8);
        EFI_SMBIOS_TYPE filter = type;
        // Sentinels: what GetNext must not write without a result.
        auto* const untouched = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(std::uintptr_t{8});
        const auto unset = reinterpret_cast<EFI_HANDLE>(std::uintptr_t{16});
        EFI_SMBIOS_TABLE_HEADER* found = untouched;
        EFI_HANDLE producer = unset;
        if (null) {
          expected = EFI_INVALID_PARAMETER;
          status = smbios->GetNext(smbios, (argument & 4) ? nullptr : &h, nullptr,
                                   (argument & 4) ? &found : nullptr, nullptr);
          break;
        }
        const sim::TableModel::Found result = model.GetNext(h, (argument & 2) ? &type : nullptr);
        expected = result.status;
        status = smbios->GetNext(smbios, &h, (argument & 2) ? &filter : nullptr, &found,
                                 (argument & 4) ? &producer : nullptr);
        Check(h == result.handle, "GetNext left handle " + std::to_string(h) + ", the model's " +
                                      std::to_string(result.handle));
        if (result.index) {
          Check(reinterpret_cast<std::uint8_t*>(found) == view.base + model.OffsetOf(*result.index),
                "GetNext returned another structure than the model's");
          Check(!(argument & 4) || producer == result.producer,
                "GetNext reported another producer than the model's");
        } else {
          Check(found == untouched && producer == unset,
                "GetNext wrote a record or producer without a result");
        }
        walk = h;
        break;
      }
      case kQueryEntryPoint: {
        // The 2.x entry point, or the SMBIOS 3 one in a build that publishes it alone.
        const auto* ep = static_cast<const std::uint8_t*>(smbios->QueryEntryPoint());
        const auto address = reinterpret_cast<std::uintptr_t>(view.base);
        const Bytes should = smbios2 ? model.EntryPoint(static_cast<std::uint32_t>(address))
                                     : model.EntryPoint3(address);
        Check(ep == (smbios2 ? view.entryPoint : view.entryPoint3),
              "QueryEntryPoint is not the entry point in use");
        Check(std::memcmp(ep, should.data(), should.size()) == 0,
              "QueryEntryPoint's entry point is not the model's");
        break;
      }
      case kQueryScratchArea:
        Check(smbios->QueryScratchArea() == scratch, "the scratch area moved");
        break;
      case kQueryTableSize:
        Check(smbios->QueryTableSize() == model.BufferLength(),
              "QueryTableSize is not the model's buffer length");
        break;
      case kFindFreeHandle:
        Check(smbios->FindFreeHandle() == model.FindFreeHandle(),
              "FindFreeHandle is not the model's lowest free handle");
        break;
      case kInsertAutoHandle:
        expected = null ? EFI_INVALID_PARAMETER : model.Insert(a.record, 0xFFFF, plan, &assigned);
        status = smbios->InsertAutoHandle(null ? nullptr : record, a.size);
        break;
      case kInsertWithHandle:
        expected = null ? EFI_INVALID_PARAMETER : model.Insert(a.record, handle, plan, &assigned);
        status = smbios->InsertWithHandle(handle, null ? nullptr : record, a.size);
        break;
      case kEraseByHandle:
        expected = model.EraseByHandle(handle, plan);
        status = smbios->EraseByHandle(handle);
        break;
      case kCopyOutByHandle:
      case kCopyOutByType: {
        copyOperation = true;
        const bool byType = op == kCopyOutByType;
        const auto type = static_cast<std::uint8_t>(handle);
        const auto n = static_cast<std::uint8_t>(argument);
        if (null) {
          expected = EFI_INVALID_PARAMETER;
          VOID** buffer = (argument & 0x100) ? nullptr : &copy;
          UINT16* length = (argument & 0x100) ? &copySize : nullptr;
          status = byType ? smbios->CopyOutByType(type, n, buffer, length)
                          : smbios->CopyOutByHandle(handle, buffer, length);
          break;
        }
        const sim::TableModel::Copy result =
            byType ? model.CopyOutByType(type, n, plan) : model.CopyOutByHandle(handle, plan);
        expected = result.status;
        copied = result.index;
        status = byType ? smbios->CopyOutByType(type, n, &copy, &copySize)
                        : smbios->CopyOutByHandle(handle, &copy, &copySize);
        break;
      }
      case kReplaceByHandle:
        expected = null ? (model.Find(handle) ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND)
                        : model.ReplaceByHandle(handle, a.record, plan);
        status = smbios->ReplaceByHandle(handle, null ? nullptr : record, a.size);
        assigned = handle;
        break;
      case kRefreshEntryPoint:
        status = smbios->RefreshEntryPoint();
        break;
      case kReadyToBoot: {
        // Whether the language structure went in is certain only when nothing was made to
        // fail, at start-up (which may have left ready-to-boot unregistered) or now.
        std::vector<sim::TableModel> outcomes;
        if (!published) {
          sim::TableModel built = model;
          sim::FaultPlan none;
          (void)built.PutLanguageStructure(language, none);
          outcomes.push_back(built);
          if (startUpFaulted || plan.Any()) outcomes.push_back(model);
        } else {
          outcomes.push_back(model);
        }
        session.SignalReadyToBoot();
        fw.ClearFaults();
        if (faulted == "Lock") fuzz::RelockLegacyRegion(fw);
        const sim::DriverView placed = sim::ReadDriverView();
        std::vector<std::string> differences;
        bool matched = false;
        for (sim::TableModel& outcome : outcomes) {
          FollowPlacement(outcome, placed);
          const std::vector<std::string> found = sim::CompareWithModel(outcome, placed);
          if (found.empty()) {
            model = outcome;
            matched = true;
            break;
          }
          if (differences.empty()) differences = found;
        }
        if (!matched) {
          fuzz::Fail("after ready-to-boot the driver's state is not the model's:\n" +
                     sim::FormatViolations(differences));
        }
        // Without the CSM nothing goes below 1 MiB.
        if (!csm) {
          Check(!placed.inLegacyRegion, "ready-to-boot placed the table without a CSM");
          Check(!InFSegment(placed.entryPoint3),
                "ready-to-boot placed the SMBIOS 3 entry point without a CSM");
          Check(d.legacy.region2 || !InFSegment(placed.entryPoint),
                "ready-to-boot placed the entry point without Legacy Region2");
        }
        // With every party present and nothing made to fail, the table goes into the legacy
        // region when the CSM16's heap can hold it, and the entry point into the F segment.
        if (csm && outcomes.size() == 1 && !published && model.BufferLength() <= HeapSize(fw)) {
          Check(placed.inLegacyRegion, "ready-to-boot left the table in pool memory");
          Check(!smbios2 || placed.entryPoint == reinterpret_cast<const std::uint8_t*>(
                                                     fw.Csm().EntryPointAreaAddress()),
                "ready-to-boot left the entry point outside its F-segment area");
          Check(!smbios3 || InFSegment(placed.entryPoint3),
                "ready-to-boot left the SMBIOS 3 entry point outside the F segment");
        }
        published = true;
        break;
      }
    }
    fw.ClearFaults();
    if (op != kReadyToBoot) fuzz::CheckStatus(name.c_str(), status, expected);

    if (copyOperation) {
      if (copied) {
        const Bytes& structure = model.Structures()[*copied];
        const std::optional<sim::PoolBlock> block = fw.BlockAt(copy);
        Check(copy != nullptr && copySize == structure.size() &&
                  std::memcmp(copy, structure.data(), structure.size()) == 0,
              name + "'s copy is not the structure's bytes");
        Check(block && block->type == EfiBootServicesData && block->size == structure.size(),
              name + "'s copy is not a boot-services block of the structure's span");
        bs->FreePool(copy);
      } else if (!null) {
        Check(copy == nullptr && copySize == 0, name + " failed without a null copy of size 0");
      }
    }
    if (faulted == "FreePool") leaked = fw.OutstandingBlocks(EfiBootServicesData).size();
    if (a.host != nullptr) {
      Bytes expectedBytes = a.hostBytes;
      const bool writes = op == kAdd || op == kInsertAutoHandle || op == kInsertWithHandle ||
                          op == kReplaceByHandle;
      if (writes && status == EFI_SUCCESS && !null) {
        expectedBytes[2] = static_cast<std::uint8_t>(assigned);
        expectedBytes[3] = static_cast<std::uint8_t>(assigned >> 8);
      }
      Check(expectedBytes.empty() ||
                std::memcmp(a.host, expectedBytes.data(), expectedBytes.size()) == 0,
            name + " left the caller's record other than it must");
      fw.HostFree(a.host);
    }
    if (faulted == "Lock") fuzz::RelockLegacyRegion(fw);
    if (IsEdit(op) && EFI_ERROR(status) && !(Capture() == before)) {
      fuzz::Fail("a failed " + name + " changed the table, the entry point or the registry");
    }
    fuzz::CheckAgainstModel(model, "after " + name);
    // Without a 2.x entry point nothing keeps the table below 4 GiB: it stays in the pool's
    // buffers, wherever they lie.
    if (d.memoryAbove4GiB && !smbios2 && !model.InLegacyRegion()) {
      Check(reinterpret_cast<std::uintptr_t>(gDriver.Core.Table.Base) >= std::uint64_t{1} << 32,
            "the table lies below 4 GiB, though the pool is above and no 2.x entry point names it");
    }
    fuzz::CheckSound(fw, {.allowedBootBlocks = leaked}, "after an operation");
  }
  return 0;
}

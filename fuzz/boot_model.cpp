#include "fuzz/boot_model.h"

#include <array>
#include <cstdio>

#include "driver/platform/uefi_guids.h"
#include "fuzz/language_model.h"
#include "fuzz/update_model.h"

namespace fuzz::model {

namespace {

constexpr EFI_STATUS kOutOfResources = EfiError(9);
constexpr EFI_STATUS kNotFound = EfiError(14);
constexpr EFI_STATUS kBufferTooSmall = EfiError(5);
constexpr EFI_STATUS kVolumeCorrupted = EfiError(10);

constexpr std::uint32_t kSignature = 0x24454649;  // "$EFI"
constexpr std::uintptr_t kBlockPointer = 0xFFF4C;
constexpr std::size_t kBlockModuleCell = 0x10;
constexpr std::size_t kBlockCompatibilityTable = 0x18;
constexpr std::size_t kBlockEntryPoint = 0x1A;
constexpr std::size_t kFSegmentLength = 0x10000;
constexpr std::size_t kEntryPointSize = 31;
constexpr std::size_t kEntryPoint3Size = 24;
constexpr std::uintptr_t kCsm16Entry = 0xF8050;  // F000:8050, where the CSM16's calls go

constexpr std::size_t kLanguageStructureBuffer = 1024;
// The ranges of the legacy region the driver opens, as the trace writes them.
constexpr const char* kSegmentsRange = "start 0xE0000, length 0x20000";
constexpr const char* kFSegmentRange = "start 0xF0000, length 0x10000";
constexpr std::size_t kLanguageCodesBuffer = 256;
constexpr std::size_t kLanguageBuffer = 6;

std::uint8_t Checksum(const Bytes& bytes, std::size_t from, std::size_t count) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < count; ++i)
    sum = static_cast<std::uint8_t>(sum + bytes[from + i]);
  return static_cast<std::uint8_t>(0x100 - sum);
}

}  // namespace

BootModel::BootModel(PlatformModel platform) : platform_(std::move(platform)) {}

// ---- Start-up ---------------------------------------------------------------------------------

void BootModel::StartUp(const std::vector<FaultRule>& faults) {
  calls_.SetFaults(faults);
  auto finish = [&](EFI_STATUS status) { startStatus_ = status; };
  const bool smbios2 = PublishesSmbios2();
  const bool smbios3 = PublishesSmbios3();
  // The entry point copies.
  if (smbios2 && !calls_.Allocate(true, kEntryPointSize)) return finish(kOutOfResources);
  if (smbios3 && !calls_.Allocate(true, kEntryPoint3Size)) {
    if (smbios2) calls_.Release(true);
    return finish(kOutOfResources);
  }
  // A board driver dispatched after this one has not installed its record yet.
  board_ = !calls_.Call("LocateProtocol", "BoardInfoProtocol") && platform_.board.present &&
           !platform_.board.dispatchedAfterDriver;
  // Giving up: the section (when held), then the entry point copies, go back to the pool.
  auto giveUp = [&](EFI_STATUS status, bool section) {
    if (section) calls_.Release(false);
    if (smbios2) calls_.Release(true);
    if (smbios3) calls_.Release(true);
    finish(status);
  };

  // The table image section from the one volume offered.
  if (std::optional<EFI_STATUS> fault =
          calls_.Call("LocateHandleBuffer", "ByProtocol, EFI_FIRMWARE_VOLUME2_PROTOCOL")) {
    return giveUp(*fault, false);
  }
  calls_.Received(false);  // the handle buffer
  EFI_STATUS status = 0;
  bool section = false;
  if (std::optional<EFI_STATUS> fault = calls_.Call("HandleProtocol")) {
    status = *fault;
  } else if (std::optional<EFI_STATUS> read =
                 calls_.Call("ReadSection", "file TableImageFile, type 0x18, instance 0")) {
    // A warning hands over nothing here; the volume counts as not having the section.
    status = EFI_ERROR(*read) ? *read : kNotFound;
  } else {
    section = true;
    calls_.Received(false);
  }
  calls_.Release(false);  // the handle buffer
  if (!section) return giveUp(status, false);

  verdict_ = ValidateImage(platform_.section);
  if (!verdict_.acceptable) {
    return giveUp(kVolumeCorrupted, true);
  }
  table_.buffer = verdict_.table;
  table_.highest = verdict_.sealed;
  const std::size_t length = verdict_.table.size();
  if (std::optional<EFI_STATUS> fault =
          calls_.Call("AllocatePool", "EfiRuntimeServicesData, size " + HexText(length))) {
    return giveUp(*fault, true);
  }
  calls_.Received(true);
  if (platform_.memoryAbove4GiB && smbios2) {
    calls_.Release(true);  // above 4 GiB: pages below take its place
    if (!calls_.AllocatePagesBelow4GiB(length)) return giveUp(kOutOfResources, true);
    tablePages_ = true;
  }
  calls_.Release(false);  // the section
  scratch_ = calls_.Allocate(true, length);

  if (board_) {
    calls_.Call("StartHookA");
    calls_.Call("StartHookB");
    calls_.Call("StartHookC");
  }
  RunUpdatePass();
  joined_ = !calls_.Call("CreateEventEx", "type 0x200, TPL_CALLBACK, notify ReadyToBootPublish");
  installed_ = !calls_.Call("InstallProtocolInterface");
  finish(0);
  // The host, as another driver would, locates the record.
  located_ = !calls_.Call("LocateProtocol", "EFI_SMBIOS_PROTOCOL") && installed_;
}

void BootModel::RunUpdatePass() {
  // Without a board record the pass waits: ready-to-boot looks for the record once more.
  if (!pending_ || !board_) return;
  ModelUpdateSteps(platform_, calls_, table_);
  pending_ = false;
}

// ---- Ready-to-boot ----------------------------------------------------------------------------

void BootModel::ReadyToBoot(const LegacySide& legacy) {
  if (!joined_ || published_) return;
  published_ = true;
  memory_ = legacy.memory;
  calls_.Call("CloseEvent");
  BuildLanguageStructure();
  if (pending_) {
    board_ = !calls_.Call("LocateProtocol", "BoardInfoProtocol") && platform_.board.present;
  }
  updatedAtReadyToBoot_ = pending_ && board_;
  RunUpdatePass();
  if (board_) calls_.Call("ReadyToBootHook");
  LocateLegacyInterfaces(legacy);
  if (legacyRegion_) {
    PlaceTable(legacy);
    if (PublishesSmbios2()) PlaceEntryPoint();
    if (PublishesSmbios3()) PlaceEntryPoint3(legacy);
  }
  PlaceModule(legacy);
  // The final refresh: the entry points in the F segment are written between one UnLock and
  // one Lock.
  if (legacyRegion_ && (entryPointAt_ != 0 || entryPoint3At_ != 0) &&
      !calls_.Call("UnLock", kFSegmentRange)) {
    calls_.Call("Lock", kFSegmentRange);
  }
  if (PublishesSmbios2())
    configurationTable_ = !calls_.Call("InstallConfigurationTable", "SMBIOS_TABLE_GUID");
  if (PublishesSmbios3())
    configurationTable3_ = !calls_.Call("InstallConfigurationTable", "SMBIOS3_TABLE_GUID");
  Announce(&group1_);
  Announce(&group2_);
}

namespace {

// A language variable as the language builder reads it: into its own buffer first (zeroed),
// then, when the value is longer, into a pool buffer of the size the firmware asks for.
struct LanguageRead {
  EFI_STATUS status = 0;
  Bytes data;  // the buffer's bytes that count
  bool grown = false;
};

}  // namespace

void BootModel::BuildLanguageStructure() {
  auto read = [&](const char* name, std::size_t buffer) {
    LanguageRead result;
    VariableRead first = GetVariable(platform_, calls_, name, kGlobalVariableGuid, buffer, 0);
    result.status = first.status;
    result.data = first.data;
    if (first.status != kBufferTooSmall) return result;
    if (!calls_.Allocate(false, first.neededSize)) {
      result.status = kOutOfResources;
      return result;
    }
    result.grown = true;
    VariableRead second =
        GetVariable(platform_, calls_, name, kGlobalVariableGuid, first.neededSize, kFreshPoolByte);
    result.status = second.status;
    result.data = second.data;
    return result;
  };
  const LanguageRead codes = read("PlatformLangCodes", kLanguageCodesBuffer);
  if (!EFI_ERROR(codes.status)) {
    const LanguageRead selected = read("PlatformLang", kLanguageBuffer);
    if (!EFI_ERROR(selected.status) && calls_.Allocate(false, kLanguageStructureBuffer)) {
      // The reserved bytes are cleared with SetMem; a SetMem that did nothing leaves the pool's
      // fill.
      const std::uint8_t reserved = calls_.Call("SetMem") ? kFreshPoolByte : 0;
      std::array<std::uint8_t, 5> code{};
      for (std::size_t i = 0; i < code.size() && i < selected.data.size(); ++i)
        code[i] = selected.data[i];
      PlaceLanguageStructure(fuzz::model::LanguageStructure(codes.data, code, reserved));
      calls_.Release(false);
    }
    if (selected.grown) calls_.Release(false);
  }
  if (codes.grown) calls_.Release(false);
}

void BootModel::PlaceLanguageStructure(const Bytes& structure) {
  std::optional<std::uint16_t> replaced;
  for (const Structure& s : table_.Structures()) {
    if (s.type == 13) {
      replaced = s.handle;
      break;
    }
  }
  // The first type-13 structure replaced under its handle, or the structure inserted with an
  // automatic handle (the end-of-table one's).
  sim::TableModel edited = TableModelOf(table_);
  sim::FaultPlan none;
  const std::uint16_t handle = replaced ? *replaced : table_.highest;
  if (edited.PutLanguageStructure(structure, none) != 0 || !CommitEdit(edited)) return;
  Bytes placed = structure;
  Put(placed, 2, 2, handle);
  language_ = placed;
}

// A new buffer for the table outside the legacy region, as start-up takes one: false when it
// cannot be had (nothing held then).
bool BootModel::TableBuffer(std::size_t size, bool* pages) {
  *pages = false;
  if (!calls_.Allocate(true, size)) return false;
  if (platform_.memoryAbove4GiB && PublishesSmbios2()) {
    calls_.Release(true);
    if (!calls_.AllocatePagesBelow4GiB(size)) return false;
    *pages = true;
  }
  return true;
}

void BootModel::ReleaseTableBuffer(bool pages) {
  if (pages) {
    calls_.ReleasePages(true);
  } else {
    calls_.Release(true);
  }
}

// The edit's allocations (the snapshot, then the new buffer outside the legacy region), then
// the commit; false when an allocation fails and nothing changed.
bool BootModel::CommitEdit(const sim::TableModel& edited) {
  if (!calls_.Allocate(false, table_.buffer.size())) return false;  // the snapshot
  bool pages = false;
  if (!table_.inLegacyRegion && !TableBuffer(edited.BufferLength(), &pages)) {
    calls_.Release(false);
    return false;
  }
  calls_.Release(false);
  if (!table_.inLegacyRegion) {
    // The buffer start-up allocated is never released by an edit.
    if (table_.reallocated) ReleaseTableBuffer(tablePages_);
    table_.reallocated = true;
    tablePages_ = pages;
    spareKnown_ = false;
  }
  Adopt(table_, edited);
  return true;
}

void BootModel::LocateLegacyInterfaces(const LegacySide& legacy) {
  auto locate = [&](const char* protocol, bool present) {
    if (calls_.Call("LocateHandleBuffer", std::string("ByProtocol, ") + protocol) || !present) {
      return false;
    }
    const bool found = !calls_.Call("HandleProtocol");
    calls_.Received(false);  // the handle buffer, released at once
    calls_.Release(false);
    return found;
  };
  legacyRegion_ = locate("EFI_LEGACY_REGION2_PROTOCOL", legacy.region2);
  legacyBios_ = locate("EFI_LEGACY_BIOS_PROTOCOL", legacy.bios);
}

std::uint64_t BootModel::Memory(std::uintptr_t address, std::size_t width) const {
  return Get(memory_, address - kLegacyStart, width);
}

std::optional<std::uintptr_t> BootModel::BlockTarget(std::size_t field, std::size_t width) const {
  const std::size_t block = Memory(kBlockPointer, 2);
  if (block + field + 2 > kFSegmentLength) return std::nullopt;
  const std::size_t target = Memory(kFSegment + block + field, 2);
  if (target + width > kFSegmentLength) return std::nullopt;
  return kFSegment + target;
}

// The CSM16 can be called: the Legacy BIOS interface is there, and the first "$EFI" on a
// 16-byte boundary starts a compatibility table whose length and checksum hold.
bool BootModel::Csm16Answers() const {
  if (!legacyBios_) return false;
  std::optional<std::uintptr_t> found;
  for (std::uintptr_t p = kLegacyStart; p < kLegacyEnd; p += 16) {
    if (Memory(p, 4) == kSignature) {
      found = p;
      break;
    }
  }
  if (!found) return false;
  const std::size_t length = Memory(*found + 5, 1);
  if (length < 0x10 || length > kLegacyEnd - *found) return false;
  if (Checksum(memory_, *found - kLegacyStart, length) != 0) return false;
  const std::uintptr_t target = Memory(*found + 0x0C, 2) * 16 + Memory(*found + 0x0E, 2);
  // No CSM16 would answer elsewhere: a model fault to look into.
  return target == kCsm16Entry;
}

void BootModel::PlaceTable(const LegacySide& legacy) {
  if (!Csm16Answers()) return;
  if (calls_.Call("UnLock", kSegmentsRange)) return;
  std::uint16_t ax = 0;
  std::uintptr_t area = 0;
  const std::size_t size = table_.buffer.size();
  char registers[64];
  std::snprintf(registers, sizeof registers, "F000:8050 AX=0006 BX=0002 CX=%04X DX=0001",
                static_cast<unsigned>(size));
  if (std::optional<EFI_STATUS> fault = calls_.Call("FarCall86", registers)) {
    ax = static_cast<std::uint16_t>(0x8000 | (*fault & 0x7FFF));
  } else if (legacy.allocationError != 0) {
    ax = legacy.allocationError;
  } else if (legacy.heapStart + size > legacy.heapStart + legacy.heapSize) {
    ax = 0x8009;  // no room
  } else {
    area = legacy.heapStart;
  }
  calls_.Call("Lock", kSegmentsRange);
  if (ax != 0) return;

  const std::string range = "start " + HexText(area) + ", length " + HexText(size);
  if (calls_.Call("UnLock", range)) return;  // the area: abandoned when it does not open
  std::copy(table_.buffer.begin(), table_.buffer.end(),
            memory_.begin() + static_cast<std::ptrdiff_t>(area - kLegacyStart));
  ReleaseTableBuffer(tablePages_);  // the runtime table
  table_.inLegacyRegion = true;
  table_.legacyAddress = area;
  calls_.Call("Lock", range);
}

void BootModel::PlaceEntryPoint() {
  if (calls_.Call("UnLock", kFSegmentRange)) return;
  const std::optional<std::uintptr_t> compatibility = BlockTarget(kBlockCompatibilityTable, 4);
  const std::optional<std::uintptr_t> target = BlockTarget(kBlockEntryPoint, kEntryPointSize);
  if (compatibility && target && Memory(*compatibility, 4) == kSignature) {
    entryPointAt_ = *target;
    // What the copy holds is written into the model's memory only as far as later reads need:
    // the entry point area is the legacy BIOS's own, which nothing below reads.
  }
  calls_.Call("Lock", kFSegmentRange);
}

void BootModel::PlaceEntryPoint3(const LegacySide& legacy) {
  if (!Csm16Answers()) return;
  if (calls_.Call("UnLock", kSegmentsRange)) return;
  // The next paragraph of the F-segment heap, when 24 bytes fit there.
  const std::uintptr_t area = (legacy.fSegmentHeapNext + 15) / 16 * 16;
  const bool given = !calls_.Call("FarCall86", "F000:8050 AX=0006 BX=0001 CX=0018 DX=0010") &&
                     legacy.allocationError == 0 &&
                     area + kEntryPoint3Size <= kFSegmentHeap + kFSegmentHeapSize;
  calls_.Call("Lock", kSegmentsRange);
  if (!given) return;
  if (calls_.Call("UnLock", kFSegmentRange)) return;
  entryPoint3At_ = area;
  calls_.Call("Lock", kFSegmentRange);
}

void BootModel::PlaceModule(const LegacySide& legacy) {
  if (calls_.Call("LocateProtocol", "LegacyImageProtocol") || !legacy.imageService) return;
  if (calls_.Call("GetLegacyModule", "1, 0, 3")) return;
  const bool placed = !calls_.Call("PlaceInLegacyRegion",
                                   "size " + HexText(legacy.moduleSize & 0xFFFF) + ", 0, 1") &&
                      !legacy.placementFails;
  const std::optional<std::uintptr_t> cell = BlockTarget(kBlockModuleCell, 2);
  if (!placed || !cell) return;
  if (calls_.Call("OpenLegacyWindow", kFSegmentRange)) return;
  moduleCell_ = *cell;
  calls_.Call("CloseLegacyWindow", "restore 0xF0000, 0x10000");
}

void BootModel::Announce(unsigned* runs) {
  if (calls_.Call("CreateEventEx", "type 0x200, TPL_CALLBACK")) return;
  if (!calls_.Call("SignalEvent")) ++*runs;
  calls_.Call("CloseEvent");
}

// ---- After ready-to-boot ----------------------------------------------------------------------

EFI_STATUS BootModel::AddAfterReadyToBoot(const Bytes& record) {
  calls_.ClearFaults();
  sim::TableModel edited = TableModelOf(table_);
  sim::FaultPlan none;
  if (edited.Insert({record, false}, 0xFFFF, none) != 0) return kOutOfResources;
  if (!table_.inLegacyRegion) {
    // No fault is left: the new buffer is had (pool, or pool given back for pages), the previous
    // edit's released.
    calls_.Received(true);
    if (table_.reallocated) calls_.Returned(true);
    table_.reallocated = true;
    tablePages_ = platform_.memoryAbove4GiB && PublishesSmbios2();
    spareKnown_ = false;
  }
  Adopt(table_, edited);
  return 0;
}

sim::TableModel BootModel::TableView() const {
  sim::TableModel view = TableModelOf(table_);
  const DriverSettings& settings = platform_.settings.driver;
  view.SetEntryPoints(PublishesSmbios2(), PublishesSmbios3());
  view.SetSmbios3Version(settings.Smbios3Major, settings.Smbios3Minor, settings.Smbios3Docrev);
  return view;
}

}  // namespace fuzz::model

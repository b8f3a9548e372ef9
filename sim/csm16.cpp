// The legacy BIOS image's data below 1 MiB and the CSM16 model behind
// EFI_LEGACY_BIOS_PROTOCOL.FarCall86.
//
// Legacy memory written on creation (the region is locked, as after shadowing; every write
// goes through a LegacyWriteScope):
//
//   address              size  contents
//   0xFFF4C              2     F-segment offset of the F-segment data block (0x8000)
//   0xF8000              0x20  F-segment data block; zero but for the three fields below
//     +0x10              2       F-segment offset of the module cell (0x8020)
//     +0x18              2       F-segment offset of the compatibility table, when the table
//                                lies in the F segment; else the block's own offset (0x8000),
//                                where no signature stands
//     +0x1A              2       F-segment offset of the entry point area (0x8030)
//   0xF8020              2     module cell, zero
//   0xF8030              31    entry point area, zero (16-byte aligned)
//   0xF8050              16    CSM16 entry F000:8050: a far return, then zeros
//   0xF8100              0x100 function 6 F-segment heap, zero
//   table address        16    EFI_COMPATIBILITY16_TABLE, shortened to the fields up to the
//                              call entry so that it fits any 16-byte slot up to 0xFFFF0:
//     +0x00              4       signature 0x24454649 ("$EFI")
//     +0x04              1       TableChecksum (the 16 bytes sum to zero)
//     +0x05              1       TableLength (0x10)
//     +0x06              4       EFI and table revisions 1.0 / 1.0
//     +0x0C              2       Compatibility16CallSegment (0xF000)
//     +0x0E              2       Compatibility16CallOffset (0x8050)
//
// FarCall86 rules: the target must be the CSM16 entry (as a linear address), and no page of the
// E and F segments may be locked, since the CSM16 writes its own memory. Functions (AX):
//   6  Compatibility16GetTableAddress: BX region flags (bit 0 F segment, bit 1 E segment; with
//      both, the E-segment heap is tried first), CX size (0 is invalid), DX alignment (its
//      lowest set bit; 0 means byte). Success: AX = 0, DS:BX = the area, DS being 0xE000 or
//      0xF000. Failure: AX = 0x8000 | the low bits of the EFI status: 0x8002 invalid request,
//      0x8009 no room. The E-segment heap is 0xE8000-0xEFFFF unless SetHeap moves it; the
//      F-segment heap is fixed, and SetFSegmentHeapTaken says how much of it was handed out
//      before.
//   other: AX = 0x8003 (unsupported).
// The Boolean result mirrors the carry flag: TRUE when AX is not 0 on return.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "driver/platform/byte_access.h"
#include "sim/firmware_internal.h"
#include "sim/service_boundary.h"

namespace sim::internal {
namespace {

constexpr std::uintptr_t kFSegment = 0xF0000;
constexpr std::uintptr_t kESegment = 0xE0000;
constexpr std::size_t kSegmentSize = 0x10000;
constexpr std::uintptr_t kBlockPointerAddress = 0xFFF4C;

constexpr std::uint16_t kBlockOffset = 0x8000;
constexpr std::size_t kBlockSize = 0x20;
constexpr std::size_t kBlockModuleCellField = 0x10;
constexpr std::size_t kBlockCompatibilityTableField = 0x18;
constexpr std::size_t kBlockEntryPointAreaField = 0x1A;
constexpr std::uint16_t kModuleCellOffset = 0x8020;
constexpr std::uint16_t kEntryPointAreaOffset = 0x8030;
constexpr std::size_t kEntryPointAreaSize = 31;
constexpr std::uint16_t kCsm16EntrySegment = 0xF000;
constexpr std::uint16_t kCsm16EntryOffset = 0x8050;
constexpr std::size_t kCsm16EntrySize = 16;
constexpr std::uint8_t kFarReturn = 0xCB;
constexpr std::uintptr_t kFHeapStart = 0xF8100;
constexpr std::size_t kFHeapSize = 0x100;

// EFI_COMPATIBILITY16_TABLE, as far as this model writes it.
constexpr std::size_t kTableChecksum = 0x04;
constexpr std::size_t kTableLengthField = 0x05;
constexpr std::size_t kTableEfiMajorRevision = 0x06;
constexpr std::size_t kTableMajorRevision = 0x08;
constexpr std::size_t kTableSize = 0x10;

constexpr std::uintptr_t kDefaultHeapStart = 0xE8000;
constexpr std::size_t kDefaultHeapSize = 0x8000;

constexpr std::uint16_t kRegionFSegment = 0x0001;
constexpr std::uint16_t kRegionESegment = 0x0002;
constexpr std::uint16_t kCsmInvalidParameter = 0x8002;
constexpr std::uint16_t kCsmUnsupported = 0x8003;
constexpr std::uint16_t kCsmOutOfResources = 0x8009;
constexpr std::uint16_t kCarryFlag = 0x0001;

std::uintptr_t Linear(std::uint16_t segment, std::uint16_t offset) {
  return (static_cast<std::uintptr_t>(segment) << 4) + offset;
}

// A 16-bit register or segment as real-mode listings write it: "F000".
std::string Word(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return text;
}

void WriteLegacy(std::uintptr_t address, const void* bytes, std::size_t length) {
  LegacyWriteScope writable(address, length);
  std::memcpy(reinterpret_cast<void*>(address), bytes, length);
}

void WriteLegacyU16(std::uintptr_t address, std::uint16_t value) {
  std::uint8_t bytes[2];
  WriteU16(bytes, value);
  WriteLegacy(address, bytes, sizeof bytes);
}

std::uint16_t ReadLegacyU16(std::uintptr_t address) {
  return ReadU16(reinterpret_cast<const std::uint8_t*>(address));
}

class Csm16Model;
Csm16Model* gLiveCsm = nullptr;  // one Firmware, hence one CSM16, at a time

BOOLEAN FarCall86(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16 Segment, UINT16 Offset,
                  EFI_IA32_REGISTER_SET* Regs, VOID* Stack, UINTN StackSize);

class Csm16Model final : public Csm16Party {
 public:
  explicit Csm16Model(const FirmwareOptions& options) {
    protocol_ = EFI_LEGACY_BIOS_PROTOCOL{
        .Int86 = NotOfferedSlot<"legacy BIOS member Int86">(),
        .FarCall86 = Efi<FarCall86>,
        .CheckPciRom = NotOfferedSlot<"legacy BIOS member CheckPciRom">(),
        .InstallPciRom = NotOfferedSlot<"legacy BIOS member InstallPciRom">(),
        .LegacyBoot = NotOfferedSlot<"legacy BIOS member LegacyBoot">(),
        .UpdateKeyboardLedStatus = NotOfferedSlot<"legacy BIOS member UpdateKeyboardLedStatus">(),
        .GetBbsInfo = NotOfferedSlot<"legacy BIOS member GetBbsInfo">(),
        .ShadowAllLegacyOproms = NotOfferedSlot<"legacy BIOS member ShadowAllLegacyOproms">(),
        .PrepareToBootEfi = NotOfferedSlot<"legacy BIOS member PrepareToBootEfi">(),
        .GetLegacyRegion = NotOfferedSlot<"legacy BIOS member GetLegacyRegion">(),
        .CopyLegacyRegion = NotOfferedSlot<"legacy BIOS member CopyLegacyRegion">(),
        .BootUnconventionalDevice = NotOfferedSlot<"legacy BIOS member BootUnconventionalDevice">(),
    };
    CheckTablePlace(options.compatibilityTableAddress, heapStart_, heapSize_);
    WriteImageData();
    WriteTable(options.compatibilityTableAddress);
    gLiveCsm = this;
  }
  ~Csm16Model() override {
    if (gLiveCsm == this) gLiveCsm = nullptr;
  }

  EFI_LEGACY_BIOS_PROTOCOL* Interface() override { return &protocol_; }

  void SetCompatibilityTableAddress(std::uintptr_t address) override {
    CheckTablePlace(address, heapStart_, heapSize_);
    const std::uint8_t zeros[kTableSize] = {};
    WriteLegacy(tableAddress_, zeros, sizeof zeros);
    WriteTable(address);
  }

  void PlaceSignatureAt(std::uintptr_t address) override {
    if (!RangeInLegacyRegion(address, 4)) {
      throw std::invalid_argument("PlaceSignatureAt: " + HexText(address) +
                                  " is outside the legacy region");
    }
    std::uint8_t bytes[4];
    WriteU32(bytes, kCompatibility16TableSignature);
    WriteLegacy(address, bytes, sizeof bytes);
  }

  void BreakBlockCompatibilityPointer() override {
    const std::uintptr_t target =
        kFSegment + ReadLegacyU16(FSegmentBlockAddress() + kBlockCompatibilityTableField);
    const std::uint8_t zeros[4] = {};
    WriteLegacy(target, zeros, sizeof zeros);
  }

  void SetAllocationError(std::uint16_t ax) override { allocationError_ = ax; }

  void SetHeap(std::uintptr_t start, std::size_t size) override {
    if (size == 0 || !RangeInLegacyRegion(start, size)) {
      throw std::invalid_argument("SetHeap: the heap must be a non-empty legacy range");
    }
    for (const auto& [fixedStart, fixedLength] : FixedRanges()) {
      if (RangesOverlap(start, size, fixedStart, fixedLength)) {
        throw std::invalid_argument("SetHeap: the heap overlaps legacy BIOS data at " +
                                    HexText(fixedStart));
      }
    }
    CheckTablePlace(tableAddress_, start, size);
    heapStart_ = start;
    heapSize_ = size;
    heapNext_ = start;
  }

  void SetFSegmentHeapTaken(std::size_t bytes) override {
    if (bytes > kFHeapSize) {
      throw std::invalid_argument("SetFSegmentHeapTaken: more than the F-segment heap holds");
    }
    fHeapNext_ = kFHeapStart + bytes;
  }
  std::uintptr_t FSegmentHeapNext() const override { return fHeapNext_; }

  EFI_IA32_REGISTER_SET LastCallRegisters() const override { return lastCall_; }
  EFI_IA32_REGISTER_SET LastReturnRegisters() const override { return lastReturn_; }
  std::vector<FarCall> Calls() const override { return calls_; }
  std::uintptr_t FSegmentBlockAddress() const override {
    return kFSegment + ReadLegacyU16(kBlockPointerAddress);
  }
  std::uintptr_t EntryPointAreaAddress() const override {
    return kFSegment + ReadLegacyU16(FSegmentBlockAddress() + kBlockEntryPointAreaField);
  }
  std::uintptr_t ModuleCellAddress() const override {
    return kFSegment + ReadLegacyU16(FSegmentBlockAddress() + kBlockModuleCellField);
  }

  std::vector<Area> Areas() const override {
    static constexpr const char* kNames[] = {"CSM16 data block pointer",
                                             "CSM16 F-segment data block",
                                             "legacy module cell",
                                             "entry point area",
                                             "CSM16 entry",
                                             "CSM16 function 6 F-segment heap"};
    std::vector<Area> areas;
    const auto fixed = FixedRanges();
    for (std::size_t i = 0; i < fixed.size() && i < std::size(kNames); ++i)
      areas.push_back({fixed[i].first, fixed[i].second, kNames[i]});
    areas.push_back({tableAddress_, kTableSize, "compatibility table \"$EFI\""});
    areas.push_back({heapStart_, heapSize_, "CSM16 function 6 heap"});
    return areas;
  }

  std::vector<std::pair<std::uintptr_t, std::size_t>> ReservedRanges() const override {
    auto ranges = FixedRanges();
    ranges.emplace_back(tableAddress_, kTableSize);
    ranges.emplace_back(heapStart_, heapSize_);
    return ranges;
  }

  // Runs one FarCall86 after its target and the locks have been checked.
  void Call(EFI_IA32_REGISTER_SET* regs, std::optional<EFI_STATUS> fault) {
    lastCall_ = *regs;
    if (fault) {
      // The call did not run; AX carries the injected status as a CSM16 error would.
      regs->X.AX = static_cast<std::uint16_t>(0x8000 | (*fault & 0x7FFF));
    } else if (regs->X.AX == kCompatibility16GetTableAddress) {
      GetTableAddress(regs);
    } else {
      regs->X.AX = kCsmUnsupported;
    }
    if (regs->X.AX != 0) {
      regs->X.Flags = static_cast<std::uint16_t>(regs->X.Flags | kCarryFlag);
    } else {
      regs->X.Flags = static_cast<std::uint16_t>(regs->X.Flags & ~kCarryFlag);
    }
    lastReturn_ = *regs;
    calls_.push_back({lastCall_, lastReturn_});
  }

  std::uintptr_t EntryAddress() const { return Linear(kCsm16EntrySegment, kCsm16EntryOffset); }

 private:
  static std::vector<std::pair<std::uintptr_t, std::size_t>> FixedRanges() {
    return {{kBlockPointerAddress, 2},
            {kFSegment + kBlockOffset, kBlockSize},
            {kFSegment + kModuleCellOffset, 2},
            {kFSegment + kEntryPointAreaOffset, kEntryPointAreaSize},
            {Linear(kCsm16EntrySegment, kCsm16EntryOffset), kCsm16EntrySize},
            {kFHeapStart, kFHeapSize}};
  }

  // The table must be 16-byte aligned in the legacy region, clear of the image data and heap.
  static void CheckTablePlace(std::uintptr_t address, std::uintptr_t heapStart,
                              std::size_t heapSize) {
    if (address % 16 != 0 || !RangeInLegacyRegion(address, kTableSize)) {
      throw std::invalid_argument("compatibility table at " + HexText(address) +
                                  ": must be 16-byte aligned within 0xE0000-0xFFFF0");
    }
    for (const auto& [start, length] : FixedRanges()) {
      if (RangesOverlap(address, kTableSize, start, length)) {
        throw std::invalid_argument("compatibility table at " + HexText(address) +
                                    " overlaps legacy BIOS data at " + HexText(start));
      }
    }
    if (RangesOverlap(address, kTableSize, heapStart, heapSize)) {
      throw std::invalid_argument("compatibility table at " + HexText(address) +
                                  " overlaps the function 6 heap " + HexText(heapStart) + "-" +
                                  HexText(heapStart + heapSize - 1));
    }
  }

  void WriteImageData() {
    WriteLegacyU16(kBlockPointerAddress, kBlockOffset);
    std::uint8_t block[kBlockSize] = {};
    WriteU16(block + kBlockModuleCellField, kModuleCellOffset);
    WriteU16(block + kBlockCompatibilityTableField, kBlockOffset);
    WriteU16(block + kBlockEntryPointAreaField, kEntryPointAreaOffset);
    WriteLegacy(kFSegment + kBlockOffset, block, sizeof block);
    WriteLegacyU16(kFSegment + kModuleCellOffset, 0);
    const std::uint8_t area[kEntryPointAreaSize] = {};
    WriteLegacy(kFSegment + kEntryPointAreaOffset, area, sizeof area);
    std::uint8_t entry[kCsm16EntrySize] = {kFarReturn};
    WriteLegacy(EntryAddress(), entry, sizeof entry);
  }

  void WriteTable(std::uintptr_t address) {
    std::uint8_t table[kTableSize] = {};
    WriteU32(table, kCompatibility16TableSignature);
    table[kTableLengthField] = kTableSize;
    table[kTableEfiMajorRevision] = 1;
    table[kTableMajorRevision] = 1;
    WriteU16(table + kCompatibility16CallSegmentOffset, kCsm16EntrySegment);
    WriteU16(table + kCompatibility16CallOffsetOffset, kCsm16EntryOffset);
    std::uint8_t sum = 0;
    for (std::uint8_t byte : table)
      sum = static_cast<std::uint8_t>(sum + byte);
    table[kTableChecksum] = static_cast<std::uint8_t>(0x100 - sum);
    WriteLegacy(address, table, sizeof table);
    tableAddress_ = address;
    // The block names the table only where an F-segment offset can reach it.
    const bool inFSegment = address >= kFSegment;
    WriteLegacyU16(kFSegment + kBlockOffset + kBlockCompatibilityTableField,
                   inFSegment ? static_cast<std::uint16_t>(address - kFSegment) : kBlockOffset);
  }

  // Compatibility16GetTableAddress.
  void GetTableAddress(EFI_IA32_REGISTER_SET* regs) {
    if (allocationError_ != 0) {
      regs->X.AX = allocationError_;
      return;
    }
    const std::size_t size = regs->X.CX;
    const std::uint16_t alignmentFlags = regs->X.DX;
    const std::size_t alignment =
        alignmentFlags == 0 ? 1 : static_cast<std::size_t>(alignmentFlags & -alignmentFlags);
    if (size == 0 || (regs->X.BX & (kRegionESegment | kRegionFSegment)) == 0) {
      regs->X.AX = kCsmInvalidParameter;
      return;
    }
    // The E-segment heap first when both regions are allowed.
    std::uintptr_t address = 0;
    if ((regs->X.BX & kRegionESegment) == 0 ||
        !Take(heapStart_, heapSize_, &heapNext_, size, alignment, &address)) {
      if ((regs->X.BX & kRegionFSegment) == 0 ||
          !Take(kFHeapStart, kFHeapSize, &fHeapNext_, size, alignment, &address)) {
        regs->X.AX = kCsmOutOfResources;
        return;
      }
    }
    const std::uint16_t segment = address >= kFSegment ? 0xF000 : 0xE000;
    regs->X.AX = 0;
    regs->X.DS = segment;
    regs->X.BX = static_cast<std::uint16_t>(address - Linear(segment, 0));
  }

  // `size` bytes at the next `alignment` boundary of the heap [start, start + length), whose
  // next free byte is *next; false, and nothing taken, when they do not fit.
  static bool Take(std::uintptr_t start, std::size_t length, std::uintptr_t* next, std::size_t size,
                   std::size_t alignment, std::uintptr_t* address) {
    const std::uintptr_t at = (*next + alignment - 1) / alignment * alignment;
    if (at + size > start + length) return false;
    *next = at + size;
    *address = at;
    return true;
  }

  EFI_LEGACY_BIOS_PROTOCOL protocol_{};
  std::uintptr_t tableAddress_ = 0;
  std::uintptr_t heapStart_ = kDefaultHeapStart;
  std::size_t heapSize_ = kDefaultHeapSize;
  std::uintptr_t heapNext_ = kDefaultHeapStart;
  std::uintptr_t fHeapNext_ = kFHeapStart;
  std::uint16_t allocationError_ = 0;
  EFI_IA32_REGISTER_SET lastCall_{};
  EFI_IA32_REGISTER_SET lastReturn_{};
  std::vector<FarCall> calls_;
};

static_assert(kESegment + kSegmentSize == kFSegment);

BOOLEAN FarCall86(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16 Segment, UINT16 Offset,
                  EFI_IA32_REGISTER_SET* Regs, VOID* Stack, UINTN StackSize) {
  static_cast<void>(Stack);
  static_cast<void>(StackSize);
  std::string detail = Word(Segment) + ":" + Word(Offset);
  if (Regs != nullptr) {
    detail += " AX=" + Word(Regs->X.AX) + " BX=" + Word(Regs->X.BX) + " CX=" + Word(Regs->X.CX) +
              " DX=" + Word(Regs->X.DX);
  }
  CallScope call("FarCall86", detail);
  if (gLiveCsm == nullptr || This != gLiveCsm->Interface()) {
    ReportMisuse("FarCall86 called with an interface that is not the live legacy BIOS");
  }
  if (Regs == nullptr) ReportMisuse("FarCall86 called without a register set");
  if (Linear(Segment, Offset) != gLiveCsm->EntryAddress()) {
    ReportMisuse("FarCall86 to " + Word(Segment) + ":" + Word(Offset) +
                 ", which is not the CSM16 entry " + Word(kCsm16EntrySegment) + ":" +
                 Word(kCsm16EntryOffset));
  }
  if (AnyLegacyPageLocked(kESegment, 2 * kSegmentSize)) {
    ReportMisuse("CSM16 called while the E/F segments are locked");
  }
  gLiveCsm->Call(Regs, call.Fault());
  call.Finish(call.Fault().value_or(EFI_SUCCESS),
              "AX=" + Word(Regs->X.AX) + " DS=" + Word(Regs->X.DS) + " BX=" + Word(Regs->X.BX));
  return Regs->X.AX != 0 ? 1 : 0;
}

}  // namespace

std::unique_ptr<Csm16Party> CreateCsm16(const FirmwareOptions& options) {
  return std::make_unique<Csm16Model>(options);
}

}  // namespace sim::internal

// Legacy region placement: the table into an area the CSM16 reserves, the entry point into its
// F-segment place, and the 16-bit module through the legacy-support driver.
//
// The ranges written: the E and F segments and the F segment (legacy_memory.h), and the table's
// legacy area, at DS * 16 + BX from the CSM16, of BufferLength bytes.
//
// EFI_COMPATIBILITY16_TABLE, found on a 16-byte boundary from 0xE0000:
//
//   offset  size  field
//   0x00    4     signature 0x24454649 ("$EFI")
//   0x04    1     TableChecksum: the TableLength bytes of the table add up to 0
//   0x05    1     TableLength
//   0x0C    2     Compatibility16CallSegment
//   0x0E    2     Compatibility16CallOffset
//
// FSegmentBlock at 0xF0000 + the u16 at 0xFFF4C; each field holds an offset from 0xF0000
// (kFSegmentBlock... in legacy_placement.h):
//
//   offset  size  holds the F-segment offset of
//   0x10    2     the u16 cell that receives the placed module's offset
//   0x18    2     the compatibility table (the signature must stand there)
//   0x1A    2     the 31-byte area that receives the entry point
//
// Compatibility16GetTableAddress (FarCall86, AX = 6): BX = region flags (bit 0 F segment, bit 1
// E segment), CX = size, DX = alignment flags (the lowest bit set is the alignment in bytes).
// On return AX = 0 and the area at DS:BX, or AX = the error. The table asks for BX = 2, DX = 1;
// the SMBIOS 3 entry point for BX = 1 (the F segment, where a legacy scan finds it), DX = 0x10.
//
// Invariants:
//   1. The legacy region is written only between an UnLock (or the window's open) that
//      succeeded and the matching Lock (or close); a range that cannot be opened is not written
//      (WithLegacyRangeOpen, firmware_services.h).
//   2. The E and F segments are locked again after the CSM16 call, whatever it returned.
//   3. Each placement leaves the table and the entry point where they were when it fails.
//   4. Nothing is read or written outside the F segment through an offset the legacy BIOS data
//      block holds.
#include "driver/lifecycle/legacy_placement.h"

#include "driver/core/driver_state.h"
#include "driver/core/entry_point.h"
#include "driver/core/table_state.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/legacy_image.h"
#include "driver/platform/legacy_memory.h"
#include "driver/platform/uefi_guids.h"

namespace {

constexpr UINTN kCompatibilityScanStep = 16;
constexpr UINTN kParagraph = 16;
constexpr UINT16 kCsm16StatusMask = 0x7FFF;
// The values the legacy-support driver gives the SMBIOS 16-bit module: the three GetLegacyModule
// selectors that name it among its modules, and the two PlaceInLegacyRegion arguments that ask
// for its placement in the F segment.
constexpr UINTN kSmbiosModuleSelectors[3] = {1, 0, 3};
constexpr UINTN kSmbiosModulePlacement[2] = {0, 1};

// The address of `width` bytes at the F-segment offset, or null when they would run past the
// end of the segment.
UINT8* FSegmentAt(UINTN offset, UINTN width) {
  if (offset + width > kFSegmentLength) return nullptr;
  return PhysicalAddress(kFSegmentStart + offset);
}

// The F-segment address named by the u16 at `field` of FSegmentBlock (0xF0000 plus the u16 at
// 0xFFF4C), for `width` bytes; null when the field or the range it names does not lie inside
// the F segment.
UINT8* FSegmentBlockTarget(UINTN field, UINTN width) {
  const UINTN block = ReadU16(PhysicalAddress(kFSegmentBlockPointer));
  const UINT8* fieldAddress = FSegmentAt(block + field, sizeof(UINT16));
  if (fieldAddress == nullptr) return nullptr;
  return FSegmentAt(ReadU16(fieldAddress), width);
}

}  // namespace

EFI_STATUS ScanForCompatibilityTable(UINT8** table) {
  const UINTN end = kLegacyRegionStart + kLegacyRegionLength;
  for (UINTN p = kLegacyRegionStart; p < end; p += kCompatibilityScanStep) {
    if (ReadU32(PhysicalAddress(p)) == kCompatibility16TableSignature) {
      *table = PhysicalAddress(p);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

namespace {

// The first aligned signature is taken as the table, but its call address is used only when
// the bytes there really are a table: a length that covers the call fields and stays below
// 1 MiB, and a checksum that holds. A stray signature (option ROM data, a stale copy) would
// otherwise send the far call to whatever address follows it.
bool IsCompatibilityTable(const UINT8* table) {
  const UINTN length = table[kCompatibility16TableLengthOffset];
  const UINTN address = reinterpret_cast<UINTN>(table);
  if (length < kCompatibility16CallOffsetOffset + 2) return false;
  if (length > kLegacyRegionStart + kLegacyRegionLength - address) return false;
  UINT8 sum = 0;
  for (UINTN i = 0; i < length; ++i)
    sum = static_cast<UINT8>(sum + table[i]);
  return sum == 0;
}

}  // namespace

EFI_STATUS RequestLegacyArea(UINT64* area, UINT16 size, UINT16 regions, UINT16 alignment) {
  // Without either interface the CSM16 cannot be called with the segments open.
  if (!LegacyBiosKept() || !LegacyRegionKept()) return EFI_PROTOCOL_ERROR;
  EFI_IA32_REGISTER_SET registers;
  FillBytes(&registers, sizeof registers, 0);
  UINT8* compatibility = nullptr;
  EFI_STATUS status = ScanForCompatibilityTable(&compatibility);
  if (EFI_ERROR(status)) return status;
  if (!IsCompatibilityTable(compatibility)) return EFI_NOT_FOUND;

  return WithLegacyRangeOpen(kLegacyRegionStart, kLegacyRegionLength, [&] {
    registers.X.AX = kCompatibility16GetTableAddress;
    registers.X.BX = regions;
    registers.X.CX = size;
    registers.X.DX = alignment;
    // AX alone tells the outcome.
    CallCompatibility16(ReadU16(compatibility + kCompatibility16CallSegmentOffset),
                        ReadU16(compatibility + kCompatibility16CallOffsetOffset), &registers);
    if (registers.X.AX != 0) return EfiError(registers.X.AX & kCsm16StatusMask);
    *area = static_cast<UINT64>(registers.X.DS) * 16 + registers.X.BX;
    return EFI_SUCCESS;
  });
}

void PlaceTableInLegacyRegion() {
  const UINT16 length = gDriver.Core.Table.BufferLength;
  UINT64 area = 0;
  if (EFI_ERROR(RequestLegacyArea(&area, length, kLegacyAreaESegment, kLegacyAreaByteAligned)))
    return;
  const UINT32 start = static_cast<UINT32>(area);
  // An area that cannot be opened is abandoned: the table stays in runtime pool.
  IgnoreStatus(WithLegacyRangeOpen(start, length, [&] {
    MoveTableToLegacyArea(PhysicalAddress(start));
    return EFI_SUCCESS;
  }));
}

void PlaceEntryPointInFSegment() {
  // An F segment that cannot be opened receives nothing, and the entry point stays current
  // where it is. A build without the 2.x entry point has none to place.
  if (!LegacyRegionKept() || !PublishesSmbios2EntryPoint()) return;
  IgnoreStatus(WithLegacyRangeOpen(kFSegmentStart, kFSegmentLength, [] {
    const UINT8* compatibility = FSegmentBlockTarget(kFSegmentBlockCompatTable, sizeof(UINT32));
    UINT8* target = FSegmentBlockTarget(kFSegmentBlockEntryPoint, kEntryPointSize);
    if (compatibility != nullptr && target != nullptr &&
        ReadU32(compatibility) == kCompatibility16TableSignature) {
      MoveEntryPointTo(target);
    }
    return EFI_SUCCESS;
  }));
}

void PlaceSmbios3EntryPointInFSegment() {
  if (!LegacyRegionKept() || !PublishesSmbios3EntryPoint()) return;
  UINT64 area = 0;
  if (EFI_ERROR(RequestLegacyArea(&area, kSmbios3EntryPointSize, kLegacyAreaFSegment,
                                  kLegacyAreaParagraphAligned))) {
    return;
  }
  // Only a paragraph of the F segment is where a legacy scan looks, and the only range opened
  // for the copy: an area elsewhere is not used, and the entry point stays where it is.
  if (area < kFSegmentStart || area % kParagraph != 0 ||
      area - kFSegmentStart > kFSegmentLength - kSmbios3EntryPointSize) {
    return;
  }
  IgnoreStatus(WithLegacyRangeOpen(kFSegmentStart, kFSegmentLength, [&] {
    MoveSmbios3EntryPointTo(PhysicalAddress(static_cast<UINTN>(area)));
    return EFI_SUCCESS;
  }));
}

EFI_STATUS PlaceLegacyModule() {
  VOID* interface = nullptr;
  EFI_STATUS status = LocateInterface(&kLegacyImageProtocolGuid, &interface);
  if (EFI_ERROR(status)) return status;
  // A handle may carry the GUID with no interface behind it: nothing to call.
  if (interface == nullptr) return EFI_NOT_FOUND;
  const LegacyImageProtocol* service = static_cast<LegacyImageProtocol*>(interface);

  // The module image belongs to the legacy-support driver; it is not released here.
  VOID* image = nullptr;
  UINTN imageSize = 0;
  status = service->GetLegacyModule(kSmbiosModuleSelectors[0], kSmbiosModuleSelectors[1],
                                    kSmbiosModuleSelectors[2], &image, &imageSize);
  if (EFI_ERROR(status)) return status;
  const UINTN placed = service->PlaceInLegacyRegion(
      image, static_cast<UINT16>(imageSize), kSmbiosModulePlacement[0], kSmbiosModulePlacement[1]);
  UINT8* cell = FSegmentBlockTarget(kFSegmentBlockModuleCell, sizeof(UINT16));
  if (placed == 0) return EFI_OUT_OF_RESOURCES;
  if (cell == nullptr) return EFI_NOT_FOUND;

  UINT32 firstRestore = 0;
  UINT32 secondRestore = 0;
  // A window that did not open leaves the F segment read-only: the cell is not written.
  status =
      service->OpenLegacyWindow(kFSegmentStart, kFSegmentLength, &firstRestore, &secondRestore);
  if (EFI_ERROR(status)) return status;
  // A module placed in the F segment is found by its offset from 0xF0000.
  WriteU16(cell, static_cast<UINT16>(placed));
  IgnoreStatus(service->CloseLegacyWindow(firstRestore, secondRestore));
  return EFI_SUCCESS;
}

// Keeping the entry point in step with the live table (layout: entry_point_template.h).
//
// Invariants:
//   1. After every refresh the 31 bytes add up to 0 modulo 256, and so do the 15 bytes from
//      offset 0x10 (the intermediate area an old DMI reader checks on its own).
//   2. The intermediate checksum is final before the outer checksum is computed.
//   3. The table address field is 32 bits: it holds the low 32 bits of Base.
//   4. An entry point in the F segment is written only between UnLock and Lock of the whole
//      segment, and only once the Legacy Region2 interface is known.
#include "driver/core/entry_point.h"

#include "driver/core/driver_state.h"
#include "driver/core/structure_table.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/legacy_memory.h"

namespace {

constexpr UINT32 kSegmentMask = 0xFFFF0000;

// Two's complement of the byte sum, so that the bytes and the checksum add up to 0.
UINT8 ChecksumOf(const UINT8* bytes, UINTN n) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < n; ++i)
    sum = static_cast<UINT8>(sum + bytes[i]);
  return static_cast<UINT8>(0x100 - sum);
}

bool LiesInFSegment(const UINT8* ep) {
  UINT32 low = static_cast<UINT32>(reinterpret_cast<UINTN>(ep));
  return (low & kSegmentMask) == kFSegmentStart;
}

// An entry point in the F segment is written between UnLock and Lock of the whole segment.
bool OpensFSegment(const UINT8* ep) {
  return LegacyRegionKept() && LiesInFSegment(ep);
}

}  // namespace

EFI_STATUS OpenEntryPoint(const UINT8* ep) {
  if (!OpensFSegment(ep)) return EFI_SUCCESS;
  return OpenLegacyRange(kFSegmentStart, kFSegmentLength);
}

void CloseEntryPoint(const UINT8* ep) {
  if (!OpensFSegment(ep)) return;
  CloseLegacyRange(kFSegmentStart, kFSegmentLength);
}

void WriteEntryPoint(UINT8* ep) {
  const UINT8* base = gDriver.Core.Table.Base;
  WriteU16(ep + kEpTableLengthOffset, TableSpan(base));
  WriteU32(ep + kEpTableAddressOffset, static_cast<UINT32>(reinterpret_cast<UINTN>(base)));
  WriteU16(ep + kEpStructureCountOffset, CountStructures(base));
  ep[kEpIntermediateChecksumOffset] = 0;
  WriteU16(ep + kEpMaxStructureSizeOffset, LargestStructure(base));

  ep[kEpChecksumOffset] = 0;
  ep[kEpIntermediateChecksumOffset] =
      ChecksumOf(ep + kEpIntermediateAnchorOffset, kEpIntermediateLength);
  ep[kEpChecksumOffset] = ChecksumOf(ep, ep[kEpLengthOffset]);
}

void RefreshEntryPoint(UINT8* ep) {
  // An F segment that stays locked cannot take the new values: writing them anyway would fault
  // (or be dropped by the chipset while the checksums were computed for them), so the entry
  // point is left as it stands.
  if (EFI_ERROR(OpenEntryPoint(ep))) return;
  WriteEntryPoint(ep);
  CloseEntryPoint(ep);
}

void RefreshCurrentEntryPoint() {
  RefreshEntryPoint(gDriver.Core.CurrentEntryPoint);
}

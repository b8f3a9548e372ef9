// The SMBIOS 2.x entry point, 31 bytes, little-endian:
//
//   offset  size  field                            template  maintained by
//   0x00    4     anchor string                    "_SM_"    template
//   0x04    1     entry point structure checksum   0         RefreshEntryPoint
//   0x05    1     entry point length               0x1F      template
//   0x06    1     SMBIOS major version             2         template
//   0x07    1     SMBIOS minor version             7         template
//   0x08    2     maximum structure size           0x0100    RefreshEntryPoint
//   0x0A    1     entry point revision             0         template
//   0x0B    5     formatted area                   0         template
//   0x10    5     intermediate anchor string       "_DMI_"   template
//   0x15    1     intermediate checksum            0         RefreshEntryPoint
//   0x16    2     structure table length           0         RefreshEntryPoint
//   0x18    4     structure table address          0         RefreshEntryPoint
//   0x1C    2     number of SMBIOS structures      0x0010    RefreshEntryPoint
//   0x1E    1     SMBIOS BCD revision              0x27      template
//
// Invariants:
//   1. After every refresh the 31 bytes add up to 0 modulo 256, and so do the 15 bytes from
//      offset 0x10 (the intermediate area an old DMI reader checks on its own).
//   2. The intermediate checksum is final before the outer checksum is computed.
//   3. The table address field is 32 bits: it holds the low 32 bits of Base.
//   4. An entry point in the F segment is written only between UnLock and Lock of the whole
//      segment, and only once the Legacy Region2 interface is known.
#include "driver/core/entry_point.h"

#include "driver/core/structure_table.h"
#include "driver/driver_state.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/firmware_services.h"

namespace {

constexpr UINT32 kFSegmentStart = 0xF0000;
constexpr UINT32 kFSegmentLength = 0x10000;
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
  return gDriver.Platform.LegacyRegion != nullptr && LiesInFSegment(ep);
}

}  // namespace

// clang-format off
const UINT8 EntryPointTemplate[kEntryPointSize] = {
    '_', 'S', 'M', '_',        // anchor string
    0x00,                      // entry point structure checksum
    0x1F,                      // entry point length
    0x02, 0x07,                // SMBIOS 2.7
    0x00, 0x01,                // maximum structure size 0x0100
    0x00,                      // entry point revision
    0x00, 0x00, 0x00, 0x00, 0x00,  // formatted area
    '_', 'D', 'M', 'I', '_',   // intermediate anchor string
    0x00,                      // intermediate checksum
    0x00, 0x00,                // structure table length
    0x00, 0x00, 0x00, 0x00,    // structure table address
    0x10, 0x00,                // number of SMBIOS structures
    0x27,                      // SMBIOS BCD revision
};
// clang-format on

EFI_STATUS OpenEntryPoint(const UINT8* ep) {
  if (!OpensFSegment(ep)) return EFI_SUCCESS;
  EFI_LEGACY_REGION2_PROTOCOL* legacyRegion = gDriver.Platform.LegacyRegion;
  return legacyRegion->UnLock(legacyRegion, kFSegmentStart, kFSegmentLength, nullptr);
}

void CloseEntryPoint(const UINT8* ep) {
  if (!OpensFSegment(ep)) return;
  EFI_LEGACY_REGION2_PROTOCOL* legacyRegion = gDriver.Platform.LegacyRegion;
  IgnoreStatus(legacyRegion->Lock(legacyRegion, kFSegmentStart, kFSegmentLength, nullptr));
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

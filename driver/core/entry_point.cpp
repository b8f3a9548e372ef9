// Keeping the entry points in step with the live table (layouts: entry_point_template.h).
//
// Invariants:
//   1. After every refresh the 31 bytes of the 2.x entry point add up to 0 modulo 256, and so do
//      the 15 bytes from offset 0x10 (the intermediate area an old DMI reader checks on its
//      own); the 24 bytes of the SMBIOS 3 entry point add up to 0 modulo 256.
//   2. The intermediate checksum is final before the outer checksum is computed.
//   3. The 2.x table address field is 32 bits: it holds the low 32 bits of Base, which the
//      table's buffer keeps below 4 GiB while a 2.x entry point is published (table_state.h).
//      The SMBIOS 3 field holds the whole of Base.
//   4. An entry point in the F segment is written only between UnLock and Lock of the whole
//      segment, and only once the Legacy Region2 interface is known.
//   5. Every refresh writes every published entry point from the same figures, inside one
//      bracket: they never describe different tables. When the F segment stays locked, the
//      ones there keep what they hold and the ones in runtime memory are written anyway (at
//      ready-to-boot the table has just moved and released the buffer they named).
#include "driver/core/entry_point.h"

#include "driver/core/driver_state.h"
#include "driver/core/structure_table.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/driver_settings.h"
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

// The published entry points that lie outside the F segment (in runtime memory), written
// without a bracket.
void WriteEntryPointsOutsideFSegmentWith(const TableFigures& figures) {
  CoreState& core = gDriver.Core;
  if (PublishesSmbios2EntryPoint() && !LiesInFSegment(core.CurrentEntryPoint)) {
    WriteEntryPointWith(core.CurrentEntryPoint, figures);
  }
  if (PublishesSmbios3EntryPoint() && !LiesInFSegment(core.CurrentSmbios3EntryPoint)) {
    WriteSmbios3EntryPointWith(core.CurrentSmbios3EntryPoint, figures);
  }
}

// One of the published entry points lies in the F segment: the bracket opens the segment once
// for all of them.
bool CurrentEntryPointsOpenFSegment() {
  const CoreState& core = gDriver.Core;
  return (PublishesSmbios2EntryPoint() && OpensFSegment(core.CurrentEntryPoint)) ||
         (PublishesSmbios3EntryPoint() && OpensFSegment(core.CurrentSmbios3EntryPoint));
}

}  // namespace

bool PublishesSmbios2EntryPoint() {
  return Settings().EntryPoints != kEntryPointsSmbios3;
}

bool PublishesSmbios3EntryPoint() {
  return Settings().EntryPoints == kEntryPointsSmbios2And3 ||
         Settings().EntryPoints == kEntryPointsSmbios3;
}

EFI_STATUS OpenEntryPoint(const UINT8* ep) {
  if (!OpensFSegment(ep)) return EFI_SUCCESS;
  return OpenLegacyRange(kFSegmentStart, kFSegmentLength);
}

void CloseEntryPoint(const UINT8* ep) {
  if (!OpensFSegment(ep)) return;
  CloseLegacyRange(kFSegmentStart, kFSegmentLength);
}

void WriteEntryPoint(UINT8* ep) {
  // One walk gives the length, the count and the largest structure together.
  WriteEntryPointWith(ep, MeasureTable(gDriver.Core.Table.Base));
}

void WriteEntryPointWith(UINT8* ep, const TableFigures& figures) {
  const UINT8* base = gDriver.Core.Table.Base;
  WriteU16(ep + kEpTableLengthOffset, figures.Span);
  WriteU32(ep + kEpTableAddressOffset, static_cast<UINT32>(reinterpret_cast<UINTN>(base)));
  WriteU16(ep + kEpStructureCountOffset, figures.Count);
  ep[kEpIntermediateChecksumOffset] = 0;
  WriteU16(ep + kEpMaxStructureSizeOffset, figures.Largest);

  ep[kEpChecksumOffset] = 0;
  ep[kEpIntermediateChecksumOffset] =
      ChecksumOf(ep + kEpIntermediateAnchorOffset, kEpIntermediateLength);
  ep[kEpChecksumOffset] = ChecksumOf(ep, ep[kEpLengthOffset]);
}

void WriteSmbios3EntryPointWith(UINT8* ep, const TableFigures& figures) {
  WriteU32(ep + kEp3MaxTableSizeOffset, figures.Span);
  WriteU64(ep + kEp3TableAddressOffset, reinterpret_cast<UINTN>(gDriver.Core.Table.Base));
  ep[kEp3ChecksumOffset] = 0;
  ep[kEp3ChecksumOffset] = ChecksumOf(ep, ep[kEp3LengthOffset]);
}

void RefreshEntryPoint(UINT8* ep) {
  // An F segment that stays locked cannot take the new values: writing them anyway would fault
  // (or be dropped by the chipset while the checksums were computed for them), so the entry
  // point is left as it stands.
  if (EFI_ERROR(OpenEntryPoint(ep))) return;
  WriteEntryPoint(ep);
  CloseEntryPoint(ep);
}

void RefreshSmbios3EntryPoint(UINT8* ep) {
  if (EFI_ERROR(OpenEntryPoint(ep))) return;
  WriteSmbios3EntryPointWith(ep, MeasureTable(gDriver.Core.Table.Base));
  CloseEntryPoint(ep);
}

EFI_STATUS OpenCurrentEntryPoints() {
  if (!CurrentEntryPointsOpenFSegment()) return EFI_SUCCESS;
  return OpenLegacyRange(kFSegmentStart, kFSegmentLength);
}

void CloseCurrentEntryPoints() {
  if (!CurrentEntryPointsOpenFSegment()) return;
  CloseLegacyRange(kFSegmentStart, kFSegmentLength);
}

void WriteCurrentEntryPointsWith(const TableFigures& figures) {
  if (PublishesSmbios2EntryPoint()) WriteEntryPointWith(gDriver.Core.CurrentEntryPoint, figures);
  if (PublishesSmbios3EntryPoint()) {
    WriteSmbios3EntryPointWith(gDriver.Core.CurrentSmbios3EntryPoint, figures);
  }
}

void RefreshCurrentEntryPoints() {
  // One walk gives the length, the count and the largest structure together.
  RefreshCurrentEntryPointsWith(MeasureTable(gDriver.Core.Table.Base));
}

void RefreshCurrentEntryPointsWith(const TableFigures& figures) {
  if (EFI_ERROR(OpenCurrentEntryPoints())) {
    // The F segment stays locked: the entry points there keep what they hold, written when the
    // table last changed (in the edit's bracket, or by their placement after the table moved).
    // One in runtime memory needs no bracket and is written all the same: after the table's
    // move into the legacy region it still names the runtime buffer the move released.
    WriteEntryPointsOutsideFSegmentWith(figures);
    return;
  }
  WriteCurrentEntryPointsWith(figures);
  CloseCurrentEntryPoints();
}

UINT8* QueriedEntryPoint() {
  if (PublishesSmbios2EntryPoint()) return gDriver.Core.CurrentEntryPoint;
  return gDriver.Core.CurrentSmbios3EntryPoint;
}

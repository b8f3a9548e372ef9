// The named changes of the table's state (table_state.h).
#include "driver/core/table_state.h"

#include "driver/core/driver_state.h"
#include "driver/core/entry_point.h"
#include "driver/core/structure_table.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/driver_settings.h"
#include "driver/platform/firmware_services.h"

namespace {

constexpr UINTN kBelow4GiB = 0x100000000ULL;
constexpr EFI_PHYSICAL_ADDRESS kHighestBelow4GiB = 0xFFFFFFFF;

// A runtime-pool copy of `size` bytes of `source`, or null when the pool has no room.
UINT8* CopyIntoRuntimePool(const UINT8* source, UINTN size) {
  VOID* copy = nullptr;
  if (EFI_ERROR(AllocateRuntimeData(size, &copy))) return nullptr;
  CopyBytes(copy, source, size);
  return static_cast<UINT8*>(copy);
}

// The entry points go back to the pool, where they are copies, and the templates are current.
void ReleaseEntryPointCopies() {
  CoreState& core = gDriver.Core;
  if (core.CurrentEntryPoint != EntryPointTemplate) ReleasePool(core.CurrentEntryPoint);
  if (core.CurrentSmbios3EntryPoint != Smbios3EntryPointTemplate) {
    ReleasePool(core.CurrentSmbios3EntryPoint);
  }
  core.CurrentEntryPoint = const_cast<UINT8*>(EntryPointTemplate);
  core.CurrentSmbios3EntryPoint = const_cast<UINT8*>(Smbios3EntryPointTemplate);
}

}  // namespace

EFI_STATUS CopyEntryPointTemplate() {
  CoreState& core = gDriver.Core;
  if (PublishesSmbios2EntryPoint()) {
    UINT8* copy = CopyIntoRuntimePool(EntryPointTemplate, kEntryPointSize);
    if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
    core.CurrentEntryPoint = copy;
  }
  if (PublishesSmbios3EntryPoint()) {
    UINT8* copy = CopyIntoRuntimePool(Smbios3EntryPointTemplate, kSmbios3EntryPointSize);
    if (copy == nullptr) {
      ReleaseEntryPointCopies();
      return EFI_OUT_OF_RESOURCES;
    }
    // The version of the table's content, as the build names it.
    copy[kEp3MajorVersionOffset] = Settings().Smbios3Major;
    copy[kEp3MinorVersionOffset] = Settings().Smbios3Minor;
    copy[kEp3DocrevOffset] = Settings().Smbios3Docrev;
    core.CurrentSmbios3EntryPoint = copy;
  }
  return EFI_SUCCESS;
}

EFI_STATUS AllocateTableBuffer(UINT16 length, UINT8** buffer, UINT8* inPages) {
  *inPages = 0;
  VOID* pool = nullptr;
  EFI_STATUS status = AllocateRuntimeData(length, &pool);
  if (EFI_ERROR(status)) return status;
  *buffer = static_cast<UINT8*>(pool);
  // A table that a 2.x entry point names must lie wholly below 4 GiB: its address field is 32
  // bits, and an operating system reading the truncated address would read whatever lies
  // there. Without a 2.x entry point the table may lie anywhere.
  if (!PublishesSmbios2EntryPoint() || reinterpret_cast<UINTN>(pool) + length <= kBelow4GiB) {
    return EFI_SUCCESS;
  }
  ReleasePool(pool);
  *buffer = AllocateRuntimePagesBelow(length, kHighestBelow4GiB);
  if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  *inPages = 1;
  return EFI_SUCCESS;
}

void ReleaseTableBuffer(UINT8* buffer, UINT16 length, UINT8 inPages) {
  if (inPages == 1) {
    ReleasePages(buffer, length);
  } else {
    ReleasePool(buffer);
  }
}

EFI_STATUS AdoptTableImage(UINT8* image, UINT16 length) {
  // Sealed while still in the image, so the runtime copy carries the new handle.
  SealEndOfTable(image);
  StructureTable& table = gDriver.Core.Table;
  table.BufferLength = length;
  table.Base = image;
  table.InLegacyRegion = 0;
  table.Reallocated = 0;
  table.InPages = 0;

  UINT8* runtime = nullptr;
  EFI_STATUS status = AllocateTableBuffer(table.BufferLength, &runtime, &table.InPages);
  if (EFI_ERROR(status)) return status;
  table.Base = runtime;
  CopyBytes(table.Base, image, table.BufferLength);
  return EFI_SUCCESS;
}

void AbandonLoadedImage() {
  ReleaseEntryPointCopies();
  gDriver.Core.Table = StructureTable{};
}

void SetAsideScratchArea(UINT16 length) {
  VOID* scratch = nullptr;
  if (EFI_ERROR(AllocateRuntimeData(length, &scratch))) scratch = nullptr;
  gDriver.Core.ScratchArea = scratch;
}

void CommitEditedBuffer(UINT8* buffer, UINT16 length, UINT8 inPages) {
  StructureTable& table = gDriver.Core.Table;
  if (table.Reallocated == 1) ReleaseTableBuffer(table.Base, table.BufferLength, table.InPages);
  table.BufferLength = length;
  table.Reallocated = 1;
  table.InPages = inPages;
  table.Base = buffer;
}

void MoveTableToLegacyArea(UINT8* area) {
  const StructureTable& table = gDriver.Core.Table;
  CopyBytes(area, table.Base, table.BufferLength);
  // BufferLength keeps its value and becomes the capacity of the area.
  SettleTableInLegacyArea(area, table.BufferLength);
}

void SettleTableInLegacyArea(UINT8* area, UINT16 capacity) {
  StructureTable& table = gDriver.Core.Table;
  ReleaseTableBuffer(table.Base, table.BufferLength, table.InPages);
  table.Base = area;
  table.BufferLength = capacity;
  table.InLegacyRegion = 1;
  table.InPages = 0;
}

void MoveEntryPointTo(UINT8* target) {
  // Refreshed first: the copy names the table where it now lives, not the pool buffer it may
  // have left, even should the final refresh of the F segment fail to open it. The entry point
  // lies in pool: the refresh opens nothing (the caller has the segment open).
  RefreshEntryPoint(gDriver.Core.CurrentEntryPoint);
  CopyBytes(target, gDriver.Core.CurrentEntryPoint, kEntryPointSize);
  UseEntryPointAt(target);
}

void UseEntryPointAt(UINT8* copy) {
  gDriver.Core.CurrentEntryPoint = copy;
}

void MoveSmbios3EntryPointTo(UINT8* target) {
  // Refreshed first, where it lies in pool, as MoveEntryPointTo does.
  RefreshSmbios3EntryPoint(gDriver.Core.CurrentSmbios3EntryPoint);
  CopyBytes(target, gDriver.Core.CurrentSmbios3EntryPoint, kSmbios3EntryPointSize);
  UseSmbios3EntryPointAt(target);
}

void UseSmbios3EntryPointAt(UINT8* copy) {
  gDriver.Core.CurrentSmbios3EntryPoint = copy;
}

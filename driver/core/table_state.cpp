// The named changes of the table's state (table_state.h).
#include "driver/core/table_state.h"

#include "driver/core/driver_state.h"
#include "driver/core/entry_point.h"
#include "driver/core/structure_table.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/firmware_services.h"

EFI_STATUS CopyEntryPointTemplate() {
  VOID* copy = nullptr;
  if (EFI_ERROR(AllocateRuntimeData(kEntryPointSize, &copy))) return EFI_OUT_OF_RESOURCES;
  CopyBytes(copy, EntryPointTemplate, kEntryPointSize);
  gDriver.Core.CurrentEntryPoint = static_cast<UINT8*>(copy);
  return EFI_SUCCESS;
}

EFI_STATUS AdoptTableImage(UINT8* image, UINT16 length) {
  // Sealed while still in the image, so the runtime copy carries the new handle.
  SealEndOfTable(image);
  StructureTable& table = gDriver.Core.Table;
  table.BufferLength = length;
  table.Base = image;
  table.InLegacyRegion = 0;
  table.Reallocated = 0;

  VOID* runtime = nullptr;
  EFI_STATUS status = AllocateRuntimeData(table.BufferLength, &runtime);
  if (EFI_ERROR(status)) return status;
  table.Base = static_cast<UINT8*>(runtime);
  CopyBytes(table.Base, image, table.BufferLength);
  return EFI_SUCCESS;
}

void AbandonLoadedImage() {
  ReleasePool(gDriver.Core.CurrentEntryPoint);
  gDriver.Core.CurrentEntryPoint = const_cast<UINT8*>(EntryPointTemplate);
  gDriver.Core.Table = StructureTable{};
}

void SetAsideScratchArea(UINT16 length) {
  VOID* scratch = nullptr;
  if (EFI_ERROR(AllocateRuntimeData(length, &scratch))) scratch = nullptr;
  gDriver.Core.ScratchArea = scratch;
}

void CommitEditedBuffer(UINT8* buffer, UINT16 length) {
  StructureTable& table = gDriver.Core.Table;
  if (table.Reallocated == 1) ReleasePool(table.Base);
  table.BufferLength = length;
  table.Reallocated = 1;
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
  ReleasePool(table.Base);
  table.Base = area;
  table.BufferLength = capacity;
  table.InLegacyRegion = 1;
}

void MoveEntryPointTo(UINT8* target) {
  // Refreshed first: the copy names the table where it now lives, not the pool buffer it may
  // have left, even should the final refresh of the F segment fail to open it.
  RefreshCurrentEntryPoint();
  CopyBytes(target, gDriver.Core.CurrentEntryPoint, kEntryPointSize);
  UseEntryPointAt(target);
}

void UseEntryPointAt(UINT8* copy) {
  gDriver.Core.CurrentEntryPoint = copy;
}

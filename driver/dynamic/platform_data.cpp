// The frame shared by the updates that read a variable of PlatformDataVariableGuid ("SLOTS
// DATA", "ONBOARD DEV DATA", "ONBOARD DEV EXTENDED DATA", "MEMORY DATA"): a boot-services pool
// buffer of the size read, GetVariable into it, the bytes that came back handed to the update,
// and the buffer released on every path.
#include "driver/dynamic/dynamic_internal.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/uefi_guids.h"

EFI_STATUS ReadAndApplyPlatformData(const CHAR16* name, UINTN size, UINT8* table,
                                    PlatformDataApply apply) {
  if (table == nullptr) return EFI_INVALID_PARAMETER;
  if (Board() == nullptr) return EFI_NOT_READY;
  UINT8* buffer = static_cast<UINT8*>(AllocateBootDataPool(size));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 attributes = 0;
  UINTN dataSize = size;
  EFI_STATUS status =
      ReadVariable(name, &kPlatformDataVariableGuid, &attributes, &dataSize, buffer);
  if (!EFI_ERROR(status)) {
    // A shorter value leaves the rest of the pool buffer unwritten; only what came back counts.
    apply(table, VariableBytes{buffer, dataSize < size ? dataSize : size});
    status = EFI_SUCCESS;
  } else if (status == EFI_NOT_FOUND) {
    status = EFI_SUCCESS;
  }
  ReleasePool(buffer);
  return status;
}

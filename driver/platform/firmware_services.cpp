#include "driver/platform/firmware_services.h"

#include "driver/driver_state.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/hob.h"
#include "driver/platform/uefi_guids.h"

void RecordSystemTable(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  PlatformState& platform = gDriver.Platform;
  if (platform.SystemTable != nullptr) return;
  platform.ImageHandle = ImageHandle;
  platform.SystemTable = SystemTable;
  platform.BootServices = SystemTable->BootServices;
  platform.RuntimeServices = SystemTable->RuntimeServices;
}

VOID* AllocateBootDataPool(UINTN size) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(gDriver.Platform.BootServices->AllocatePool(EfiBootServicesData, size, &buffer))) {
    return nullptr;
  }
  return buffer;
}

EFI_STATUS GetVariableIntoPool(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                               UINTN* size, VOID** buffer) {
  EFI_GET_VARIABLE getVariable = gDriver.Platform.RuntimeServices->GetVariable;
  CHAR16* variableName = const_cast<CHAR16*>(name);
  EFI_GUID* vendorGuid = const_cast<EFI_GUID*>(vendor);
  if (*buffer == nullptr) *size = 0;
  EFI_STATUS status = getVariable(variableName, vendorGuid, attributes, size, *buffer);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  // The value is longer than the caller's buffer: *size now holds what it needs. The caller's
  // buffer stays the caller's; the grown one is handed back in its place.
  *buffer = AllocateBootDataPool(*size);
  if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  return getVariable(variableName, vendorGuid, attributes, size, *buffer);
}

EFI_STATUS JoinReadyToBootGroup(EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                EFI_EVENT* event) {
  return gDriver.Platform.BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, notify, context,
                                                      &kReadyToBootEventGroupGuid, event);
}

VOID* FindConfigurationTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID* guid) {
  for (UINTN i = 0; i < systemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = systemTable->ConfigurationTable[i];
    if (GuidsEqual(&entry.VendorGuid, guid)) return entry.VendorTable;
  }
  return nullptr;
}

EFI_STATUS SeekHobType(UINT16 type, const UINT8** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* hob = *cursor;
  // The HOB under the cursor is never a match: the search starts with the one after it.
  while (ReadU16(hob + kHobTypeOffset) != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    UINT16 length = ReadU16(hob + kHobLengthOffset);
    // A HOB shorter than its own header would make the walk stand still forever.
    if (length < kHobHeaderSize) return EFI_NOT_FOUND;
    hob += length;
    if (ReadU16(hob + kHobTypeOffset) == type) {
      *cursor = hob;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS SeekGuidHob(const EFI_GUID* guid, const UINT8** cursor) {
  if (guid == nullptr || cursor == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* hob = *cursor;
  for (;;) {
    EFI_STATUS status = SeekHobType(EFI_HOB_TYPE_GUID_EXTENSION, &hob);
    if (EFI_ERROR(status)) return status;
    // A GUID-extension HOB too short to hold its name has none: the 16 bytes after its header
    // belong to the HOBs that follow it, or lie past the end of the list.
    if (ReadU16(hob + kHobLengthOffset) < kGuidHobDataOffset) continue;
    if (CompareBytes(hob + kGuidHobNameOffset, guid, sizeof(EFI_GUID)) == 0) {
      *cursor = hob;
      return EFI_SUCCESS;
    }
  }
}

#include "driver/platform/firmware_services.h"

#include "driver/platform/byte_access.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/firmware_volume2.h"
#include "driver/platform/hob.h"
#include "driver/platform/kept_firmware.h"
#include "driver/platform/uefi_guids.h"

constinit KeptFirmware gFirmware = {};

namespace {

EFI_BOOT_SERVICES* BootServices() {
  return gFirmware.BootServices;
}

// The notify function of the announcement events: signalling a group runs the functions of the
// other drivers' events in it; this one has nothing to do.
VOID EFIAPI AnnouncementNotify(EFI_EVENT, VOID*) {}

}  // namespace

void ResetKeptFirmware() {
  gFirmware = KeptFirmware{};
}

void RecordSystemTable(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (gFirmware.SystemTable != nullptr) return;
  gFirmware.ImageHandle = ImageHandle;
  gFirmware.SystemTable = SystemTable;
  gFirmware.BootServices = SystemTable->BootServices;
  gFirmware.RuntimeServices = SystemTable->RuntimeServices;
}

VOID* FindConfigurationTable(const EFI_SYSTEM_TABLE* systemTable, const EFI_GUID* guid) {
  for (UINTN i = 0; i < systemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = systemTable->ConfigurationTable[i];
    if (GuidsEqual(&entry.VendorGuid, guid)) return entry.VendorTable;
  }
  return nullptr;
}

VOID* FindKeptConfigurationTable(const EFI_GUID* guid) {
  return FindConfigurationTable(gFirmware.SystemTable, guid);
}

EFI_STATUS InstallConfigurationTableEntry(const EFI_GUID* guid, VOID* table) {
  return BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(guid), table);
}

VOID* AllocateBootDataPool(UINTN size) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(BootServices()->AllocatePool(EfiBootServicesData, size, &buffer))) {
    return nullptr;
  }
  return buffer;
}

EFI_STATUS AllocateRuntimeData(UINTN size, VOID** buffer) {
  return BootServices()->AllocatePool(EfiRuntimeServicesData, size, buffer);
}

UINT8* AllocateRuntimePool(UINTN size) {
  VOID* buffer = nullptr;
  EFI_STATUS status = AllocateRuntimeData(size, &buffer);
  return EFI_ERROR(status) ? nullptr : static_cast<UINT8*>(buffer);
}

void ReleasePool(VOID* buffer) {
  IgnoreStatus(BootServices()->FreePool(buffer));
}

UINT8* AllocateRuntimePagesBelow(UINTN size, EFI_PHYSICAL_ADDRESS highest) {
  EFI_PHYSICAL_ADDRESS memory = highest;
  if (EFI_ERROR(BootServices()->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData,
                                              EfiSizeToPages(size), &memory))) {
    return nullptr;
  }
  return reinterpret_cast<UINT8*>(memory);
}

void ReleasePages(VOID* buffer, UINTN size) {
  IgnoreStatus(BootServices()->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(buffer),
                                         EfiSizeToPages(size)));
}

void FirmwareFill(VOID* buffer, UINTN size, UINT8 value) {
  BootServices()->SetMem(buffer, size, value);
}

EFI_STATUS ReadVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                        VOID* buffer) {
  return gFirmware.RuntimeServices->GetVariable(
      const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(vendor), attributes, size, buffer);
}

EFI_STATUS GetVariableIntoPool(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                               UINTN* size, VOID** buffer) {
  if (*buffer == nullptr) *size = 0;
  EFI_STATUS status = ReadVariable(name, vendor, attributes, size, *buffer);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  // The value is longer than the caller's buffer: *size now holds what it needs. The caller's
  // buffer stays the caller's; the grown one is handed back in its place.
  *buffer = AllocateBootDataPool(*size);
  if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  return ReadVariable(name, vendor, attributes, size, *buffer);
}

EFI_STATUS LocateInterface(const EFI_GUID* guid, VOID** interface) {
  return BootServices()->LocateProtocol(const_cast<EFI_GUID*>(guid), nullptr, interface);
}

VOID* LocateOnFirstHandle(const EFI_GUID* guid) {
  EFI_GUID* protocol = const_cast<EFI_GUID*>(guid);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(
          BootServices()->LocateHandleBuffer(ByProtocol, protocol, nullptr, &count, &handles))) {
    return nullptr;
  }
  VOID* interface = nullptr;
  if (count == 0 || EFI_ERROR(BootServices()->HandleProtocol(handles[0], protocol, &interface))) {
    interface = nullptr;
  }
  ReleasePool(handles);
  return interface;
}

EFI_STATUS InstallInterface(EFI_HANDLE handle, const EFI_GUID* guid, VOID* interface) {
  EFI_HANDLE installOn = handle;
  return BootServices()->InstallProtocolInterface(&installOn, const_cast<EFI_GUID*>(guid),
                                                  EFI_NATIVE_INTERFACE, interface);
}

EFI_STATUS ReadVolumeFileSection(const EFI_GUID* name, UINT8 sectionType, VOID** buffer,
                                 UINTN* size) {
  EFI_GUID* protocol = const_cast<EFI_GUID*>(&kFirmwareVolume2ProtocolGuid);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      BootServices()->LocateHandleBuffer(ByProtocol, protocol, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;

  status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    VOID* interface = nullptr;
    status = BootServices()->HandleProtocol(handles[i], protocol, &interface);
    if (EFI_ERROR(status)) continue;
    // A handle that carries the GUID with no interface has no volume to read.
    if (interface == nullptr) {
      status = EFI_NOT_FOUND;
      continue;
    }
    const EFI_FIRMWARE_VOLUME2_PROTOCOL* volume =
        static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(interface);
    // Every volume is asked with a null buffer, so that each allocates its own.
    VOID* section = nullptr;
    UINTN sectionSize = 0;
    UINT32 authentication = 0;
    status =
        volume->ReadSection(volume, name, sectionType, 0, &section, &sectionSize, &authentication);
    if (status == EFI_SUCCESS) {
      *buffer = section;
      *size = sectionSize;
      break;
    }
    // A warning still hands over a buffer; the section it describes is not taken, and the
    // volume counts as not having it, so that no caller takes a warning for a section.
    if (!EFI_ERROR(status)) {
      if (section != nullptr) ReleasePool(section);
      status = EFI_NOT_FOUND;
    }
  }
  ReleasePool(handles);
  return status;
}

EFI_STATUS JoinReadyToBootGroup(EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                EFI_EVENT* event) {
  return BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, notify, context,
                                       &kReadyToBootEventGroupGuid, event);
}

EFI_STATUS CloseFirmwareEvent(EFI_EVENT event) {
  return BootServices()->CloseEvent(event);
}

void AnnounceToEventGroup(const EFI_GUID* group) {
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AnnouncementNotify,
                                              nullptr, group, &event))) {
    return;
  }
  IgnoreStatus(BootServices()->SignalEvent(event));
  IgnoreStatus(CloseFirmwareEvent(event));
}

void KeepLegacyInterfaces() {
  gFirmware.LegacyRegion =
      static_cast<EFI_LEGACY_REGION2_PROTOCOL*>(LocateOnFirstHandle(&kLegacyRegion2ProtocolGuid));
  gFirmware.LegacyBios =
      static_cast<EFI_LEGACY_BIOS_PROTOCOL*>(LocateOnFirstHandle(&kLegacyBiosProtocolGuid));
}

bool LegacyRegionKept() {
  return gFirmware.LegacyRegion != nullptr;
}

bool LegacyBiosKept() {
  return gFirmware.LegacyBios != nullptr;
}

EFI_STATUS OpenLegacyRange(UINT32 start, UINT32 length) {
  EFI_LEGACY_REGION2_PROTOCOL* region = gFirmware.LegacyRegion;
  if (region == nullptr) return EFI_NOT_READY;
  return region->UnLock(region, start, length, nullptr);
}

void CloseLegacyRange(UINT32 start, UINT32 length) {
  EFI_LEGACY_REGION2_PROTOCOL* region = gFirmware.LegacyRegion;
  if (region == nullptr) return;
  IgnoreStatus(region->Lock(region, start, length, nullptr));
}

void CallCompatibility16(UINT16 segment, UINT16 offset, EFI_IA32_REGISTER_SET* registers) {
  EFI_LEGACY_BIOS_PROTOCOL* bios = gFirmware.LegacyBios;
  if (bios == nullptr) return;
  // The Boolean FarCall86 returns is not relied on: the 16-bit code reports through registers.
  IgnoreStatus(bios->FarCall86(bios, segment, offset, registers, nullptr, 0));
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

// Driver entry: the table load and the start-up completion, in one call from the dispatcher.
//
// The table image is the first EFI_SECTION_FREEFORM_SUBTYPE_GUID section (0x18) of the firmware
// file DAF4BF89-CE71-4917-B522-C89D32FBC59F. ReadSection hands back the section without its
// common header:
//
//   offset  size         content
//   0x00    16           sub-type GUID: skipped unread, whatever it holds
//   0x10    size - 16    the structure table, ending with the end-of-table structure (type
//                        127); bytes after it count towards the table length, which must fit
//                        in 16 bits
//
// Start-up, in order (each step's result is examined only where it says so):
//
//   1  RecordSystemTable
//   2  AllocatePool(runtime, 31): the entry point copy      failure: EFI_OUT_OF_RESOURCES
//   3  LocateProtocol(BoardInfoProtocol)                    failure: start without a board
//   4  ReadVolumeFileSection(table image, 0x18)             failure: its status
//      the image is checked within its length               bad image: EFI_VOLUME_CORRUPTED
//   5-7 SealEndOfTable in the section buffer; BufferLength, Base
//   8  AllocatePool(runtime, BufferLength): the table       failure: its status
//   9  copy the table into it
//  10  FreePool the section buffer
//  11  SeedProducers(image handle)
//  12  AllocatePool(runtime, table length): ScratchArea     failure: ScratchArea stays null
//  13  RefreshEntryPoint
//  14  StartDynamicUpdates                                  not examined
//  15  JoinReadyToBootGroup(ReadyToBootPublish)             not examined
//  16  InstallProtocolInterface(image handle, SmbiosInterface)  not examined
//  17  EFI_SUCCESS
//
// Invariants:
//   1. Nothing another driver can call exists before step 16, and the ready-to-boot
//      notification cannot run before step 15.
//   2. When start-up gives up (steps 2, 4, the image check, 8) it has released every pool block
//      it obtained, installed nothing, registered no event, and CurrentEntryPoint designates
//      the template again.
//   3. No byte of the image is walked by the core before the image check has found every
//      structure, and the end-of-table structure, inside the table length.
#include "driver/core/core.h"
#include "driver/driver_state.h"
#include "driver/dynamic/dynamic.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/lifecycle/lifecycle_internal.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/firmware_volume2.h"
#include "driver/platform/uefi_guids.h"
#include "driver/protocol/smbios_interface.h"

namespace {

constexpr UINTN kSectionSubtypeGuidSize = 16;
constexpr UINTN kMaxTableLength = 0xFFFF;

EFI_BOOT_SERVICES* BootServices() {
  return gDriver.Platform.BootServices;
}

// The end-of-table handle that sealing gives is the handle before it plus one; an image whose
// last structure holds 0xFFFD or above would give the end-of-table structure a reserved handle
// (0xFFFE, 0xFFFF) or wrap it to 0, where automatic insertions would reuse handles in use.
constexpr UINT16 kLastSealableHandle = 0xFFFC;

// A bounded walk of the image as the core will later walk it without bounds: every structure
// has a Length of at least its header, and its string-set closes (two NULs) inside the table.
// True when the walk reaches an end-of-table structure within `length` bytes and sealing it
// gives an ordinary handle.
bool TableImageIsWellFormed(const UINT8* table, UINTN length) {
  UINTN at = 0;
  UINT16 lastHandle = 0;
  while (at + kStructureHeaderSize <= length) {
    const UINT8 formatted = table[at + kStructureLengthOffset];
    if (formatted < kStructureHeaderSize) return false;
    // The string-set begins at Length; the span ends after the first pair of NULs from there.
    UINTN p = at + formatted;
    while (p + 1 < length && (table[p] != 0 || table[p + 1] != 0))
      ++p;
    if (p + 1 >= length) return false;
    if (table[at + kStructureTypeOffset] == kEndOfTableType)
      return lastHandle <= kLastSealableHandle;
    lastHandle = ReadU16(table + at + kStructureHandleOffset);
    at = p + 2;
  }
  return false;
}

// True when the structures before the end-of-table structure hold distinct ordinary handles
// and none holds the handle sealing will give the end-of-table structure (the handle of the
// structure before it plus one). Two structures with one handle would make every search by
// handle find the first of them, and a GetNext enumeration through them would never end.
// Runs on a table the bounded walk has accepted, so the core's walks are safe on it.
bool HandlesAreDistinct(const UINT8* table) {
  UINT16 sealed = 0;
  for (const UINT8* s = table; !IsEndOfTable(s); s += StructureSpan(s)) {
    sealed = static_cast<UINT16>(HandleOf(s) + 1);
  }
  for (const UINT8* s = table; !IsEndOfTable(s); s += StructureSpan(s)) {
    const UINT16 handle = HandleOf(s);
    if (handle >= kEnumerationHandle || handle == sealed) return false;
    for (const UINT8* t = s + StructureSpan(s); !IsEndOfTable(t); t += StructureSpan(t)) {
      if (HandleOf(t) == handle) return false;
    }
  }
  return true;
}

// The section holds the sub-type GUID and a table that fits the 16-bit lengths, walks to its
// end-of-table structure and gives every structure, the sealed end-of-table structure included,
// a handle of its own.
bool SectionHoldsTable(const UINT8* section, UINTN size) {
  if (size < kSectionSubtypeGuidSize) return false;
  const UINTN length = size - kSectionSubtypeGuidSize;
  if (length > kMaxTableLength) return false;
  const UINT8* table = section + kSectionSubtypeGuidSize;
  return TableImageIsWellFormed(table, length) && HandlesAreDistinct(table);
}

// Start-up gives up: the entry point copy goes back to the pool and the template is current
// again, so nothing the driver holds points at released memory.
EFI_STATUS AbandonStartUp(EFI_STATUS status, VOID* section) {
  if (section != nullptr) IgnoreStatus(BootServices()->FreePool(section));
  IgnoreStatus(BootServices()->FreePool(gDriver.Core.CurrentEntryPoint));
  gDriver.Core.CurrentEntryPoint = const_cast<UINT8*>(EntryPointTemplate);
  gDriver.Core.Table = StructureTable{};
  return status;
}

// Step 2: the runtime copy of the entry point template becomes CurrentEntryPoint.
EFI_STATUS PrepareEntryPoint() {
  VOID* copy = nullptr;
  if (EFI_ERROR(BootServices()->AllocatePool(EfiRuntimeServicesData, kEntryPointSize, &copy))) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyBytes(copy, EntryPointTemplate, kEntryPointSize);
  gDriver.Core.CurrentEntryPoint = static_cast<UINT8*>(copy);
  return EFI_SUCCESS;
}

// Step 3. Without a board driver the record stays null; the dynamic updates and the board
// hooks are then skipped.
void LocateBoardInfo() {
  VOID* board = nullptr;
  EFI_GUID* guid = const_cast<EFI_GUID*>(&kBoardInfoProtocolGuid);
  if (EFI_ERROR(BootServices()->LocateProtocol(guid, nullptr, &board))) board = nullptr;
  gDriver.Dynamic.BoardInfo = static_cast<BoardInfoProtocol*>(board);
}

// Steps 4 to 10: the table image becomes the runtime-pool table, sealed.
EFI_STATUS LoadTable() {
  VOID* section = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadVolumeFileSection(&kTableImageFileGuid, EFI_SECTION_FREEFORM_SUBTYPE_GUID,
                                            &section, &size);
  if (EFI_ERROR(status)) return AbandonStartUp(status, nullptr);
  UINT8* bytes = static_cast<UINT8*>(section);
  if (!SectionHoldsTable(bytes, size)) return AbandonStartUp(EFI_VOLUME_CORRUPTED, section);

  // Sealed while still in the section buffer, so the runtime copy carries the new handle.
  UINT8* image = bytes + kSectionSubtypeGuidSize;
  SealEndOfTable(image);
  StructureTable& table = gDriver.Core.Table;
  table.BufferLength = static_cast<UINT16>(size - kSectionSubtypeGuidSize);
  table.Base = image;

  VOID* runtime = nullptr;
  status = BootServices()->AllocatePool(EfiRuntimeServicesData, table.BufferLength, &runtime);
  if (EFI_ERROR(status)) return AbandonStartUp(status, section);
  table.Base = static_cast<UINT8*>(runtime);
  CopyBytes(table.Base, image, table.BufferLength);
  IgnoreStatus(BootServices()->FreePool(section));
  return EFI_SUCCESS;
}

// Step 12. The scratch area is never read or written by the driver; it keeps the load-time
// length whatever later edits do to the table.
void SetAsideScratchArea(UINT16 length) {
  VOID* scratch = nullptr;
  if (EFI_ERROR(BootServices()->AllocatePool(EfiRuntimeServicesData, length, &scratch))) {
    scratch = nullptr;
  }
  gDriver.Protocol.ScratchArea = scratch;
}

// Steps 11 to 16, once the runtime table exists.
void CompleteStartUp(EFI_HANDLE imageHandle) {
  SeedProducers(imageHandle);
  SetAsideScratchArea(gDriver.Core.Table.BufferLength);
  RefreshEntryPoint(gDriver.Core.CurrentEntryPoint);
  IgnoreStatus(StartDynamicUpdates());
  IgnoreStatus(JoinReadyToBootPublication());
  EFI_HANDLE handle = imageHandle;
  IgnoreStatus(BootServices()->InstallProtocolInterface(
      &handle, const_cast<EFI_GUID*>(&kSmbiosProtocolGuid), EFI_NATIVE_INTERFACE,
      const_cast<SmbiosInterface*>(&gSmbiosInterface)));
}

}  // namespace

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
      if (section != nullptr) IgnoreStatus(BootServices()->FreePool(section));
      status = EFI_NOT_FOUND;
    }
  }
  IgnoreStatus(BootServices()->FreePool(handles));
  return status;
}

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  RecordSystemTable(ImageHandle, SystemTable);
  EFI_STATUS status = PrepareEntryPoint();
  if (EFI_ERROR(status)) return status;
  LocateBoardInfo();
  status = LoadTable();
  if (EFI_ERROR(status)) return status;
  CompleteStartUp(ImageHandle);
  return EFI_SUCCESS;
}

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
// Start-up, in order (each step's result is examined only where it says so; the routine that
// takes each step is named in brackets):
//
//   1  RecordSystemTable
//   2  AllocatePool(runtime, 31): the entry point copy      failure: EFI_OUT_OF_RESOURCES
//      AllocatePool(runtime, 24): the SMBIOS 3 copy, when the build publishes it (a build
//      with SMBIOS 3 only makes this one alone)       failure: the same, both released
//      [CopyEntryPointTemplate]
//   3  LocateProtocol(BoardInfoProtocol)                    failure: start without a board;
//      [LocateBoardInfo]                                    the pass waits for ready-to-boot
//   4  ReadVolumeFileSection(table image, 0x18)             failure: its status
//      the image is checked within its length               bad image: EFI_VOLUME_CORRUPTED
//      [TableImageIsSound]
//   5-7 SealEndOfTable in the section buffer; BufferLength, Base   [AdoptTableImage, 5 to 9]
//   8  AllocatePool(runtime, BufferLength): the table       failure: its status
//      while a 2.x entry point is published and the buffer does not lie wholly below 4 GiB:
//      FreePool of it, AllocatePages(AllocateMaxAddress, runtime, 0xFFFFFFFF)
//                                                           failure: EFI_OUT_OF_RESOURCES
//      [AllocateTableBuffer]
//   9  copy the table into it
//  10  FreePool the section buffer
//  11  SeedProducers(image handle)
//  12  AllocatePool(runtime, table length): ScratchArea     failure: ScratchArea stays null
//      [SetAsideScratchArea]
//  13  RefreshEntryPoint of every entry point the build publishes
//  14  StartDynamicUpdates
//  15  JoinReadyToBootGroup(ReadyToBootPublish)             not examined
//  16  InstallProtocolInterface(image handle, SmbiosInterface)  not examined
//  17  EFI_SUCCESS
//
// Invariants:
//   1. Nothing another driver can call exists before step 16, and the ready-to-boot
//      notification cannot run before step 15.
//   2. When start-up gives up (steps 2, 4, the image check, 8) it has released every pool block
//      it obtained, installed nothing, registered no event, and CurrentEntryPoint designates
//      the template again [AbandonLoadedImage].
//   3. No byte of the image is walked by the core before the image check has found every
//      structure, and the end-of-table structure, inside the table length.
#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/dynamic/dynamic.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/lifecycle/lifecycle_internal.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/firmware_volume2.h"
#include "driver/platform/uefi_guids.h"
#include "driver/protocol/smbios_interface.h"

namespace {

constexpr UINTN kSectionSubtypeGuidSize = 16;

// The section holds the sub-type GUID and a table that fits the 16-bit lengths, walks to its
// end-of-table structure and gives every structure, the sealed end-of-table structure included,
// a handle of its own.
bool SectionHoldsTable(const UINT8* section, UINTN size) {
  if (size < kSectionSubtypeGuidSize) return false;
  return TableImageIsSound(section + kSectionSubtypeGuidSize, size - kSectionSubtypeGuidSize);
}

// Start-up gives up: the section buffer goes back to the pool, then the core abandons the image.
EFI_STATUS AbandonStartUp(EFI_STATUS status, VOID* section) {
  if (section != nullptr) ReleasePool(section);
  AbandonLoadedImage();
  return status;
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

  status = AdoptTableImage(bytes + kSectionSubtypeGuidSize,
                           static_cast<UINT16>(size - kSectionSubtypeGuidSize));
  if (EFI_ERROR(status)) return AbandonStartUp(status, section);
  ReleasePool(section);
  return EFI_SUCCESS;
}

// Steps 11 to 16, once the runtime table exists.
void CompleteStartUp(EFI_HANDLE imageHandle) {
  SeedProducers(imageHandle);
  SetAsideScratchArea(gDriver.Core.Table.BufferLength);
  RefreshCurrentEntryPoints();
  StartDynamicUpdates();
  IgnoreStatus(JoinReadyToBootPublication());
  IgnoreStatus(InstallInterface(imageHandle, &kSmbiosProtocolGuid,
                                const_cast<SmbiosInterface*>(&gSmbiosInterface)));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  RecordSystemTable(ImageHandle, SystemTable);
  EFI_STATUS status = CopyEntryPointTemplate();
  if (EFI_ERROR(status)) return status;
  LocateBoardInfo();
  status = LoadTable();
  if (EFI_ERROR(status)) return status;
  CompleteStartUp(ImageHandle);
  return EFI_SUCCESS;
}

void ResetDriver() {
  ResetKeptFirmware();
  ResetDriverSettings();
  ResetDriverState();
}

// Firmware: builds the system table and its service tables, maps memory, creates the parties
// and installs each party's protocol on a handle of its own.
//
// Handles in creation order: the image handle first, then EFI_LEGACY_REGION2_PROTOCOL,
// EFI_LEGACY_BIOS_PROTOCOL, LegacyImageProtocol, BoardInfoProtocol and EFI_VARIABLE_ARCH_PROTOCOL
// (each when present), then one handle per firmware volume added.
#include <stdexcept>

#include "sim/driver_file.h"
#include "sim/firmware_impl.h"

namespace sim {

namespace {

Firmware* gCurrentFirmware = nullptr;
Firmware::Impl* gCurrentImpl = nullptr;

constexpr char16_t kFirmwareVendor[] = u"Simulated firmware";

void TearDown(std::unique_ptr<Firmware::Impl>& impl) {
  // The parties go first, while the services they may call still answer.
  impl->volumes.clear();
  impl->board.reset();
  impl->legacyImage.reset();
  impl->csm.reset();
  impl->image.reset();
  impl.reset();
  internal::SetCurrentImpl(nullptr);
  gCurrentFirmware = nullptr;
}

}  // namespace

namespace internal {

Firmware::Impl* CurrentImplOrNull() {
  return gCurrentImpl;
}

Firmware::Impl& CurrentImpl() {
  if (gCurrentImpl == nullptr) ReportMisuse("a firmware service was used while no Firmware exists");
  return *gCurrentImpl;
}

void SetCurrentImpl(Firmware::Impl* impl) {
  gCurrentImpl = impl;
}

}  // namespace internal

Firmware::Impl::Impl(FirmwareOptions firmwareOptions) : options(firmwareOptions) {
  internal::FillBootServices(bootServices);
  internal::FillRuntimeServices(runtimeServices);
  systemTable.Hdr.Signature = kEfiSystemTableSignature;
  systemTable.Hdr.Revision = internal::kUefiRevision;
  systemTable.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  systemTable.FirmwareVendor = const_cast<CHAR16*>(kFirmwareVendor);
  systemTable.FirmwareRevision = 0x00010000;
  systemTable.RuntimeServices = &runtimeServices;
  systemTable.BootServices = &bootServices;
  imageHandle = handles.Create();
}

void Firmware::Impl::CreateParties() {
  if (options.legacyRegion) {
    InstallHostProtocol(handles.Create(), kLegacyRegion2ProtocolGuid,
                        internal::LegacyRegion2Interface());
  }
  // The legacy BIOS image (compatibility table, F-segment block) is part of the memory image
  // whether or not its protocol is offered.
  csm = internal::CreateCsm16(options);
  if (options.legacyBios) {
    InstallHostProtocol(handles.Create(), kLegacyBiosProtocolGuid, csm->Interface());
  }
  if (options.legacyImage) {
    legacyImage = internal::CreateLegacyImageService(*csm);
    InstallHostProtocol(handles.Create(), kLegacyImageProtocolGuid, legacyImage->Interface());
  }
  if (options.boardInfo) {
    board = internal::CreateBoard();
    InstallHostProtocol(handles.Create(), kBoardInfoProtocolGuid, board->Interface());
  }
  // An architectural protocol: its presence is the message, it has no interface.
  if (options.variableArch)
    InstallHostProtocol(handles.Create(), kVariableArchProtocolGuid, nullptr);
}

Firmware::Firmware(FirmwareOptions options) {
  if (gCurrentFirmware != nullptr) {
    internal::ReportMisuse(
        "a second Firmware was created while one is alive: the legacy region "
        "has one address");
  }
  impl_ = std::make_unique<Impl>(options);
  gCurrentFirmware = this;
  internal::SetCurrentImpl(impl_.get());
  try {
    impl_->PublishHobList();
    impl_->CreateParties();
  } catch (...) {
    // A party refused its configuration: leave nothing mapped, so the next Firmware can start.
    TearDown(impl_);
    throw;
  }
}

Firmware::~Firmware() {
  impl_->pool.CheckLiveGuards();
  TearDown(impl_);
}

Firmware& Firmware::Current() {
  if (gCurrentFirmware == nullptr)
    internal::ReportMisuse("Firmware::Current(): no Firmware exists");
  return *gCurrentFirmware;
}

EFI_SYSTEM_TABLE* Firmware::SystemTable() {
  return &impl_->systemTable;
}

EFI_HANDLE Firmware::ImageHandle() const {
  return impl_->imageHandle;
}

EFI_HANDLE Firmware::AddFirmwareVolume(Bytes image) {
  std::unique_ptr<internal::FirmwareVolumeParty> volume =
      internal::CreateFirmwareVolume(std::move(image));
  EFI_HANDLE handle = impl_->handles.Create();
  impl_->InstallHostProtocol(handle, kFirmwareVolume2ProtocolGuid, volume->Interface());
  impl_->volumes.push_back(std::move(volume));
  return handle;
}

Csm16& Firmware::Csm() {
  return *impl_->csm;
}

LegacyImageService& Firmware::LegacyImage() {
  if (!impl_->legacyImage) {
    throw std::logic_error(
        "LegacyImage(): this firmware has no legacy image service "
        "(FirmwareOptions::legacyImage is off)");
  }
  return *impl_->legacyImage;
}

Board& Firmware::BoardInfo() {
  if (!impl_->board) {
    throw std::logic_error(
        "BoardInfo(): this firmware has no board-information record "
        "(FirmwareOptions::boardInfo is off)");
  }
  return *impl_->board;
}

EFI_LEGACY_REGION2_PROTOCOL* Firmware::LegacyRegionInterface() {
  return impl_->options.legacyRegion ? internal::LegacyRegion2Interface() : nullptr;
}

EFI_LEGACY_BIOS_PROTOCOL* Firmware::LegacyBiosInterface() {
  return impl_->options.legacyBios ? impl_->csm->Interface() : nullptr;
}

}  // namespace sim

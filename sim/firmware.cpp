// Firmware: builds the system table and its service tables, maps memory, creates the parties
// and installs each party's protocol on a handle of its own.
//
// Handles in creation order: the image handle first, then EFI_LEGACY_REGION2_PROTOCOL,
// EFI_LEGACY_BIOS_PROTOCOL, LegacyImageProtocol, BoardInfoProtocol and EFI_VARIABLE_ARCH_PROTOCOL
// (each when present), then one handle per firmware volume added. A board driver dispatched
// after the driver (FirmwareOptions::boardInfoAfterDriver) installs BoardInfoProtocol on a
// handle created then, after the volumes'.
#include <filesystem>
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

// Pointer text needs the firmware's own memory and names, so it lives here rather than with the
// plain text helpers of names.cpp (which the volume reader's fuzz target links alone).
std::string PointerText(const void* pointer, std::string_view kind) {
  if (pointer == nullptr) return "null";
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  Firmware::Impl* impl = CurrentImplOrNull();
  // The arena and the legacy region stand at the same addresses in every run.
  constexpr std::uintptr_t kLowMemoryEnd = 0x100000;
  if (impl == nullptr || !impl->options.namedHostPointers || address < kLowMemoryEnd ||
      impl->pool.Contains(address)) {
    return HexText(address);
  }
  if (auto named = impl->pointerNames.find(address); named != impl->pointerNames.end())
    return named->second;
  // Inside the loaded driver image: its file, the RVA and the function ("smbios-driver.efi RVA
  // 0x1C52 (ReadyToBootPublish)"), the same wherever the image was mapped.
  if (impl->image && impl->image->Contains(address)) {
    return std::filesystem::path(impl->image->Name()).filename().string() + " " +
           impl->image->Describe(address);
  }
  auto count = impl->pointerKindCounts.find(kind);
  if (count == impl->pointerKindCounts.end())
    count = impl->pointerKindCounts.emplace(std::string(kind), 0).first;
  std::string name(kind);
  name += '#';
  name += std::to_string(++count->second);
  impl->pointerNames.emplace(address, name);
  return name;
}

void NameHostPointer(const void* pointer, const std::string& name) {
  Firmware::Impl* impl = CurrentImplOrNull();
  if (pointer == nullptr || impl == nullptr || !impl->options.namedHostPointers) return;
  impl->pointerNames.emplace(reinterpret_cast<std::uintptr_t>(pointer), name);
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
    if (!options.boardInfoAfterDriver) {
      InstallHostProtocol(handles.Create(), kBoardInfoProtocolGuid, board->Interface());
      boardInstalled = true;
    }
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

void Firmware::NamePointer(const void* pointer, std::string name) {
  if (pointer != nullptr) impl_->pointerNames[reinterpret_cast<std::uintptr_t>(pointer)] = name;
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

void Firmware::DispatchLateBoardDriver() {
  if (!impl_->board || impl_->boardInstalled) return;
  impl_->InstallHostProtocol(impl_->handles.Create(), kBoardInfoProtocolGuid,
                             impl_->board->Interface());
  impl_->boardInstalled = true;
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

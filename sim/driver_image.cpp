// Starting the driver as a PE32+ image: load it through the PE loader, install its
// EFI_LOADED_IMAGE_PROTOCOL on the image handle through the boot service (so the trace shows
// it, as firmware's image loader does before it starts an image), and call its entry point
// under the fault guard. Also the pending failure of the service boundary.
#include <exception>
#include <stdexcept>

#include "sim/firmware_impl.h"
#include "sim/image_guard.h"
#include "sim/pe_loader.h"
#include "sim/service_boundary.h"

namespace sim {

namespace internal {

namespace {
std::exception_ptr gPendingServiceFailure;
}  // namespace

void RecordServiceFailure(std::exception_ptr failure) noexcept {
  if (!gPendingServiceFailure) gPendingServiceFailure = std::move(failure);
}

void DiscardPendingServiceFailure() noexcept {
  gPendingServiceFailure = nullptr;
}

void RaisePendingServiceFailure() {
  if (!gPendingServiceFailure) return;
  std::exception_ptr failure = std::move(gPendingServiceFailure);
  gPendingServiceFailure = nullptr;
  std::rethrow_exception(failure);
}

}  // namespace internal

namespace {

using ImageEntry = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

struct EntryCall {
  ImageEntry entry;
  EFI_HANDLE imageHandle;
  EFI_SYSTEM_TABLE* systemTable;
  EFI_STATUS status;
};

}  // namespace

EFI_STATUS Firmware::StartDriverImage(std::span<const std::uint8_t> image, const std::string& file,
                                      DriverImageInfo* info) {
  const EFI_STATUS loaded = LoadDriverImage(image, file, info);
  if (EFI_ERROR(loaded)) return loaded;
  return StartLoadedImage();
}

EFI_STATUS Firmware::LoadDriverImage(std::span<const std::uint8_t> image, const std::string& file,
                                     DriverImageInfo* info) {
  if (impl_->image) {
    throw std::logic_error("LoadDriverImage: this firmware already loaded " + impl_->image->Name());
  }
  std::unique_ptr<MappedImage> mapped = MappedImage::Load(image, file);
  if (info != nullptr) {
    *info =
        DriverImageInfo{file, image.size(), mapped->Base(), mapped->EntryPoint(), mapped->Size()};
  }
  auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(
      HostAllocate(sizeof(EFI_LOADED_IMAGE_PROTOCOL), EfiBootServicesData));
  *loaded = EFI_LOADED_IMAGE_PROTOCOL{};
  loaded->Revision = kLoadedImageRevision;
  loaded->SystemTable = SystemTable();
  loaded->ImageBase = reinterpret_cast<VOID*>(mapped->Base());
  loaded->ImageSize = mapped->Size();
  loaded->ImageCodeType = EfiBootServicesCode;
  loaded->ImageDataType = EfiBootServicesData;
  impl_->image = std::move(mapped);
  impl_->loadedImage = loaded;

  EFI_HANDLE handle = ImageHandle();
  EFI_GUID guid = kLoadedImageProtocolGuid;
  const EFI_STATUS installed = SystemTable()->BootServices->InstallProtocolInterface(
      &handle, &guid, EFI_NATIVE_INTERFACE, loaded);
  internal::RaisePendingServiceFailure();
  impl_->imageStartable = !EFI_ERROR(installed);
  return installed;
}

EFI_STATUS Firmware::StartLoadedImage() {
  if (!impl_->image) throw std::logic_error("StartLoadedImage: no driver image is loaded");
  if (!impl_->imageStartable) {
    throw std::logic_error("StartLoadedImage: " + impl_->image->Name() +
                           " has no EFI_LOADED_IMAGE_PROTOCOL, or was started already");
  }
  impl_->imageStartable = false;  // an entry point runs once
  EntryCall call{reinterpret_cast<ImageEntry>(impl_->image->EntryPoint()), ImageHandle(),
                 SystemTable(), EFI_SUCCESS};
  RunGuardedBody(
      [](void* raw) {
        auto* c = static_cast<EntryCall*>(raw);
        c->status = c->entry(c->imageHandle, c->systemTable);
      },
      &call);
  DispatchLateBoardDriver();
  return call.status;
}

bool Firmware::DriverIsImage() const {
  return impl_->image != nullptr;
}

void Firmware::RunGuardedBody(void (*body)(void*), void* context) {
  if (impl_->image) {
    try {
      internal::RunUnderImageGuard(*impl_->image, body, context);
    } catch (const ImageFaulted&) {
      // The fault ends the boot and is what gets reported; a service failure recorded before it
      // must not surface later from an unrelated call.
      internal::DiscardPendingServiceFailure();
      throw;
    }
  } else {
    body(context);
  }
  internal::RaisePendingServiceFailure();
}

}  // namespace sim

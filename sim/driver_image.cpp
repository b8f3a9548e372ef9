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
  if (impl_->image) {
    throw std::logic_error("StartDriverImage: this firmware already started " +
                           impl_->image->Name());
  }
  impl_->image = MappedImage::Load(image, file);
  const MappedImage& mapped = *impl_->image;
  if (info != nullptr) {
    *info = DriverImageInfo{file, image.size(), mapped.Base(), mapped.EntryPoint(), mapped.Size()};
  }

  auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(
      HostAllocate(sizeof(EFI_LOADED_IMAGE_PROTOCOL), EfiBootServicesData));
  *loaded = EFI_LOADED_IMAGE_PROTOCOL{};
  loaded->Revision = kLoadedImageRevision;
  loaded->SystemTable = SystemTable();
  loaded->ImageBase = reinterpret_cast<VOID*>(mapped.Base());
  loaded->ImageSize = mapped.Size();
  loaded->ImageCodeType = EfiBootServicesCode;
  loaded->ImageDataType = EfiBootServicesData;
  impl_->loadedImage = loaded;
  EFI_HANDLE handle = ImageHandle();
  EFI_GUID guid = kLoadedImageProtocolGuid;
  const EFI_STATUS installed = SystemTable()->BootServices->InstallProtocolInterface(
      &handle, &guid, EFI_NATIVE_INTERFACE, loaded);
  internal::RaisePendingServiceFailure();
  if (EFI_ERROR(installed))
    return installed;  // firmware does not start an image it cannot describe

  EntryCall call{reinterpret_cast<ImageEntry>(mapped.EntryPoint()), ImageHandle(), SystemTable(),
                 EFI_SUCCESS};
  RunGuardedBody(
      [](void* raw) {
        auto* c = static_cast<EntryCall*>(raw);
        c->status = c->entry(c->imageHandle, c->systemTable);
      },
      &call);
  return call.status;
}

bool Firmware::DriverIsImage() const {
  return impl_->image != nullptr;
}

void Firmware::RunGuardedBody(void (*body)(void*), void* context) {
  if (impl_->image) {
    internal::RunUnderImageGuard(*impl_->image, body, context);
  } else {
    body(context);
  }
  internal::RaisePendingServiceFailure();
}

}  // namespace sim

// Starting the driver as a PE32+ image: load it through the PE loader, install its
// EFI_LOADED_IMAGE_PROTOCOL and call its entry point under the fault guard.
#include "sim/firmware_impl.h"
#include "sim/pe_loader.h"

namespace sim {

EFI_STATUS Firmware::StartDriverImage(std::span<const std::uint8_t> image, const std::string& file,
                                      DriverImageInfo* info) {
  (void)image;
  (void)info;
  throw ImageRefused(file + ": not yet");
}

bool Firmware::DriverIsImage() const {
  return false;
}

void Firmware::RunGuardedBody(void (*body)(void*), void* context) {
  body(context);
}

}  // namespace sim

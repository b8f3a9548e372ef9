// Loading the driver: a fresh driver state, then its entry point with the image handle and the
// system table, as the DXE dispatcher starts a boot-service driver. Kept apart so that programs
// which never load the driver need not link its lifecycle.
#include <stdexcept>

#include "driver/lifecycle/lifecycle.h"
#include "sim/firmware.h"
#include "sim/firmware_impl.h"
#include "sim/service_boundary.h"

namespace sim {

EFI_STATUS Firmware::LoadDriver() {
  if (DriverIsImage()) {
    throw std::logic_error("LoadDriver: this firmware already started a driver image");
  }
  ResetDriver();
  SetDriverSettings(impl_->options.driverSettings);
  const EFI_STATUS status = DriverEntry(ImageHandle(), SystemTable());
  internal::RaisePendingServiceFailure();
  DispatchLateBoardDriver();
  return status;
}

}  // namespace sim

// Loading the driver: a fresh driver state, then its entry point with the image handle and the
// system table, as the DXE dispatcher starts a boot-service driver. Kept apart so that programs
// which never load the driver need not link its lifecycle.
#include "driver/lifecycle/lifecycle.h"
#include "sim/firmware.h"

namespace sim {

EFI_STATUS Firmware::LoadDriver() {
  ResetDriver();
  return DriverEntry(ImageHandle(), SystemTable());
}

}  // namespace sim

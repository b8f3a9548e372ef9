/*
 * Supplies a fixed driver image path, relative to the working directory.
 */
#include <string>
namespace sim {
std::string DriverImagePath() {
  return "build/efi/smbios-driver.efi";
}
}  // namespace sim

// Feeds arbitrary images to the firmware-volume reader: it must refuse or accept every input
// without reading outside it, and what it accepts must survive a write and a second read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/firmware_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Bytes image(data, data + size);
  std::vector<sim::FvFile> files;
  std::string error;
  if (!sim::ParseFirmwareVolume(image, &files, &error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  std::vector<sim::FvFile> again;
  if (!sim::ParseFirmwareVolume(sim::BuildFirmwareVolume(files), &again, &error)) std::abort();
  if (again.size() != files.size()) std::abort();
  return 0;
}

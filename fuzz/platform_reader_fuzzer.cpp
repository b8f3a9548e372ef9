// Feeds arbitrary text to the platform-description reader (YAML): it accepts it or refuses it
// with one "FILE:LINE:" message of its own error type; it never crashes or throws anything else.
#include "fuzz/reader_fuzz.h"
#include "tools/platform_description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ReadAsFile(data, size, "platform.yaml",
                   [](const std::string& path) { (void)tools::LoadPlatformDescription(path); });
  return 0;
}

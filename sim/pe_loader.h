// Loading a PE32+ boot-service driver image into simulated memory, as the DXE core's image
// loader does: validate the headers, map the image below 4 GiB at an address other than its
// preferred base, copy the sections, apply the base relocations, protect each section and
// hand back where the entry point lies. Firmware::StartDriverImage uses it and then calls the
// entry under the fault guard (see sim/image_guard.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace sim {

// What the report says about the driver that ran.
struct DriverImageInfo {
  std::string file;               // the name given (a path, or "FV file <GUID>")
  std::size_t fileSize = 0;       // bytes of the PE32 image
  std::uint64_t loadAddress = 0;  // where it was mapped
  std::uint64_t entryPoint = 0;   // absolute address of the entry
  std::uint64_t imageSize = 0;    // SizeOfImage
};

// The image cannot be loaded; what() is one line "FILE: what is wrong". Tools exit 2.
class ImageRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The image's own code faulted; what() is one line "FILE: <signal kind> at RVA 0x... (symbol)".
// Tools exit 1.
class ImageFaulted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sim

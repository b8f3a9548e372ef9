// The firmware volume a board ships: the table image file and the driver file side by side, and
// the driver image a tool puts into it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/platform/driver_settings.h"

#include "driver/platform/uefi_types.h"
#include "tools/hex.h"

namespace tools {

// A driver image read from a file.
struct DriverImage {
  std::string path;
  Bytes bytes;
  // The build settings the image carries; nullopt for an image without a settings record.
  std::optional<DriverSettings> settings;
};

// The image at `path`, or, when `path` is empty, the one the build made with `settings` (the
// board's). Throws InputError ("PATH: cannot read the driver image: ...") when it cannot be read
// or no image was built with those settings, and the loader's ImageRefused ("PATH: what is
// wrong") when it is not a PE32+ image the loader would take.
DriverImage LoadDriverImage(const std::string& path,
                            const DriverSettings& settings = BuildDriverSettings());

// A volume holding the table image file (the table in a section of type 0x18 with the sub-type
// GUID) and, when `driver` is given, the driver file after it.
Bytes BuildBoardVolume(const Bytes& table, const EFI_GUID& subtype, const DriverImage* driver);

// The driver files (type 0x07) of a well-formed volume, as "GUID (UI name), PE32 N bytes".
std::vector<std::string> DriverFilesOf(const Bytes& volume);

// The volume with the driver file holding `driver` in place of any file of the driver's name,
// or added after its files. Throws InputError naming `origin` when the volume is malformed or
// holds a raw file, whose bytes a rewrite would not carry over.
Bytes WithDriverFile(const Bytes& volume, const DriverImage& driver, const std::string& origin);

}  // namespace tools

// The build settings a driver image carries (driver/platform/driver_settings.h): the record the
// image build fixes, found in the image file by its signature, and the words the tools use for
// settings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "driver/platform/driver_settings.h"

namespace sim {

// The settings record in an image file, when it holds exactly one of this revision; nullopt
// for an image without one (a driver built before settings existed, or another program).
std::optional<DriverSettings> ImageDriverSettings(std::span<const std::uint8_t> image);

// "SMBIOS 2.x entry point; DDR2/DDR3 modules", "SMBIOS 2.x and 3.2.0 entry points; DDR2 to DDR5
// modules", "SMBIOS 3.0.0 entry point only; ...": what a driver with these settings publishes.
std::string SettingsText(const DriverSettings& settings);

// The driver image the tools boot for a board with these settings: DriverImagePath() when it
// was built with them, otherwise the smbios-driver-*.efi beside it that was (the build makes
// one image per setting it offers; docs/driver-image.md lists them); nullopt when none was.
std::optional<std::string> DriverImagePathFor(const DriverSettings& settings);

}  // namespace sim

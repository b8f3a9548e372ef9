// Where an installed tool finds what is installed beside it: <prefix>/bin/TOOL finds its data in
// <prefix>/share/smbios-driver/ (the examples, the driver image). A tool run from its build
// folder finds nothing there and falls back to the source tree it was built from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tools {

// The folder of the running executable.
std::filesystem::path ExecutableDir();

// <exe dir>/../share/smbios-driver/<relative> when it exists.
std::optional<std::filesystem::path> InstalledData(const std::string& relative);

// The installed file when there is one, otherwise `fallback` (a path in the source tree).
std::string InstalledOr(const std::string& relative, const std::string& fallback);

}  // namespace tools

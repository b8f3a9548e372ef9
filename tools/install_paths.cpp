/*
 * Locates data installed beside the running program by following the executable's own link and
 * stepping from its folder to the shared data folder, with a fallback path when nothing is there.
 */
#include "tools/install_paths.h"

#include <system_error>

namespace tools {

std::filesystem::path ExecutableDir() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : exe.parent_path();
}

std::optional<std::filesystem::path> InstalledData(const std::string& relative) {
  const std::filesystem::path dir = ExecutableDir();
  // Without this test an unknown folder would make the candidate relative to the working
  // directory.
  if (dir.empty()) return std::nullopt;
  const std::filesystem::path candidate =
      (dir / ".." / "share" / "smbios-driver" / relative).lexically_normal();
  std::error_code error;
  if (!std::filesystem::exists(candidate, error)) return std::nullopt;
  return candidate;
}

std::string InstalledOr(const std::string& relative, const std::string& fallback) {
  const std::optional<std::filesystem::path> installed = InstalledData(relative);
  return installed ? installed->string() : fallback;
}

}  // namespace tools

#include "sim/image_settings.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "sim/pe_loader.h"

namespace sim {

std::optional<DriverSettings> ImageDriverSettings(std::span<const std::uint8_t> image) {
  const std::span<const std::uint8_t> signature(kDriverSettingsSignature);
  std::optional<DriverSettings> found;
  auto at = image.begin();
  while (true) {
    at = std::search(at, image.end(), signature.begin(), signature.end());
    if (at == image.end()) break;
    const std::size_t offset = static_cast<std::size_t>(at - image.begin());
    ++at;
    if (image.size() - offset < sizeof(DriverSettingsRecord)) continue;
    DriverSettingsRecord record;
    std::memcpy(&record, image.data() + offset, sizeof record);
    if (record.Revision != kDriverSettingsRevision ||
        record.SettingsLength != sizeof(DriverSettings)) {
      continue;
    }
    if (found) return std::nullopt;  // two records: neither can be trusted
    found = record.Settings;
  }
  return found;
}

std::string SettingsText(const DriverSettings& settings) {
  const std::string version = std::to_string(settings.Smbios3Major) + "." +
                              std::to_string(settings.Smbios3Minor) + "." +
                              std::to_string(settings.Smbios3Docrev);
  std::string text;
  switch (settings.EntryPoints) {
    case kEntryPointsSmbios2:
      text = "SMBIOS 2.x entry point";
      break;
    case kEntryPointsSmbios2And3:
      text = "SMBIOS 2.x and " + version + " entry points";
      break;
    case kEntryPointsSmbios3:
      text = "SMBIOS " + version + " entry point only";
      break;
    default:
      text = "entry points setting " + std::to_string(settings.EntryPoints) + " (unknown)";
      break;
  }
  text += settings.DecodeDdr4Ddr5 != 0 ? "; DDR2 to DDR5 modules decoded"
                                       : "; DDR2 and DDR3 modules decoded";
  return text;
}

std::optional<std::string> DriverImagePathFor(const DriverSettings& settings) {
  const std::filesystem::path first = DriverImagePath();
  std::vector<std::filesystem::path> candidates = {first};
  std::error_code error;
  std::vector<std::filesystem::path> others;
  for (const auto& entry : std::filesystem::directory_iterator(first.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (entry.path() != first && name.starts_with("smbios-driver-") && name.ends_with(".efi"))
      others.push_back(entry.path());
  }
  std::sort(others.begin(), others.end());
  candidates.insert(candidates.end(), others.begin(), others.end());
  for (const std::filesystem::path& path : candidates) {
    try {
      const std::optional<DriverSettings> built = ImageDriverSettings(ReadImageFile(path));
      if (built && *built == settings) return path.string();
    } catch (const ImageRefused&) {
      // An unreadable candidate is not the one.
    }
  }
  return std::nullopt;
}

}  // namespace sim

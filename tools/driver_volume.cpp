#include "tools/driver_volume.h"

#include <algorithm>

#include "driver/platform/uefi_guids.h"
#include "sim/dispatcher.h"
#include "sim/driver_file.h"
#include "sim/firmware_volume.h"
#include "sim/image_settings.h"
#include "sim/pe_loader.h"
#include "tools/yaml_fields.h"

namespace tools {

using sim::operator==;

DriverImage LoadDriverImage(const std::string& path, const DriverSettings& settings) {
  DriverImage image;
  image.path = path;
  if (image.path.empty()) {
    const std::optional<std::string> built = sim::DriverImagePathFor(settings);
    if (!built) {
      throw InputError("no driver image was built with the board's settings (" +
                       sim::SettingsText(settings) + ") beside " + sim::DriverImagePath() +
                       ": build one (docs/driver-image.md), give it with --driver-image, or boot "
                       "the linked driver (--linked-driver)");
    }
    image.path = *built;
  }
  std::string error;
  std::optional<Bytes> bytes = ReadFileBytes(image.path, &error);
  if (!bytes) throw InputError(image.path + ": cannot read the driver image: " + error);
  image.bytes = std::move(*bytes);
  // What goes into a volume must be an image the DXE core can load: the loader's own checks,
  // which throw ImageRefused("PATH: what is wrong").
  sim::ParsePeImage(image.bytes, image.path);
  image.settings = sim::ImageDriverSettings(image.bytes);
  return image;
}

Bytes BuildBoardVolume(const Bytes& table, const EFI_GUID& subtype, const DriverImage* driver) {
  sim::FvFile file;
  file.name = kTableImageFileGuid;
  file.type = sim::kFvFileTypeFreeform;
  file.sections.push_back(sim::FreeformSubtypeGuidSection(subtype, table));
  std::vector<sim::FvFile> files = {file};
  if (driver != nullptr) files.push_back(sim::SmbiosDriverFile(driver->bytes));
  return sim::BuildFirmwareVolume(files);
}

std::vector<std::string> DriverFilesOf(const Bytes& volume) {
  std::vector<sim::FvFile> files;
  std::vector<std::string> found;
  // A malformed volume gives an empty list, just like one without drivers, and the reason is not
  // passed on.
  if (!sim::ParseFirmwareVolume(volume, &files, nullptr)) return found;
  for (const sim::FvFile& file : files) {
    if (file.type != sim::kFvFileTypeDriver) continue;
    std::string text = sim::GuidText(file.name);
    std::size_t pe32 = 0;
    for (const sim::FvSection& section : file.sections) {
      if (section.type == sim::kSectionUserInterface)
        text += " (" + sim::UserInterfaceText(section.body) + ")";
      // Only the first PE32 section with content counts; a driver file without one is still
      // listed, with 0 bytes.
      if (section.type == sim::kSectionPe32 && pe32 == 0) pe32 = section.body.size();
    }
    found.push_back(text + ", PE32 " + std::to_string(pe32) + " bytes");
  }
  return found;
}

Bytes WithDriverFile(const Bytes& volume, const DriverImage& driver, const std::string& origin) {
  std::vector<sim::FvFile> files;
  std::string error;
  if (!sim::ParseFirmwareVolume(volume, &files, &error)) {
    throw InputError(origin + ": not a valid firmware volume: " + error);
  }
  for (const sim::FvFile& file : files) {
    if (file.type == sim::kFvFileTypeRaw) {
      throw InputError(origin + ": raw file " + sim::GuidText(file.name) +
                       " cannot be carried over into a volume with the driver file; write the "
                       "driver file into this volume with the firmware's own tools");
    }
  }
  // Removing by name before appending leaves a single file of that name, even when this runs again
  // on its own output. The new file goes last, whatever place the old one had.
  std::erase_if(files,
                [](const sim::FvFile& file) { return file.name == sim::kSmbiosDriverFileGuid; });
  files.push_back(sim::SmbiosDriverFile(driver.bytes));
  return sim::BuildFirmwareVolume(files);
}

}  // namespace tools

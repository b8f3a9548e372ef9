// smbios-image: builds SMBIOS table images and firmware volumes from a description, and shows
// what a raw table, a firmware volume or a dmidecode --dump-bin file holds.
//
//   smbios-image build DESCRIPTION.yaml -o table.bin [--fv volume.fv]
//                      [--driver-image FILE | --no-driver]
//   smbios-image show FILE
//
// The volume holds the table image file and the driver file (the built driver image, or
// --driver-image FILE); --no-driver writes the table image file alone.
//
// Exit status: 0 done (show: no problem found), 1 show found problems, 2 bad input or arguments.
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/driver_volume.h"
#include "tools/platform_description.h"
#include "tools/smbios_layouts.h"
#include "tools/table_diff.h"
#include "tools/table_image.h"
#include "tools/yaml_fields.h"

namespace {

using tools::Bytes;
using tools::HexValue;

constexpr int kExitProblems = 1;
constexpr int kExitBadInput = 2;

struct BuildOptions {
  std::string description;
  std::string tableOut;
  std::string fvOut;
  std::string driverImage;  // empty: the built image
  bool noDriver = false;
};

// The volume of the description: a description that names a volume gives it (with the driver
// file put in), any other gets the table image file, then the driver file.
Bytes BoardVolume(const tools::PlatformDescription& d, const BuildOptions& o) {
  if (o.noDriver) {
    return d.table.source == tools::TableImage::Source::Volume
               ? d.table.volume
               : tools::BuildTableVolume(d.table.table, d.table.subtype);
  }
  const tools::DriverImage driver = tools::LoadDriverImage(o.driverImage);
  if (d.table.source == tools::TableImage::Source::Volume)
    return tools::WithDriverFile(d.table.volume, driver, d.table.origin);
  return tools::BuildBoardVolume(d.table.table, d.table.subtype, &driver);
}

int Build(const BuildOptions& o) {
  const std::string& description = o.description;
  const std::string& tableOut = o.tableOut;
  const std::string& fvOut = o.fvOut;
  const tools::PlatformDescription d = tools::LoadPlatformDescription(description);
  if (d.table.source == tools::TableImage::Source::Volume && !d.table.volumeHasTable) {
    throw tools::InputError(description + ": " + d.table.origin +
                            " holds no table image file with a section of type 0x18");
  }
  std::string error;
  if (!tableOut.empty() && !tools::WriteFileBytes(tableOut, d.table.table, &error)) {
    throw tools::InputError(tableOut + ": cannot write the table image: " + error);
  }
  std::vector<std::string> drivers;
  if (!fvOut.empty()) {
    const Bytes volume = BoardVolume(d, o);
    drivers = tools::DriverFilesOf(volume);
    if (!tools::WriteFileBytes(fvOut, volume, &error)) {
      throw tools::InputError(fvOut + ": cannot write the firmware volume: " + error);
    }
  }
  const tools::TableWalk walk = tools::WalkTable(d.table.table);
  std::cout << d.table.origin << ": " << walk.structures.size() << " structures, "
            << d.table.table.size() << " bytes";
  if (!tableOut.empty()) std::cout << "; table image " << tableOut;
  if (!fvOut.empty()) std::cout << "; firmware volume " << fvOut;
  std::cout << "\n";
  for (const std::string& driver : drivers)
    std::cout << "driver file " << driver << "\n";
  return 0;
}

void ShowStructure(const tools::WalkedStructure& s) {
  std::cout << HexValue(s.offset, 4) << "  " << tools::StructureTitle(s.handle, s.type, "")
            << "  length " << HexValue(s.length) << ", span " << HexValue(s.span, 4) << "\n";
  std::cout << tools::HexDump(std::span<const std::uint8_t>(s.bytes).first(s.length), "        ");
  if (const std::optional<tools::StructureLayout> layout = tools::LayoutOf(s.type, s.bytes)) {
    for (const tools::FieldLayout& field : layout->fields) {
      if (field.offset + field.width > s.length) continue;
      char line[160];
      std::snprintf(line, sizeof line, "        %-4s %-44s ", HexValue(field.offset).c_str(),
                    field.name.c_str());
      std::cout << line << tools::FieldValueText(s, field) << "\n";
    }
  }
  for (std::size_t i = 0; i < s.strings.size(); ++i) {
    std::cout << "        string " << i + 1 << ": \"" << s.strings[i] << "\"\n";
  }
}

// Lists the table's structures and problems; returns whether it found none.
bool ShowTable(const Bytes& table) {
  const tools::TableWalk walk = tools::WalkTable(table);
  std::cout << walk.structures.size() << " structures";
  if (walk.complete) {
    std::cout << ", " << walk.usedBytes << " bytes through the end-of-table structure";
    if (walk.usedBytes < table.size()) {
      std::cout << ", " << table.size() - walk.usedBytes << " bytes after it";
    }
  }
  std::cout << "\n\n";
  for (const tools::WalkedStructure& s : walk.structures)
    ShowStructure(s);
  if (walk.problems.empty()) {
    std::cout << "\nno problems found\n";
    return true;
  }
  std::cout << "\nproblems:\n";
  for (const tools::Problem& p : walk.problems)
    std::cout << "  " << tools::FormatProblem(p) << "\n";
  return false;
}

bool ShowEntryPoint(const Bytes& image) {
  const tools::EntryPointInfo ep = tools::DecodeEntryPoint(image);
  const bool ok = ep.anchor && ep.checksum && ep.intermediateAnchor && ep.intermediateChecksum;
  std::cout << "entry point: SMBIOS " << int{ep.major} << "." << int{ep.minor} << ", checksum "
            << (ep.checksum ? "valid" : "INVALID") << ", intermediate checksum "
            << (ep.intermediateChecksum ? "valid" : "INVALID") << ", table at "
            << HexValue(ep.tableAddress, 8) << ", " << ep.tableLength << " bytes, "
            << ep.structureCount << " structures, largest " << ep.maxStructureSize << " bytes\n";
  return ok;
}

int Show(const std::string& path) {
  std::string error;
  const std::optional<Bytes> image = tools::ReadFileBytes(path, &error);
  if (!image) throw tools::InputError(path + ": cannot read: " + error);
  bool clean = true;
  if (tools::LooksLikeFirmwareVolume(*image)) {
    const tools::VolumeTable volume = tools::ReadTableVolume(*image, path);
    std::cout << path << ": firmware volume, " << image->size() << " bytes, " << volume.fileCount
              << " files\n";
    for (const std::string& driver : tools::DriverFilesOf(*image))
      std::cout << "driver file " << driver << "\n";
    if (!volume.hasSection) {
      std::cout << (volume.hasFile ? "the table image file has no section of type 0x18\n"
                                   : "no table image file DAF4BF89-CE71-4917-B522-C89D32FBC59F\n");
      return kExitProblems;
    }
    std::cout << "table image file DAF4BF89-CE71-4917-B522-C89D32FBC59F, section type 0x18, "
                 "sub-type GUID "
              << tools::FormatGuid(volume.subtype) << ", table " << volume.table.size()
              << " bytes\n";
    clean = ShowTable(volume.table);
  } else if (image->size() >= 0x20 && std::string(image->begin(), image->begin() + 4) == "_SM_") {
    std::cout << path << ": dmidecode dump, " << image->size() << " bytes\n";
    clean = ShowEntryPoint(*image);
    const tools::EntryPointInfo ep = tools::DecodeEntryPoint(*image);
    if (ep.tableAddress > image->size()) {
      std::cout << "the table address lies beyond the file\n";
      return kExitProblems;
    }
    const std::size_t length =
        std::min<std::size_t>(ep.tableLength, image->size() - ep.tableAddress);
    clean =
        ShowTable(Bytes(image->begin() + ep.tableAddress,
                        image->begin() + static_cast<std::ptrdiff_t>(ep.tableAddress + length))) &&
        clean;
  } else {
    std::cout << path << ": raw SMBIOS structure table, " << image->size() << " bytes\n";
    clean = ShowTable(*image);
  }
  return clean ? 0 : kExitProblems;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds SMBIOS table images and firmware volumes, and shows what they hold."};
  app.require_subcommand(1);
  BuildOptions buildOptions;
  std::string& description = buildOptions.description;
  std::string& tableOut = buildOptions.tableOut;
  std::string& fvOut = buildOptions.fvOut;
  std::string showPath;
  CLI::App* build = app.add_subcommand("build", "Write the table image of a description");
  build->add_option("DESCRIPTION", description, "Platform description (YAML)")->required();
  build->add_option("-o,--output", tableOut, "Raw table image to write");
  build->add_option("--fv", fvOut,
                    "Firmware volume to write, holding the table image file and the driver file");
  CLI::Option* driverImage =
      build->add_option("--driver-image", buildOptions.driverImage,
                        "Driver image for the volume's driver file (default: the built one)");
  build
      ->add_flag("--no-driver", buildOptions.noDriver,
                 "Write the volume with the table image file only")
      ->excludes(driverImage);
  CLI::App* show = app.add_subcommand("show", "List what a table, volume or dump holds");
  show->add_option("FILE", showPath, "Raw table, firmware volume or dmidecode --dump-bin file")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "smbios-image: " << e.what() << "\n";
    return kExitBadInput;
  }
  try {
    if (build->parsed()) {
      if (tableOut.empty() && fvOut.empty()) {
        std::cerr << "smbios-image: build needs -o TABLE.bin, --fv VOLUME.fv or both\n";
        return kExitBadInput;
      }
      return Build(buildOptions);
    }
    return Show(showPath);
  } catch (const tools::InputError& e) {
    std::cerr << "smbios-image: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const std::exception& e) {
    // Anything else a malformed input can provoke (a file system error, an allocation that
    // cannot be met) is reported the same way rather than ending the program.
    std::cerr << "smbios-image: " << e.what() << "\n";
    return kExitBadInput;
  }
}

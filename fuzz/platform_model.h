// A platform as the models see it: what the simulated firmware offers the driver (the table
// image section, the board record, the variables, the modules' SPD bytes, the SPD HOB) and the
// build settings the driver was made with, with the firmware's answers to the reads the update
// and language models make. Made from the same platform description the fuzz target boots.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "driver/platform/driver_settings.h"
#include "fuzz/call_model.h"
#include "fuzz/table_model.h"
#include "tools/platform_description.h"

namespace fuzz::model {

// The driver's build settings the boot runs with (driver/platform/driver_settings.h). The
// models branch on a setting where the behaviour it changes does: the memory generations the
// update decodes and the makers it knows (update_model.cpp), and the entry points published
// (boot_model.cpp).
struct ModelSettings {
  DriverSettings driver = BuildDriverSettings();
  bool Smbios2() const { return driver.EntryPoints != kEntryPointsSmbios3; }
  bool Smbios3() const { return driver.EntryPoints != kEntryPointsSmbios2; }
  bool operator==(const ModelSettings&) const = default;
};

// DevicesPerArray[i] of the board record: the entries the board does not declare are 0.
inline std::uint8_t DevicesPerArray(const tools::BoardRecord& board, std::size_t i) {
  return i < board.devicesPerArray.size() ? board.devicesPerArray[i] : 0;
}

struct PlatformModel {
  Bytes section;  // the table image section: sub-type GUID, then the table
  tools::BoardRecord board;
  // Variables by name and vendor GUID text; a name given twice holds the last value.
  std::map<std::pair<std::string, std::string>, Bytes> variables;
  std::map<std::uint64_t, Bytes> spd;  // SMBus address to SPD bytes (with the board only)
  // The SPD HOB's data as the driver finds it (zero-padded to whole 8-byte units, as the HOB
  // holds it), when the HOB list configuration table and the HOB both exist.
  std::optional<Bytes> spdHob;
  ModelSettings settings;
  // The firmware's pool and its pages lie above 4 GiB; pages asked for below an address come
  // from below it.
  bool memoryAbove4GiB = false;
};

// The settings are the description's.
PlatformModel ModelOf(const tools::PlatformDescription& d);

// The pool's fill of a block it hands out: what a buffer holds where nothing was written.
inline constexpr std::uint8_t kFreshPoolByte = 0xAF;

// One GetVariable into a buffer of `size` bytes: the status and, when it is not an error, the
// bytes the buffer holds afterwards that the caller counts (at most `size`; a warning injected
// in place of the read leaves the buffer as the pool gave it).
struct VariableRead {
  EFI_STATUS status = 0;
  Bytes data;
  std::size_t neededSize = 0;  // with EFI_BUFFER_TOO_SMALL: the size the firmware asks for
};
VariableRead GetVariable(const PlatformModel& platform, CallModel& calls, const std::string& name,
                         const EFI_GUID& vendor, std::size_t size, std::uint8_t unwritten);

// One ReadSpdByte: the byte, or nothing when the read fails.
std::optional<std::uint8_t> ReadSpdByte(const PlatformModel& platform, CallModel& calls,
                                        std::uint64_t address, std::uint64_t offset);

}  // namespace fuzz::model

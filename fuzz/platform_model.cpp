#include "fuzz/platform_model.h"

#include "sim/firmware.h"
#include "tools/boot_session.h"

namespace fuzz::model {

namespace {

constexpr EFI_STATUS kNotFound = EfiError(14);
constexpr EFI_STATUS kBufferTooSmall = EfiError(5);

}  // namespace

PlatformModel ModelOf(const tools::PlatformDescription& d) {
  PlatformModel platform;
  platform.settings.driver = d.settings;
  platform.memoryAbove4GiB = d.memoryAbove4GiB;
  platform.section.assign(reinterpret_cast<const std::uint8_t*>(&d.table.subtype),
                          reinterpret_cast<const std::uint8_t*>(&d.table.subtype) + 16);
  platform.section.insert(platform.section.end(), d.table.table.begin(), d.table.table.end());

  platform.board = d.board;

  for (const tools::Variable& v : d.variables)
    platform.variables[{v.name, sim::GuidText(v.vendor)}] = v.data;
  // The modules answer through the board record's reader, so only with a board.
  if (d.board.present) {
    for (const tools::SpdModule& module : d.spd)
      platform.spd[module.smbusAddress] = module.spd;
  }
  if (d.hobList && d.spdHob != tools::PlatformDescription::SpdHob::Absent) {
    Bytes data = d.spdHob == tools::PlatformDescription::SpdHob::Raw ? d.spdHobData
                                                                     : tools::BuildSpdHobRecords(d);
    data.resize((data.size() + 7) / 8 * 8, 0);
    platform.spdHob = std::move(data);
  }
  return platform;
}

VariableRead GetVariable(const PlatformModel& platform, CallModel& calls, const std::string& name,
                         const EFI_GUID& vendor, std::size_t size, std::uint8_t unwritten) {
  VariableRead read;
  const std::string arguments =
      "\"" + name + "\", " + sim::GuidName(vendor) + ", size " + HexText(size);
  if (std::optional<EFI_STATUS> fault = calls.Call("GetVariable", arguments)) {
    read.status = *fault;
    // A warning in place of the read: nothing was written, the size is what was passed.
    if (!EFI_ERROR(*fault)) read.data.assign(size, unwritten);
    // EFI_BUFFER_TOO_SMALL in place of the read: the size was not written either, so a caller
    // that grows its buffer to the size it holds asks for the size it passed.
    if (*fault == kBufferTooSmall) read.neededSize = size;
    return read;
  }
  const auto found = platform.variables.find({name, sim::GuidText(vendor)});
  if (found == platform.variables.end()) {
    read.status = kNotFound;
  } else if (found->second.size() > size) {
    read.status = kBufferTooSmall;
    read.neededSize = found->second.size();
  } else {
    read.data = found->second;
  }
  return read;
}

std::optional<std::uint8_t> ReadSpdByte(const PlatformModel& platform, CallModel& calls,
                                        std::uint64_t address, std::uint64_t offset) {
  if (std::optional<EFI_STATUS> fault = calls.Call(
          "ReadSpdByte", "address " + HexText(address) + ", offset " + HexText(offset))) {
    // A warning reads nothing, so the byte the caller holds stays 0.
    if (!EFI_ERROR(*fault)) return std::uint8_t{0};
    return std::nullopt;
  }
  const auto module = platform.spd.find(address);
  // No module at the address, or a byte past its SPD image: EFI_DEVICE_ERROR.
  if (module == platform.spd.end() || offset >= module->second.size()) return std::nullopt;
  return module->second[offset];
}

}  // namespace fuzz::model

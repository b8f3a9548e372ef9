#include "fuzz/fuzz_input.h"

#include <algorithm>

#include "driver/platform/uefi_guids.h"
#include "tools/table_image.h"

namespace fuzz {

namespace {

struct VariableName {
  const char* name;
  const EFI_GUID* vendor;
};
const VariableName kVariables[] = {
    {"SLOTS DATA", &kPlatformDataVariableGuid},
    {"ONBOARD DEV DATA", &kPlatformDataVariableGuid},
    {"ONBOARD DEV EXTENDED DATA", &kPlatformDataVariableGuid},
    {"MEMORY DATA", &kPlatformDataVariableGuid},
    {"PlatformLangCodes", &kGlobalVariableGuid},
    {"PlatformLang", &kGlobalVariableGuid},
};
constexpr std::size_t kVariableNames = sizeof kVariables / sizeof kVariables[0];
constexpr std::size_t kMostFaults = 4;
constexpr std::size_t kLargestSpd = 1024;  // a DDR5 module's
constexpr std::size_t kSpdHobRecord = 63;
// The SPD memory types the input can make every module and raw SPD HOB record name: DDR2, DDR3,
// DDR4, DDR5.
constexpr std::uint8_t kSpdTypes[] = {0x08, 0x0B, 0x0C, 0x12};

void ChooseType(Bytes& bytes, std::size_t at) {
  if (at < bytes.size()) bytes[at] = kSpdTypes[bytes[at] % 4];
}

}  // namespace

const std::vector<std::string> kFaultServices = {"AllocatePool",
                                                 "FreePool",
                                                 "GetVariable",
                                                 "ReadSection",
                                                 "LocateProtocol",
                                                 "UnLock",
                                                 "Lock",
                                                 "FarCall86",
                                                 "PlaceInLegacyRegion",
                                                 "LocateHandleBuffer",
                                                 "HandleProtocol",
                                                 "ReadSpdByte",
                                                 "CreateEventEx",
                                                 "InstallConfigurationTable",
                                                 "GetLegacyModule",
                                                 "InstallProtocolInterface",
                                                 "CloseEvent",
                                                 "SignalEvent",
                                                 "SetMem",
                                                 "OpenLegacyWindow",
                                                 "CloseLegacyWindow",
                                                 "StartHookA",
                                                 "StartHookB",
                                                 "StartHookC",
                                                 "BeforeMemoryHook",
                                                 "AfterMemoryHook",
                                                 "ReadyToBootHook",
                                                 "AllocatePages",
                                                 "FreePages"};
const std::vector<EFI_STATUS> kFaultStatuses = {
    EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR,          EFI_NOT_FOUND,
    EFI_BUFFER_TOO_SMALL, EFI_WARN_BUFFER_TOO_SMALL, EFI_UNSUPPORTED};

tools::PlatformDescription ReadPlatform(Input& in) {
  tools::PlatformDescription d;
  d.file = "fuzz-input";
  const std::uint8_t parties = in.U8();
  d.board.present = parties & 0x01;
  d.hobList = parties & 0x02;
  d.legacy.region2 = parties & 0x04;
  d.legacy.bios = parties & 0x08;
  d.legacy.imageService = parties & 0x10;
  d.board.onboardDeviceUpdate = parties & 0x20;
  d.board.onboardExtUpdate = parties & 0x40;
  const bool rawHob = parties & 0x80;
  const std::uint8_t more = in.U8();
  const bool hob = more & 0x01;
  d.board.dispatchedAfterDriver = (more & 0x02) != 0;
  d.settings.DecodeDdr4Ddr5 = (more >> 2) & 1;
  d.settings.EntryPoints = static_cast<std::uint8_t>(((more >> 3) & 3) % 3);
  d.memoryAbove4GiB = (more & 0x20) != 0;
  const bool chooseTypes = (more & 0x40) != 0;
  if (more & 0x80) d.settings.Smbios3Minor = 3;
  d.board.slotCount = in.U8();
  d.board.onboardDeviceCount = in.U8();
  d.board.memoryArrayCount = in.U8();
  d.board.onboardExtCount = in.U8();
  d.board.devicesPerArray = in.Sized(256);
  d.table.table = in.Sized();
  d.table.volume = tools::BuildTableVolume(d.table.table, d.table.subtype);
  for (std::uint8_t n = in.U8(); n > 0 && !in.AtEnd(); --n) {
    const VariableName& v = kVariables[in.U8() % kVariableNames];
    d.variables.push_back({v.name, *v.vendor, in.Sized()});
  }
  d.spdHobData = in.Sized(tools::kMaxGuidHobData);
  if (chooseTypes) {
    for (std::size_t at = 0; at < d.spdHobData.size(); at += kSpdHobRecord)
      ChooseType(d.spdHobData, at);
  }
  d.spdHob = !hob     ? tools::PlatformDescription::SpdHob::Absent
             : rawHob ? tools::PlatformDescription::SpdHob::Raw
                      : tools::PlatformDescription::SpdHob::FromModules;
  for (std::uint8_t n = in.U8(); n > 0 && !in.AtEnd(); --n) {
    tools::SpdModule module;
    module.smbusAddress = in.U8();
    module.spd = in.Sized(kLargestSpd);
    if (chooseTypes) ChooseType(module.spd, 2);
    d.spd.push_back(module);
  }
  if (const std::uint16_t place = in.U16(); place != 0) {
    d.legacy.compatibilityTable = static_cast<std::uint32_t>(0xE0000 + 16u * (place % 0x2000));
  }
  for (std::uint8_t n = in.U8() % (kMostFaults + 1); n > 0; --n) {
    tools::Fault fault;
    fault.service = kFaultServices[in.U8() % kFaultServices.size()];
    fault.nth = in.U16();
    fault.status = kFaultStatuses[in.U8() % kFaultStatuses.size()];
    // A failed call of the simulated firmware does nothing but return its status; only the
    // services that define a warning (a section read, a variable read) may report one, since a
    // warning of any other service would claim a success that did not happen.
    if (!EFI_ERROR(fault.status) && fault.service != "ReadSection" &&
        fault.service != "GetVariable") {
      fault.status = EFI_DEVICE_ERROR;
    }
    d.faults.push_back(fault);
  }
  return d;
}

void WritePlatform(const tools::PlatformDescription& d, Output& out) {
  const bool hob = d.spdHob != tools::PlatformDescription::SpdHob::Absent;
  out.U8(static_cast<std::uint8_t>(
      (d.board.present ? 0x01 : 0) | (d.hobList ? 0x02 : 0) | (d.legacy.region2 ? 0x04 : 0) |
      (d.legacy.bios ? 0x08 : 0) | (d.legacy.imageService ? 0x10 : 0) |
      (d.board.onboardDeviceUpdate ? 0x20 : 0) | (d.board.onboardExtUpdate ? 0x40 : 0) |
      (d.spdHob == tools::PlatformDescription::SpdHob::Raw ? 0x80 : 0)));
  out.U8(static_cast<std::uint8_t>(
      (hob ? 0x01 : 0) | (d.board.dispatchedAfterDriver ? 0x02 : 0) |
      (d.settings.DecodeDdr4Ddr5 != 0 ? 0x04 : 0) | (d.settings.EntryPoints % 3) << 3 |
      (d.memoryAbove4GiB ? 0x20 : 0) | (d.settings.Smbios3Minor == 3 ? 0x80 : 0)));
  out.U8(d.board.slotCount);
  out.U8(d.board.onboardDeviceCount);
  out.U8(d.board.memoryArrayCount);
  out.U8(d.board.onboardExtCount);
  out.Sized(d.board.devicesPerArray);
  out.Sized(d.table.table);
  std::uint8_t count = 0;
  Output entries;
  for (const tools::Variable& v : d.variables) {
    for (std::size_t i = 0; i < kVariableNames; ++i) {
      if (v.name == kVariables[i].name) {
        entries.U8(static_cast<std::uint8_t>(i));
        entries.Sized(v.data);
        ++count;
      }
    }
  }
  out.U8(count);
  out.Raw(entries.Result());
  out.Sized(d.spdHobData);
  out.U8(static_cast<std::uint8_t>(d.spd.size()));
  for (const tools::SpdModule& module : d.spd) {
    out.U8(static_cast<std::uint8_t>(module.smbusAddress));
    out.Sized(module.spd);
  }
  out.U16(d.legacy.compatibilityTable == 0xFE000
              ? 0
              : static_cast<std::uint16_t>((d.legacy.compatibilityTable - 0xE0000) / 16));
  // The service faults the format can name (the first four), each by its service, its call
  // number (1 to 65535, or every call) and its status.
  Output faults;
  std::uint8_t faultCount = 0;
  for (const tools::Fault& fault : d.faults) {
    const auto service = std::find(kFaultServices.begin(), kFaultServices.end(), fault.service);
    const auto status = std::find(kFaultStatuses.begin(), kFaultStatuses.end(), fault.status);
    if (fault.kind != tools::Fault::Kind::Service || service == kFaultServices.end() ||
        status == kFaultStatuses.end() || fault.nth > 0xFFFF || faultCount == kMostFaults) {
      continue;
    }
    faults.U8(static_cast<std::uint8_t>(service - kFaultServices.begin()));
    faults.U16(static_cast<std::uint16_t>(fault.nth));
    faults.U8(static_cast<std::uint8_t>(status - kFaultStatuses.begin()));
    ++faultCount;
  }
  out.U8(faultCount);
  out.Raw(faults.Result());
}

}  // namespace fuzz

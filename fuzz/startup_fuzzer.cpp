// Boots an arbitrary platform: table image (spare bytes included, up to 65535 bytes), board
// record, the four board-data variables, the SPD HOB, the modules' SPD bytes (DDR2 to DDR5 or
// anything else), the language variables, the driver's build settings (DDR4 and DDR5 decoding,
// the entry points), the pool above 4 GiB and up to four firmware faults counted from the
// driver's start (format in fuzz_input.h), through the load, the dynamic update pass,
// ready-to-boot and an edit after it. Checks:
//   - against the boot model (boot_checks.h): start-up's verdict on the image, its firmware
//     calls, the table it leaves to the byte (the dynamic updates' values by their rules), the
//     entry points of the build and where they lie, the producers, the pool; then
//     ready-to-boot's calls, table, placement and publication; then an Add;
//   - a start-up that gives up publishes nothing at ready-to-boot;
//   - after start-up the state is sound, and the dynamic updates kept every structure of the
//     image at its type, length, handle (the end-of-table handle is sealed) and string bounds;
//   - after ready-to-boot the state is sound and, unless the update pass ran only then, every
//     structure but the language structure is byte for byte what start-up left.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "driver/core/driver_state.h"
#include "fuzz/boot_checks.h"
#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "tools/boot_session.h"
#include "tools/yaml_fields.h"

namespace {

constexpr std::uint8_t kLanguageType = 13;

std::vector<std::vector<std::uint8_t>> WithoutLanguage(std::vector<std::vector<std::uint8_t>> all) {
  std::erase_if(all, [](const auto& s) { return s[0] == kLanguageType; });
  std::sort(all.begin(), all.end());
  return all;
}

bool Faults(const tools::PlatformDescription& d, const char* service) {
  return std::any_of(d.faults.begin(), d.faults.end(),
                     [&](const tools::Fault& f) { return f.service == service; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const tools::PlatformDescription d = fuzz::ReadPlatform(in);
  std::optional<tools::BootSession> session;
  try {
    session.emplace(d);
  } catch (const tools::InputError&) {
    return 0;  // a compatibility table the CSM16 refuses to stand at
  } catch (const std::invalid_argument&) {
    return 0;  // a HOB or SPD image the simulated firmware cannot hold
  }
  sim::Firmware& fw = session->Fw();
  fuzz::CheckedBoot boot(*session, d);
  const fuzz::model::BootModel& model = boot.Model();
  if (!boot.StartUp()) {
    session->SignalReadyToBoot();
    if (fw.ConfigurationTable(kSmbiosTableGuid) != nullptr ||
        fw.ConfigurationTable(kSmbios3TableGuid) != nullptr) {
      fuzz::Fail("a failed start-up published a table");
    }
    return 0;
  }
  fuzz::CheckSound(fw,
                   {.registryOnlyTableHandles = true,
                    .allowedBootBlocks = static_cast<std::size_t>(model.OutstandingBootBlocks())},
                   "after start-up");

  const StructureTable& table = gDriver.Core.Table;
  std::vector<fuzz::Shape> image = fuzz::Shapes(d.table.table.data(), d.table.table.size());
  std::vector<fuzz::Shape> loaded = fuzz::Shapes(table.Base, table.BufferLength);
  if (image.empty() || loaded.size() != image.size()) {
    fuzz::Fail("start-up changed the number of structures");
  }
  image.back().handle = loaded.back().handle;  // sealed at load
  if (loaded != image) fuzz::Fail("the dynamic updates changed a structure's shape");

  const auto before = WithoutLanguage(fuzz::StructureBytes(table.Base, table.BufferLength));
  boot.ReadyToBoot(fuzz::LegacySideOf(d, fw));
  // A Lock or a window's close made to fail leaves its range open (and without Legacy Region2
  // nothing relocks a window); the faults end here.
  const bool lockFails = Faults(d, "Lock") || Faults(d, "CloseLegacyWindow");
  const bool locked = !Faults(d, "CloseLegacyWindow") || fw.LegacyRegionInterface() != nullptr;
  if (lockFails) fuzz::RelockLegacyRegion(fw);
  fw.ClearFaults();
  // The language structure's replacement may leave a registry slot behind (the handle the
  // end-of-table structure gave up), as every explicit-handle insertion does.
  fuzz::CheckSound(fw,
                   {.allowedBootBlocks = static_cast<std::size_t>(model.OutstandingBootBlocks()),
                    .legacyRegionLocked = locked},
                   "after ready-to-boot");
  const auto after = WithoutLanguage(fuzz::StructureBytes(table.Base, table.BufferLength));
  if (!model.UpdatedAtReadyToBoot() && after != before) {
    fuzz::Fail("ready-to-boot changed a structure besides the language one");
  }
  boot.AddAfterReadyToBoot();
  fuzz::CheckSound(fw,
                   {.allowedBootBlocks = static_cast<std::size_t>(model.OutstandingBootBlocks()),
                    .legacyRegionLocked = locked},
                   "after an edit past ready-to-boot");
  return 0;
}

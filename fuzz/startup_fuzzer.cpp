// Boots an arbitrary platform: table image (spare bytes included), board record, the four
// board-data variables, the SPD HOB, the modules' SPD bytes and the language variables (format
// in fuzz_input.h), through the load, the dynamic update pass, ready-to-boot and its language
// builder. Checks:
//   - a start-up that gives up leaves no pool block and publishes nothing at ready-to-boot;
//   - after start-up the state is sound, and the dynamic updates kept every structure of the
//     image at its type, length, handle (the end-of-table handle is sealed) and string bounds;
//   - after ready-to-boot the state is sound and every structure but the language structure
//     is byte for byte what start-up left.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "driver/core/driver_state.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  tools::PlatformDescription d = fuzz::ReadPlatform(in);
  d.faults.clear();  // the fault sweeps fail the calls; this target varies the data
  std::optional<tools::BootSession> session;
  try {
    session.emplace(d);
  } catch (const tools::InputError&) {
    return 0;  // a compatibility table the CSM16 refuses to stand at
  } catch (const std::invalid_argument&) {
    return 0;  // a HOB or SPD image the simulated firmware cannot hold
  }
  sim::Firmware& fw = session->Fw();
  if (session->Start() != EFI_SUCCESS) {
    if (!fw.OutstandingBlocks().empty()) fuzz::Fail("a failed start-up left pool blocks");
    fw.ClearTrace();
    session->SignalReadyToBoot();
    if (fw.ConfigurationTable(kSmbiosTableGuid) != nullptr) {
      fuzz::Fail("a failed start-up published a table");
    }
    return 0;
  }
  fuzz::CheckSound(fw, {.registryOnlyTableHandles = true}, "after start-up");

  const StructureTable& table = gDriver.Core.Table;
  std::vector<fuzz::Shape> image = fuzz::Shapes(d.table.table.data(), d.table.table.size());
  std::vector<fuzz::Shape> loaded = fuzz::Shapes(table.Base, table.BufferLength);
  if (image.empty() || loaded.size() != image.size()) {
    fuzz::Fail("start-up changed the number of structures");
  }
  image.back().handle = loaded.back().handle;  // sealed at load
  if (loaded != image) fuzz::Fail("the dynamic updates changed a structure's shape");

  const auto before = WithoutLanguage(fuzz::StructureBytes(table.Base, table.BufferLength));
  session->SignalReadyToBoot();
  // The language structure's replacement may leave a registry slot behind (the handle the
  // end-of-table structure gave up), as every explicit-handle insertion does.
  fuzz::CheckSound(fw, {}, "after ready-to-boot");
  const auto after = WithoutLanguage(fuzz::StructureBytes(table.Base, table.BufferLength));
  if (after != before) fuzz::Fail("ready-to-boot changed a structure besides the language one");
  return 0;
}

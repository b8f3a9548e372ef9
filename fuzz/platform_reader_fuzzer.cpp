// Feeds arbitrary text to the platform-description reader (YAML): it accepts it or refuses it
// with one "FILE:LINE:" message of its own error type; it never crashes or throws anything else.
// An accepted description round-trips: written back (tools/description_writer.h) and read
// again, it is the same platform.
#include <filesystem>

#include "fuzz/fuzz_checks.h"
#include "fuzz/reader_fuzz.h"
#include "tools/description_writer.h"
#include "tools/platform_description.h"
#include "tools/yaml_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ReadAsFile(data, size, "platform.yaml", [](const std::string& path) {
    const tools::PlatformDescription first = tools::LoadPlatformDescription(path);
    const std::filesystem::path again = std::filesystem::path(path).parent_path() / "again.yaml";
    tools::PlatformDescription second;
    try {
      tools::WritePlatformDescription(first, again);
      second = tools::LoadPlatformDescription(again);
    } catch (const tools::NotYamlText&) {
      // The reader took bytes of the file that are not UTF-8 as a name: no YAML can hold them,
      // so there is nothing to write back.
      return;
    } catch (const tools::InputError& e) {
      fuzz::Fail(std::string("the description written back is refused: ") + e.what());
    }
    std::string difference;
    if (!tools::SamePlatform(first, second, &difference))
      fuzz::Fail("the description written back reads as another platform: " + difference);
  });
  return 0;
}

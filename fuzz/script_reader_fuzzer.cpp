// Feeds arbitrary text to the protocol-script reader (JSON Lines): it accepts it or refuses it
// with one "FILE:LINE:" message of its own error type; it never crashes or throws anything else.
// An accepted script round-trips: written back (tools/script_writer.h) and read again, it holds
// the same calls.
#include <filesystem>

#include "fuzz/fuzz_checks.h"
#include "fuzz/reader_fuzz.h"
#include "tools/boot_script.h"
#include "tools/script_writer.h"
#include "tools/yaml_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ReadAsFile(data, size, "calls.jsonl", [](const std::string& path) {
    const std::vector<tools::ScriptCall> first = tools::LoadScript(path);
    const std::string again = (std::filesystem::path(path).parent_path() / "again.jsonl").string();
    std::vector<tools::ScriptCall> second;
    try {
      tools::WriteScript(first, again);
      second = tools::LoadScript(again);
    } catch (const tools::InputError& e) {
      fuzz::Fail(std::string("the script written back is refused: ") + e.what());
    }
    if (second.size() != first.size()) fuzz::Fail("the script written back has other calls");
    for (std::size_t i = 0; i < first.size(); ++i) {
      if (!tools::SameCall(first[i], second[i])) {
        fuzz::Fail("call " + std::to_string(i + 1) +
                   " written back reads as another: " + tools::ScriptLine(second[i]));
      }
    }
  });
  return 0;
}

// Feeds arbitrary text to the protocol-script reader (JSON Lines): it accepts it or refuses it
// with one "FILE:LINE:" message of its own error type; it never crashes or throws anything else.
#include "fuzz/reader_fuzz.h"
#include "tools/boot_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ReadAsFile(data, size, "calls.jsonl",
                   [](const std::string& path) { (void)tools::LoadScript(path); });
  return 0;
}

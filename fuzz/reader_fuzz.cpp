/*
 * Each input overwrites one file in a per-process folder, and the reader then runs on its path. A
 * normal return counts as acceptance; an InputError must pass the prefix check.
 */
#include "fuzz/reader_fuzz.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_checks.h"
#include "tools/yaml_fields.h"

namespace fuzz {

namespace {

const std::filesystem::path& ScratchFolder() {
  // Built once, on the first call; the process id keeps parallel fuzzing processes apart.
  static const std::filesystem::path folder = [] {
    std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("smbios-reader-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(p);
    std::error_code ignored;
    // With an error code this does not throw when the link already exists, as after a reused
    // process id.
    std::filesystem::create_directory_symlink(SMBIOS_ROOT "/examples/spd", p / "spd", ignored);
    return p;
  }();
  return folder;
}

bool NamesFileAndLine(const std::string& message, const std::string& path) {
  if (message.compare(0, path.size() + 1, path + ":") != 0) return false;
  const std::size_t at = path.size() + 1;
  // Only the first character is tested: "PATH:7: bad" passes, "PATH: bad" fails on the space.
  return at < message.size() && std::isdigit(static_cast<unsigned char>(message[at]));
}

}  // namespace

void ReadAsFile(const std::uint8_t* data, std::size_t size, const char* name,
                const std::function<void(const std::string& path)>& read) {
  const std::string path = (ScratchFolder() / name).string();
  {
    // The block's end flushes and closes the file before the reader opens it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    read(path);
  } catch (const tools::InputError& e) {
    if (!NamesFileAndLine(e.what(), path))
      Fail(std::string("a refusal without its line: ") + e.what());
  } catch (const std::exception& e) {
    Fail(std::string("the reader threw something other than its error: ") + e.what());
  }
}

}  // namespace fuzz

// Running the built tools and the system's decoders from the end-to-end tests, in a scratch
// folder of the test's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Run {
  int exitStatus = -1;  // -1: did not exit normally (a crash)
  std::string out;
  std::string err;
};

// A folder that lives as long as the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Writes a file in the folder and returns its path.
  std::string Write(const std::string& name, const std::string& contents) const;

 private:
  std::filesystem::path dir_;
};

// A path in the source tree the tests were built from (or in SMBIOS_SOURCE_DIR when set).
std::string Source(const std::string& relative);
// What a program is run with besides its arguments: the file its standard input reads
// (/dev/null by default) and the folder it runs in (the test's own by default).
struct RunIn {
  std::string input = "/dev/null";
  std::string folder;
};

// A built tool ("smbios-boot") with arguments.
Run RunTool(const std::string& tool, const std::vector<std::string>& arguments,
            const RunIn& in = {});
// An installed program (dmidecode, biosdecode, UEFIExtract), or nullopt when it is missing.
std::optional<std::string> Installed(const std::string& program);
Run RunProgram(const std::string& path, const std::vector<std::string>& arguments,
               const RunIn& in = {});

std::string ReadText(const std::string& path);
std::vector<unsigned char> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Entry points for table fixtures, checksums set. A 24-byte 3.x one for a table of at most
// `maxSize` bytes at `address`; a 31-byte 2.x one describing `table` (its length, structure
// count and largest structure) at `address`.
std::vector<unsigned char> EntryPoint3(std::uint32_t maxSize, std::uint64_t address,
                                       std::uint8_t major = 3, std::uint8_t minor = 2);
std::vector<unsigned char> EntryPoint2(const std::vector<unsigned char>& table,
                                       std::uint32_t address, std::uint8_t major = 2,
                                       std::uint8_t minor = 7);
// dmidecode's layout for a dump: the entry point at 0, the table at 0x20.
std::vector<unsigned char> Dump3(const std::vector<unsigned char>& table, std::uint32_t maxSize,
                                 std::uint8_t major = 3, std::uint8_t minor = 2);
std::vector<unsigned char> Dump2(const std::vector<unsigned char>& table, std::uint8_t major = 2,
                                 std::uint8_t minor = 7);
// `text` with its first `from` replaced by `to`; fails the test when `from` is absent.
std::string Replace(std::string text, const std::string& from, const std::string& to);

}  // namespace e2e

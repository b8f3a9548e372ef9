#include "tests/tools/tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {

// Creates a uniquely named folder under TMPDIR, or under /tmp when that is unset or empty.
ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/smbios-e2e-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
  // zero.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = name.data();
}

ScratchDir::~ScratchDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string ScratchDir::Write(const std::string& name, const std::string& contents) const {
  const std::string path = Path(name);
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

std::string Source(const std::string& relative) {
  // The tree the tests were built from; SMBIOS_SOURCE_DIR, when set, names another copy.
  const char* root = std::getenv("SMBIOS_SOURCE_DIR");
  // An empty variable counts as unset; otherwise the path would start at the root folder.
  return std::string(root != nullptr && *root != '\0' ? root : SMBIOS_SOURCE_TREE) + "/" + relative;
}

Run RunProgram(const std::string& path, const std::vector<std::string>& arguments,
               const RunIn& in) {
  ScratchDir capture;
  const std::string out = capture.Path("out");
  const std::string err = capture.Path("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!in.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, in.folder.c_str());
  std::vector<std::string> owned = arguments;
  owned.insert(owned.begin(), path);
  std::vector<char*> argv;
  for (std::string& a : owned)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  Run run;
  if (posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadText(out);
  run.err = ReadText(err);
  return run;
}

Run RunTool(const std::string& tool, const std::vector<std::string>& arguments, const RunIn& in) {
  return RunProgram(std::string(SMBIOS_TOOLS_DIR) + "/" + tool, arguments, in);
}

std::optional<std::string> Installed(const std::string& program) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
  const std::string text = ReadText(path);
  return std::vector<unsigned char>(text.begin(), text.end());
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Just the first occurrence is replaced; a missing one records a test failure and returns the
  // text as it came.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the example no longer holds: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace e2e

namespace e2e {

namespace {

void PutLittleEndian(std::vector<unsigned char>* bytes, std::size_t offset, std::uint64_t value,
                     std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    (*bytes)[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// The byte at `at` that makes `count` bytes from `from` sum to 0.
void SetChecksum(std::vector<unsigned char>* bytes, std::size_t from, std::size_t count,
                 std::size_t at) {
  (*bytes)[at] = 0;
  unsigned sum = 0;
  for (std::size_t i = from; i < from + count; ++i)
    sum += (*bytes)[i];
  (*bytes)[at] = static_cast<unsigned char>(0x100 - (sum & 0xFF));
}

}  // namespace

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> EntryPoint3(std::uint32_t maxSize, std::uint64_t address,
                                       std::uint8_t major, std::uint8_t minor) {
  std::vector<unsigned char> ep(0x18, 0);
  const unsigned char kHead[] = {'_', 'S', 'M', '3', '_', 0, 0x18, major, minor, 0, 1, 0};
  std::copy(std::begin(kHead), std::end(kHead), ep.begin());
  PutLittleEndian(&ep, 0x0C, maxSize, 4);
  PutLittleEndian(&ep, 0x10, address, 8);
  SetChecksum(&ep, 0, 0x18, 0x05);
  return ep;
}

std::vector<unsigned char> EntryPoint2(const std::vector<unsigned char>& table,
                                       std::uint32_t address, std::uint8_t major,
                                       std::uint8_t minor) {
  // The walk's count and largest structure (the end-of-table structure counted, not measured).
  std::size_t count = 0, largest = 0;
  for (std::size_t at = 0; at + 4 <= table.size();) {
    std::size_t end = at + table[at + 1];
    while (end + 1 < table.size() && !(table[end] == 0 && table[end + 1] == 0))
      ++end;
    const std::size_t span = end + 2 - at;
    ++count;
    if (table[at] != 127) largest = std::max(largest, span);
    if (table[at] == 127 || table[at + 1] < 4) break;
    at += span;
  }
  std::vector<unsigned char> ep(0x1F, 0);
  const unsigned char kHead[] = {'_', 'S', 'M', '_', 0, 0x1F, major, minor};
  std::copy(std::begin(kHead), std::end(kHead), ep.begin());
  PutLittleEndian(&ep, 0x08, largest, 2);
  const unsigned char kDmi[] = {'_', 'D', 'M', 'I', '_'};
  std::copy(std::begin(kDmi), std::end(kDmi), ep.begin() + 0x10);
  PutLittleEndian(&ep, 0x16, table.size(), 2);
  PutLittleEndian(&ep, 0x18, address, 4);
  PutLittleEndian(&ep, 0x1C, count, 2);
  ep[0x1E] = static_cast<unsigned char>(major << 4 | minor);
  SetChecksum(&ep, 0x10, 0x0F, 0x15);
  SetChecksum(&ep, 0, 0x1F, 0x04);
  return ep;
}

std::vector<unsigned char> Dump3(const std::vector<unsigned char>& table, std::uint32_t maxSize,
                                 std::uint8_t major, std::uint8_t minor) {
  std::vector<unsigned char> dump = EntryPoint3(maxSize, 0x20, major, minor);
  dump.resize(0x20, 0);
  dump.insert(dump.end(), table.begin(), table.end());
  return dump;
}

std::vector<unsigned char> Dump2(const std::vector<unsigned char>& table, std::uint8_t major,
                                 std::uint8_t minor) {
  std::vector<unsigned char> dump = EntryPoint2(table, 0x20, major, minor);
  dump.resize(0x20, 0);
  dump.insert(dump.end(), table.begin(), table.end());
  return dump;
}

}  // namespace e2e

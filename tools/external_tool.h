// Running the installed decoders (dmidecode) on files the tool wrote: found on PATH or in the
// system folders, run with fork/exec semantics (posix_spawn) and an argument vector, never
// through a shell, with standard output and error captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tools {

// The full path of an installed program, searched on PATH and then in /usr/sbin and /sbin.
std::optional<std::string> FindProgram(const std::string& name);

struct ProgramRun {
  bool started = false;
  int exitStatus = -1;  // -1 when it did not exit normally
  std::string output;   // standard output and standard error, interleaved
};
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& arguments);

// A temporary file the tool names itself, removed when the object goes.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& stem);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tools

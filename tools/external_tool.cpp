/*
 * Finds an installed program, runs it and captures what it prints. FindProgram gives a full path
 * for RunProgram, which connects the child to one pipe, reads the pipe to its end and only then
 * collects the exit status. A program that could not be started shows in the result's started
 * flag, not as an exception. TemporaryFile reserves a file name for the time the object lives.
 */
#include "tools/external_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tools {

std::optional<std::string> FindProgram(const std::string& name) {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    std::string folder;
    while (std::getline(list, folder, ':')) {
      if (!folder.empty()) folders.push_back(folder);
    }
  }
  folders.push_back("/usr/sbin");
  folders.push_back("/sbin");
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& arguments) {
  ProgramRun run;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order they are added, so both duplicates of the write
  // end must be made before the original is closed.
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv;
  // argv points into these strings, so the path is inserted before any pointer is taken, and the
  // vector must outlive the spawn call.
  std::vector<std::string> owned = arguments;
  owned.insert(owned.begin(), path);
  for (std::string& a : owned)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  const int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end, or the read loop below would not see the end of the
  // output.
  close(pipeEnds[1]);
  if (spawned != 0) {
    close(pipeEnds[0]);
    return run;
  }
  run.started = true;
  char buffer[4096];
  // Reading comes before waiting: a child that fills the pipe blocks until it is read, so waiting
  // first could hang both sides.
  for (;;) {
    const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeEnds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

TemporaryFile::TemporaryFile(const std::string& stem) {
  const char* folder = std::getenv("TMPDIR");
  std::string pattern =
      std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/" + stem + "-XXXXXX";
  // mkstemp writes the final name over the X's, so it needs a writable copy that ends in NUL.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0)
    throw std::runtime_error("cannot create a temporary file: " +
                             std::string(std::strerror(errno)));
  close(fd);
  path_ = name.data();
}

TemporaryFile::~TemporaryFile() {
  unlink(path_.c_str());
}

}  // namespace tools

#include "tools/output_paths.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "tools/yaml_fields.h"

namespace tools {

std::string InputPath(const std::string& argument) {
  return argument == kStandardStream ? std::string(kStandardInputPath) : argument;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  if (std::filesystem::exists(a, error) && std::filesystem::exists(b, error)) {
    const bool same = std::filesystem::equivalent(a, b, error);
    if (!error) return same;
  }
  // Reached when a file is missing, as is usual for an output not yet created, or could not be
  // compared. weakly_canonical resolves the part of the path that exists and keeps the rest as
  // text.
  auto resolved = [&error](const std::string& path) {
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? std::filesystem::path() : std::filesystem::weakly_canonical(absolute, error);
  };
  const std::filesystem::path left = resolved(a);
  if (error) return false;
  const std::filesystem::path right = resolved(b);
  return !error && left == right;
}

void CheckOutputs(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const NamedPath& out = outputs[i];
    if (out.path.empty()) continue;
    if (out.path == kStandardStream) {
      for (std::size_t j = 0; j < i; ++j) {
        if (outputs[j].path != kStandardStream) continue;
        throw InputError(out.what + " and " + outputs[j].what +
                         " both name standard output ('-'); one output at a time can go there");
      }
      continue;
    }
    for (const NamedPath& in : inputs) {
      if (in.path.empty() || !SameFile(out.path, in.path)) continue;
      throw InputError(out.path + ": " + out.what + " names " + in.what +
                       ", an input of this run; refusing to write over it");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (outputs[j].path.empty() || outputs[j].path == kStandardStream ||
          !SameFile(out.path, outputs[j].path)) {
        continue;
      }
      throw InputError(out.path + ": " + out.what + " and " + outputs[j].what +
                       " name the same file; each output needs its own");
    }
  }
}

void CheckStandardInput(const std::vector<NamedPath>& arguments) {
  const NamedPath* first = nullptr;
  for (const NamedPath& argument : arguments) {
    if (argument.path != kStandardStream) continue;
    if (first != nullptr) {
      throw InputError(first->what + " and " + argument.what +
                       " both name standard input ('-'), which can be read only once");
    }
    first = &argument;
  }
}

void WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes,
                 const std::string& what) {
  if (path == kStandardStream) {
    std::cout.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    if (!std::cout) throw InputError("standard output: cannot write " + what);
    return;
  }
  std::string error;
  if (!WriteFileBytes(path, bytes, &error))
    throw InputError(path + ": cannot write " + what + ": " + error);
}

}  // namespace tools

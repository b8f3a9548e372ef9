// Keeping a run from writing over what it reads: every output path is compared, as a file, with
// every input and every other output. "-" is standard input as an input and standard output as
// an output, and only one argument may name each.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tools/hex.h"

namespace tools {

struct NamedPath {
  std::string what;  // "the description", "--dump-bin"
  std::string path;
};

// The argument that names a standard stream.
inline constexpr char kStandardStream[] = "-";

// The path an input argument is read from: "-" is standard input (/dev/stdin, which a pipe and a
// redirected file both answer to), anything else itself.
std::string InputPath(const std::string& argument);

// True when the two paths name one file: the same inode when both exist, otherwise the same
// path once ".", "..", symbolic links and the working folder are resolved.
bool SameFile(const std::string& a, const std::string& b);

// Throws InputError("<output path>: <option> names <what> too; ...") when an output is also an
// input or another output, and when two outputs are standard output ("-"). Empty paths are
// skipped.
void CheckOutputs(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

// Throws InputError when two of the arguments read standard input ("-"): it can be read once.
void CheckStandardInput(const std::vector<NamedPath>& arguments);

// Writes an output file, or standard output for "-". Throws InputError("<path>: cannot write
// <what>: <reason>").
void WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes,
                 const std::string& what);

}  // namespace tools

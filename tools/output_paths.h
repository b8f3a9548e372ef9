// Keeping a run from writing over what it reads: every output path is compared, as a file, with
// every input and every other output.
#pragma once

#include <string>
#include <vector>

namespace tools {

struct NamedPath {
  std::string what;  // "the description", "--dump-bin"
  std::string path;
};

// True when the two paths name one file: the same inode when both exist, otherwise the same
// path once ".", "..", symbolic links and the working folder are resolved.
bool SameFile(const std::string& a, const std::string& b);

// Throws InputError("<output path>: <option> names <what> too; ...") when an output is also an
// input or another output. Empty paths are skipped.
void CheckOutputs(const std::vector<NamedPath>& inputs, const std::vector<NamedPath>& outputs);

}  // namespace tools

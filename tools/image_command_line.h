// smbios-image's command line: its subcommands and their options, bound to ImageOptions, and its
// manual text. The tool parses with it; the man page and the bash completion are generated from
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/command_line.h"

namespace tools {

struct ImageOptions {
  struct Build {
    std::string description;  // "-": standard input
    std::string tableOut;     // "-": standard output
    std::string fvOut;
    std::string driverImage;  // empty: the built image
    bool noDriver = false;
    bool werror = false;
  } build;
  struct Show {
    std::string path;
    std::vector<std::string> types;    // numbers, lists and keywords, as given
    std::vector<std::string> handles;  // numbers and lists, as given
    bool json = false;
    bool werror = false;  // table findings count as problems
  } show;
  struct Diff {
    std::string first, second;
    bool json = false;
  } diff;
  struct Extract {
    std::string volume;
    std::string out;
    bool driver = false;
  } extract;
  bool quiet = false;
  bool verbose = false;
};

CommandLine ImageCommandLine(ImageOptions& o);

// dmidecode's type keywords and the types each stands for ("memory": 5, 6, 16, 17).
struct TypeKeyword {
  const char* keyword;
  std::vector<std::uint8_t> types;
};
const std::vector<TypeKeyword>& TypeKeywords();

}  // namespace tools

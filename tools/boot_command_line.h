// smbios-boot's command line: its options, bound to BootOptions, and its manual text. The tool
// parses with it; the man page and the bash completion are generated from it.
#pragma once

#include <string>

#include "tools/command_line.h"

namespace tools {

struct BootOptions {
  std::string platform;  // "-": standard input
  std::string tableImage;
  std::string firmwareVolume;
  std::string script;
  std::string results;         // "-": standard output
  std::string dumpBin;         // "-": standard output
  std::string dumpEntryPoint;  // "2" or "3"; empty: as each output's default
  std::string sysfs;           // a folder
  std::string lowMemory;
  bool trace = false;
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool noDmidecode = false;
  bool werror = false;
  std::string driverImage;  // empty: the built image
  bool linkedDriver = false;
};

CommandLine BootCommandLine(BootOptions& o);

}  // namespace tools

// smbios-manuals: writes the man pages and the bash completion scripts of smbios-boot and
// smbios-image, made from the option definitions the tools themselves parse with, so that
// --help, the man pages and the completion say the same. The build runs it; it is not installed.
//
//   smbios-manuals DIR    writes DIR/man1/TOOL.1 and DIR/bash-completion/TOOL for both tools
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tools/boot_command_line.h"
#include "tools/image_command_line.h"

namespace {

bool Write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "smbios-manuals: " << path.string() << ": cannot write\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: smbios-manuals DIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code error;
  std::filesystem::create_directories(dir / "man1", error);
  std::filesystem::create_directories(dir / "bash-completion", error);
  tools::BootOptions boot;
  tools::ImageOptions image;
  bool written = true;
  for (const tools::CommandLine& line :
       {tools::BootCommandLine(boot), tools::ImageCommandLine(image)}) {
    const std::string tool = line.app->get_name();
    written = Write(dir / "man1" / (tool + ".1"), tools::ManPage(line)) && written;
    written = Write(dir / "bash-completion" / tool, tools::BashCompletion(line)) && written;
  }
  return written ? 0 : 1;
}

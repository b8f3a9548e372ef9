// Descriptions that are legal but almost surely not meant: each gives a warning on standard error
// naming the description's line, the boot goes on with its usual exit status, and --werror makes
// the warnings errors.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/tool_run.h"

namespace {

TEST(DescriptionWarnings, NameTheLineAndKeepTheExitStatus) {
  const e2e::ScratchDir s;
  std::filesystem::create_directory_symlink(e2e::Source("examples/spd"), s.Path("spd"));
  const std::string example = e2e::ReadText(e2e::Source("examples/platform.yaml"));
  const struct {
    const char* what;
    std::string from, to;  // the change to the example
    std::string warning;
  } kCases[] = {
      {"memory type left at 0", "        Memory Type: 0x02                    # Unknown",
       "        Memory Type: 0x00",
       "yaml:154:7: table.structures[14]: type 17 (Memory Device) \"DIMM_A1\" Memory Type is "
       "0x00, a value SMBIOS does not define"},
      {"type 17 behind the sockets the board declares", "devices_per_array: [2, 2]",
       "devices_per_array: [1, 2]",
       "yaml:169:7: table.structures[15]: type 17 (Memory Device) \"DIMM_A2\" is never reached by "
       "the memory update"},
      {"MEMORY DATA size against the SPD", "size: 2048, memory_type: DDR2",
       "size: 1024, memory_type: DDR2",
       "yaml:247:11: variables.memory[1].sockets[0]: MEMORY DATA gives size 1024 MB, but the SPD "
       "of the module at SMBus address 0xA4 ("},
      {"MEMORY DATA type against the SPD", "size: 2048, memory_type: DDR3",
       "size: 2048, memory_type: DDR2",
       "yaml:238:11: variables.memory[0].sockets[0]: MEMORY DATA gives memory type 0x13 (DDR2), "
       "but the SPD of the module at SMBus address 0xA0"},
  };
  for (const auto& c : kCases) {
    const std::string file = s.Write("w.yaml", e2e::Replace(example, c.from, c.to));
    const e2e::Run boot = e2e::RunTool("smbios-boot", {file, "--no-dmidecode"});
    EXPECT_EQ(boot.exitStatus, 0) << c.what << "\n" << boot.err;
    EXPECT_NE(boot.err.find("smbios-boot: warning: " + file), std::string::npos) << c.what << "\n"
                                                                                 << boot.err;
    EXPECT_NE(boot.err.find(c.warning), std::string::npos) << c.what << "\n" << boot.err;
    const e2e::Run build = e2e::RunTool("smbios-image", {"build", file, "-o", s.Path("t.bin")});
    EXPECT_EQ(build.exitStatus, 0) << c.what << "\n" << build.err;
    EXPECT_NE(build.err.find(c.warning), std::string::npos) << c.what << "\n" << build.err;
    for (const char* tool : {"smbios-boot", "smbios-image"}) {
      const std::vector<std::string> arguments =
          std::string(tool) == "smbios-boot"
              ? std::vector<std::string>{file, "--werror", "--quiet"}
              : std::vector<std::string>{"build", file, "--werror", "-o", s.Path("w.bin")};
      const e2e::Run strict = e2e::RunTool(tool, arguments);
      EXPECT_EQ(strict.exitStatus, 2) << c.what << " " << tool;
      EXPECT_NE(strict.err.find("treated as errors (--werror)"), std::string::npos) << strict.err;
    }
    EXPECT_FALSE(std::filesystem::exists(s.Path("w.bin"))) << c.what;
  }
  // The bundled examples give none.
  for (const char* clean : {"examples/platform.yaml", "examples/bare.yaml", "examples/ddr4.yaml",
                            "examples/ddr5.yaml"}) {
    const e2e::Run boot = e2e::RunTool("smbios-boot", {e2e::Source(clean), "--werror", "--quiet"});
    EXPECT_EQ(boot.exitStatus, 0) << clean << "\n" << boot.err;
    EXPECT_EQ(boot.err, "") << clean;
  }
}

}  // namespace

namespace {

// The module sizes the check reads from real modules' SPD (both 2 GB DDR3 SO-DIMMs, one and two
// ranks): a socket giving 2048 MB agrees, one giving 4096 MB does not.
TEST(DescriptionWarnings, ReadRealModulesSizes) {
  const e2e::ScratchDir s;
  std::filesystem::create_directory_symlink(e2e::Source("examples/spd"), s.Path("spd"));
  const std::string example = e2e::ReadText(e2e::Source("examples/platform.yaml"));
  for (const char* dump : {"KINGSTON-KVR13LS9S6-2-017-A00LF.spd", "HYNIX-HMT125S6TFR8C-G7.spd"}) {
    // Only the file of the module at 0xA0 is swapped for the dump. The socket that describes it
    // already says 2048 MB and DDR3, so the description stays consistent without a further change.
    const std::string real = e2e::Replace(example, "file: spd/kingston-kvr1333d3n9-2g.bin",
                                          "file: " + e2e::Source("tests/tools/data/spd/") + dump);
    // Run with --werror, so exit status 0 means that the size and type read from the dump match
    // the socket and that nothing else in the description warns.
    const e2e::Run agrees =
        e2e::RunTool("smbios-boot", {s.Write("real.yaml", real), "--werror", "--quiet"});
    EXPECT_EQ(agrees.exitStatus, 0) << dump << "\n" << agrees.err;
    // Here the socket alone is changed, from 2048 to 4096 MB, and the dump stays. Without --werror
    // the boot goes on, and the test looks only at the warning's text.
    const e2e::Run differs = e2e::RunTool(
        "smbios-boot", {s.Write("real4g.yaml", e2e::Replace(real, "size: 2048, memory_type: DDR3",
                                                            "size: 4096, memory_type: DDR3")),
                        "--no-dmidecode"});
    EXPECT_NE(differs.err.find("MEMORY DATA gives size 4096 MB, but the SPD of the module at SMBus "
                               "address 0xA0"),
              std::string::npos)
        << dump << "\n"
        << differs.err;
    // The other half of the message: the size worked out from the SPD itself, which must be 2048
    // MB for both dumps although their rank counts differ.
    EXPECT_NE(differs.err.find("describes 2048 MB"), std::string::npos) << differs.err;
  }
}

}  // namespace

namespace {

// DDR4 and DDR5 dumps are checked against their JEDEC CRCs and sizes, and their module sizes and
// types against "MEMORY DATA"; the driver checks none of it, so each is a warning at the line
// that gives the module or the socket.
TEST(DescriptionWarnings, CheckDdr4AndDdr5Dumps) {
  const e2e::ScratchDir s;
  std::filesystem::create_directory_symlink(e2e::Source("examples/spd"), s.Path("spd"));
  const auto damaged = [&s](const std::string& dump, std::size_t offset, std::size_t size) {
    std::vector<unsigned char> bytes = e2e::ReadBytes(e2e::Source("examples/spd/" + dump));
    if (offset < bytes.size()) bytes[offset] ^= 0x01;
    bytes.resize(std::min(size, bytes.size()));
    return s.Write("damaged-" + std::to_string(offset) + "-" + dump,
                   std::string(bytes.begin(), bytes.end()));
  };
  const struct {
    const char* what;
    const char* example;
    std::string from, to;
    std::string warning;
  } kCases[] = {
      {"DDR5 CRC", "ddr5.yaml", "file: spd/teamgroup-ud5-6000.spd",
       "file: " + damaged("teamgroup-ud5-6000.spd", 100, 1024),
       "spd.modules[0]: the DDR5 SPD \"" + s.Path("damaged-100-teamgroup-ud5-6000.spd") +
           "\" fails its CRC: bytes 0-509 give 0x"},
      {"DDR4 CRC of the first block", "ddr4.yaml", "file: spd/samsung-m393a8g40cb4-cwe-2.spd",
       "file: " + damaged("samsung-m393a8g40cb4-cwe-2.spd", 3, 512),
       "spd.modules[1]: the DDR4 SPD"},
      {"DDR4 CRC of the second block", "ddr4.yaml", "file: spd/samsung-m393a8g40cb4-cwe.spd",
       "file: " + damaged("samsung-m393a8g40cb4-cwe.spd", 200, 512),
       "fails its CRC: bytes 128-253 give 0x"},
      {"DDR4 dump of 256 bytes", "ddr4.yaml", "file: spd/samsung-m393a8g40cb4-cwe.spd",
       "file: " + damaged("samsung-m393a8g40cb4-cwe.spd", 1000, 256),
       "a DDR4 SPD holds 512 bytes, \"" + s.Path("damaged-1000-samsung-m393a8g40cb4-cwe.spd") +
           "\" 256 (ReadSpdByte fails for bytes 256-511)"},
      {"DDR5 size against MEMORY DATA", "ddr5.yaml", "size: 16384, memory_type: DDR5",
       "size: 8192, memory_type: DDR5",
       "variables.memory[0].sockets[1]: MEMORY DATA gives size 8192 MB, but the SPD of the module "
       "at SMBus address 0xA2"},
      {"DDR4 size against MEMORY DATA", "ddr4.yaml", "size: 0x7FFF, extended_size: 65536",
       "size: 16384", "describes 65536 MB"},
      {"DDR5 part number in a DDR4-sized placeholder", "ddr5.yaml",
       "Part Number: {text: Not Specified, width: 30}",
       "Part Number: {text: Not Specified, width: 20}",
       "the memory update writes the part number \"UD5-6000                      \" (30 "
       "characters, from the SPD at SMBus address 0xA2) into string 6, which holds 20"},
      {"DDR4 part number in a DDR3-sized placeholder, from the module a record sends to",
       "ddr4.yaml", "Part Number: {text: Not Specified, width: 20}",
       "Part Number: {text: Not Specified, width: 18}",
       "the memory update writes the part number \"M393A8G40CB4-CWE    \" (20 characters, from "
       "the SPD at SMBus address 0xA0) into string 6, which holds 18"},
      {"DDR5 type against MEMORY DATA", "ddr5.yaml", "memory_type: DDR5", "memory_type: DDR4",
       "MEMORY DATA gives memory type 0x1A (DDR4), but the SPD of the module at SMBus address "
       "0xA2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string example = e2e::ReadText(e2e::Source(std::string("examples/") + c.example));
    const std::string file = s.Write(c.example, e2e::Replace(example, c.from, c.to));
    const e2e::Run boot = e2e::RunTool("smbios-boot", {file, "--quiet"});
    EXPECT_EQ(boot.exitStatus, 0) << boot.err;
    EXPECT_NE(boot.err.find("smbios-boot: warning: " + file + ":"), std::string::npos) << boot.err;
    EXPECT_NE(boot.err.find(c.warning), std::string::npos) << boot.err;
    const e2e::Run strict = e2e::RunTool("smbios-boot", {file, "--werror", "--quiet"});
    EXPECT_EQ(strict.exitStatus, 2) << strict.err;
  }
}

}  // namespace

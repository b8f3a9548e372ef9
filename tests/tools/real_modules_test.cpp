// Real memory modules (data/spd/, provenance in data/spd/README.md) in a board whose driver is
// built to decode DDR4 and DDR5: what the published Memory Device says of each, as dmidecode
// reads it, against what an independent reader says of the same SPD bytes. decode-dimms
// (i2c-tools) reads the DDR2, DDR3 and DDR4 dumps; it does not decode DDR5, so those are held
// against the modules' own descriptions (their labels) instead. Both SPD sources (the SPD HOB
// and ReadSpdByte) publish the same table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tool_run.h"

namespace {

using e2e::Installed;
using e2e::RunProgram;
using e2e::RunTool;

// What a reader says of a module's Memory Device.
struct ModuleFacts {
  unsigned totalWidth = 0;
  unsigned dataWidth = 0;
  unsigned ranks = 0;
  bool ecc = false;
  std::string maker;  // the reader's name for the module's maker
  std::string serial;
  std::string part;
};

struct RealModule {
  const char* file;
  std::uint8_t smbiosType;  // Memory Type "MEMORY DATA" gives
  unsigned sizeMb;
  std::optional<ModuleFacts> label;  // DDR5: from the provenance
  const char* manufacturerId;        // DDR4 and DDR5: Module Manufacturer ID, from the provenance
};

const RealModule kModules[] = {
    {"MICRON-8HTF12864HDY-53EE1.spd", 0x13, 1024, std::nullopt, nullptr},
    {"KINGSTON-KVR13LS9S6-2-017-A00LF.spd", 0x18, 2048, std::nullopt, nullptr},
    {"HYNIX-HMT125S6TFR8C-G7.spd", 0x18, 2048, std::nullopt, nullptr},
    {"SAMSUNG-M378A2K43EB1-CWE.spd", 0x1A, 16384, std::nullopt, "Bank 1, Hex 0xCE"},
    {"SAMSUNG-M393A8G40CB4-CWE.spd", 0x1A, 65536, std::nullopt, "Bank 1, Hex 0xCE"},
    {"SAMSUNG-M323R2GA3DB0-CWMOD.spd", 0x22, 16384,
     ModuleFacts{64, 64, 1, false, "Samsung", "05F9EC34", "M323R2GA3DB0-CWMOD"},
     "Bank 1, Hex 0xCE"},
    {"TEAMGROUP-UD5-6000.spd", 0x22, 16384,
     ModuleFacts{64, 64, 1, false, "Team Group", "0104EEF6", "UD5-6000"}, "Bank 5, Hex 0xEF"},
};

std::string Trimmed(std::string text) {
  text.erase(text.find_last_not_of(" \t") + 1);
  text.erase(0, std::min(text.find_first_not_of(" \t"), text.size()));
  return text;
}

// Letters and digits only, lower case: "G Skill Intl" and "G.Skill" compare.
std::string Folded(const std::string& text) {
  std::string folded;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return folded;
}

// A dump in the `hexdump -C` layout decode-dimms -x reads, every line written out.
std::string HexDumpC(const std::vector<unsigned char>& bytes) {
  std::string text;
  char line[128];
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    int n = std::snprintf(line, sizeof line, "%08zx ", at);
    std::string ascii;
    for (std::size_t i = at; i < at + 16 && i < bytes.size(); ++i) {
      n += std::snprintf(line + n, sizeof line - n, "%s %02x", i == at + 8 ? " " : "", bytes[i]);
      ascii += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    }
    text += std::string(line) + "  |" + ascii + "|\n";
  }
  std::snprintf(line, sizeof line, "%08zx\n", bytes.size());
  return text + line;
}

// decode-dimms' "Name   value" lines.
std::map<std::string, std::string> DecodeDimmsLines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() <= 49 || line.starts_with("---")) continue;
    const std::string name = Trimmed(line.substr(0, 49));
    if (!name.empty() && !values.count(name)) values[name] = Trimmed(line.substr(49));
  }
  return values;
}

unsigned Number(const std::string& text) {
  return text.empty() ? 0 : static_cast<unsigned>(std::stoul(text));
}

// What decode-dimms says of a dump: DDR3 and DDR4 give their bus widths and extension; DDR2 its
// module width (the last of "Banks x Rows x Columns x Bits") and configuration type.
ModuleFacts FromDecodeDimms(const e2e::ScratchDir& scratch, const std::string& dump) {
  const std::string hex = scratch.Write(std::filesystem::path(dump).filename().string() + ".hex",
                                        HexDumpC(e2e::ReadBytes(dump)));
  const e2e::Run run = RunProgram(*Installed("decode-dimms"), {"-x", hex});
  EXPECT_NE(run.out.find("Number of SDRAM DIMMs detected and decoded: 1"), std::string::npos)
      << run.out;
  std::map<std::string, std::string> v = DecodeDimmsLines(run.out);
  ModuleFacts facts;
  facts.ranks = Number(v["Ranks"]);
  if (v.count("Primary Bus Width")) {
    facts.dataWidth = Number(v["Primary Bus Width"]);
    const unsigned extension = Number(v["Bus Width Extension"]);
    facts.totalWidth = facts.dataWidth + extension;
    facts.ecc = extension != 0;
  } else {
    const std::string geometry = v["Banks x Rows x Columns x Bits"];
    facts.totalWidth = Number(geometry.substr(geometry.rfind('x') + 1));
    facts.ecc = v["Module Configuration Type"].find("ECC") != std::string::npos;
    facts.dataWidth = facts.ecc ? facts.totalWidth - 8 : facts.totalWidth;
  }
  facts.maker = v.count("Module Manufacturer") ? v["Module Manufacturer"] : v["Manufacturer"];
  facts.serial = v["Assembly Serial Number"];
  if (facts.serial.starts_with("0x")) facts.serial = facts.serial.substr(2);
  facts.part = v["Part Number"];
  return facts;
}

// One memory array whose sockets hold the given dumps, each at SMBus address 0xA0 + 2k, in
// Memory Devices of the SMBIOS 3.2 layout with room for every text the driver writes.
std::string Board(const std::vector<std::string>& dumps, const std::vector<RealModule>& modules,
                  bool hob) {
  std::ostringstream y;
  y << "name: Real modules\nsettings:\n  ddr4_ddr5: true\ntable:\n  structures:\n"
    << "    - type: 16\n      handle: 0x0010\n      fields: {Location: 3, Use: 3, Memory Error "
       "Correction: 2, Maximum Capacity: 0x80000000, Memory Error Information Handle: 0xFFFE, "
       "Number of Memory Devices: "
    << dumps.size() << "}\n"
    << "    - type: 19\n      fields: {Memory Array Handle: 0x0010}\n";
  for (std::size_t k = 0; k < dumps.size(); ++k) {
    y << "    - type: 17\n      length: 0x54\n      fields: {Physical Memory Array Handle: "
         "0x0010, Memory Error Information Handle: 0xFFFE, Total Width: 0xFFFF, Data Width: "
         "0xFFFF, Form Factor: 9, Device Locator: DIMM_"
      << k << ", Bank Locator: BANK " << k
      << ", Memory Type: 2, Type Detail: 4, Manufacturer: {text: Not Specified, width: 19}, "
         "Serial Number: {text: \"00000000\", width: 8}, Asset Tag: Not Specified, Part Number: "
         "{text: Not Specified, width: 30}, Memory Technology: 2}\n";
  }
  y << "    - type: 127\nboard:\n  memory_array_count: 1\n  devices_per_array: [" << dumps.size()
    << "]\nspd:\n  hob: " << (hob ? "true" : "false") << "\n  modules:\n";
  for (std::size_t k = 0; k < dumps.size(); ++k)
    y << "    - {smbus: " << 0xA0 + 2 * k << ", file: \"" << dumps[k] << "\"}\n";
  y << "variables:\n  memory:\n    - maximum_capacity: 0x80000000\n"
       "      extended_maximum_capacity: 0x10000000000\n      sockets:\n";
  for (std::size_t k = 0; k < dumps.size(); ++k) {
    y << "        - {total_width: 0xFFFF, size: 0x7FFF, extended_size: " << modules[k].sizeMb
      << ", memory_type: " << int(modules[k].smbiosType) << ", smbus: " << 0xA0 + 2 * k << "}\n";
  }
  return y.str();
}

// dmidecode's blocks of a dump, by the Locator of a Memory Device or "array".
struct Published {
  std::vector<unsigned char> dump;
  std::map<std::string, std::map<std::string, std::string>> devices;  // locator -> field -> value
  std::string errorCorrection;
};

Published Boot(const e2e::ScratchDir& scratch, const std::string& name, const std::string& yaml) {
  Published p;
  const std::string description = scratch.Write(name + ".yaml", yaml);
  const std::string dump = scratch.Path(name + ".dump");
  const e2e::Run boot = RunTool("smbios-boot", {description, "--quiet", "--dump-bin", dump});
  EXPECT_EQ(boot.exitStatus, 0) << name << "\n" << boot.err;
  EXPECT_EQ(boot.err, "") << name;  // no warning: sizes, types and CRCs agree
  p.dump = e2e::ReadBytes(dump);
  const e2e::Run dmidecode = RunProgram(*Installed("dmidecode"), {"--from-dump", dump});
  EXPECT_EQ(dmidecode.exitStatus, 0) << dmidecode.err;
  EXPECT_EQ(dmidecode.err, "");
  for (const char* complaint : {"Invalid", "OUT OF SPEC", "BAD INDEX", "truncated", "Bad"}) {
    EXPECT_EQ(dmidecode.out.find(complaint), std::string::npos) << complaint << dmidecode.out;
  }
  std::istringstream lines(dmidecode.out);
  std::string line;
  std::map<std::string, std::string> block;
  auto close = [&] {
    if (block.count("Locator")) p.devices[block["Locator"]] = block;
    if (block.count("Error Correction Type")) p.errorCorrection = block["Error Correction Type"];
    block.clear();
  };
  while (std::getline(lines, line)) {
    if (line.starts_with("Handle ")) close();
    if (!line.starts_with("\t") || line.find(": ") == std::string::npos) continue;
    const std::size_t colon = line.find(": ");
    block[Trimmed(line.substr(0, colon))] = Trimmed(line.substr(colon + 2));
  }
  close();
  return p;
}

class RealModules : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"dmidecode", "decode-dimms"}) {
      if (!Installed(program)) GTEST_SKIP() << program << " is not installed";
    }
  }
  static std::string Dump(const char* file) { return e2e::Source("tests/tools/data/spd/") + file; }
};

TEST_F(RealModules, PublishWhatTheirSpdSaysFromBothSources) {
  const e2e::ScratchDir scratch;
  for (const RealModule& m : kModules) {
    SCOPED_TRACE(m.file);
    const ModuleFacts expected = m.label ? *m.label : FromDecodeDimms(scratch, Dump(m.file));
    ASSERT_NE(expected.ranks, 0u);
    const Published fromHob = Boot(scratch, "hob", Board({Dump(m.file)}, {m}, true));
    const Published fromReads = Boot(scratch, "reads", Board({Dump(m.file)}, {m}, false));
    EXPECT_TRUE(fromHob.dump == fromReads.dump) << "the two SPD sources publish different tables";

    ASSERT_TRUE(fromHob.devices.count("DIMM_0"));
    std::map<std::string, std::string> device = fromHob.devices.at("DIMM_0");
    EXPECT_EQ(device["Total Width"], std::to_string(expected.totalWidth) + " bits");
    EXPECT_EQ(device["Data Width"], std::to_string(expected.dataWidth) + " bits");
    EXPECT_EQ(device["Rank"], std::to_string(expected.ranks));
    EXPECT_EQ(fromHob.errorCorrection, expected.ecc ? "Multi-bit ECC" : "None");
    const std::string maker = device["Manufacturer"];
    EXPECT_NE(maker, "Undefined");
    const std::string firstWord = maker.substr(0, maker.find(' '));
    EXPECT_NE(Folded(expected.maker).find(Folded(firstWord)), std::string::npos)
        << "published \"" << maker << "\", the reader says \"" << expected.maker << "\"";
    EXPECT_EQ(device["Serial Number"], expected.serial);
    EXPECT_EQ(device["Part Number"], Trimmed(expected.part));
    if (m.manufacturerId != nullptr) {
      EXPECT_EQ(device["Memory Technology"], "DRAM");
      EXPECT_EQ(device["Module Manufacturer ID"], m.manufacturerId);
    } else {
      EXPECT_EQ(device["Memory Technology"], "Unknown");  // left as the image has it
    }
  }
}

// Today's module makers the driver knows, each under its JEP106 bank and code, are the makers
// decode-dimms names for those bytes: a DDR4 module (a real dump with its maker bytes 320-321,
// which no CRC covers, set) of each.
TEST_F(RealModules, TodaysMakersAreTheOnesDecodeDimmsNames) {
  const e2e::ScratchDir scratch;
  struct Maker {
    unsigned bank;
    unsigned code;
    const char* name;  // as the driver writes it
  };
  const Maker kMakers[] = {
      {1, 0xCE, "Samsung"},
      {1, 0xAD, "Hynix Semiconductor"},
      {1, 0x2C, "Micron"},
      {2, 0x98, "Kingston"},
      {2, 0x94, "Smart Modular"},
      {3, 0x9E, "Corsair"},
      {4, 0x0B, "Nanya"},
      {5, 0xCB, "A-DATA"},
      {5, 0xCD, "G.Skill"},
      {5, 0xEF, "Team Group"},
      {5, 0x43, "Ramaxel Technology"},
      {6, 0x9B, "Crucial Technology"},
      {6, 0x02, "Patriot Memory"},
  };
  const std::vector<unsigned char> real = e2e::ReadBytes(Dump("SAMSUNG-M378A2K43EB1-CWE.spd"));
  const RealModule& ddr4 = kModules[3];
  for (std::size_t first = 0; first < std::size(kMakers); first += 4) {
    std::vector<std::string> dumps;
    std::vector<RealModule> modules;
    for (std::size_t k = first; k < std::min(first + 4, std::size(kMakers)); ++k) {
      std::vector<unsigned char> spd = real;
      const unsigned continuations = kMakers[k].bank - 1;
      const bool oddBits = __builtin_popcount(continuations) % 2 == 1;
      spd[320] = static_cast<unsigned char>(continuations | (oddBits ? 0x00 : 0x80));
      spd[321] = static_cast<unsigned char>(kMakers[k].code);
      const std::string name = "maker-" + std::to_string(k) + ".spd";
      dumps.push_back(scratch.Write(name, std::string(spd.begin(), spd.end())));
      modules.push_back(ddr4);
      const ModuleFacts reader = FromDecodeDimms(scratch, dumps.back());
      SCOPED_TRACE(kMakers[k].name);
      EXPECT_NE(
          Folded(reader.maker)
              .find(Folded(
                  std::string(kMakers[k].name).substr(0, std::string(kMakers[k].name).find(' ')))),
          std::string::npos)
          << "decode-dimms names bank " << kMakers[k].bank << " code " << kMakers[k].code << " \""
          << reader.maker << "\"";
    }
    const Published p = Boot(scratch, "makers", Board(dumps, modules, false));
    for (std::size_t k = first; k < first + dumps.size(); ++k) {
      const std::string locator = "DIMM_" + std::to_string(k - first);
      ASSERT_TRUE(p.devices.count(locator));
      EXPECT_EQ(p.devices.at(locator).at("Manufacturer"), kMakers[k].name);
    }
  }
}

}  // namespace

#include "fuzz/platform_seeds.h"

#include <algorithm>
#include <stdexcept>

#include "driver/platform/uefi_guids.h"
#include "sim/board_data.h"
#include "tools/hex.h"
#include "tools/table_image.h"

namespace fuzz {

namespace {

// ---- Structures -------------------------------------------------------------------------------

// A structure's formatted area, written by offsets from the structure's start.
class Formatted {
 public:
  Formatted(std::uint8_t type, std::uint16_t handle, std::size_t length) : bytes_(length, 0) {
    bytes_[0] = type;
    bytes_[1] = static_cast<std::uint8_t>(length);
    Put(2, 2, handle);
  }
  Formatted& Put(std::size_t offset, std::size_t width, std::uint64_t value) {
    tools::WriteLittleEndian(bytes_, offset, value, width);
    return *this;
  }
  Bytes With(const std::vector<std::string>& strings) const {
    Bytes s = bytes_;
    for (const std::string& text : strings) {
      s.insert(s.end(), text.begin(), text.end());
      s.push_back(0);
    }
    if (strings.empty()) s.push_back(0);
    s.push_back(0);
    return s;
  }

 private:
  Bytes bytes_;
};

void Append(Bytes& table, const Bytes& structure) {
  table.insert(table.end(), structure.begin(), structure.end());
}

std::string Padded(const std::string& text, std::size_t width) {
  std::string s = text;
  s.resize(width, ' ');
  return s;
}

// ---- SPD dumps ---------------------------------------------------------------------------------

Bytes FileBytes(const std::filesystem::path& file) {
  std::string error;
  std::optional<Bytes> bytes = tools::ReadFileBytes(file.string(), &error);
  if (!bytes) throw std::runtime_error(file.string() + ": " + error);
  return *bytes;
}

std::uint16_t Crc16(const Bytes& bytes, std::size_t count) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < count; ++i) {
    crc ^= static_cast<std::uint16_t>(bytes[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

void PutText(Bytes& spd, std::size_t offset, const std::string& text, std::size_t width) {
  const std::string padded = Padded(text, width);
  std::copy(padded.begin(), padded.end(), spd.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A DDR3-1333 registered ECC DIMM, 8 GB, two ranks of x8 devices, in the JEDEC DDR3 SPD layout
// (CRC over bytes 0-116), made by Samsung (bank 1, 0xCE).
Bytes Ddr3EccRdimm(std::uint32_t serial) {
  Bytes spd(256, 0);
  const std::uint8_t head[] = {0x92, 0x11, 0x0B, 0x01, 0x04, 0x19, 0x00, 0x09, 0x0B, 0x52, 0x01,
                               0x08, 0x0C, 0x00, 0x7E, 0x00, 0x69, 0x78, 0x69, 0x30, 0x69, 0x11,
                               0x20, 0x89, 0x00, 0x05, 0x3C, 0x3C, 0x00, 0xF0, 0x83, 0x05};
  std::copy(std::begin(head), std::end(head), spd.begin());
  spd[60] = 0x11;   // 30 mm high
  spd[61] = 0x11;   // 2 mm thick
  spd[62] = 0x03;   // reference raw card D
  spd[63] = 0x05;   // one register, two rows of DRAM
  spd[117] = 0x80;  // bank 1 (no continuation code), odd parity
  spd[118] = 0xCE;
  spd[119] = 0x02;
  spd[120] = 0x11;  // 2011, week 30
  spd[121] = 0x30;
  tools::WriteLittleEndian(spd, 122, __builtin_bswap32(serial), 4);
  const std::uint16_t crc = Crc16(spd, 117);
  spd[126] = static_cast<std::uint8_t>(crc);
  spd[127] = static_cast<std::uint8_t>(crc >> 8);
  PutText(spd, 128, "M393B1K70DH0-CH9", 18);
  spd[146] = 0x44;  // module revision "D0"
  spd[147] = 0x30;
  spd[148] = 0x80;  // DRAM maker Samsung
  spd[149] = 0xCE;
  return spd;
}

// A DDR2-667 registered ECC DIMM, 2 GB, two ranks of x8 devices, in the JEDEC DDR2 SPD layout
// (checksum of bytes 0-62 in byte 63), made by Qimonda (bank 6: five continuation codes, then
// 0x51).
Bytes Ddr2EccRdimm(std::uint32_t serial) {
  Bytes spd(256, 0xFF);
  const std::uint8_t head[] = {0x80, 0x08, 0x08, 0x0F, 0x0A, 0x61, 0x48, 0x00, 0x05, 0x30,
                               0x45, 0x02, 0x82, 0x08, 0x08, 0x00, 0x0C, 0x04, 0x38, 0x01,
                               0x01, 0x00, 0x03, 0x3D, 0x50, 0x50, 0x60, 0x3C, 0x1E, 0x3C,
                               0x2D, 0x01, 0x20, 0x27, 0x10, 0x17, 0x3C, 0x1E, 0x1E, 0x00,
                               0x06, 0x3C, 0x7F, 0x80, 0x18, 0x22, 0x0F};
  std::fill(spd.begin(), spd.begin() + 64, 0);
  std::copy(std::begin(head), std::end(head), spd.begin());
  spd[62] = 0x12;  // SPD revision 1.2
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 63; ++i)
    sum = static_cast<std::uint8_t>(sum + spd[i]);
  spd[63] = sum;
  const std::uint8_t maker[] = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x51, 0x00, 0x00};
  std::copy(std::begin(maker), std::end(maker), spd.begin() + 64);
  spd[72] = 0x01;
  PutText(spd, 73, "HYS72T256220HP-3S", 18);
  spd[91] = 0x42;
  spd[92] = 0x00;
  spd[93] = 0x07;  // 2007, week 42
  spd[94] = 0x42;
  tools::WriteLittleEndian(spd, 95, __builtin_bswap32(serial), 4);
  return spd;
}

// A module whose SPD byte 2 names another generation (a DDR2 fully buffered DIMM, 9): the
// update decodes neither its widths nor its strings.
Bytes FullyBufferedDimm() {
  Bytes spd(256, 0);
  spd[0] = 0x92;
  spd[1] = 0x10;
  spd[2] = 0x09;
  return spd;
}

// ---- The server board --------------------------------------------------------------------------

constexpr std::size_t kArrays = 4;
constexpr std::size_t kSocketsPerArray = 4;

struct Socket {
  std::uint64_t smbus;
  Bytes spd;  // empty: the socket is empty
  std::uint8_t memoryType;
  std::uint16_t size;
};

struct ServerOptions {
  bool ddr2 = false;
  // Today's modules instead: real DDR4 and DDR5 dumps, and a DDR3 one among them; Memory
  // Devices of the SMBIOS 3.2 and 3.3 layouts too, one of them long enough for Memory
  // Technology only.
  bool today = false;
  std::uint8_t devicesPerArray = kSocketsPerArray;
  std::size_t oemBulk = 0;  // bytes of OEM structures added to grow the table
};

std::vector<Socket> Sockets(const std::filesystem::path& root, const ServerOptions& options) {
  const bool ddr2 = options.ddr2;
  const std::filesystem::path spd = root / "tests/lifecycle/data/spd";
  std::vector<Socket> sockets;
  auto add = [&](Bytes bytes, std::uint8_t type, std::uint16_t size) {
    const std::uint64_t smbus = 0xA0 + 2 * sockets.size();
    sockets.push_back({bytes.empty() ? 0 : smbus, std::move(bytes), type, size});
  };
  if (options.today) {
    const Bytes rdimm = FileBytes(spd / "SAMSUNG-M393A8G40CB4-CWE.spd");  // DDR4 ECC
    const Bytes udimm = FileBytes(spd / "SAMSUNG-M378A2K43EB1-CWE.spd");  // DDR4
    const Bytes samsung5 = FileBytes(spd / "SAMSUNG-M323R2GA3DB0-CWMOD.spd");
    const Bytes team5 = FileBytes(spd / "TEAMGROUP-UD5-6000.spd");
    add(rdimm, 0x1A, 0x7FFF);
    add(rdimm, 0x1A, 0x7FFF);
    add(udimm, 0x1A, 16384);
    add({}, 0x1A, 0);
    add(samsung5, 0x22, 16384);
    add(team5, 0x22, 16384);
    add({}, 0x22, 0);
    add({}, 0x22, 0);
    add(rdimm, 0x1A, 0x7FFF);
    add(Ddr3EccRdimm(0x35A1F000u), 0x18, 8192);  // a DDR3 module among today's
    add(rdimm, 0x1A, 0x7FFF);
    add({}, 0x1A, 0);
    add(team5, 0x22, 16384);
    add({}, 0x22, 0);
    add(samsung5, 0x22, 16384);
    add({}, 0x22, 0);
  } else if (ddr2) {
    const Bytes elpida = FileBytes(root / "examples/spd/elpida-ebe21ue8acwa-8g-e.bin");
    for (std::size_t a = 0; a < kArrays; ++a) {
      add(Ddr2EccRdimm(0x10A0B000u + static_cast<std::uint32_t>(a)), 0x13, 2048);
      add(a == 1 ? FileBytes(spd / "MICRON-8HTF12864HDY-53EE1.spd")
                 : Ddr2EccRdimm(0x10A0C000u + static_cast<std::uint32_t>(a)),
          0x13, a == 1 ? 1024 : 2048);
      add(a == 2 ? elpida : (a == 3 ? FullyBufferedDimm() : Bytes{}), 0x13, a >= 2 ? 2048 : 0);
      add({}, 0x13, 0);
    }
  } else {
    for (std::size_t a = 0; a < kArrays; ++a) {
      add(Ddr3EccRdimm(0x35A1C000u + static_cast<std::uint32_t>(a)), 0x18, 8192);
      add(Ddr3EccRdimm(0x35A1D000u + static_cast<std::uint32_t>(a)), 0x18, 8192);
      if (a == 2) {
        // A board that mixes unbuffered non-ECC modules into one array: it reports no ECC.
        add(FileBytes(spd / "KINGSTON-KVR13LS9S6-2-017-A00LF.spd"), 0x18, 2048);
        add(FileBytes(spd / "HYNIX-HMT125S6TFR8C-G7.spd"), 0x18, 2048);
      } else {
        add(Ddr3EccRdimm(0x35A1E000u + static_cast<std::uint32_t>(a)), 0x18, 8192);
        add({}, 0x18, 0);
      }
    }
  }
  return sockets;
}

// The table of a dual-socket server: the handles a vendor's build gives them (grouped by kind,
// so not ascending in table order), and some structures in the layouts of older SMBIOS
// versions.
Bytes ServerTable(const ServerOptions& options) {
  Bytes t;
  Append(t, Formatted(0, 0x0000, 0x18)
                .Put(0x06, 2, 0xE800)
                .Put(0x09, 1, 0xFF)
                .Put(0x0A, 8, 0x000000013F8B9880ull)
                .Put(0x12, 2, 0x0D03)
                .Put(0x14, 2, 0x0102)
                .Put(0x16, 2, 0xFFFF)
                .Put(0x04, 1, 1)
                .Put(0x05, 1, 2)
                .Put(0x08, 1, 3)
                .With({"Contoso Server Firmware", "SE5C600.86B.02.06.0007", "09/12/2016"}));
  Append(t, Formatted(1, 0x0001, 0x1B)
                .Put(0x04, 1, 1)
                .Put(0x05, 1, 2)
                .Put(0x06, 1, 3)
                .Put(0x07, 1, 4)
                .Put(0x18, 1, 0x06)
                .Put(0x19, 1, 5)
                .Put(0x1A, 1, 6)
                .With({"Contoso", "R2208 Rack Server", "G24189-251", "BQWL51100381",
                       "R2208-SKU-0042", "Rack Servers"}));
  Append(t, Formatted(2, 0x0002, 0x0F)
                .Put(0x04, 1, 1)
                .Put(0x05, 1, 2)
                .Put(0x06, 1, 3)
                .Put(0x07, 1, 4)
                .Put(0x09, 1, 0x09)
                .Put(0x0B, 2, 0x0003)
                .Put(0x0D, 1, 0x0A)
                .With({"Contoso", "S2600GZ", "G24171-320", "QSGZ42700237"}));
  Append(t, Formatted(3, 0x0003, 0x15)
                .Put(0x04, 1, 1)
                .Put(0x05, 1, 0x17)
                .Put(0x06, 1, 2)
                .Put(0x07, 1, 3)
                .Put(0x09, 4, 0x03030303)
                .Put(0x11, 1, 2)
                .With({"Contoso", "..................", "FTRL2104ZR"}));
  for (std::uint16_t cpu = 0; cpu < 2; ++cpu) {
    const std::uint16_t caches = static_cast<std::uint16_t>(0x0010 + 3 * cpu);
    Append(t, Formatted(4, static_cast<std::uint16_t>(0x0004 + cpu), 0x2A)
                  .Put(0x04, 1, 1)
                  .Put(0x05, 1, 0x03)
                  .Put(0x06, 1, 0xB3)
                  .Put(0x07, 1, 2)
                  .Put(0x08, 8, 0xBFEBFBFF000206D7ull)
                  .Put(0x10, 1, 3)
                  .Put(0x12, 2, 100)
                  .Put(0x14, 2, 4000)
                  .Put(0x16, 2, 2600)
                  .Put(0x18, 1, 0x41)
                  .Put(0x19, 1, 0x2B)
                  .Put(0x1A, 2, caches)
                  .Put(0x1C, 2, caches + 1)
                  .Put(0x1E, 2, caches + 2)
                  .Put(0x23, 1, 8)
                  .Put(0x24, 1, 8)
                  .Put(0x25, 1, 16)
                  .Put(0x26, 2, 0x00EC)
                  .Put(0x28, 2, 0x00B3)
                  .With({cpu == 0 ? "CPU1" : "CPU2", "Intel(R) Corporation",
                         "Intel(R) Xeon(R) CPU E5-2670 0 @ 2.60GHz"}));
    for (std::uint16_t level = 0; level < 3; ++level) {
      Append(t, Formatted(7, static_cast<std::uint16_t>(caches + level), 0x13)
                    .Put(0x04, 1, 1)
                    .Put(0x05, 2, 0x0180 | level)
                    .Put(0x07, 2, level == 2 ? 0x5000 : (level == 1 ? 0x0800 : 0x0100))
                    .Put(0x09, 2, level == 2 ? 0x5000 : (level == 1 ? 0x0800 : 0x0100))
                    .Put(0x0B, 2, 0x0002)
                    .Put(0x0D, 2, 0x0002)
                    .Put(0x10, 1, 0x05)
                    .Put(0x11, 1, level == 2 ? 0x05 : 0x04)
                    .Put(0x12, 1, level == 2 ? 0x0E : 0x07)
                    .With({level == 0 ? "L1-Cache" : (level == 1 ? "L2-Cache" : "L3-Cache")}));
    }
  }
  // The memory: for each array its type 16, its type 19, then one type 17 per socket, each
  // followed by its type 20; the handles of a block of their own, above the others.
  const std::size_t arrays = kArrays;
  for (std::size_t a = 0; a < arrays; ++a) {
    const std::uint16_t array = static_cast<std::uint16_t>(0x1000 + 0x20 * a);
    Append(t, Formatted(16, array, 0x17)
                  .Put(0x04, 1, 0x03)
                  .Put(0x05, 1, 0x03)
                  .Put(0x06, 1, 0x02)
                  .Put(0x07, 4, 0x02000000)
                  .Put(0x0B, 2, 0xFFFE)
                  .Put(0x0D, 2, options.devicesPerArray)
                  .With({}));
    Append(t, Formatted(19, static_cast<std::uint16_t>(array + 1), 0x1F)
                  .Put(0x0C, 2, array)
                  .Put(0x0E, 1, 0x01)
                  .With({}));
    for (std::size_t j = 0; j < options.devicesPerArray; ++j) {
      const std::uint16_t device = static_cast<std::uint16_t>(array + 2 + 2 * j);
      // The first array's devices are in the SMBIOS 2.8 layout (Length 0x28), the last's in
      // the 2.3 one (Length 0x1B, without Attributes and the later fields), the rest in 2.7.
      // With today's modules: 2.8, 3.2 (0x54), one that ends after Memory Technology (0x2C),
      // and 3.3 (0x5C).
      static constexpr std::size_t kTodaysLengths[] = {0x28, 0x54, 0x2C, 0x5C};
      const std::size_t length = options.today ? kTodaysLengths[a % 4]
                                 : a == 0      ? 0x28
                                               : (a == arrays - 1 ? 0x1B : 0x22);
      // Part numbers of today's modules have up to 30 characters; the 2.8 devices keep
      // placeholders of 18, which take what fits.
      const std::size_t partWidth = options.today && length > 0x28 ? 30 : 18;
      const std::string locator = "CPU" + std::to_string(a / 2 + 1) + "_DIMM_" +
                                  static_cast<char>('A' + a % 2 * 4 + j / 2) +
                                  std::to_string(j % 2 + 1);
      Append(t, Formatted(17, device, length)
                    .Put(0x04, 2, array)
                    .Put(0x06, 2, 0xFFFE)
                    .Put(0x08, 2, 0xFFFF)
                    .Put(0x0A, 2, 0xFFFF)
                    .Put(0x0E, 1, 0x09)
                    .Put(0x10, 1, 1)
                    .Put(0x11, 1, 2)
                    .Put(0x12, 1, 0x02)
                    .Put(0x13, 2, 0x0080)
                    .Put(0x17, 1, 3)
                    .Put(0x18, 1, 4)
                    .Put(0x19, 1, 5)
                    .Put(0x1A, 1, 6)
                    .With({locator, "NODE " + std::to_string(a / 2 + 1), Padded("Undefined", 19),
                           "00000000", locator + "_AssetTag_" + std::to_string(0x5A10 + device),
                           Padded("NO DIMM", partWidth)}));
      Append(t, Formatted(20, static_cast<std::uint16_t>(device + 1), 0x13)
                    .Put(0x0C, 2, device)
                    .Put(0x0E, 2, static_cast<std::uint16_t>(array + 1))
                    .Put(0x10, 1, 0xFF)
                    .Put(0x11, 1, 0xFF)
                    .Put(0x12, 1, 0xFF)
                    .With({}));
    }
  }
  // Ports, then twelve slots: PCIe 3.0 slots in the 2.6 layout, two legacy PCI slots in the 2.1
  // one (Length 0x0D: no bus number).
  for (std::uint16_t port = 0; port < 8; ++port) {
    Append(t, Formatted(8, static_cast<std::uint16_t>(0x0020 + port), 0x09)
                  .Put(0x04, 1, 1)
                  .Put(0x05, 1, 0)
                  .Put(0x06, 1, 2)
                  .Put(0x07, 1, port < 4 ? 0x12 : 0x0B)
                  .Put(0x08, 1, port < 4 ? 0x10 : 0x1F)
                  .With({"J" + std::to_string(9 + port) + "A1", port < 4 ? "USB" : "Network"}));
  }
  for (std::uint16_t slot = 0; slot < 12; ++slot) {
    const bool legacy = slot >= 10;
    Append(t, Formatted(9, static_cast<std::uint16_t>(0x0030 + slot), legacy ? 0x0D : 0x11)
                  .Put(0x04, 1, 1)
                  .Put(0x05, 1, legacy ? 0x06 : 0xB6)
                  .Put(0x06, 1, legacy ? 0x05 : (slot % 3 == 0 ? 0x0D : 0x0B))
                  .Put(0x07, 1, 0x03)
                  .Put(0x08, 1, 0x04)
                  .Put(0x09, 2, slot + 1)
                  .Put(0x0B, 1, 0x04)
                  .Put(0x0C, 1, 0x01)
                  .With({"PCIE_SLOT" + std::to_string(slot + 1)}));
  }
  Append(t, Formatted(10, 0x0040, 0x0C)
                .Put(0x04, 1, 0x83)
                .Put(0x05, 1, 1)
                .Put(0x06, 1, 0x85)
                .Put(0x07, 1, 2)
                .Put(0x08, 1, 0x85)
                .Put(0x09, 1, 3)
                .Put(0x0A, 1, 0x09)
                .Put(0x0B, 1, 4)
                .With({"Onboard VGA", "Onboard LAN 1", "Onboard LAN 2", "Onboard SAS"}));
  std::vector<std::string> oemStrings;
  for (int i = 0; i < 12; ++i)
    oemStrings.push_back("Contoso platform configuration string " + std::to_string(i + 1));
  Append(t, Formatted(11, 0x0041, 0x05).Put(0x04, 1, 12).With(oemStrings));
  Append(t, Formatted(12, 0x0042, 0x05).Put(0x04, 1, 1).With({"J1C2 - Clear CMOS"}));
  Append(t, Formatted(13, 0x0043, 0x16)
                .Put(0x04, 1, 2)
                .Put(0x15, 1, 1)
                .With({"en|US|iso8859-1", "fr|FR|iso8859-1"}));
  for (std::uint16_t device = 0; device < 4; ++device) {
    Append(t, Formatted(41, static_cast<std::uint16_t>(0x0044 + device), 0x0B)
                  .Put(0x04, 1, 1)
                  .Put(0x05, 1, device == 0 ? 0x03 : 0x05)
                  .Put(0x06, 1, device == 0 ? 1 : device)
                  .Put(0x09, 1, 0x00)
                  .Put(0x0A, 1, 0x00)
                  .With({device == 0 ? "Onboard VGA" : "Onboard LAN " + std::to_string(device)}));
  }
  Append(t, Formatted(32, 0x0048, 0x0B).With({}));
  Append(t, Formatted(38, 0x0049, 0x12)
                .Put(0x04, 1, 0x01)
                .Put(0x05, 1, 0x20)
                .Put(0x06, 1, 0x20)
                .Put(0x07, 1, 0xFF)
                .Put(0x08, 8, 0x0000000000000CA3ull)
                .With({}));
  for (std::uint16_t psu = 0; psu < 2; ++psu) {
    Append(t, Formatted(39, static_cast<std::uint16_t>(0x004A + psu), 0x16)
                  .Put(0x04, 1, 1)
                  .Put(0x05, 1, 1)
                  .Put(0x06, 1, 2)
                  .Put(0x07, 1, 3)
                  .Put(0x08, 1, 4)
                  .Put(0x09, 1, 5)
                  .Put(0x0A, 1, 6)
                  .Put(0x0B, 1, 7)
                  .Put(0x0C, 2, 750)
                  .Put(0x0E, 2, 0x11A2)
                  .Put(0x10, 2, 0xFFFF)
                  .Put(0x12, 2, 0xFFFF)
                  .Put(0x14, 2, 0xFFFF)
                  .With({"PSU" + std::to_string(psu + 1), "Power Supply Bay", "Contoso",
                         "EXSD1504" + std::to_string(psu), "Not Specified", "G84027-009", "A0"}));
  }
  // OEM structures, handles below the ones before them.
  for (std::uint16_t oem = 0; oem < 24; ++oem) {
    Formatted s(static_cast<std::uint8_t>(0xC0 + oem % 8), static_cast<std::uint16_t>(0x0060 + oem),
                6 + 2 * (oem % 5));
    s.Put(0x04, 1, oem % 3 == 0 ? 1 : 0);
    Append(t, s.With(oem % 3 == 0 ? std::vector<std::string>{"OEM data " + std::to_string(oem)}
                                  : std::vector<std::string>{}));
  }
  // Bulk for the large tables: OEM structures with long strings.
  for (std::uint16_t bulk = 0; t.size() + 1100 < options.oemBulk; ++bulk) {
    Formatted s(0xD8, static_cast<std::uint16_t>(0x0100 + bulk), 0xFF);
    for (std::size_t i = 4; i < 0xFF; ++i)
      s.Put(i, 1, (i * 7 + bulk) & 0xFF);
    std::vector<std::string> strings;
    for (int k = 0; k < 3; ++k)
      strings.push_back(std::string(254, static_cast<char>('A' + (bulk + k) % 26)));
    Append(t, s.With(strings));
  }
  Append(t, Formatted(127, 0xFEFE, 0x04).With({}));
  return t;
}

Bytes Text(const std::string& text) {
  Bytes data(text.begin(), text.end());
  data.push_back(0);
  return data;
}

tools::PlatformDescription Server(const std::filesystem::path& root, const ServerOptions& options) {
  tools::PlatformDescription d;
  d.file = "server";
  d.name = "dual-socket server";
  const std::vector<Socket> sockets = Sockets(root, options);
  d.table.table = ServerTable(options);
  d.table.subtype = kTableImageFileGuid;

  d.board.present = true;
  d.board.onboardDeviceUpdate = true;
  d.board.onboardExtUpdate = true;
  d.board.slotCount = 3;
  d.board.onboardDeviceCount = 4;  // one more than the variable describes
  d.board.onboardExtCount = 3;
  d.board.memoryArrayCount = kArrays;
  d.board.devicesPerArray.assign(kArrays, options.devicesPerArray);

  std::vector<sim::MemoryArrayRecord> records(kArrays);
  for (std::size_t a = 0; a < kArrays; ++a) {
    sim::MemoryArrayRecord& r = records[a];
    r.maximumCapacity = 0x02000000;
    r.startingAddress = static_cast<std::uint32_t>(0x00800000 * a);
    r.endingAddress = static_cast<std::uint32_t>(0x00800000 * (a + 1) - 1);
    r.partitionWidth = 3;
    r.extendedMaximumCapacity = 0;
    for (std::size_t j = 0; j < kSocketsPerArray; ++j) {
      const Socket& s = sockets[a * kSocketsPerArray + j];
      r.slots[j].totalWidth = 72;
      r.slots[j].size = s.size;
      r.slots[j].deviceSet = 0;
      r.slots[j].memoryType = s.memoryType;
      r.slots[j].speed = s.size == 0 ? 0 : (options.ddr2 ? 667 : options.today ? 3200 : 1333);
      r.slots[j].configuredClockSpeed = r.slots[j].speed;
      r.slots[j].typeDetail = s.size == 0 ? 0 : 0x2080;
      r.smbusAddresses[j] = s.smbus;
      if (!s.spd.empty()) d.spd.push_back({s.smbus, s.spd, "generated", ""});
    }
  }
  d.variables = {
      {"SLOTS DATA", kPlatformDataVariableGuid, {0x04, 0x03, 0x04, 0x81, 0x00, 0x82}},
      {"ONBOARD DEV DATA", kPlatformDataVariableGuid, {0x80, 0x80, 0x00}},
      {"ONBOARD DEV EXTENDED DATA",
       kPlatformDataVariableGuid,
       {0x80, 0x80, 0x00, 0x00, 0x01, 0x02}},
      {"MEMORY DATA", kPlatformDataVariableGuid, sim::EncodeMemoryData(records)},
      {"PlatformLangCodes", kGlobalVariableGuid,
       Text("en-US;fr-FR;de-DE;ja-JP;zh-ch;xx-XX;ko-KR;ru-RU;de-DE;pt-BR")},
      {"PlatformLang", kGlobalVariableGuid, Text("de-DE")},
  };
  d.spdHob = tools::PlatformDescription::SpdHob::FromModules;
  d.settings.DecodeDdr4Ddr5 = options.today ? 1 : 0;
  d.table.volume = tools::BuildTableVolume(d.table.table, d.table.subtype);
  return d;
}

tools::Fault ServiceFault(const char* service, unsigned nth, EFI_STATUS status) {
  tools::Fault fault;
  fault.service = service;
  fault.nth = nth;
  fault.status = status;
  return fault;
}

// The platform with these faults instead of its own.
tools::PlatformDescription Faulted(tools::PlatformDescription d, std::vector<tools::Fault> faults) {
  d.faults = std::move(faults);
  return d;
}

void Rebuild(tools::PlatformDescription& d) {
  d.table.volume = tools::BuildTableVolume(d.table.table, d.table.subtype);
}

// The legacy side of the ready-to-boot target: flags, AX, heap start / 16, heap size / 16,
// decoy / 16, the bytes of the F-segment heap handed out before.
Bytes Legacy(std::uint8_t flags, std::uint16_t ax = 0, std::uint32_t heapStart = 0xE8000,
             std::uint32_t heapSize = 0x8000, std::uint32_t decoy = 0xE0000,
             std::uint8_t fSegmentHeapTaken = 0) {
  Output out;
  out.U8(flags);
  out.U16(ax);
  out.U16(static_cast<std::uint16_t>((heapStart - 0xE0000) / 16));
  out.U16(static_cast<std::uint16_t>(heapSize / 16));
  out.U16(static_cast<std::uint16_t>((decoy - 0xE0000) / 16));
  out.U8(fSegmentHeapTaken);
  return out.Result();
}

}  // namespace

tools::PlatformDescription ServerBoard(const std::filesystem::path& root, bool ddr2) {
  return Server(root, {.ddr2 = ddr2});
}

std::vector<PlatformSeed> StartUpSeeds(const std::filesystem::path& root) {
  std::vector<PlatformSeed> seeds;
  const tools::PlatformDescription hob = Server(root, {});
  tools::PlatformDescription reads = hob;
  reads.spdHob = tools::PlatformDescription::SpdHob::Absent;
  seeds.push_back({"server-hob", hob, {}});
  seeds.push_back({"server-spd-reads", reads, {}});

  tools::PlatformDescription ddr2 = Server(root, {.ddr2 = true});
  seeds.push_back({"server-ddr2-hob", ddr2, {}});
  ddr2.spdHob = tools::PlatformDescription::SpdHob::Absent;
  seeds.push_back({"server-ddr2-spd-reads", ddr2, {}});

  // Six sockets an array: the record describes four; each still consumes an SPD HOB record.
  tools::PlatformDescription wide = Server(root, {.devicesPerArray = 6});
  seeds.push_back({"server-six-sockets-hob", wide, {}});

  // A table of 65535 bytes: structures up to some 64 KiB, then spare bytes.
  tools::PlatformDescription large = Server(root, {.oemBulk = 0xFC00});
  large.table.table.resize(0xFFFF, 0);
  Rebuild(large);
  seeds.push_back({"server-65535-bytes", large, {}});

  tools::PlatformDescription noData = hob;
  std::erase_if(noData.variables,
                [](const tools::Variable& v) { return v.name.find(' ') != std::string::npos; });
  seeds.push_back({"server-no-board-data", noData, {}});

  tools::PlatformDescription refused = hob;
  // The second structure takes the first's handle: the image is refused.
  const std::size_t second = tools::WalkTable(refused.table.table).structures.at(1).offset;
  refused.table.table[second + 2] = 0x00;
  refused.table.table[second + 3] = 0x00;
  Rebuild(refused);
  seeds.push_back({"server-handle-twice", refused, {}});
  // Two structures under one handle of the top quarter of the handle space, which the image
  // check marks apart from the others: refused too.
  tools::PlatformDescription topQuarter = hob;
  for (std::size_t index : {1, 2}) {
    const std::size_t at = tools::WalkTable(topQuarter.table.table).structures.at(index).offset;
    topQuarter.table.table[at + 2] = 0x01;
    topQuarter.table.table[at + 3] = 0xC0;
  }
  Rebuild(topQuarter);
  seeds.push_back({"server-handle-twice-top-quarter", topQuarter, {}});
  // The volume reports a warning for the table's section: it counts as not having it.
  tools::PlatformDescription sectionWarning = hob;
  sectionWarning.faults = {ServiceFault("ReadSection", 1, EFI_WARN_BUFFER_TOO_SMALL)};
  seeds.push_back({"server-section-warning", sectionWarning, {}});

  tools::PlatformDescription spdFaults = reads;
  spdFaults.faults = {ServiceFault("ReadSpdByte", 9, EFI_DEVICE_ERROR),
                      ServiceFault("GetVariable", 3, EFI_WARN_BUFFER_TOO_SMALL)};
  seeds.push_back({"server-spd-read-and-variable-faults", spdFaults, {}});
  tools::PlatformDescription poolFaults = hob;
  poolFaults.faults = {ServiceFault("AllocatePool", 6, EFI_OUT_OF_RESOURCES),
                       ServiceFault("FreePool", 3, EFI_DEVICE_ERROR)};
  seeds.push_back({"server-pool-faults", poolFaults, {}});
  tools::PlatformDescription boardLost = hob;
  boardLost.faults = {ServiceFault("LocateProtocol", 1, EFI_NOT_FOUND)};
  seeds.push_back({"server-board-not-found", boardLost, {}});
  // The board driver is dispatched after this one: its data is applied at ready-to-boot.
  tools::PlatformDescription late = hob;
  late.board.dispatchedAfterDriver = true;
  seeds.push_back({"server-board-driver-dispatched-after", late, {}});
  tools::PlatformDescription noTable = hob;
  noTable.faults = {ServiceFault("AllocatePool", 2, EFI_OUT_OF_RESOURCES)};
  seeds.push_back({"server-table-allocation-fails", noTable, {}});

  // Today's modules (real DDR4 and DDR5 dumps), in both SPD modes, decoded or not, and with
  // reads that fail. Every module of them is read through ReadSpdByte, in both modes: the first
  // three (DDR4, in Memory Devices without a Module Manufacturer ID whose part number strings
  // take 18 characters) make 29 reads each (2, 13, 12, 2, 320, 321, the serial number, 19 bytes
  // of the part number); the fourth (DDR5, with the ID) then starts 2, 235, 234, 512, 513, 2.
  // Failed: the first module's rank byte (3), the second's second serial number byte (37; the
  // serial number ends there, two reads fewer), the third's maker code for its string (62),
  // the fourth's ID code byte (90). Or: the first type probe (1: the module is probed once
  // more, for its strings, two reads fewer), the fourth module's ID bank byte (89) and the type
  // probe right after it (90).
  const tools::PlatformDescription todayHob = Server(root, {.today = true});
  tools::PlatformDescription todayReads = todayHob;
  todayReads.spdHob = tools::PlatformDescription::SpdHob::Absent;
  seeds.push_back({"server-ddr4-ddr5-hob", todayHob, {}});
  seeds.push_back({"server-ddr4-ddr5-spd-reads", todayReads, {}});
  tools::PlatformDescription notDecoded = todayHob;
  notDecoded.settings.DecodeDdr4Ddr5 = 0;
  seeds.push_back({"server-ddr4-ddr5-not-decoded", notDecoded, {}});
  auto readFaults = [](std::vector<unsigned> nths) {
    std::vector<tools::Fault> faults;
    for (unsigned nth : nths)
      faults.push_back(ServiceFault("ReadSpdByte", nth, EFI_DEVICE_ERROR));
    return faults;
  };
  seeds.push_back(
      {"server-ddr4-ddr5-hob-read-faults", Faulted(todayHob, readFaults({3, 37, 62, 90})), {}});
  seeds.push_back(
      {"server-ddr4-ddr5-read-faults", Faulted(todayReads, readFaults({3, 37, 62, 90})), {}});
  seeds.push_back(
      {"server-ddr4-ddr5-probe-and-id-faults", Faulted(todayReads, readFaults({1, 89, 90})), {}});

  // The entry points of today's builds, and the pool above 4 GiB: the table's buffer given back
  // for pages below while a 2.x entry point names it, or left above without one.
  tools::PlatformDescription both = hob;
  both.settings.EntryPoints = kEntryPointsSmbios2And3;
  both.memoryAbove4GiB = true;
  seeds.push_back({"server-smbios2-and-3-above-4gib", both, {}});
  tools::PlatformDescription only3 = both;
  only3.settings.EntryPoints = kEntryPointsSmbios3;
  only3.settings.Smbios3Minor = 3;
  seeds.push_back({"server-smbios3-above-4gib", only3, {}});
  tools::PlatformDescription above = hob;
  above.memoryAbove4GiB = true;
  seeds.push_back({"server-above-4gib-no-pages",
                   Faulted(above, {ServiceFault("AllocatePages", 1, EFI_NOT_FOUND)}),
                   {}});
  seeds.push_back({"server-smbios3-copy-fails",
                   Faulted(both, {ServiceFault("AllocatePool", 2, EFI_OUT_OF_RESOURCES)}),
                   {}});
  return seeds;
}

std::vector<PlatformSeed> ReadyToBootSeeds(const std::filesystem::path& root) {
  std::vector<PlatformSeed> seeds;
  const tools::PlatformDescription hob = Server(root, {});
  seeds.push_back({"server-hob", hob, Legacy(0)});
  seeds.push_back({"server-add-with-0xfffe", hob, Legacy(0x20)});

  // Too large for the CSM16's heap: the table stays in runtime pool.
  tools::PlatformDescription large = Server(root, {.oemBulk = 0xFC00});
  large.table.table.resize(0xFFFF, 0);
  Rebuild(large);
  seeds.push_back({"server-65535-bytes", large, Legacy(0)});
  // Just inside the heap, language structure included.
  tools::PlatformDescription fits = Server(root, {.oemBulk = 0x7A00});
  Rebuild(fits);
  seeds.push_back({"server-32-kib", fits, Legacy(0)});

  tools::PlatformDescription late = hob;
  late.board.dispatchedAfterDriver = true;
  seeds.push_back({"server-board-driver-dispatched-after", late, Legacy(0)});
  seeds.push_back({"server-small-heap", hob, Legacy(0x02, 0, 0xE8000, 0x1000)});
  seeds.push_back({"server-csm-error", hob, Legacy(0x01, 0x8009)});
  seeds.push_back({"server-broken-block", hob, Legacy(0x08)});

  tools::PlatformDescription areaLocked = hob;
  areaLocked.faults = {ServiceFault("UnLock", 2, EFI_DEVICE_ERROR)};
  seeds.push_back({"server-area-stays-locked", areaLocked, Legacy(0)});
  tools::PlatformDescription fSegmentLocked = hob;
  fSegmentLocked.faults = {ServiceFault("UnLock", 3, EFI_DEVICE_ERROR),
                           ServiceFault("Lock", 1, EFI_DEVICE_ERROR)};
  seeds.push_back({"server-f-segment-stays-locked", fSegmentLocked, Legacy(0)});
  tools::PlatformDescription publication = hob;
  publication.faults = {ServiceFault("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES),
                        ServiceFault("CreateEventEx", 2, EFI_OUT_OF_RESOURCES),
                        ServiceFault("SignalEvent", 1, EFI_DEVICE_ERROR)};
  seeds.push_back({"server-publication-faults", publication, Legacy(0)});
  tools::PlatformDescription language = hob;
  language.faults = {ServiceFault("SetMem", 1, EFI_DEVICE_ERROR),
                     ServiceFault("AllocatePool", 2, EFI_OUT_OF_RESOURCES),
                     ServiceFault("FarCall86", 1, EFI_DEVICE_ERROR)};
  seeds.push_back({"server-language-and-csm-faults", language, Legacy(0)});
  tools::PlatformDescription variables = hob;
  variables.faults = {ServiceFault("GetVariable", 2, EFI_DEVICE_ERROR),
                      ServiceFault("FreePool", 0, EFI_DEVICE_ERROR)};
  seeds.push_back({"server-language-variable-fails", variables, Legacy(0)});

  seeds.push_back({"server-ddr4-ddr5-hob", Server(root, {.today = true}), Legacy(0)});
  // Each entry point setting on a board with a CSM, and on boards without one or part of it;
  // the pool above 4 GiB.
  tools::PlatformDescription both = hob;
  both.settings.EntryPoints = kEntryPointsSmbios2And3;
  seeds.push_back({"server-smbios2-and-3", both, Legacy(0)});
  tools::PlatformDescription only3 = hob;
  only3.settings.EntryPoints = kEntryPointsSmbios3;
  only3.settings.Smbios3Minor = 3;
  only3.memoryAbove4GiB = true;
  seeds.push_back({"server-smbios3-above-4gib", only3, Legacy(0)});
  tools::PlatformDescription uefiOnly = only3;
  uefiOnly.legacy.region2 = false;
  uefiOnly.legacy.bios = false;
  uefiOnly.legacy.imageService = false;
  seeds.push_back({"server-uefi-only", uefiOnly, Legacy(0)});
  tools::PlatformDescription noCsm16 = both;
  noCsm16.legacy.bios = false;
  noCsm16.memoryAbove4GiB = true;
  seeds.push_back({"server-smbios2-and-3-no-legacy-bios", noCsm16, Legacy(0)});
  // The SMBIOS 3 point's F-segment area: the CSM16 has none (its second function 6 call); the
  // segments do not open for the call (the fourth UnLock), nor the F segment for the copy and
  // the final refresh (the fifth and sixth); every function 6 call fails.
  const struct {
    const char* name;
    std::vector<tools::Fault> faults;
  } placements[] = {
      {"server-smbios3-no-f-segment-area", {ServiceFault("FarCall86", 2, EFI_DEVICE_ERROR)}},
      {"server-smbios3-segments-stay-locked", {ServiceFault("UnLock", 4, EFI_DEVICE_ERROR)}},
      {"server-smbios3-f-segment-stays-locked",
       {ServiceFault("UnLock", 5, EFI_DEVICE_ERROR), ServiceFault("UnLock", 6, EFI_DEVICE_ERROR)}},
  };
  for (const auto& p : placements)
    seeds.push_back({p.name, Faulted(both, p.faults), Legacy(0)});
  seeds.push_back({"server-smbios2-and-3-csm-error", both, Legacy(0x01, 0x8009)});
  // The CSM16 handed out part of its F-segment heap before: the SMBIOS 3 point lands on the next
  // paragraph, an odd one; or the rest of the heap is too small for it.
  seeds.push_back({"server-smbios2-and-3-f-heap-in-use", both,
                   Legacy(0x40, 0, 0xE8000, 0x8000, 0xE0000, 0x08)});
  seeds.push_back(
      {"server-smbios2-and-3-f-heap-full", both, Legacy(0x40, 0, 0xE8000, 0x8000, 0xE0000, 0xF0)});
  // Above 4 GiB: the language structure's pages cannot be had; the placement's release of the
  // table's pages fails.
  tools::PlatformDescription above = hob;
  above.memoryAbove4GiB = true;
  seeds.push_back({"server-above-4gib-no-pages",
                   Faulted(above, {ServiceFault("AllocatePages", 1, EFI_OUT_OF_RESOURCES)}),
                   Legacy(0)});
  seeds.push_back({"server-above-4gib-free-pages-fails",
                   Faulted(above, {ServiceFault("FreePages", 1, EFI_DEVICE_ERROR)}), Legacy(0)});
  return seeds;
}

}  // namespace fuzz

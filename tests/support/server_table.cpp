#include "tests/support/server_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace support {

namespace {

// A formatted area of `length` bytes (header included) with the bytes given at their offsets.
Bytes Fields(std::size_t length, const std::vector<std::pair<std::size_t, std::uint8_t>>& at) {
  Bytes fields(length - 4, 0);
  for (const auto& [offset, value] : at)
    fields[offset - 4] = value;
  return fields;
}

std::uint8_t Low(unsigned v) {
  return static_cast<std::uint8_t>(v);
}
std::uint8_t High(unsigned v) {
  return static_cast<std::uint8_t>(v >> 8);
}

std::string Two(unsigned n) {
  return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

}  // namespace

Bytes ServerTable() {
  Table t;
  // The platform's identity: BIOS (0), system (1), baseboard (2), chassis (3).
  t.Add(0, 0x0000,
        Fields(0x1A, {{0x04, 1}, {0x05, 2}, {0x08, 3}, {0x09, 0xFF}, {0x0A, 0x80}, {0x14, 0x05}}),
        {"Contoso Firmware", "SE5C620.86B.02.01", "11/22/2024"});
  t.Add(1, 0x0001,
        Fields(0x1B, {{0x04, 1}, {0x05, 2}, {0x06, 3}, {0x07, 4}, {0x18, 6}, {0x19, 5}, {0x1A, 6}}),
        {"Contoso", "R2208WF", "H48104-872", "BQWF91700123", "SKU 4", "Server"});
  t.Add(2, 0x0002, Fields(0x0F, {{0x04, 1}, {0x05, 2}, {0x06, 3}, {0x07, 4}, {0x0D, 0x0A}}),
        {"Contoso", "S2600WFT", "H48104-872", "BQWF91600456"});
  t.Add(3, 0x0003, Fields(0x16, {{0x04, 1}, {0x05, 0x17}, {0x06, 2}, {0x07, 3}, {0x0D, 2}}),
        {"Contoso", "..................", "Asset Tag 00017"});
  // OEM structures the board's firmware adds (binary blobs, one with strings), early in the
  // table and with high handles.
  for (unsigned i = 0; i < 10; ++i) {
    Bytes blob(8 + 4 * (i % 4), 0);
    for (std::size_t b = 0; b < blob.size(); ++b)
      blob[b] = Low(0x11 * (i + 1) + b * 7);
    t.Add(Low(0x80 + i * 3), Low(0xA0 + i) | 0x0F00, blob,
          i % 3 == 0 ? std::vector<std::string>{"OEM data " + Two(i)} : std::vector<std::string>{});
  }
  // The two processors with three caches each, the caches before the processors that name
  // them.
  for (unsigned socket = 0; socket < 2; ++socket) {
    for (unsigned level = 1; level <= 3; ++level) {
      const unsigned handle = 0x0042 + socket * 3 + (level - 1);
      t.Add(7, static_cast<std::uint16_t>(handle),
            Fields(0x1B, {{0x04, 1},
                          {0x05, Low(0x80 | (level - 1))},
                          {0x07, Low(level * 0x20)},
                          {0x09, Low(level * 0x20)},
                          {0x0D, 0x05},
                          {0x12, Low(level + 2)}}),
            {"L" + std::to_string(level) + "-Cache CPU" + std::to_string(socket)});
    }
    const unsigned l1 = 0x0042 + socket * 3;
    t.Add(4, static_cast<std::uint16_t>(0x0040 + socket),
          Fields(0x30, {{0x04, 1},
                        {0x05, 3},
                        {0x06, 0xB3},
                        {0x07, 2},
                        {0x10, 3},
                        {0x12, 0x64},
                        {0x13, 0x00},
                        {0x14, 0x9C},
                        {0x15, 0x0E},
                        {0x16, 0xD0},
                        {0x17, 0x07},
                        {0x18, 0x41},
                        {0x19, 0x01},
                        {0x1A, Low(l1)},
                        {0x1B, High(l1)},
                        {0x1C, Low(l1 + 1)},
                        {0x1D, High(l1 + 1)},
                        {0x1E, Low(l1 + 2)},
                        {0x1F, High(l1 + 2)},
                        {0x20, 4},
                        {0x21, 5},
                        {0x22, 6},
                        {0x23, 20},
                        {0x24, 20},
                        {0x25, 40},
                        {0x26, 0xFC}}),
          {"CPU" + std::to_string(socket), "Contoso Silicon", "Xeon(R) Gold 6230 CPU @ 2.10GHz",
           "Not Specified", "UNKNOWN", "Not Specified"});
  }
  // Memory: one array per socket (0x0030, 0x0031), its mapped address range, and sixteen
  // memory devices per socket, the sockets interleaved (device handles 0x0100 + 16 x socket +
  // slot, listed slot by slot across both sockets). Every other device is an empty socket.
  for (unsigned socket = 0; socket < 2; ++socket) {
    t.Add(16, static_cast<std::uint16_t>(0x0030 + socket),
          Fields(0x17, {{0x04, 3},
                        {0x05, 3},
                        {0x06, 6},
                        {0x0A, 0xFE},
                        {0x0B, 0xFF},
                        {0x0C, 0xFF},
                        {0x0D, 0x0F},
                        {0x0E, 16}}));
    t.Add(19, static_cast<std::uint16_t>(0x0300 + socket),
          Fields(0x1F, {{0x04, 0x00},
                        {0x07, Low(socket * 0x40)},
                        {0x0B, Low(socket * 0x40 + 0x3F)},
                        {0x0C, 0xFF},
                        {0x0F, Low(0x30 + socket)},
                        {0x11, 8}}));
  }
  for (unsigned slot = 0; slot < 16; ++slot) {
    for (unsigned socket = 0; socket < 2; ++socket) {
      const bool populated = slot % 2 == 0;
      const std::string channel(1, static_cast<char>('A' + slot / 2));
      const std::string locator =
          "CPU" + std::to_string(socket) + "_DIMM_" + channel + std::to_string(slot % 2 + 1);
      std::vector<std::string> strings = {locator, "NODE " + std::to_string(socket)};
      if (populated) {
        strings.insert(strings.end(), {"Samsung", "3C1A" + Two(slot) + Two(socket) + "F2",
                                       locator + "_AssetTag", "M393A4K40CB2-CVF"});
      } else {
        strings.insert(strings.end(), {"NO DIMM", "NO DIMM", "NO DIMM", "NO DIMM"});
      }
      t.Add(17, static_cast<std::uint16_t>(0x0100 + socket * 16 + slot),
            Fields(0x28, {{0x04, Low(0x30 + socket)},
                          {0x05, 0x00},
                          {0x06, 0xFE},
                          {0x07, 0xFF},
                          {0x08, Low(populated ? 72 : 0)},
                          {0x0A, Low(populated ? 64 : 0)},
                          {0x0C, Low(populated ? 0x00 : 0)},
                          {0x0D, Low(populated ? 0x80 : 0)},
                          {0x0E, 0x09},
                          {0x10, 1},
                          {0x11, 2},
                          {0x12, 0x1A},
                          {0x13, 0x80},
                          {0x14, 0x20},
                          {0x15, Low(populated ? 0xAA : 0)},
                          {0x16, Low(populated ? 0x0A : 0)},
                          {0x17, 3},
                          {0x18, 4},
                          {0x19, 5},
                          {0x1A, 6},
                          {0x1B, Low(populated ? 2 : 0)},
                          {0x20, Low(populated ? 0xAA : 0)},
                          {0x21, Low(populated ? 0x0A : 0)},
                          {0x22, 0xB0},
                          {0x23, 0x04},
                          {0x24, 0xB0},
                          {0x25, 0x04},
                          {0x26, 0xB0},
                          {0x27, 0x04}}),
            strings);
    }
  }
  // The populated devices' mapped address ranges (0x0310...).
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned device = 0x0100 + (i / 8) * 16 + (i % 8) * 2;
    t.Add(20, static_cast<std::uint16_t>(0x0310 + i),
          Fields(0x23, {{0x07, Low(i * 8)},
                        {0x0B, Low(i * 8 + 7)},
                        {0x0C, Low(device)},
                        {0x0D, High(device)},
                        {0x0E, Low(0x0300 + i / 8)},
                        {0x0F, 0x03},
                        {0x10, 0xFF},
                        {0x11, 0xFF},
                        {0x12, 0xFF}}));
  }
  // Slots (0x0200...), then onboard devices (type 41, 0x0210...).
  for (unsigned i = 0; i < 12; ++i) {
    t.Add(9, static_cast<std::uint16_t>(0x0200 + i),
          Fields(0x11, {{0x04, 1},
                        {0x05, Low(i < 4 ? 0xB6 : 0xB5)},
                        {0x06, Low(i < 4 ? 0x0D : 0x0B)},
                        {0x07, Low(i % 3 == 0 ? 3 : 4)},
                        {0x08, 4},
                        {0x09, Low(i)},
                        {0x0B, 0x0C},
                        {0x0C, 0x03}}),
          {"PCIE_SLOT" + std::to_string(i + 1) + (i < 6 ? " CPU0" : " CPU1")});
  }
  const char* const onboard[] = {"Onboard VGA",  "Onboard LAN1", "Onboard LAN2",
                                 "Onboard SATA", "Onboard NVMe", "Onboard BMC"};
  for (unsigned i = 0; i < 6; ++i) {
    t.Add(41, static_cast<std::uint16_t>(0x0210 + i),
          Fields(0x0B, {{0x04, 1},
                        {0x05, Low(0x80 | (i + 3))},
                        {0x06, 1},
                        {0x09, Low(i + 1)},
                        {0x0A, Low(i * 8)}}),
          {onboard[i]});
  }
  // Port connectors (0x0020...).
  const char* const ports[] = {"USB1", "USB2", "USB3", "USB4", "VGA", "COM1", "LAN1", "LAN2"};
  for (unsigned i = 0; i < 8; ++i) {
    t.Add(8, static_cast<std::uint16_t>(0x0020 + i),
          Fields(0x09, {{0x04, 1}, {0x05, 0x12}, {0x06, 2}, {0x07, 0x12}, {0x08, 0x10}}),
          {std::string("J") + Two(i + 10), ports[i]});
  }
  // Temperature probes and the fans that cool what they watch (0x0060...).
  for (unsigned i = 0; i < 4; ++i) {
    t.Add(28, static_cast<std::uint16_t>(0x0060 + i),
          Fields(0x16, {{0x04, 1}, {0x05, Low(0x63 + i % 2)}, {0x06, 0xE8}, {0x07, 0x03}}),
          {i < 2 ? "CPU" + std::to_string(i) + " Temp" : "System Temp " + std::to_string(i - 1)});
    t.Add(27, static_cast<std::uint16_t>(0x0068 + i),
          Fields(0x0F, {{0x04, Low(0x60 + i)},
                        {0x06, 0x63},
                        {0x07, 1},
                        {0x0C, 0x10},
                        {0x0D, 0x27},
                        {0x0E, 1}}),
          {"System Fan " + std::to_string(i + 1)});
  }
  // OEM strings, configuration options, IPMI, power supplies, boot information (0x0050, 0x0051,
  // the last structures: the sealed end-of-table handle lies below many of the table's).
  t.Add(11, 0x0008, Fields(0x05, {{0x04, 3}}), {"Contoso OEM", "BMC 2.48", "ME 4.1.4.381"});
  t.Add(12, 0x0009, Fields(0x05, {{0x04, 1}}), {"J5C1: clear CMOS"});
  t.Add(38, 0x000A, Fields(0x12, {{0x04, 1}, {0x05, 0x20}, {0x06, 0x20}, {0x08, 0xA3}}));
  for (unsigned i = 0; i < 2; ++i) {
    t.Add(39, static_cast<std::uint16_t>(0x000B + i),
          Fields(0x16, {{0x04, 1},
                        {0x05, 1},
                        {0x06, 1},
                        {0x07, 2},
                        {0x08, 3},
                        {0x09, 4},
                        {0x0A, 5},
                        {0x0B, 6},
                        {0x0C, 7},
                        {0x0D, 0x1C},
                        {0x0E, 0x05}}),
          {"PSU" + std::to_string(i + 1), "Rear", "Delta", "DPS-1300AB", "AssetTag", "G84028-011",
           "01"});
  }
  t.Add(32, 0x0050, Fields(0x0B, {}));
  t.Add(136, 0x0051, Fields(0x06, {{0x04, 0x55}, {0x05, 0xAA}}));
  t.End();
  return t.Build();
}

}  // namespace support

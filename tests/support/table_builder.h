// Readable SMBIOS table fixtures for tests:
//
//   Bytes table = Table().Add(17, 0x0011, {0x10, 0x00, ...}, {"DIMM_A1", "BANK 0"}).End().Build();
//
// Add() takes the formatted area after the 4-byte header; the builder writes Type, Length
// (4 + fields) and Handle, then the strings and the closing NULs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace support {

using Bytes = std::vector<std::uint8_t>;

// One structure: header, fields, strings (none: two NULs).
Bytes Structure(std::uint8_t type, std::uint16_t handle, const Bytes& fields,
                const std::vector<std::string>& strings = {});

class Table {
 public:
  Table& Add(std::uint8_t type, std::uint16_t handle, const Bytes& fields = {},
             const std::vector<std::string>& strings = {});
  Table& AddRaw(const Bytes& bytes);
  // The end-of-table structure (type 127, Length 4, no strings).
  Table& End(std::uint16_t handle = 0x0000);
  Bytes Build() const { return bytes_; }

 private:
  Bytes bytes_;
};

// One structure as a walk sees it.
struct WalkedStructure {
  std::size_t offset;
  std::uint8_t type;
  std::uint8_t length;
  std::uint16_t handle;
  std::size_t span;
  std::vector<std::string> strings;
};

// Walks a table within `limit` bytes; nullopt when it does not reach an end-of-table
// structure inside the limit or a structure is malformed.
std::optional<std::vector<WalkedStructure>> Walk(const std::uint8_t* base, std::size_t limit);

// The 31 bytes at entryPoint are an SMBIOS 2.x entry point whose length byte says 0x1F and
// whose two checksums add up (the 31 bytes, and the 15 from offset 0x10).
bool EntryPointChecksumsValid(const std::uint8_t* entryPoint);

// Hex dump for failure messages.
std::string Hex(const std::uint8_t* data, std::size_t size);
inline std::string Hex(const Bytes& b) {
  return Hex(b.data(), b.size());
}

}  // namespace support

/*
 * Builds SMBIOS tables byte by byte and reads them back. Add and End both go through Structure and
 * append to one buffer, so structures lie in call order, and neither duplicate handles nor a
 * missing end are checked. Walk decodes with its own code rather than the driver's, which lets a
 * test set the two against each other.
 */
#include "tests/support/table_builder.h"

#include <cstdio>

namespace support {

Bytes Structure(std::uint8_t type, std::uint16_t handle, const Bytes& fields,
                const std::vector<std::string>& strings) {
  // Reserved first: growing a vector by inserts trips GCC 12's -Warray-bounds at -O3.
  std::size_t span = 4 + fields.size() + 2;
  for (const std::string& s : strings)
    span += s.size() + 1;
  Bytes out;
  out.reserve(span);
  out.push_back(type);
  // The length is one byte, so fields can hold at most 251 bytes before it wraps.
  out.push_back(static_cast<std::uint8_t>(4 + fields.size()));
  out.push_back(static_cast<std::uint8_t>(handle & 0xFF));
  out.push_back(static_cast<std::uint8_t>(handle >> 8));
  out.insert(out.end(), fields.begin(), fields.end());
  for (const std::string& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  // Each string brings its own NUL and one more closes the set: {"A"} ends in 41 00 00, no strings
  // in 00 00.
  if (strings.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

Table& Table::Add(std::uint8_t type, std::uint16_t handle, const Bytes& fields,
                  const std::vector<std::string>& strings) {
  return AddRaw(Structure(type, handle, fields, strings));
}

Table& Table::AddRaw(const Bytes& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

Table& Table::End(std::uint16_t handle) {
  return Add(127, handle);
}

std::optional<std::vector<WalkedStructure>> Walk(const std::uint8_t* base, std::size_t limit) {
  std::vector<WalkedStructure> out;
  std::size_t at = 0;
  while (at + 4 <= limit) {
    WalkedStructure s{
        at, base[at], base[at + 1], static_cast<std::uint16_t>(base[at + 2] | (base[at + 3] << 8)),
        0,  {}};
    if (s.length < 4) return std::nullopt;
    std::size_t p = at + s.length;
    std::string current;
    bool closed = false;
    while (p + 1 < limit) {
      // For 7F 04 00 00 00 00, p starts at 4, both bytes are zero and the span is 4 + 2 = 6. After
      // a string, the first NUL of the pair is its terminator, so the string is stored here.
      if (base[p] == 0 && base[p + 1] == 0) {
        if (!current.empty()) s.strings.push_back(current);
        closed = true;
        break;
      }
      if (base[p] == 0) {
        s.strings.push_back(current);
        current.clear();
      } else {
        current.push_back(static_cast<char>(base[p]));
      }
      ++p;
    }
    if (!closed) return std::nullopt;
    s.span = p + 2 - at;
    out.push_back(s);
    if (s.type == 127) return out;
    at += s.span;
  }
  return std::nullopt;
}

bool EntryPointChecksumsValid(const std::uint8_t* ep) {
  // A wrong length byte must not make the check read past the 31 bytes.
  if (ep[5] != 0x1F) return false;
  std::uint8_t outer = 0;
  // The sum wraps at 256; the checksum byte is part of it and brings the total to 0.
  for (std::size_t i = 0; i < 0x1F; ++i)
    outer = static_cast<std::uint8_t>(outer + ep[i]);
  std::uint8_t inner = 0;
  for (std::size_t i = 0x10; i < 0x1F; ++i)
    inner = static_cast<std::uint8_t>(inner + ep[i]);
  return outer == 0 && inner == 0;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    if (i) out.push_back(' ');
    out += buf;
  }
  return out;
}

}  // namespace support

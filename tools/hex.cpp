#include "tools/hex.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace tools {

// The digit count is a minimum and leaves out the prefix: 0x1F with 4 digits gives 0x001F, and a
// longer value is printed whole.
std::string HexValue(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string HexBytes(std::span<const std::uint8_t> bytes, char separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0 && separator != '\0') text += separator;
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string HexDump(std::span<const std::uint8_t> bytes, const std::string& indent) {
  std::string text;
  // 20 bytes give two lines, 0000 with 16 bytes and 0010 with the last 4; an empty span gives an
  // empty text.
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "%04zX  ", line);
    text += indent + offset;
    text += HexBytes(bytes.subspan(line, std::min<std::size_t>(16, bytes.size() - line)));
    text += '\n';
  }
  return text;
}

// Works through pending: for "A5" it first holds 10, then 10 << 4 | 5 is pushed as 0xA5.
// Whitespace may not split a pair, so "0 A" fails. Text without any digit gives an empty result
// and no error, so a caller that needs bytes has to check the size.
std::optional<Bytes> ParseHex(std::string_view text, std::string* error) {
  Bytes bytes;
  int pending = -1;  // high nibble waiting for its low nibble
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (pending >= 0) {
        *error = "a lone hex digit before position " + std::to_string(i);
        return std::nullopt;
      }
      continue;
    }
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      *error = std::string("'") + c + "' at position " + std::to_string(i) + " is not a hex digit";
      return std::nullopt;
    }
    if (pending < 0) {
      pending = nibble;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(pending << 4 | nibble));
      pending = -1;
    }
  }
  if (pending >= 0) {
    *error = "odd number of hex digits";
    return std::nullopt;
  }
  return bytes;
}

namespace {

std::optional<Bytes> ReadWholeFile(const std::string& path, std::string* error,
                                   std::size_t maxBytes) {
  // A directory opens like a file on Linux and fails only at the first read.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    *error = "it is a directory";
    return std::nullopt;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  Bytes bytes;
  std::uint8_t chunk[0x4000];
  while (bytes.size() < maxBytes) {
    const std::size_t wanted = std::min(sizeof chunk, maxBytes - bytes.size());
    const std::size_t got = std::fread(chunk, 1, wanted, file.get());
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (got < wanted) break;
  }
  if (std::ferror(file.get())) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::optional<Bytes> ReadFileBytes(const std::string& path, std::string* error,
                                   std::size_t maxBytes) {
  if (path != kStandardInputPath) return ReadWholeFile(path, error, maxBytes);
  // Standard input can be read once: the first read keeps what it got (at most its limit), and
  // a later read of it, such as the description reader's after a tool has looked at the bytes
  // to tell a description from a table, gets the same bytes.
  static std::optional<Bytes> kept;
  static std::string keptError;
  static bool read = false;
  if (!read) {
    kept = ReadWholeFile(path, &keptError, maxBytes);
    read = true;
  }
  if (!kept) {
    *error = keptError;
    return std::nullopt;
  }
  return Bytes(kept->begin(),
               kept->begin() + static_cast<std::ptrdiff_t>(std::min(kept->size(), maxBytes)));
}

bool WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes,
                    std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    *error = std::strerror(errno);
    return false;
  }
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a full disk may show only here; the stream is tested
  // again for that reason.
  out.close();
  if (!out) {
    *error = "write error";
    return false;
  }
  return true;
}

std::uint64_t ReadLittleEndian(std::span<const std::uint8_t> bytes, std::size_t offset,
                               std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // The cast comes before the shift because a byte would otherwise be widened only to int, too
    // narrow for shifts of 32 and more. The bytes 34 12 read as 0x1234.
    value |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

void WriteLittleEndian(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value,
                       std::size_t width) {
  for (std::size_t i = 0; i < width; ++i, value >>= 8) {
    // Bytes of the value above the width are dropped without notice, so a caller limits the value
    // first, as with MaxOfWidth.
    bytes[offset + i] = static_cast<std::uint8_t>(value);
  }
}

}  // namespace tools

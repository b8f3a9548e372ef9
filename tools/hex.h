// Hex text in and out: the byte dumps of reports, and the hex strings of descriptions and scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

using Bytes = std::vector<std::uint8_t>;

// "0x001F" with at least `digits` hex digits, upper case.
std::string HexValue(std::uint64_t value, int digits = 2);
// "0A 1B 2C" (separator between bytes; none with '\0').
std::string HexBytes(std::span<const std::uint8_t> bytes, char separator = ' ');
// Dump lines of 16 bytes, each prefixed with `indent` and the offset within the dump.
std::string HexDump(std::span<const std::uint8_t> bytes, const std::string& indent);

// Parses hex digit pairs, with any whitespace between pairs. On failure returns nullopt and sets
// *error to what is wrong and at which character ("odd number of hex digits", "'g' at 7").
std::optional<Bytes> ParseHex(std::string_view text, std::string* error);

// Standard input as a file to read: a pipe and a redirected file both answer to it.
inline constexpr char kStandardInputPath[] = "/dev/stdin";

// Reads a file, at most `maxBytes` of it (a caller with a size limit passes one more than the
// limit, so that an endless or huge file neither hangs nor exhausts memory). On failure returns
// nullopt and sets *error to the reason ("No such file or directory", "it is a directory").
std::optional<Bytes> ReadFileBytes(const std::string& path, std::string* error,
                                   std::size_t maxBytes = SIZE_MAX);
bool WriteFileBytes(const std::string& path, std::span<const std::uint8_t> bytes,
                    std::string* error);

// Little-endian fields of 1 to 8 bytes in a byte span; the caller checks the bounds.
std::uint64_t ReadLittleEndian(std::span<const std::uint8_t> bytes, std::size_t offset,
                               std::size_t width);
void WriteLittleEndian(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value,
                       std::size_t width);
// The largest value a field of `width` bytes (1 to 8) holds.
constexpr std::uint64_t MaxOfWidth(std::size_t width) {
  return width >= 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * width)) - 1;
}

}  // namespace tools

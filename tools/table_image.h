// SMBIOS structure tables as files hold them: walks that trust nothing and name every problem at
// its offset, the SMBIOS 2.x entry point, the dmidecode --dump-bin layout, and the PI firmware
// volume that carries the table image file.
//
// A table is structures back to back, each a formatted area of Length bytes (the 4-byte header
// {Type u8, Length u8, Handle u16} included) followed by a string-set ended by two NULs, and the
// end-of-table structure (type 127) last. Bytes after it belong to the image but not to the walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/platform/uefi_types.h"
#include "tools/hex.h"

namespace tools {

struct WalkedStructure {
  std::size_t offset = 0;  // in the table
  std::uint8_t type = 0;
  std::uint8_t length = 0;
  std::uint16_t handle = 0;
  std::size_t span = 0;              // formatted area, strings and the closing NULs
  Bytes bytes;                       // the whole span
  std::vector<std::string> strings;  // string 1 first
};

// What kind of rule a problem breaks. A published table that breaks a walk or handle rule is
// unsound; one that breaks only a load rule is sound but would be refused if offered again as
// an image.
enum class ProblemKind {
  Walk,    // the table cannot be walked: a Length, a string-set, no end-of-table structure
  Handle,  // a handle used twice, or a reserved one
  Load,    // a rule of the driver's load alone: the handle sealing gives the end-of-table
};

struct Problem {
  std::size_t offset;   // in the table
  std::string message;  // what is wrong, without the offset
  // The driver's load refuses a table with this problem.
  bool refusedAtLoad = true;
  ProblemKind kind = ProblemKind::Walk;
};

struct TableWalk {
  std::vector<WalkedStructure> structures;  // through the end-of-table structure when reached
  bool complete = false;                    // an end-of-table structure was reached
  bool malformed = false;                   // a structure could not be walked, or no end-of-table
  std::size_t usedBytes = 0;                // bytes through the end-of-table structure
  std::vector<Problem> problems;
};

// Walks the bytes; never reads outside them. Problems are what the driver's load refuses: a Length
// below 4, a formatted area or string-set that runs past the end, no end-of-table structure, a
// handle used twice or reserved, an end-of-table handle that sealing cannot give. What is true of
// the content (strings and handles that fields name) is a table finding (table_findings.h).
TableWalk WalkTable(std::span<const std::uint8_t> table);
// "offset 0x0040: Length 2 is below the 4-byte header"
std::string FormatProblem(const Problem& problem);

// A label for a structure: its first string for the types that name a thing (slots, devices,
// sockets), escaped for printing (EscapedString), otherwise empty.
std::string StructureLabel(const WalkedStructure& structure);

// ---- SMBIOS 2.x entry point ("_SM_", 31 bytes) ------------------------------------------------
//   offset size field                      offset size field
//   0x00   4    anchor "_SM_"              0x10   5    intermediate anchor "_DMI_"
//   0x04   1    checksum (31 bytes)        0x15   1    intermediate checksum (0x10..0x1E)
//   0x05   1    length 0x1F                0x16   2    structure table length
//   0x06   2    major, minor version       0x18   4    structure table address
//   0x08   2    maximum structure size     0x1C   2    number of structures
//   0x0A   1    entry point revision       0x1E   1    BCD revision
//   0x0B   5    formatted area
inline constexpr std::size_t kEntryPointLength = 31;

struct EntryPointInfo {
  bool anchor = false;              // "_SM_"
  bool checksum = false;            // the 31 bytes sum to 0
  bool intermediateAnchor = false;  // "_DMI_"
  bool intermediateChecksum = false;
  std::uint8_t length = 0;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint16_t maxStructureSize = 0;
  std::uint16_t tableLength = 0;
  std::uint32_t tableAddress = 0;
  std::uint16_t structureCount = 0;
  std::uint8_t bcdRevision = 0;
};
EntryPointInfo DecodeEntryPoint(std::span<const std::uint8_t> entryPoint);

// The dmidecode --dump-bin layout: the entry point at 0 with its table address rewritten to 0x20
// (and the intermediate checksum mended), the table at 0x20.
Bytes DumpBinImage(std::span<const std::uint8_t> entryPoint, std::span<const std::uint8_t> table);

// ---- SMBIOS 3.x entry point ("_SM3_", 24 bytes) ----------------------------------------------
//   0x00  5  anchor "_SM3_"           0x0A  1  entry point revision
//   0x05  1  checksum (Length bytes)  0x0B  1  reserved
//   0x06  1  length 0x18              0x0C  4  structure table maximum size
//   0x07  2  major, minor version     0x10  8  structure table address
//   0x09  1  docrev
inline constexpr std::size_t kEntryPoint3Length = 0x18;

struct EntryPoint3Info {
  bool anchor = false;    // "_SM3_"
  bool checksum = false;  // the 24 bytes sum to 0
  std::uint8_t length = 0;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t docrev = 0;
  std::uint8_t revision = 0;  // entry point revision (1)
  std::uint32_t maxTableSize = 0;
  std::uint64_t tableAddress = 0;
};
EntryPoint3Info DecodeEntryPoint3(std::span<const std::uint8_t> entryPoint);
// True when the bytes begin with "_SM3_".
bool IsEntryPoint3(std::span<const std::uint8_t> entryPoint);

// The dump layout for an SMBIOS 3 entry point, as dmidecode --dump-bin writes it: the entry
// point at 0 with its table address rewritten to 0x20 (and its checksum mended), the table at
// 0x20.
Bytes DumpBinImage3(std::span<const std::uint8_t> entryPoint, std::span<const std::uint8_t> table);

// ---- Firmware volumes ---------------------------------------------------------------------------
// Registry-format GUID text in and out.
std::optional<EFI_GUID> ParseGuid(const std::string& text);
std::string FormatGuid(const EFI_GUID& guid);

bool LooksLikeFirmwareVolume(std::span<const std::uint8_t> image);  // "_FVH" at 0x28

struct VolumeTable {
  bool hasFile = false;     // the table image file DAF4BF89-CE71-4917-B522-C89D32FBC59F
  bool hasSection = false;  // ... with a section of type 0x18
  std::size_t fileCount = 0;
  EFI_GUID subtype{};  // the section's sub-type GUID
  Bytes table;         // the section data after the sub-type GUID
};
// Parses a volume and finds the table image. Throws InputError("<origin>: <what, where>") when the
// volume is malformed.
VolumeTable ReadTableVolume(const Bytes& image, const std::string& origin);
// A volume holding the table as the table image file, in a section of type 0x18.
Bytes BuildTableVolume(const Bytes& table, const EFI_GUID& subtype);

}  // namespace tools

#include "tools/table_image.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "driver/platform/uefi_guids.h"
#include "sim/firmware.h"
#include "sim/firmware_volume.h"
#include "tools/smbios_layouts.h"
#include "tools/text.h"
#include "tools/yaml_fields.h"

namespace tools {
namespace {

using sim::operator==;

constexpr std::uint8_t kEndOfTableType = 127;
constexpr std::uint8_t kFreeformSubtypeGuidSection = 0x18;
constexpr std::size_t kHeaderLength = 4;

// The driver gives the end-of-table structure, when it loads the image (whatever handle the image
// gave it), the lowest handle no structure holds from the handle of the structure before it plus
// one, and refuses an image where there is none below the reserved 0xFFFE.
void CheckSealedHandle(const std::vector<WalkedStructure>& before,
                       const std::map<std::uint16_t, std::size_t>& handles, std::size_t offset,
                       std::vector<Problem>* problems) {
  if (before.empty()) return;
  const std::uint16_t last = before.back().handle;
  std::uint32_t sealed = static_cast<std::uint32_t>(last) + 1;
  if (sealed >= 0xFFFE) {
    problems->push_back({offset,
                         "the end-of-table structure would be sealed to handle " +
                             HexValue(sealed & 0xFFFF, 4) + " (the handle before it, " +
                             HexValue(last, 4) + ", plus one), which is reserved or wraps to 0",
                         true, ProblemKind::Load});
    return;
  }
  while (sealed < 0xFFFE && handles.count(static_cast<std::uint16_t>(sealed)) != 0)
    ++sealed;
  if (sealed >= 0xFFFE) {
    problems->push_back({offset,
                         "the end-of-table structure cannot be sealed: every handle from " +
                             HexValue(last + 1, 4) +
                             " (the handle before it plus one) to 0xFFFD is held",
                         true, ProblemKind::Load});
  }
}

}  // namespace

TableWalk WalkTable(std::span<const std::uint8_t> table) {
  TableWalk walk;
  std::map<std::uint16_t, std::size_t> handles;
  std::size_t offset = 0;
  while (offset < table.size()) {
    if (table.size() - offset < kHeaderLength) {
      walk.problems.push_back({offset, "the " + std::to_string(table.size() - offset) +
                                           " bytes left cannot hold a structure header"});
      walk.malformed = true;
      return walk;
    }
    WalkedStructure s;
    s.offset = offset;
    s.type = table[offset];
    s.length = table[offset + 1];
    s.handle = static_cast<std::uint16_t>(ReadLittleEndian(table, offset + 2, 2));
    if (s.length < kHeaderLength) {
      walk.problems.push_back({offset, "type " + std::to_string(s.type) + " structure: Length " +
                                           std::to_string(s.length) +
                                           " is below the 4-byte header"});
      walk.malformed = true;
      return walk;
    }
    if (s.length > table.size() - offset) {
      walk.problems.push_back({offset, "type " + std::to_string(s.type) + " structure: Length " +
                                           HexValue(s.length) +
                                           " runs past the end of the table (" +
                                           HexValue(table.size(), 4) + " bytes)"});
      walk.malformed = true;
      return walk;
    }
    // The string-set: strings ended by NUL, the set ended by one more NUL (two NULs when empty).
    std::size_t cursor = offset + s.length;
    bool ended = false;
    if (cursor + 1 < table.size() && table[cursor] == 0 && table[cursor + 1] == 0) {
      cursor += 2;
      ended = true;
    } else {
      while (cursor < table.size()) {
        const std::size_t start = cursor;
        while (cursor < table.size() && table[cursor] != 0)
          ++cursor;
        if (cursor >= table.size()) break;
        s.strings.emplace_back(reinterpret_cast<const char*>(table.data() + start), cursor - start);
        ++cursor;  // the string's NUL
        if (cursor < table.size() && table[cursor] == 0) {
          ++cursor;  // the set's closing NUL
          ended = true;
          break;
        }
      }
    }
    if (!ended) {
      walk.problems.push_back({offset, "type " + std::to_string(s.type) + " structure, handle " +
                                           HexValue(s.handle, 4) +
                                           ": its string-set has no closing double NUL before the "
                                           "end of the table"});
      walk.malformed = true;
      return walk;
    }
    s.span = cursor - offset;
    s.bytes.assign(table.begin() + static_cast<std::ptrdiff_t>(offset),
                   table.begin() + static_cast<std::ptrdiff_t>(cursor));
    const bool end = s.type == kEndOfTableType;
    if (end) {
      CheckSealedHandle(walk.structures, handles, offset, &walk.problems);
    } else if (auto [it, fresh] = handles.emplace(s.handle, offset); !fresh) {
      walk.problems.push_back({offset,
                               "handle " + HexValue(s.handle, 4) +
                                   " is used twice (also at offset " + HexValue(it->second, 4) +
                                   ")",
                               true, ProblemKind::Handle});
    }
    // The end-of-table structure's own handle is replaced when the driver seals it.
    if (!end && s.handle >= 0xFFFE) {
      walk.problems.push_back(
          {offset, "handle " + HexValue(s.handle, 4) + " is reserved (0xFFFE and 0xFFFF)", true,
           ProblemKind::Handle});
    }
    walk.structures.push_back(std::move(s));
    offset = cursor;
    if (end) {
      walk.complete = true;
      walk.usedBytes = offset;
      return walk;
    }
  }
  walk.problems.push_back({offset, "no end-of-table structure (type 127) within the " +
                                       std::to_string(table.size()) + " bytes"});
  walk.malformed = true;
  walk.usedBytes = offset;
  return walk;
}

std::string FormatProblem(const Problem& problem) {
  return "offset " + HexValue(problem.offset, 4) + ": " + problem.message;
}

std::string StructureLabel(const WalkedStructure& s) {
  // The string field that names the thing a structure describes.
  struct Naming {
    std::uint8_t type;
    std::uint8_t field;
  };
  static constexpr Naming kNamings[] = {
      {4, 0x04},   // Processor Information: Socket Designation
      {7, 0x04},   // Cache Information: Socket Designation
      {8, 0x04},   // Port Connector Information: Internal Reference Designator
      {9, 0x04},   // System Slots: Slot Designation
      {17, 0x10},  // Memory Device: Device Locator
      {41, 0x04},  // Onboard Devices Extended Information: Reference Designation
  };
  for (const Naming& naming : kNamings) {
    if (naming.type != s.type) continue;
    if (naming.field >= s.length) return "";
    const std::uint8_t number = s.bytes[naming.field];
    if (number == 0 || number > s.strings.size()) return "";
    return EscapedString(s.strings[number - 1]);
  }
  return "";
}

EntryPointInfo DecodeEntryPoint(std::span<const std::uint8_t> ep) {
  EntryPointInfo info;
  // Too few bytes give a default info with nothing decoded; bytes past kEntryPointLength are
  // ignored.
  if (ep.size() < kEntryPointLength) return info;
  auto sum = [&](std::size_t from, std::size_t count) {
    unsigned total = 0;
    for (std::size_t i = from; i < from + count; ++i)
      total += ep[i];
    // Sums count modulo 256, and an area is valid when its bytes, checksum byte included, come to
    // 0.
    return static_cast<std::uint8_t>(total);
  };
  info.anchor = ep[0] == '_' && ep[1] == 'S' && ep[2] == 'M' && ep[3] == '_';
  info.length = ep[0x05];
  info.checksum = sum(0, kEntryPointLength) == 0;
  info.major = ep[0x06];
  info.minor = ep[0x07];
  info.maxStructureSize = static_cast<std::uint16_t>(ReadLittleEndian(ep, 0x08, 2));
  info.intermediateAnchor =
      ep[0x10] == '_' && ep[0x11] == 'D' && ep[0x12] == 'M' && ep[0x13] == 'I' && ep[0x14] == '_';
  // 0x0F bytes from 0x10 reach through 0x1E, the last byte of the entry point.
  info.intermediateChecksum = sum(0x10, 0x0F) == 0;
  info.tableLength = static_cast<std::uint16_t>(ReadLittleEndian(ep, 0x16, 2));
  info.tableAddress = static_cast<std::uint32_t>(ReadLittleEndian(ep, 0x18, 4));
  info.structureCount = static_cast<std::uint16_t>(ReadLittleEndian(ep, 0x1C, 2));
  info.bcdRevision = ep[0x1E];
  return info;
}

Bytes DumpBinImage(std::span<const std::uint8_t> entryPoint, std::span<const std::uint8_t> table) {
  constexpr std::size_t kTableOffset = 0x20;
  // Sized once and filled in place (growing it with insert trips GCC 12's -Warray-bounds).
  Bytes image(kTableOffset + table.size(), 0);
  // A longer entry point is cut so that it cannot run into the table; a shorter one leaves zeros
  // behind it.
  std::copy_n(entryPoint.begin(), std::min(entryPoint.size(), kEntryPointLength), image.begin());
  // Moving the address changes the bytes the intermediate checksum covers; the checksum byte
  // takes the difference, so the intermediate area (and with it the whole entry point) still
  // sums to what it summed to before.
  unsigned oldAddressSum = image[0x18] + image[0x19] + image[0x1A] + image[0x1B];
  // For the address 0x000E0000 the old bytes sum to 0x0E and the new ones to 0x20, so the area
  // gains 0x12 and the checksum byte loses 0x12. The old sum has to be taken before the address is
  // overwritten.
  image[0x15] = static_cast<std::uint8_t>(image[0x15] + oldAddressSum - kTableOffset);
  image[0x18] = kTableOffset;
  image[0x19] = image[0x1A] = image[0x1B] = 0;
  std::copy(table.begin(), table.end(), image.begin() + kTableOffset);
  return image;
}

bool IsEntryPoint3(std::span<const std::uint8_t> ep) {
  static constexpr char kAnchor[] = "_SM3_";
  return ep.size() >= 5 && std::equal(kAnchor, kAnchor + 5, ep.begin());
}

EntryPoint3Info DecodeEntryPoint3(std::span<const std::uint8_t> ep) {
  EntryPoint3Info info;
  if (ep.size() < kEntryPoint3Length) return info;
  info.anchor = IsEntryPoint3(ep);
  info.length = ep[0x06];
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kEntryPoint3Length; ++i)
    sum = static_cast<std::uint8_t>(sum + ep[i]);
  info.checksum = sum == 0;
  info.major = ep[0x07];
  info.minor = ep[0x08];
  info.docrev = ep[0x09];
  info.revision = ep[0x0A];
  info.maxTableSize = static_cast<std::uint32_t>(ReadLittleEndian(ep, 0x0C, 4));
  info.tableAddress = ReadLittleEndian(ep, 0x10, 8);
  return info;
}

Bytes DumpBinImage3(std::span<const std::uint8_t> entryPoint, std::span<const std::uint8_t> table) {
  constexpr std::size_t kTableOffset = 0x20;
  Bytes image(kTableOffset + table.size(), 0);
  std::copy_n(entryPoint.begin(), std::min(entryPoint.size(), kEntryPoint3Length), image.begin());
  // The checksum byte takes the difference the moved address makes, so the 24 bytes still sum
  // to what they summed to before.
  unsigned oldAddressSum = 0;
  for (std::size_t i = 0x10; i < 0x18; ++i) {
    oldAddressSum += image[i];
    image[i] = 0;
  }
  image[0x10] = kTableOffset;
  image[0x05] = static_cast<std::uint8_t>(image[0x05] + oldAddressSum - kTableOffset);
  std::copy(table.begin(), table.end(), image.begin() + kTableOffset);
  return image;
}

std::optional<EFI_GUID> ParseGuid(const std::string& text) {
  // 8-4-4-4-12 hex digits.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the four checked positions are skipped; a hyphen anywhere else goes on to ParseHex with
    // the digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    digits += text[i];
  }
  std::string error;
  std::optional<Bytes> bytes = ParseHex(digits, &error);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  const Bytes& b = *bytes;
  EFI_GUID guid{};
  // The text puts the high digits first, so the first three groups are built by shifting rather
  // than copied: "00112233-4455-..." gives Data1 0x00112233 and Data2 0x4455. Data4 is a plain
  // byte array and keeps the text's order.
  guid.Data1 = static_cast<UINT32>(b[0]) << 24 | static_cast<UINT32>(b[1]) << 16 |
               static_cast<UINT32>(b[2]) << 8 | b[3];
  guid.Data2 = static_cast<UINT16>(b[4] << 8 | b[5]);
  guid.Data3 = static_cast<UINT16>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i)
    guid.Data4[i] = b[8 + i];
  return guid;
}

std::string FormatGuid(const EFI_GUID& guid) {
  return sim::GuidText(guid);
}

// Looks at the signature only, with the size test covering its last byte at 0x2B; ReadTableVolume
// does the real parsing.
bool LooksLikeFirmwareVolume(std::span<const std::uint8_t> image) {
  return image.size() >= 0x2C && image[0x28] == '_' && image[0x29] == 'F' && image[0x2A] == 'V' &&
         image[0x2B] == 'H';
}

// Throws for a volume that does not parse or a section too short for its GUID. A volume without
// the file or the section is no error: hasFile and hasSection tell the caller how far the search
// got.
VolumeTable ReadTableVolume(const Bytes& image, const std::string& origin) {
  std::vector<sim::FvFile> files;
  std::string error;
  if (!sim::ParseFirmwareVolume(image, &files, &error)) {
    throw InputError(origin + ": not a valid firmware volume: " + error);
  }
  VolumeTable result;
  result.fileCount = files.size();
  for (const sim::FvFile& file : files) {
    // The first file with this GUID decides the result; a later one of the same name is not looked
    // at.
    if (!(file.name == kTableImageFileGuid)) continue;
    result.hasFile = true;
    for (const sim::FvSection& section : file.sections) {
      if (section.type != kFreeformSubtypeGuidSection) continue;
      if (section.body.size() < sizeof(EFI_GUID)) {
        throw InputError(origin + ": the table image file's section of type 0x18 holds " +
                         std::to_string(section.body.size()) +
                         " bytes, fewer than its 16-byte sub-type GUID");
      }
      result.hasSection = true;
      // The GUID is copied byte for byte, as the section stores it in EFI_GUID's memory layout.
      // What follows it is the table, which may be empty.
      std::copy_n(section.body.begin(), sizeof(EFI_GUID),
                  reinterpret_cast<std::uint8_t*>(&result.subtype));
      result.table.assign(section.body.begin() + sizeof(EFI_GUID), section.body.end());
      return result;
    }
    return result;
  }
  return result;
}

Bytes BuildTableVolume(const Bytes& table, const EFI_GUID& subtype) {
  sim::FvFile file;
  // Must be the GUID that ReadTableVolume searches for, or a volume built here would read back as
  // having no table file.
  file.name = kTableImageFileGuid;
  file.type = sim::kFvFileTypeFreeform;
  file.sections.push_back(sim::FreeformSubtypeGuidSection(subtype, table));
  return sim::BuildFirmwareVolume({file});
}

}  // namespace tools

#include "tools/description_checks.h"

#include <algorithm>
#include <iostream>

#include "driver/platform/uefi_guids.h"
#include "sim/firmware.h"
#include "tools/enumerations.h"
#include "tools/memory_update_model.h"
#include "tools/smbios_layouts.h"
#include "tools/spd_bytes.h"
#include "tools/table_image.h"
#include "tools/text.h"
#include "tools/yaml_fields.h"

namespace tools {
namespace {

using sim::operator==;

constexpr std::uint8_t kMemoryDevice = 17;
constexpr std::uint8_t kSmbiosDdr2 = 0x13;
constexpr std::uint8_t kSmbiosDdr3 = 0x18;
constexpr std::uint8_t kSmbiosDdr4 = 0x1A;
constexpr std::uint8_t kSmbiosDdr5 = 0x22;

std::string Described(const WalkedStructure& s) {
  const std::string label = StructureLabel(s);
  return "type " + std::to_string(s.type) + " (" + TypeName(s.type) + ")" +
         (label.empty() ? "" : " \"" + label + "\"");
}

void CheckEnumerations(const TableImage& table, const TableWalk& walk,
                       std::vector<Warning>* warnings) {
  for (std::size_t i = 0; i < walk.structures.size(); ++i) {
    const WalkedStructure& s = walk.structures[i];
    const std::optional<StructureLayout> layout = LayoutOf(s.type, s.bytes);
    if (!layout) continue;
    for (const FieldLayout& field : layout->fields) {
      if (field.kind != FieldKind::Integer || field.offset + field.width > s.length) continue;
      const std::uint64_t value = ReadLittleEndian(s.bytes, field.offset, field.width);
      const EnumeratedValue e = Enumeration(s.type, field.name, value);
      if (!e.enumerated || !e.surelyUndefined) continue;
      warnings->push_back({"fields holding a value SMBIOS does not define",
                           table.Site(i, s.offset + field.offset) + ": " + Described(s) + " " +
                               field.name + " is " + HexValue(value) +
                               ", a value SMBIOS does not define (a field not given is 0)"});
    }
  }
}

// Name and vendor GUID must both match, since the same name under another GUID is a different
// variable. The pointer goes into d.variables and holds only while that vector is unchanged; null
// means the description does not give the variable.
const Variable* FindVariable(const PlatformDescription& d, const std::string& name) {
  for (const Variable& v : d.variables) {
    if (v.name == name && v.vendor == kPlatformDataVariableGuid) return &v;
  }
  return nullptr;
}

// Warns of every type 17 the memory update never reaches (memory_update_model.h draws its walk).
void CheckMemoryReach(const PlatformDescription& d, const TableWalk& walk,
                      std::vector<Warning>* warnings) {
  const MemoryUpdateReach reach = ModelMemoryUpdate(d, walk);
  if (!reach.runs) return;
  std::vector<bool> reached(walk.structures.size(), false);
  for (const MemorySocket& socket : reach.sockets)
    reached[socket.structureIndex] = true;
  for (std::size_t k = 0; k < walk.structures.size(); ++k) {
    const WalkedStructure& s = walk.structures[k];
    if (s.type != kMemoryDevice || reached[k]) continue;
    warnings->push_back({"memory devices the memory update never reaches",
                         d.table.Site(k, s.offset) + ": " + Described(s) +
                             " is never reached by the memory update, which takes, for each "
                             "memory array, the next type 16, then the next type 19, then one "
                             "type 17 per socket (board.devices_per_array), in table order"});
  }
}

void CheckSpdAgainstMemoryData(const PlatformDescription& d, std::vector<Warning>* warnings) {
  const Variable* memory = FindVariable(d, "MEMORY DATA");
  if (memory == nullptr) return;
  const std::size_t arrays = memory->data.size() / kMemoryArrayRecordSize;
  for (std::size_t i = 0; i < arrays; ++i) {
    const std::size_t a = i * kMemoryArrayRecordSize;
    for (std::size_t j = 0; j < kArrayDeviceSlotCount; ++j) {
      const std::size_t slot = a + kArrayDeviceSlots + kArrayDeviceSlotStride * j;
      const std::uint64_t size = ReadLittleEndian(memory->data, slot + kSlotSize, 2);
      if (size == 0 || size == 0x7FFF || size == 0xFFFF) continue;  // empty, extended, unknown
      const std::uint64_t address = ReadLittleEndian(
          memory->data, a + kArraySmbusAddresses + kArraySmbusAddressStride * j, 8);
      const SpdModule* module = nullptr;
      for (const SpdModule& m : d.spd) {
        if (m.smbusAddress == address) module = &m;
      }
      if (module == nullptr) continue;
      const std::optional<SpdModuleSummary> spd = SummarizeSpd(module->spd);
      if (!spd) continue;
      const std::string where =
          i < d.memorySocketWhere.size() && j < d.memorySocketWhere[i].size()
              ? d.memorySocketWhere[i][j]
              : d.memoryDataWhere + ", array " + std::to_string(i) + " socket " + std::to_string(j);
      const std::uint8_t type = memory->data[slot + kSlotMemoryType];
      const std::uint64_t mb = size & 0x8000 ? (size & 0x7FFF) / 1024 : size;
      if (type != spd->memoryType) {
        warnings->push_back({"sockets whose MEMORY DATA type differs from the module's SPD",
                             where + ": MEMORY DATA gives memory type " + HexValue(type) + " (" +
                                 ValueMeaning(kMemoryDevice, "Memory Type", type) +
                                 "), but the SPD of the module at SMBus address " +
                                 HexValue(address) + " (" + module->where + ") describes " +
                                 ValueMeaning(kMemoryDevice, "Memory Type", spd->memoryType)});
      }
      if (mb != spd->sizeMb) {
        warnings->push_back({"sockets whose MEMORY DATA size differs from the module's SPD",
                             where + ": MEMORY DATA gives size " + std::to_string(mb) +
                                 " MB, but the SPD of the module at SMBus address " +
                                 HexValue(address) + " (" + module->where + ") describes " +
                                 std::to_string(spd->sizeMb) + " MB"});
      }
    }
  }
}

// The JEDEC CRC-16 of SPD blocks: polynomial 0x1021, initial value 0, no final inversion, kept
// least significant byte first after the bytes it covers.
std::uint16_t SpdCrc(const Bytes& spd, std::size_t from, std::size_t to) {
  std::uint16_t crc = 0;
  for (std::size_t i = from; i < to; ++i) {
    crc ^= static_cast<std::uint16_t>(spd[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The blocks a CRC covers in a DDR4 (two: 0-125 and 128-253) or DDR5 (0-509) SPD, and the size
// of its SPD. The driver checks none of them; a module whose CRC is wrong is decoded as it is.
struct SpdLayout {
  const char* name;
  std::size_t size;
  std::vector<std::pair<std::size_t, std::size_t>> crcBlocks;  // [from, to); the CRC at `to`
};

std::optional<SpdLayout> CrcLayout(const Bytes& spd) {
  if (spd.size() <= 2) return std::nullopt;
  if (spd[kSpdMemoryTypeByte] == kSpdDdr4) return SpdLayout{"DDR4", 512, {{0, 126}, {128, 254}}};
  if (spd[kSpdMemoryTypeByte] == kSpdDdr5) return SpdLayout{"DDR5", 1024, {{0, 510}}};
  return std::nullopt;
}

void CheckSpdCrcs(const PlatformDescription& d, std::vector<Warning>* warnings) {
  for (const SpdModule& module : d.spd) {
    const std::optional<SpdLayout> layout = CrcLayout(module.spd);
    if (!layout) continue;
    if (module.spd.size() != layout->size) {
      const std::size_t size = module.spd.size();
      warnings->push_back(
          {"DDR4 and DDR5 SPD dumps of the wrong size",
           module.where + ": a " + layout->name + " SPD holds " + std::to_string(layout->size) +
               " bytes, \"" + module.origin + "\" " + std::to_string(size) +
               (size < layout->size ? " (ReadSpdByte fails for bytes " + std::to_string(size) +
                                          "-" + std::to_string(layout->size - 1) + ")"
                                    : "")});
    }
    for (const auto& [from, to] : layout->crcBlocks) {
      if (to + 2 > module.spd.size()) continue;
      const std::uint16_t crc = SpdCrc(module.spd, from, to);
      const std::uint16_t kept =
          static_cast<std::uint16_t>(module.spd[to] | module.spd[to + 1] << 8);
      if (crc == kept) continue;
      warnings->push_back(
          {"DDR4 and DDR5 SPD dumps whose JEDEC CRC fails",
           module.where + ": the " + layout->name + " SPD \"" + module.origin +
               "\" fails its CRC: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) +
               " give " + HexValue(crc, 4) + ", bytes " + std::to_string(to) + "-" +
               std::to_string(to + 1) + " hold " + HexValue(kept, 4) +
               " (the driver does not check it and decodes the bytes as they are)"});
    }
  }
}

// DDR4: device density (byte 4 bits 3:0), 3DS die count (byte 6), device width and ranks (byte
// 12), bus width (byte 13).
std::optional<SpdModuleSummary> SummarizeDdr4(const Bytes& spd) {
  static constexpr std::uint64_t kDensityMbit[] = {256,  512,   1024,  2048,  4096,
                                                   8192, 16384, 32768, 12288, 24576};
  const unsigned densityCode = spd[4] & 0x0F;
  const unsigned widthCode = spd[12] & 0x07;
  const unsigned busCode = spd[13] & 0x07;
  if (densityCode >= std::size(kDensityMbit) || widthCode > 3 || busCode > 3) return std::nullopt;
  const bool stacked = (spd[6] & 0x03) == 0x02;  // 3DS: one rank spans the dies
  const std::uint64_t dies = stacked ? ((spd[6] >> 4) & 0x07) + 1 : 1;
  const std::uint64_t ranks = ((spd[12] >> 3) & 0x07) + 1;
  const std::uint64_t perRank = kDensityMbit[densityCode] / 8 * (8u << busCode) / (4u << widthCode);
  return SpdModuleSummary{kSmbiosDdr4, perRank * ranks * dies};
}

// DDR5: density per die and dies per package (byte 4), device width (byte 6), ranks per
// channel (byte 234), sub-channels and their width (byte 235); the first SDRAM type only.
std::optional<SpdModuleSummary> SummarizeDdr5(const Bytes& spd) {
  static constexpr std::uint64_t kDensityMbit[] = {0,     4096,  8192,  12288, 16384,
                                                   24576, 32768, 49152, 65536};
  static constexpr std::uint64_t kDies[] = {1, 0, 2, 4, 8, 16};  // code 1 is reserved
  const unsigned densityCode = spd[4] & 0x1F;
  const unsigned dieCode = spd[4] >> 5;
  const unsigned widthCode = spd[6] >> 5;
  const unsigned busCode = spd[235] & 0x07;
  const unsigned subChannels = ((spd[235] >> 5) & 0x03) + 1;
  if (densityCode == 0 || densityCode >= std::size(kDensityMbit) || dieCode >= std::size(kDies) ||
      kDies[dieCode] == 0 || widthCode > 3 || busCode > 3 || subChannels > 2) {
    return std::nullopt;
  }
  const std::uint64_t ranks = ((spd[234] >> 3) & 0x07) + 1;
  const std::uint64_t devices = std::uint64_t{subChannels} * (8u << busCode) / (4u << widthCode);
  return SpdModuleSummary{kSmbiosDdr5,
                          devices * kDies[dieCode] * kDensityMbit[densityCode] / 8 * ranks};
}

}  // namespace

std::optional<SpdModuleSummary> SummarizeSpd(const Bytes& spd) {
  if (spd.size() >= 512 && spd[kSpdMemoryTypeByte] == kSpdDdr5) return SummarizeDdr5(spd);
  if (spd.size() < 32) return std::nullopt;
  if (spd[kSpdMemoryTypeByte] == kSpdDdr4) return SummarizeDdr4(spd);
  SpdModuleSummary summary;
  if (spd[kSpdMemoryTypeByte] == kSpdDdr3) {
    // Capacity per device (byte 4), device width and ranks (byte 7), bus width (byte 8).
    const unsigned capacityCode = spd[4] & 0x0F;
    const unsigned widthCode = spd[7] & 0x07;
    const unsigned busCode = spd[8] & 0x07;
    if (capacityCode > 6 || widthCode > 3 || busCode > 3) return std::nullopt;
    const std::uint64_t deviceMbit = std::uint64_t{256} << capacityCode;
    const std::uint64_t deviceWidth = 4u << widthCode;
    const std::uint64_t busWidth = 8u << busCode;
    const std::uint64_t ranks = ((spd[7] >> 3) & 0x07) + 1;
    summary.memoryType = kSmbiosDdr3;
    summary.sizeMb = deviceMbit / 8 * busWidth / deviceWidth * ranks;
    return summary;
  }
  if (spd[kSpdMemoryTypeByte] == kSpdDdr2) {
    // Ranks (byte 5) times the rank density (byte 31, one bit set).
    static constexpr std::uint64_t kDensityMb[8] = {1024, 2048, 4096, 8192, 16384, 128, 256, 512};
    std::uint64_t density = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (spd[31] & (1u << bit)) density += kDensityMb[bit];
    }
    if (density == 0) return std::nullopt;
    summary.memoryType = kSmbiosDdr2;
    summary.sizeMb = density * ((spd[5] & 0x07) + 1);
    return summary;
  }
  return std::nullopt;
}

std::vector<Warning> DescriptionWarnings(const PlatformDescription& d) {
  std::vector<Warning> warnings;
  const TableWalk walk = WalkTable(d.table.table);
  CheckEnumerations(d.table, walk, &warnings);
  CheckMemoryReach(d, walk, &warnings);
  CheckSpdAgainstMemoryData(d, &warnings);
  CheckSpdCrcs(d, &warnings);
  return warnings;
}

void ReportWarnings(const std::string& tool, const std::vector<Warning>& warnings, bool verbose,
                    bool werror) {
  const char* label = werror ? ": error: " : ": warning: ";
  // Kinds in the order of their first warning.
  std::vector<std::string> kinds;
  for (const Warning& w : warnings) {
    if (std::find(kinds.begin(), kinds.end(), w.kind) == kinds.end()) kinds.push_back(w.kind);
  }
  for (const std::string& kind : kinds) {
    std::size_t count = 0;
    for (const Warning& w : warnings) {
      if (w.kind != kind) continue;
      if (verbose || count == 0) std::cerr << tool << label << w.text << "\n";
      ++count;
    }
    if (!verbose && count > 1) {
      std::cerr << tool << label << "... and " << count - 1 << " more " << kind
                << " (-v lists every one)\n";
    }
  }
  if (werror && !warnings.empty()) {
    throw InputError(Counted(warnings.size(), "warning") + " treated as errors (--werror)");
  }
}

}  // namespace tools

#include "tools/description_checks.h"

#include <algorithm>
#include <iostream>

#include "driver/platform/uefi_guids.h"
#include "sim/firmware.h"
#include "tools/enumerations.h"
#include "tools/memory_update_model.h"
#include "tools/smbios_layouts.h"
#include "tools/table_image.h"
#include "tools/text.h"
#include "tools/yaml_fields.h"

namespace tools {
namespace {

using sim::operator==;

constexpr std::uint8_t kMemoryDevice = 17;
constexpr std::uint8_t kSmbiosDdr2 = 0x13;
constexpr std::uint8_t kSmbiosDdr3 = 0x18;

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

}  // namespace

std::optional<SpdModuleSummary> SummarizeSpd(const Bytes& spd) {
  constexpr std::uint8_t kSpdDdr2 = 0x08;
  constexpr std::uint8_t kSpdDdr3 = 0x0B;
  if (spd.size() < 32) return std::nullopt;
  SpdModuleSummary summary;
  if (spd[2] == kSpdDdr3) {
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
  if (spd[2] == kSpdDdr2) {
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

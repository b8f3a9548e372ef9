#include "tools/memory_update_model.h"

#include <optional>

#include "driver/platform/uefi_guids.h"
#include "sim/firmware.h"
#include "tools/jedec_makers.h"
#include "tools/smbios_layouts.h"
#include "tools/spd_bytes.h"

namespace tools {
namespace {

using sim::operator==;

constexpr std::uint8_t kPhysicalMemoryArray = 16;
constexpr std::uint8_t kMemoryArrayMappedAddress = 19;
constexpr std::uint8_t kMemoryDevice = 17;
constexpr std::uint8_t kEndOfTable = 127;

// The Memory Device fields that name the three strings, and the positions written.
constexpr std::uint8_t kManufacturerField = 0x17;
constexpr std::uint8_t kSerialNumberField = 0x18;
constexpr std::uint8_t kPartNumberField = 0x1A;
constexpr std::size_t kManufacturerString = 3;
constexpr std::size_t kSerialNumberString = 4;
constexpr std::size_t kPartNumberString = 6;

constexpr std::size_t kManufacturerIdBytes = 8;
constexpr std::size_t kSerialNumberBytes = 4;
constexpr std::uint8_t kContinuationCode = 0x7F;

// Where one run of identification bytes lies in the SPD and in a DimmSpdRecord.
struct Place {
  std::size_t spd;
  std::size_t record;
};
struct Identification {
  bool bankByte;  // DDR3 to DDR5: the first manufacturer byte counts the continuation codes
  Place manufacturer, manufacturerCode, serialNumber, partNumber;
  std::size_t partNumberBytes;
};
constexpr Identification kDdr2 = {false, {64, 9}, {0, 0}, {95, 35}, {73, 17}, 18};
constexpr Identification kDdr3 = {true, {117, 39}, {118, 40}, {122, 41}, {128, 45}, 18};
// A DimmSpdRecord holds no DDR4 or DDR5 byte: the update reads those modules.
constexpr Identification kDdr4 = {true, {320, 0}, {321, 0}, {325, 0}, {329, 0}, 20};
constexpr Identification kDdr5 = {true, {512, 0}, {513, 0}, {517, 0}, {521, 0}, 30};

// The bytes of one module as the update gets them: from its SPD HOB record, or read from the
// module (a byte beyond its dump fails to read, which ends the string being written).
struct ModuleBytes {
  const std::uint8_t* record = nullptr;  // 63 bytes
  const Bytes* spd = nullptr;
  std::optional<std::uint8_t> At(Place place, std::size_t i) const {
    if (record != nullptr) return record[place.record + i];
    if (spd != nullptr && place.spd + i < spd->size()) return (*spd)[place.spd + i];
    return std::nullopt;
  }
};

char Printable(std::uint8_t c) {
  return c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : ' ';
}

// The manufacturer's name; nullopt when a byte it needs cannot be read (nothing is written).
std::optional<std::string> Manufacturer(const ModuleBytes& m, const Identification& id,
                                        bool todaysMakers) {
  std::uint8_t last = 0;
  std::size_t continuations = 0;
  for (std::size_t i = 0; i < kManufacturerIdBytes; ++i) {
    const std::optional<std::uint8_t> b = m.At(id.manufacturer, i);
    if (!b) return std::nullopt;
    last = *b;
    if (last != kContinuationCode) break;
    ++continuations;
  }
  std::size_t bank = continuations;
  std::uint8_t code = last;
  if (id.bankByte) {
    bank = last & 0x7F;
    const std::optional<std::uint8_t> b = m.At(id.manufacturerCode, 0);
    if (!b) return std::nullopt;
    code = *b;
  }
  std::string name;
  for (char c : JedecMakerName(bank, code, todaysMakers))
    name += Printable(static_cast<std::uint8_t>(c));
  return name;
}

// The text of `count` bytes from `place`, each byte made into characters by `put`; it stops at
// the first byte that cannot be read, as the update does.
template <typename Put>
std::string Run(const ModuleBytes& m, Place place, std::size_t count, Put put) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<std::uint8_t> b = m.At(place, i);
    if (!b) break;
    put(*b, &text);
  }
  return text;
}

const Variable* MemoryData(const PlatformDescription& d) {
  for (const Variable& v : d.variables) {
    if (v.name == "MEMORY DATA" && v.vendor == kPlatformDataVariableGuid) return &v;
  }
  return nullptr;
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// DimmSpdRecord: where each SPD byte of a module goes in its 63-byte record.
struct RecordCopy {
  std::size_t recordOffset;
  std::size_t spdOffset;
  std::size_t count;
};
constexpr RecordCopy kRecordLayout[] = {
    {0, 2, 1},      // memory type
    {1, 5, 1},      // DDR2 ranks
    {2, 6, 1},      // DDR2 data width
    {3, 7, 1},      // DDR3 module organization
    {4, 8, 1},      // DDR3 bus width
    {5, 11, 1},     // DDR2 configuration type (ECC)
    {8, 14, 1},     // DDR2 error-checking width
    {9, 64, 8},     // DDR2 manufacturer identification
    {17, 73, 18},   // DDR2 part number
    {35, 95, 4},    // DDR2 serial number
    {39, 117, 1},   // DDR3 manufacturer continuation count
    {40, 118, 1},   // DDR3 manufacturer code
    {41, 122, 4},   // DDR3 serial number
    {45, 128, 18},  // DDR3 part number
};

Bytes RecordFromSpd(const Bytes& spd) {
  Bytes record(kDimmSpdRecordSize, 0);
  for (const RecordCopy& copy : kRecordLayout) {
    for (std::size_t i = 0; i < copy.count; ++i) {
      const std::size_t from = copy.spdOffset + i;
      record[copy.recordOffset + i] = from < spd.size() ? spd[from] : 0;
    }
  }
  return record;
}

// The first variable of the name, whatever its vendor GUID (as the SPD HOB has always been built).
const Variable* FindVariable(const PlatformDescription& d, const std::string& name) {
  for (const Variable& v : d.variables) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

}  // namespace

Bytes BuildSpdHobRecords(const PlatformDescription& d) {
  const Variable* memory = FindVariable(d, "MEMORY DATA");
  Bytes records;
  for (std::size_t i = 0; i < d.board.memoryArrayCount; ++i) {
    const std::size_t sockets = i < d.board.devicesPerArray.size() ? d.board.devicesPerArray[i] : 0;
    for (std::size_t j = 0; j < sockets; ++j) {
      Bytes record(kDimmSpdRecordSize, 0);
      const std::size_t array = i * kMemoryArrayRecordSize;
      if (memory != nullptr && j < kArrayDeviceSlotCount &&
          array + kMemoryArrayRecordSize <= memory->data.size()) {
        const std::uint64_t size = ReadLittleEndian(
            memory->data, array + kArrayDeviceSlots + kArrayDeviceSlotStride * j + kSlotSize, 2);
        const std::uint64_t smbus = ReadLittleEndian(
            memory->data, array + kArraySmbusAddresses + kArraySmbusAddressStride * j, 8);
        for (const SpdModule& module : d.spd) {
          if (size != 0 && module.smbusAddress == smbus) record = RecordFromSpd(module.spd);
        }
      }
      records.insert(records.end(), record.begin(), record.end());
    }
  }
  return records;
}

MemoryUpdateReach ModelMemoryUpdate(const PlatformDescription& d, const TableWalk& walk) {
  MemoryUpdateReach reach;
  const Variable* memory = MemoryData(d);
  if (!d.board.present || memory == nullptr) return reach;
  // A value longer than the arrays the board declares is not read at all.
  if (memory->data.size() > std::size_t{d.board.memoryArrayCount} * kMemoryArrayRecordSize)
    return reach;
  reach.runs = true;
  const std::size_t arrays = memory->data.size() / kMemoryArrayRecordSize;
  std::size_t cursor = 0;
  auto locate = [&](std::uint8_t type) -> std::optional<std::size_t> {
    for (std::size_t k = cursor; k < walk.structures.size(); ++k) {
      if (walk.structures[k].type == kEndOfTable) break;
      if (walk.structures[k].type == type) {
        cursor = k + 1;
        return k;
      }
    }
    return std::nullopt;
  };
  std::size_t socketIndex = 0;
  for (std::size_t i = 0; i < d.board.memoryArrayCount && i < arrays; ++i) {
    const std::optional<std::size_t> physical = locate(kPhysicalMemoryArray);
    if (!physical) continue;
    reach.arrays.push_back({i, *physical});
    locate(kMemoryArrayMappedAddress);
    const std::size_t sockets = i < d.board.devicesPerArray.size() ? d.board.devicesPerArray[i] : 0;
    for (std::size_t j = 0; j < sockets; ++j, ++socketIndex) {
      if (j >= kArrayDeviceSlotCount) continue;
      const std::optional<std::size_t> device = locate(kMemoryDevice);
      if (!device) continue;
      const std::size_t a = i * kMemoryArrayRecordSize;
      MemorySocket s;
      s.array = i;
      s.socket = j;
      s.socketIndex = socketIndex;
      s.structureIndex = *device;
      s.populated =
          ReadLittleEndian(memory->data,
                           a + kArrayDeviceSlots + kArrayDeviceSlotStride * j + kSlotSize, 2) != 0;
      s.smbusAddress = ReadLittleEndian(memory->data,
                                        a + kArraySmbusAddresses + kArraySmbusAddressStride * j, 8);
      reach.sockets.push_back(s);
    }
  }
  return reach;
}

std::vector<StringWrite> SocketStringWrites(const PlatformDescription& d, const MemorySocket& s) {
  if (!s.populated) return {};
  ModuleBytes m;
  Bytes records;
  std::string source;
  std::uint8_t type = 0;
  if (d.hobList && d.spdHob != PlatformDescription::SpdHob::Absent) {
    records = d.spdHob == PlatformDescription::SpdHob::Raw ? d.spdHobData : BuildSpdHobRecords(d);
    records.resize((records.size() + 7) / 8 * 8, 0);  // the HOB's data is padded to 8 bytes
    if ((s.socketIndex + 1) * kDimmSpdRecordSize > records.size()) return {};
    m.record = records.data() + s.socketIndex * kDimmSpdRecordSize;
    type = m.record[0];
    source = "SPD HOB record " + std::to_string(s.socketIndex);
  }
  const bool today = d.settings.DecodeDdr4Ddr5 != 0;
  // Without a HOB, and for a record of a DDR4 or DDR5 module (which holds none of its bytes),
  // the update reads the module itself, and the module's own type byte decides.
  if (m.record == nullptr || (today && (type == kSpdDdr4 || type == kSpdDdr5))) {
    m.record = nullptr;
    for (const SpdModule& module : d.spd) {
      if (module.smbusAddress == s.smbusAddress) m.spd = &module.spd;
    }
    if (m.spd == nullptr || m.spd->size() <= kSpdMemoryTypeByte) return {};
    type = (*m.spd)[kSpdMemoryTypeByte];
    source = "the SPD at SMBus address " + HexValue(s.smbusAddress);
  }
  const Identification* id = type == kSpdDdr2            ? &kDdr2
                             : type == kSpdDdr3          ? &kDdr3
                             : today && type == kSpdDdr4 ? &kDdr4
                             : today && type == kSpdDdr5 ? &kDdr5
                                                         : nullptr;
  if (id == nullptr) return {};
  std::vector<StringWrite> writes;
  if (std::optional<std::string> name = Manufacturer(m, *id, today)) {
    writes.push_back(
        {"manufacturer", kManufacturerString, kManufacturerField, std::move(*name), source});
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  writes.push_back({"serial number", kSerialNumberString, kSerialNumberField,
                    Run(m, id->serialNumber, kSerialNumberBytes,
                        [](std::uint8_t b, std::string* t) {
                          *t += kHex[b >> 4];
                          *t += kHex[b & 0x0F];
                        }),
                    source});
  writes.push_back({"part number", kPartNumberString, kPartNumberField,
                    Run(m, id->partNumber, id->partNumberBytes,
                        [](std::uint8_t b, std::string* t) { *t += Printable(b); }),
                    source});
  std::erase_if(writes, [](const StringWrite& w) { return w.text.empty(); });
  return writes;
}

std::vector<TableFinding> CheckStringWrites(const WalkedStructure& s, std::size_t index,
                                            std::span<const StringWrite> writes) {
  const std::optional<StructureLayout> layout = LayoutOf(s.type, s.bytes);
  std::vector<TableFinding> findings;
  auto add = [&](const StringWrite& w, const std::string& message) {
    const FieldLayout* field = layout ? FieldAt(*layout, w.namingField) : nullptr;
    findings.push_back(
        FindingAt(s, index, "module_string", w.namingField, field ? field->name : "", message));
  };
  // The field, if any, that names string `number`.
  auto namedBy = [&](std::size_t number) -> std::string {
    if (!layout) return "";
    for (const FieldLayout& field : layout->fields) {
      if (field.kind == FieldKind::String && field.offset < s.length &&
          s.bytes[field.offset] == number) {
        return field.name;
      }
    }
    return "";
  };
  for (const StringWrite& w : writes) {
    const std::string written = "the memory update writes the " + w.what + " " + Quoted(w.text) +
                                " (" + std::to_string(w.text.size()) + " characters, from " +
                                w.source + ") into string " + std::to_string(w.position);
    if (w.position > s.strings.size()) {
      add(w, written + ", but the structure holds " + std::to_string(s.strings.size()) +
                 " strings: nothing is written");
    } else if (const std::string& held = s.strings[w.position - 1]; held.size() < w.text.size()) {
      add(w, written + ", which holds " + std::to_string(held.size()) + " (" + Quoted(held) +
                 "): it will read " + Quoted(w.text.substr(0, held.size())));
    }
    if (w.namingField >= s.length || !layout) continue;
    const std::uint8_t number = s.bytes[w.namingField];
    if (number == w.position) continue;
    const FieldLayout* field = FieldAt(*layout, w.namingField);
    const std::string name = field ? field->name : HexValue(w.namingField);
    const std::string other = namedBy(w.position);
    add(w, name + (number == 0 ? " names no string" : " names string " + std::to_string(number)) +
               ", but the memory update writes the " + w.what + " into string " +
               std::to_string(w.position) +
               (other.empty() ? ", which no field names" : ", which " + other + " names"));
  }
  return findings;
}

std::vector<TableFinding> ModuleStringFindings(const PlatformDescription& d,
                                               const TableWalk& walk) {
  std::vector<TableFinding> findings;
  for (const MemorySocket& socket : ModelMemoryUpdate(d, walk).sockets) {
    const std::vector<StringWrite> writes = SocketStringWrites(d, socket);
    for (TableFinding& f :
         CheckStringWrites(walk.structures[socket.structureIndex], socket.structureIndex, writes))
      findings.push_back(std::move(f));
  }
  return findings;
}

}  // namespace tools

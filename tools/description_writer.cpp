#include "tools/description_writer.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "driver/platform/uefi_guids.h"
#include "sim/board_data.h"
#include "sim/firmware.h"
#include "tools/hex.h"
#include "tools/table_image.h"
#include "tools/yaml_fields.h"

namespace tools {
namespace {

using sim::operator==;

constexpr std::size_t kLongestString = 254;

// Text a YAML scalar carries unchanged both ways: printable ASCII.
bool Printable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Well-formed UTF-8 without NUL: what a YAML scalar can carry.
bool Utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
    if (n == 0 || c == 0 || i + n > text.size()) return false;
    std::uint32_t point = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[n] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

void RequireYamlText(const std::string& text, const char* what) {
  if (!Utf8(text))
    throw NotYamlText(std::string(what) + " is not UTF-8 text, which YAML cannot hold");
}

std::string Hex(const Bytes& bytes) {
  return HexBytes(bytes, ' ');
}

// ---- settings -----------------------------------------------------------------------------------

void WriteSettings(YAML::Emitter& out, const DriverSettings& settings) {
  static constexpr const char* kEntryPoints[] = {"2", "2+3", "3"};
  out << YAML::Key << "settings" << YAML::Value << YAML::BeginMap;
  if (settings.EntryPoints < std::size(kEntryPoints)) {
    out << YAML::Key << "entry_points" << YAML::Value << YAML::DoubleQuoted
        << kEntryPoints[settings.EntryPoints];
  }
  out << YAML::Key << "smbios3_version" << YAML::Value << YAML::DoubleQuoted
      << std::to_string(settings.Smbios3Major) + "." + std::to_string(settings.Smbios3Minor) + "." +
             std::to_string(settings.Smbios3Docrev);
  out << YAML::Key << "ddr4_ddr5" << YAML::Value << (settings.DecodeDdr4Ddr5 != 0);
  out << YAML::EndMap;
}

// ---- table --------------------------------------------------------------------------------------

// One structure as inline fields: nullopt when its string-set cannot be written as a list of
// printable strings (an empty first string, a control or high byte).
std::optional<std::vector<std::string>> InlineStrings(const Bytes& table, std::size_t at,
                                                      std::size_t length, std::size_t span) {
  std::vector<std::string> strings;
  const std::size_t set = at + length;
  const std::size_t end = at + span;       // just past the closing NUL pair
  if (span == length + 2) return strings;  // two NULs: no string
  std::string text;
  for (std::size_t p = set; p + 1 < end; ++p) {
    if (table[p] != 0) {
      text.push_back(static_cast<char>(table[p]));
      continue;
    }
    if (text.empty() || !Printable(text) || text.size() > kLongestString) return std::nullopt;
    strings.push_back(text);
    text.clear();
  }
  if (strings.size() > 255) return std::nullopt;
  return strings;
}

bool WriteInlineTable(YAML::Emitter& out, const TableImage& image) {
  const TableWalk walk = WalkTable(image.table);
  if (!walk.complete || walk.malformed) return false;
  const std::size_t spare = image.table.size() - walk.usedBytes;
  if (std::any_of(image.table.begin() + static_cast<std::ptrdiff_t>(walk.usedBytes),
                  image.table.end(), [](std::uint8_t b) { return b != 0; })) {
    return false;
  }
  std::vector<std::vector<std::string>> strings;
  for (const WalkedStructure& s : walk.structures) {
    std::optional<std::vector<std::string>> texts =
        InlineStrings(image.table, s.offset, s.length, s.span);
    if (!texts) return false;
    strings.push_back(std::move(*texts));
  }
  out << YAML::Key << "structures" << YAML::Value << YAML::BeginSeq;
  for (std::size_t i = 0; i < walk.structures.size(); ++i) {
    const WalkedStructure& s = walk.structures[i];
    out << YAML::BeginMap << YAML::Key << "type" << YAML::Value << static_cast<unsigned>(s.type)
        << YAML::Key << "handle" << YAML::Value << YAML::Hex << s.handle << YAML::Dec;
    const Bytes data(s.bytes.begin() + 4, s.bytes.begin() + s.length);
    out << YAML::Key << "data" << YAML::Value << YAML::DoubleQuoted << Hex(data);
    if (!strings[i].empty()) {
      out << YAML::Key << "strings" << YAML::Value << YAML::Flow << YAML::BeginSeq;
      for (const std::string& text : strings[i])
        out << YAML::DoubleQuoted << text;
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::Key << "subtype_guid" << YAML::Value << FormatGuid(image.subtype);
  if (spare != 0) out << YAML::Key << "spare_bytes" << YAML::Value << spare;
  return true;
}

void WriteTable(YAML::Emitter& out, const TableImage& image, const std::filesystem::path& file) {
  out << YAML::Key << "table" << YAML::Value << YAML::BeginMap;
  if (image.source == TableImage::Source::Volume || !WriteInlineTable(out, image)) {
    const std::filesystem::path volume = file.stem().string() + ".table.fv";
    const Bytes bytes = image.source == TableImage::Source::Volume
                            ? image.volume
                            : BuildTableVolume(image.table, image.subtype);
    std::string error;
    if (!WriteFileBytes((file.parent_path() / volume).string(), bytes, &error)) {
      throw InputError((file.parent_path() / volume).string() + ": " + error);
    }
    out << YAML::Key << "volume" << YAML::Value << volume.string();
  }
  out << YAML::EndMap;
}

// ---- board and spd ------------------------------------------------------------------------------

void WriteBoard(YAML::Emitter& out, const BoardRecord& board) {
  out << YAML::Key << "board" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "present" << YAML::Value << board.present;
  if (board.dispatchedAfterDriver)
    out << YAML::Key << "dispatched_after_driver" << YAML::Value << true;
  out << YAML::Key << "onboard_device_update" << YAML::Value << board.onboardDeviceUpdate;
  out << YAML::Key << "onboard_ext_update" << YAML::Value << board.onboardExtUpdate;
  out << YAML::Key << "slot_count" << YAML::Value << static_cast<unsigned>(board.slotCount);
  out << YAML::Key << "onboard_device_count" << YAML::Value
      << static_cast<unsigned>(board.onboardDeviceCount);
  out << YAML::Key << "memory_array_count" << YAML::Value
      << static_cast<unsigned>(board.memoryArrayCount);
  out << YAML::Key << "onboard_ext_count" << YAML::Value
      << static_cast<unsigned>(board.onboardExtCount);
  out << YAML::Key << "devices_per_array" << YAML::Value << YAML::Flow << YAML::BeginSeq;
  for (std::uint8_t n : board.devicesPerArray)
    out << static_cast<unsigned>(n);
  out << YAML::EndSeq << YAML::EndMap;
}

void WriteSpd(YAML::Emitter& out, const PlatformDescription& d) {
  out << YAML::Key << "spd" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "hob" << YAML::Value;
  if (d.spdHob == PlatformDescription::SpdHob::Raw) {
    out << YAML::BeginMap << YAML::Key << "hex" << YAML::Value << YAML::DoubleQuoted
        << Hex(d.spdHobData) << YAML::EndMap;
  } else {
    out << (d.spdHob == PlatformDescription::SpdHob::FromModules);
  }
  out << YAML::Key << "modules" << YAML::Value << YAML::BeginSeq;
  for (const SpdModule& module : d.spd) {
    out << YAML::BeginMap << YAML::Key << "smbus" << YAML::Value << YAML::Hex << module.smbusAddress
        << YAML::Dec << YAML::Key << "hex" << YAML::Value << YAML::DoubleQuoted << Hex(module.spd)
        << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
}

// ---- variables ----------------------------------------------------------------------------------

void WriteHexValue(YAML::Emitter& out, const Bytes& data) {
  out << YAML::BeginMap << YAML::Key << "hex" << YAML::Value << YAML::DoubleQuoted << Hex(data)
      << YAML::EndMap;
}

// The value as text (stored with its NUL), when it is printable text with one NUL at the end.
std::optional<std::string> TextValue(const Bytes& data) {
  if (data.empty() || data.back() != 0) return std::nullopt;
  std::string text(data.begin(), data.end() - 1);
  if (!Printable(text)) return std::nullopt;
  return text;
}

// A variable of three entries of two bytes (byte i and byte i + 3 of entry i), as fields when
// its bytes are exactly what the fields give.
template <typename Entry>
void WriteEntries(YAML::Emitter& out, const Bytes& data, Bytes (*encode)(const std::vector<Entry>&),
                  std::uint8_t Entry::*first, const char* firstKey) {
  std::vector<Entry> entries(3);
  if (data.size() == 6) {
    for (std::size_t i = 0; i < 3; ++i) {
      entries[i].*first = data[i];
      entries[i].busNumber = data[i + 3];
    }
  }
  if (encode(entries) != data) return WriteHexValue(out, data);
  out << YAML::Flow << YAML::BeginSeq;
  for (const Entry& entry : entries) {
    out << YAML::BeginMap << YAML::Key << firstKey << YAML::Value
        << static_cast<unsigned>(entry.*first) << YAML::Key << "bus" << YAML::Value
        << static_cast<unsigned>(entry.busNumber) << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

void WriteSlots(YAML::Emitter& out, const Bytes& data) {
  WriteEntries(out, data, sim::EncodeSlotsData, &sim::SlotEntry::currentUsage, "usage");
}

void WriteOnboardDevices(YAML::Emitter& out, const Bytes& data) {
  if (data.size() != 3 || sim::EncodeOnboardDevData(data) != data) return WriteHexValue(out, data);
  out << YAML::Flow << YAML::BeginSeq;
  for (std::uint8_t status : data)
    out << YAML::BeginMap << YAML::Key << "status" << YAML::Value << static_cast<unsigned>(status)
        << YAML::EndMap;
  out << YAML::EndSeq;
}

void WriteOnboardDevicesExtended(YAML::Emitter& out, const Bytes& data) {
  WriteEntries(out, data, sim::EncodeOnboardDevExtendedData, &sim::ExtendedDeviceEntry::status,
               "status");
}

std::optional<std::vector<sim::MemoryArrayRecord>> MemoryRecords(const Bytes& data) {
  const std::size_t size = sim::kMemoryArrayRecordSize;
  if (data.size() % size != 0 || data.size() / size > 255) return std::nullopt;
  std::vector<sim::MemoryArrayRecord> arrays(data.size() / size);
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    auto field = [&](std::size_t offset, std::size_t width) {
      return ReadLittleEndian(data, i * size + offset, width);
    };
    sim::MemoryArrayRecord& a = arrays[i];
    a.maximumCapacity = static_cast<std::uint32_t>(field(0, 4));
    a.startingAddress = static_cast<std::uint32_t>(field(21, 4));
    a.endingAddress = static_cast<std::uint32_t>(field(25, 4));
    a.partitionWidth = static_cast<std::uint8_t>(field(29, 1));
    a.extendedStartingAddress = field(30, 8);
    a.extendedEndingAddress = field(38, 8);
    a.extendedMaximumCapacity = field(210, 8);
    for (std::size_t j = 0; j < sim::kMemoryDeviceSlots; ++j) {
      const std::size_t at = kArrayDeviceSlots + kArrayDeviceSlotStride * j;
      sim::MemoryDeviceSlot& s = a.slots[j];
      s.totalWidth = static_cast<std::uint16_t>(field(at + 0, 2));
      s.size = static_cast<std::uint16_t>(field(at + 2, 2));
      s.deviceSet = static_cast<std::uint8_t>(field(at + 4, 1));
      s.memoryType = static_cast<std::uint8_t>(field(at + 5, 1));
      s.speed = static_cast<std::uint16_t>(field(at + 6, 2));
      s.extendedSize = static_cast<std::uint32_t>(field(at + 8, 4));
      s.configuredClockSpeed = static_cast<std::uint16_t>(field(at + 12, 2));
      s.typeDetail = static_cast<std::uint16_t>(field(at + 14, 2));
      a.smbusAddresses[j] = field(kArraySmbusAddresses + kArraySmbusAddressStride * j, 8);
      // The description gives an SMBus address in 8 bits.
      if (a.smbusAddresses[j] > 0xFF) return std::nullopt;
    }
  }
  if (sim::EncodeMemoryData(arrays) != data) return std::nullopt;
  return arrays;
}

void WriteMemory(YAML::Emitter& out, const Bytes& data) {
  const std::optional<std::vector<sim::MemoryArrayRecord>> arrays = MemoryRecords(data);
  if (!arrays || arrays->empty()) return WriteHexValue(out, data);
  out << YAML::BeginSeq;
  for (const sim::MemoryArrayRecord& a : *arrays) {
    out << YAML::BeginMap;
    out << YAML::Key << "maximum_capacity" << YAML::Value << a.maximumCapacity;
    out << YAML::Key << "extended_maximum_capacity" << YAML::Value << a.extendedMaximumCapacity;
    out << YAML::Key << "starting_address" << YAML::Value << a.startingAddress;
    out << YAML::Key << "ending_address" << YAML::Value << a.endingAddress;
    out << YAML::Key << "partition_width" << YAML::Value << static_cast<unsigned>(a.partitionWidth);
    out << YAML::Key << "extended_starting_address" << YAML::Value << a.extendedStartingAddress;
    out << YAML::Key << "extended_ending_address" << YAML::Value << a.extendedEndingAddress;
    out << YAML::Key << "sockets" << YAML::Value << YAML::BeginSeq;
    for (std::size_t j = 0; j < sim::kMemoryDeviceSlots; ++j) {
      const sim::MemoryDeviceSlot& s = a.slots[j];
      out << YAML::Flow << YAML::BeginMap;
      out << YAML::Key << "total_width" << YAML::Value << s.totalWidth;
      out << YAML::Key << "size" << YAML::Value << s.size;
      out << YAML::Key << "device_set" << YAML::Value << static_cast<unsigned>(s.deviceSet);
      out << YAML::Key << "memory_type" << YAML::Value << static_cast<unsigned>(s.memoryType);
      out << YAML::Key << "speed" << YAML::Value << s.speed;
      out << YAML::Key << "extended_size" << YAML::Value << s.extendedSize;
      out << YAML::Key << "configured_clock_speed" << YAML::Value << s.configuredClockSpeed;
      out << YAML::Key << "type_detail" << YAML::Value << s.typeDetail;
      out << YAML::Key << "smbus" << YAML::Value << a.smbusAddresses[j];
      out << YAML::EndMap;
    }
    out << YAML::EndSeq << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

void WriteText(YAML::Emitter& out, const Bytes& data) {
  if (const std::optional<std::string> text = TextValue(data)) {
    out << YAML::DoubleQuoted << *text;
  } else {
    WriteHexValue(out, data);
  }
}

struct KnownVariable {
  const char* key;
  const char* name;
  const EFI_GUID* vendor;
  void (*write)(YAML::Emitter&, const Bytes&);
};
const KnownVariable kKnownVariables[] = {
    {"slots", "SLOTS DATA", &kPlatformDataVariableGuid, WriteSlots},
    {"onboard_devices", "ONBOARD DEV DATA", &kPlatformDataVariableGuid, WriteOnboardDevices},
    {"onboard_devices_extended", "ONBOARD DEV EXTENDED DATA", &kPlatformDataVariableGuid,
     WriteOnboardDevicesExtended},
    {"memory", "MEMORY DATA", &kPlatformDataVariableGuid, WriteMemory},
    {"platform_lang_codes", "PlatformLangCodes", &kGlobalVariableGuid, WriteText},
    {"platform_lang", "PlatformLang", &kGlobalVariableGuid, WriteText},
};

void WriteVariables(YAML::Emitter& out, const std::vector<Variable>& variables) {
  out << YAML::Key << "variables" << YAML::Value << YAML::BeginMap;
  std::vector<const Variable*> others;
  for (const Variable& v : variables) {
    const KnownVariable* known = nullptr;
    for (const KnownVariable& k : kKnownVariables) {
      if (v.name == k.name && v.vendor == *k.vendor) known = &k;
    }
    if (known == nullptr) {
      others.push_back(&v);
      continue;
    }
    out << YAML::Key << known->key << YAML::Value;
    known->write(out, v.data);
  }
  if (!others.empty()) {
    out << YAML::Key << "other" << YAML::Value << YAML::BeginSeq;
    for (const Variable* v : others) {
      out << YAML::BeginMap << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << v->name
          << YAML::Key << "guid" << YAML::Value << FormatGuid(v->vendor) << YAML::Key << "hex"
          << YAML::Value << YAML::DoubleQuoted << Hex(v->data) << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
}

// ---- legacy and faults --------------------------------------------------------------------------

void WriteLegacy(YAML::Emitter& out, const LegacyParties& legacy) {
  out << YAML::Key << "legacy" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "region2" << YAML::Value << legacy.region2;
  out << YAML::Key << "bios" << YAML::Value << legacy.bios;
  out << YAML::Key << "image_service" << YAML::Value << legacy.imageService;
  out << YAML::Key << "compatibility_table" << YAML::Value << YAML::Hex << legacy.compatibilityTable
      << YAML::Dec;
  out << YAML::EndMap;
}

void WriteFaults(YAML::Emitter& out, const std::vector<Fault>& faults) {
  out << YAML::Key << "faults" << YAML::Value << YAML::BeginSeq;
  for (const Fault& fault : faults) {
    out << YAML::Flow << YAML::BeginMap;
    switch (fault.kind) {
      case Fault::Kind::Service:
        out << YAML::Key << "service" << YAML::Value << fault.service;
        if (fault.nth == 0) {
          out << YAML::Key << "every" << YAML::Value << true;
        } else {
          out << YAML::Key << "nth" << YAML::Value << fault.nth;
        }
        out << YAML::Key << "status" << YAML::Value << sim::StatusName(fault.status);
        break;
      case Fault::Kind::SpdRead:
        out << YAML::Key << "service" << YAML::Value << "ReadSpdByte" << YAML::Key << "smbus"
            << YAML::Value << fault.smbusAddress;
        if (fault.offset) out << YAML::Key << "offset" << YAML::Value << *fault.offset;
        out << YAML::Key << "status" << YAML::Value << sim::StatusName(fault.status);
        break;
      case Fault::Kind::Csm16Error:
        out << YAML::Key << "csm16_error" << YAML::Value << fault.ax;
        break;
      case Fault::Kind::ModulePlacement:
        out << YAML::Key << "module_placement_fails" << YAML::Value << true;
        break;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

// ---- comparison ---------------------------------------------------------------------------------

std::map<std::pair<std::string, std::string>, Bytes> VariableMap(const std::vector<Variable>& vs) {
  std::map<std::pair<std::string, std::string>, Bytes> map;
  for (const Variable& v : vs)
    map[{v.name, FormatGuid(v.vendor)}] = v.data;
  return map;
}

bool SameFault(const Fault& a, const Fault& b) {
  return a.kind == b.kind && a.service == b.service && a.nth == b.nth && a.status == b.status &&
         a.smbusAddress == b.smbusAddress && a.offset == b.offset && a.ax == b.ax;
}

}  // namespace

void WritePlatformDescription(const PlatformDescription& d, const std::filesystem::path& file) {
  RequireYamlText(d.name, "the name");
  for (const Variable& v : d.variables)
    RequireYamlText(v.name, "a variable's name");
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << d.name;
  WriteSettings(out, d.settings);
  WriteTable(out, d.table, file);
  WriteBoard(out, d.board);
  WriteSpd(out, d);
  out << YAML::Key << "hob_list" << YAML::Value << d.hobList;
  WriteVariables(out, d.variables);
  WriteLegacy(out, d.legacy);
  out << YAML::Key << "firmware_memory" << YAML::Value << YAML::BeginMap << YAML::Key
      << "above_4gib" << YAML::Value << d.memoryAbove4GiB << YAML::EndMap;
  WriteFaults(out, d.faults);
  out << YAML::EndMap;
  if (!out.good()) throw InputError(file.string() + ": cannot be written: " + out.GetLastError());
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << out.c_str() << '\n';
  if (!stream) throw InputError(file.string() + ": cannot be written");
}

bool SamePlatform(const PlatformDescription& a, const PlatformDescription& b,
                  std::string* difference) {
  auto differ = [&](const char* what) {
    if (difference != nullptr) *difference = what;
    return false;
  };
  if (a.name != b.name) return differ("name");
  if (!(a.settings == b.settings)) return differ("settings");
  if (a.table.table != b.table.table) return differ("table");
  if (!(a.table.subtype == b.table.subtype)) return differ("table.subtype_guid");
  if (a.table.volume != b.table.volume) return differ("the volume offered");
  if (a.table.volumeHasTable != b.table.volumeHasTable) return differ("the volume's table");
  const BoardRecord& x = a.board;
  const BoardRecord& y = b.board;
  if (x.present != y.present || x.dispatchedAfterDriver != y.dispatchedAfterDriver ||
      x.onboardDeviceUpdate != y.onboardDeviceUpdate || x.onboardExtUpdate != y.onboardExtUpdate ||
      x.slotCount != y.slotCount || x.onboardDeviceCount != y.onboardDeviceCount ||
      x.memoryArrayCount != y.memoryArrayCount || x.onboardExtCount != y.onboardExtCount ||
      x.devicesPerArray != y.devicesPerArray) {
    return differ("board");
  }
  if (a.spd.size() != b.spd.size()) return differ("spd.modules");
  for (std::size_t i = 0; i < a.spd.size(); ++i) {
    if (a.spd[i].smbusAddress != b.spd[i].smbusAddress || a.spd[i].spd != b.spd[i].spd)
      return differ("spd.modules");
  }
  if (a.spdHob != b.spdHob || a.spdHobData != b.spdHobData) return differ("spd.hob");
  if (a.hobList != b.hobList) return differ("hob_list");
  if (a.memoryAbove4GiB != b.memoryAbove4GiB) return differ("firmware_memory");
  if (VariableMap(a.variables) != VariableMap(b.variables)) return differ("variables");
  if (a.legacy.region2 != b.legacy.region2 || a.legacy.bios != b.legacy.bios ||
      a.legacy.imageService != b.legacy.imageService ||
      a.legacy.compatibilityTable != b.legacy.compatibilityTable) {
    return differ("legacy");
  }
  if (a.faults.size() != b.faults.size() ||
      !std::equal(a.faults.begin(), a.faults.end(), b.faults.begin(), SameFault)) {
    return differ("faults");
  }
  return true;
}

}  // namespace tools

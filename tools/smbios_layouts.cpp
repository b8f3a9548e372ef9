#include "tools/smbios_layouts.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "tools/enumerations.h"
#include "tools/hex.h"

namespace tools {
namespace {

constexpr FieldKind I = FieldKind::Integer;
constexpr FieldKind S = FieldKind::String;

StructureLayout Bios() {  // type 0, BIOS Information
  return {0x18,
          {{0x04, 1, S, "Vendor"},
           {0x05, 1, S, "BIOS Version"},
           {0x06, 2, I, "BIOS Starting Address Segment"},
           {0x08, 1, S, "BIOS Release Date"},
           {0x09, 1, I, "BIOS ROM Size"},
           {0x0A, 8, I, "BIOS Characteristics"},
           {0x12, 1, I, "BIOS Characteristics Extension Byte 1"},
           {0x13, 1, I, "BIOS Characteristics Extension Byte 2"},
           {0x14, 1, I, "System BIOS Major Release"},
           {0x15, 1, I, "System BIOS Minor Release"},
           {0x16, 1, I, "Embedded Controller Firmware Major Release"},
           {0x17, 1, I, "Embedded Controller Firmware Minor Release"}}};
}

StructureLayout System() {  // type 1, System Information
  return {0x1B,
          {{0x04, 1, S, "Manufacturer"},
           {0x05, 1, S, "Product Name"},
           {0x06, 1, S, "Version"},
           {0x07, 1, S, "Serial Number"},
           {0x08, 16, FieldKind::Uuid, "UUID"},
           {0x18, 1, I, "Wake-up Type"},
           {0x19, 1, S, "SKU Number"},
           {0x1A, 1, S, "Family"}}};
}

StructureLayout Baseboard() {  // type 2, Baseboard Information (no contained object handles)
  return {0x0F,
          {{0x04, 1, S, "Manufacturer"},
           {0x05, 1, S, "Product"},
           {0x06, 1, S, "Version"},
           {0x07, 1, S, "Serial Number"},
           {0x08, 1, S, "Asset Tag"},
           {0x09, 1, I, "Feature Flags"},
           {0x0A, 1, S, "Location in Chassis"},
           {0x0B, 2, I, "Chassis Handle"},
           {0x0D, 1, I, "Board Type"},
           {0x0E, 1, I, "Number of Contained Object Handles"}}};
}

StructureLayout Chassis(std::span<const std::uint8_t> structure) {  // type 3
  // SKU Number follows the n contained element records of m bytes each; both counts lie inside
  // the formatted area only when Length reaches past them.
  std::size_t elements = 0;
  if (structure.size() > 0x14 && structure[1] > 0x14) {
    elements = std::size_t{structure[0x13]} * structure[0x14];
  }
  StructureLayout layout{0x15,
                         {{0x04, 1, S, "Manufacturer"},
                          {0x05, 1, I, "Type"},
                          {0x06, 1, S, "Version"},
                          {0x07, 1, S, "Serial Number"},
                          {0x08, 1, S, "Asset Tag Number"},
                          {0x09, 1, I, "Boot-up State"},
                          {0x0A, 1, I, "Power Supply State"},
                          {0x0B, 1, I, "Thermal State"},
                          {0x0C, 1, I, "Security Status"},
                          {0x0D, 4, I, "OEM-defined"},
                          {0x11, 1, I, "Height"},
                          {0x12, 1, I, "Number of Power Cords"},
                          {0x13, 1, I, "Contained Element Count"},
                          {0x14, 1, I, "Contained Element Record Length"}}};
  if (0x15 + elements < 0xFF) {
    const auto sku = static_cast<std::uint8_t>(0x15 + elements);
    if (elements != 0) {
      layout.fields.push_back(
          {0x15, static_cast<std::uint8_t>(elements), FieldKind::Bytes, "Contained Elements"});
    }
    layout.fields.push_back({sku, 1, S, "SKU Number"});
    layout.standardLength = static_cast<std::uint8_t>(sku + 1);
  }
  return layout;
}

StructureLayout Processor() {  // type 4, Processor Information
  return {0x2A,
          {{0x04, 1, S, "Socket Designation"},
           {0x05, 1, I, "Processor Type"},
           {0x06, 1, I, "Processor Family"},
           {0x07, 1, S, "Processor Manufacturer"},
           {0x08, 8, I, "Processor ID"},
           {0x10, 1, S, "Processor Version"},
           {0x11, 1, I, "Voltage"},
           {0x12, 2, I, "External Clock"},
           {0x14, 2, I, "Max Speed"},
           {0x16, 2, I, "Current Speed"},
           {0x18, 1, I, "Status"},
           {0x19, 1, I, "Processor Upgrade"},
           {0x1A, 2, I, "L1 Cache Handle"},
           {0x1C, 2, I, "L2 Cache Handle"},
           {0x1E, 2, I, "L3 Cache Handle"},
           {0x20, 1, S, "Serial Number"},
           {0x21, 1, S, "Asset Tag"},
           {0x22, 1, S, "Part Number"},
           {0x23, 1, I, "Core Count"},
           {0x24, 1, I, "Core Enabled"},
           {0x25, 1, I, "Thread Count"},
           {0x26, 2, I, "Processor Characteristics"},
           {0x28, 2, I, "Processor Family 2"}}};
}

StructureLayout Cache() {  // type 7, Cache Information
  return {0x13,
          {{0x04, 1, S, "Socket Designation"},
           {0x05, 2, I, "Cache Configuration"},
           {0x07, 2, I, "Maximum Cache Size"},
           {0x09, 2, I, "Installed Size"},
           {0x0B, 2, I, "Supported SRAM Type"},
           {0x0D, 2, I, "Current SRAM Type"},
           {0x0F, 1, I, "Cache Speed"},
           {0x10, 1, I, "Error Correction Type"},
           {0x11, 1, I, "System Cache Type"},
           {0x12, 1, I, "Associativity"}}};
}

StructureLayout PortConnector() {  // type 8, Port Connector Information
  return {0x09,
          {{0x04, 1, S, "Internal Reference Designator"},
           {0x05, 1, I, "Internal Connector Type"},
           {0x06, 1, S, "External Reference Designator"},
           {0x07, 1, I, "External Connector Type"},
           {0x08, 1, I, "Port Type"}}};
}

StructureLayout Slots() {  // type 9, System Slots (SMBIOS 2.6 layout)
  return {0x11,
          {{0x04, 1, S, "Slot Designation"},
           {0x05, 1, I, "Slot Type"},
           {0x06, 1, I, "Slot Data Bus Width"},
           {0x07, 1, I, "Current Usage"},
           {0x08, 1, I, "Slot Length"},
           {0x09, 2, I, "Slot ID"},
           {0x0B, 1, I, "Slot Characteristics 1"},
           {0x0C, 1, I, "Slot Characteristics 2"},
           {0x0D, 2, I, "Segment Group Number"},
           {0x0F, 1, I, "Bus Number"},
           {0x10, 1, I, "Device/Function Number"}}};
}

StructureLayout OnboardDevices(unsigned devices) {  // type 10, On Board Devices Information
  StructureLayout layout{static_cast<std::uint8_t>(4 + 2 * devices), {}};
  for (unsigned i = 0; i < devices; ++i) {
    const std::string n = std::to_string(i + 1);
    layout.fields.push_back({static_cast<std::uint8_t>(4 + 2 * i), 1, I, "Device " + n + " Type"});
    layout.fields.push_back(
        {static_cast<std::uint8_t>(5 + 2 * i), 1, S, "Device " + n + " Description"});
  }
  return layout;
}

StructureLayout CountOfStrings() {  // types 11 and 12: OEM Strings, System Configuration Options
  return {0x05, {{0x04, 1, I, "Count"}}};
}

StructureLayout BiosLanguage() {  // type 13, BIOS Language Information
  return {0x16,
          {{0x04, 1, I, "Installable Languages"},
           {0x05, 1, I, "Flags"},
           {0x06, 15, FieldKind::Bytes, "Reserved"},
           {0x15, 1, I, "Current Language"}}};
}

StructureLayout MemoryArray() {  // type 16, Physical Memory Array
  return {0x17,
          {{0x04, 1, I, "Location"},
           {0x05, 1, I, "Use"},
           {0x06, 1, I, "Memory Error Correction"},
           {0x07, 4, I, "Maximum Capacity"},
           {0x0B, 2, I, "Memory Error Information Handle"},
           {0x0D, 2, I, "Number of Memory Devices"},
           {0x0F, 8, I, "Extended Maximum Capacity"}}};
}

// Type 17, Memory Device. A structure built from fields has the SMBIOS 2.7 Length (0x22); the
// fields of later versions, up to SMBIOS 3.3 (Length 0x5C), exist in one whose `length:` reaches
// them.
StructureLayout MemoryDevice() {
  return {0x22,
          {{0x04, 2, I, "Physical Memory Array Handle"},
           {0x06, 2, I, "Memory Error Information Handle"},
           {0x08, 2, I, "Total Width"},
           {0x0A, 2, I, "Data Width"},
           {0x0C, 2, I, "Size"},
           {0x0E, 1, I, "Form Factor"},
           {0x0F, 1, I, "Device Set"},
           {0x10, 1, S, "Device Locator"},
           {0x11, 1, S, "Bank Locator"},
           {0x12, 1, I, "Memory Type"},
           {0x13, 2, I, "Type Detail"},
           {0x15, 2, I, "Speed"},
           {0x17, 1, S, "Manufacturer"},
           {0x18, 1, S, "Serial Number"},
           {0x19, 1, S, "Asset Tag"},
           {0x1A, 1, S, "Part Number"},
           {0x1B, 1, I, "Attributes"},
           {0x1C, 4, I, "Extended Size"},
           {0x20, 2, I, "Configured Memory Clock Speed"},
           {0x22, 2, I, "Minimum Voltage"},
           {0x24, 2, I, "Maximum Voltage"},
           {0x26, 2, I, "Configured Voltage"},
           {0x28, 1, I, "Memory Technology"},
           {0x29, 2, I, "Memory Operating Mode Capability"},
           {0x2B, 1, S, "Firmware Version"},
           {0x2C, 2, I, "Module Manufacturer ID"},
           {0x2E, 2, I, "Module Product ID"},
           {0x30, 2, I, "Memory Subsystem Controller Manufacturer ID"},
           {0x32, 2, I, "Memory Subsystem Controller Product ID"},
           {0x34, 8, I, "Non-volatile Size"},
           {0x3C, 8, I, "Volatile Size"},
           {0x44, 8, I, "Cache Size"},
           {0x4C, 8, I, "Logical Size"},
           {0x54, 4, I, "Extended Speed"},
           {0x58, 4, I, "Extended Configured Memory Speed"}}};
}

StructureLayout MappedAddress() {  // type 19, Memory Array Mapped Address
  return {0x1F,
          {{0x04, 4, I, "Starting Address"},
           {0x08, 4, I, "Ending Address"},
           {0x0C, 2, I, "Memory Array Handle"},
           {0x0E, 1, I, "Partition Width"},
           {0x0F, 8, I, "Extended Starting Address"},
           {0x17, 8, I, "Extended Ending Address"}}};
}

StructureLayout DeviceMappedAddress() {  // type 20, Memory Device Mapped Address
  return {0x23,
          {{0x04, 4, I, "Starting Address"},
           {0x08, 4, I, "Ending Address"},
           {0x0C, 2, I, "Memory Device Handle"},
           {0x0E, 2, I, "Memory Array Mapped Address Handle"},
           {0x10, 1, I, "Partition Row Position"},
           {0x11, 1, I, "Interleave Position"},
           {0x12, 1, I, "Interleaved Data Depth"},
           {0x13, 8, I, "Extended Starting Address"},
           {0x1B, 8, I, "Extended Ending Address"}}};
}

StructureLayout SystemBoot() {  // type 32, System Boot Information
  return {0x0B, {{0x04, 6, FieldKind::Bytes, "Reserved"}, {0x0A, 1, I, "Boot Status"}}};
}

StructureLayout OnboardDevicesExtended() {  // type 41, Onboard Devices Extended Information
  return {0x0B,
          {{0x04, 1, S, "Reference Designation"},
           {0x05, 1, I, "Device Type"},
           {0x06, 1, I, "Device Type Instance"},
           {0x07, 2, I, "Segment Group Number"},
           {0x09, 1, I, "Bus Number"},
           {0x0A, 1, I, "Device/Function Number"}}};
}

const char* DeviceTypeName(std::uint64_t type) {
  static constexpr std::array<const char*, 11> kNames = {
      "",           "Other", "Unknown",         "Video",           "SCSI Controller", "Ethernet",
      "Token Ring", "Sound", "PATA Controller", "SATA Controller", "SAS Controller"};
  return type < kNames.size() ? kNames[type] : "";
}

// "2 GB", "1536 MB", "640 kB": the largest unit that holds the size whole.
std::string SizeText(std::uint64_t kilobytes) {
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && kilobytes != 0 && kilobytes % 1024 == 0) {
    kilobytes /= 1024;
    ++unit;
  }
  return std::to_string(kilobytes) + " " + kUnits[unit];
}

// "0x000FFFFFFFF", eleven digits as dmidecode prints them.
std::string HexAddress(std::uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%011llX", static_cast<unsigned long long>(address));
  return text;
}

}  // namespace

std::string TypeName(std::uint8_t type) {
  static constexpr std::array<const char*, 47> kNames = {"BIOS Information",
                                                         "System Information",
                                                         "Baseboard Information",
                                                         "System Enclosure or Chassis",
                                                         "Processor Information",
                                                         "Memory Controller Information",
                                                         "Memory Module Information",
                                                         "Cache Information",
                                                         "Port Connector Information",
                                                         "System Slots",
                                                         "On Board Devices Information",
                                                         "OEM Strings",
                                                         "System Configuration Options",
                                                         "BIOS Language Information",
                                                         "Group Associations",
                                                         "System Event Log",
                                                         "Physical Memory Array",
                                                         "Memory Device",
                                                         "32-bit Memory Error Information",
                                                         "Memory Array Mapped Address",
                                                         "Memory Device Mapped Address",
                                                         "Built-in Pointing Device",
                                                         "Portable Battery",
                                                         "System Reset",
                                                         "Hardware Security",
                                                         "System Power Controls",
                                                         "Voltage Probe",
                                                         "Cooling Device",
                                                         "Temperature Probe",
                                                         "Electrical Current Probe",
                                                         "Out-of-band Remote Access",
                                                         "Boot Integrity Services Entry Point",
                                                         "System Boot Information",
                                                         "64-bit Memory Error Information",
                                                         "Management Device",
                                                         "Management Device Component",
                                                         "Management Device Threshold Data",
                                                         "Memory Channel",
                                                         "IPMI Device Information",
                                                         "System Power Supply",
                                                         "Additional Information",
                                                         "Onboard Devices Extended Information",
                                                         "Management Controller Host Interface",
                                                         "TPM Device",
                                                         "Processor Additional Information",
                                                         "Firmware Inventory Information",
                                                         "String Property"};
  if (type < kNames.size()) return kNames[type];
  if (type == 126) return "Inactive";
  if (type == 127) return "End of Table";
  if (type >= 128) return "OEM-specific";
  return "Unassigned";
}

std::optional<StructureLayout> LayoutOf(std::uint8_t type, std::span<const std::uint8_t> structure,
                                        unsigned devices) {
  switch (type) {
    case 0:
      return Bios();
    case 1:
      return System();
    case 2:
      return Baseboard();
    case 3:
      return Chassis(structure);
    case 4:
      return Processor();
    case 7:
      return Cache();
    case 8:
      return PortConnector();
    case 9:
      return Slots();
    case 10:
      if (structure.size() > 1 && structure[1] >= 4) devices = (structure[1] - 4u) / 2u;
      return OnboardDevices(devices);
    case 11:
    case 12:
      return CountOfStrings();
    case 13:
      return BiosLanguage();
    case 16:
      return MemoryArray();
    case 17:
      return MemoryDevice();
    case 19:
      return MappedAddress();
    case 20:
      return DeviceMappedAddress();
    case 32:
      return SystemBoot();
    case 41:
      return OnboardDevicesExtended();
    case 127:
      return StructureLayout{0x04, {}};  // End of Table
    default:
      return std::nullopt;
  }
}

const FieldLayout* FieldAt(const StructureLayout& layout, std::size_t offset) {
  for (const FieldLayout& field : layout.fields) {
    if (offset >= field.offset && offset < std::size_t{field.offset} + field.width) return &field;
  }
  return nullptr;
}

namespace {

// The meanings of the fields that are not enumerations: how each reads its value.
using Meaning = std::string (*)(std::uint64_t value);
struct MeaningRow {
  std::uint8_t type;
  std::string_view field;  // "Device * Type" stands for every "Device N Type" of type 10
  Meaning meaning;
};

std::string DeviceStatusAndType(std::uint64_t value) {
  const std::string kind = DeviceTypeName(value & 0x7F);
  return std::string(value & 0x80 ? "Enabled" : "Disabled") + (kind.empty() ? "" : ", " + kind);
}

std::string DeviceSize(std::uint64_t value) {  // MB, or kB with bit 15
  if (value == 0) return "No Module Installed";
  if (value == 0xFFFF) return "Unknown";
  if (value == 0x7FFF) return "see Extended Size";
  return SizeText(value & 0x8000 ? value & 0x7FFF : (value & 0x7FFF) * 1024);
}

std::string TransferRate(std::uint64_t value) {  // transfers per second, as dmidecode gives them
  return value == 0 ? "Unknown" : std::to_string(value) + " MT/s";
}

std::string Width(std::uint64_t value) {
  return value == 0xFFFF ? "Unknown" : std::to_string(value) + " bits";
}

std::string Rank(std::uint64_t value) {
  return value == 0 ? "Unknown rank" : "Rank " + std::to_string(value & 0x0F);
}

// A JEP106 maker as Module Manufacturer ID holds it, the way dmidecode shows it: the
// continuation count (low byte, bit 7 parity) gives the bank, the high byte the code.
std::string ManufacturerId(std::uint64_t value) {
  if (value == 0) return "Unknown";
  return "Bank " + std::to_string((value & 0x7F) + 1) + ", Hex " + HexValue((value >> 8) & 0xFF);
}

std::string MaximumCapacity(std::uint64_t value) {  // kB
  return value == 0x80000000 ? "see Extended Maximum Capacity" : SizeText(value);
}

// Addresses in kB: the first byte of the first kB, the last byte of the last.
std::string FirstByteOfKilobyte(std::uint64_t value) {
  return HexAddress(value * 1024);
}
std::string LastByteOfKilobyte(std::uint64_t value) {
  return HexAddress(value * 1024 + 1023);
}

constexpr MeaningRow kMeanings[] = {
    {41, "Device Type", DeviceStatusAndType},
    {10, "Device * Type", DeviceStatusAndType},
    {17, "Size", DeviceSize},
    {17, "Speed", TransferRate},
    {17, "Configured Memory Clock Speed", TransferRate},
    {17, "Total Width", Width},
    {17, "Data Width", Width},
    {17, "Attributes", Rank},
    {17, "Module Manufacturer ID", ManufacturerId},
    {17, "Memory Subsystem Controller Manufacturer ID", ManufacturerId},
    {16, "Maximum Capacity", MaximumCapacity},
    {19, "Starting Address", FirstByteOfKilobyte},
    {19, "Ending Address", LastByteOfKilobyte},
    {20, "Starting Address", FirstByteOfKilobyte},
    {20, "Ending Address", LastByteOfKilobyte},
};

bool FieldMatches(std::string_view pattern, const std::string& field) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == field;
  return field.size() > pattern.size() - 1 && field.starts_with(pattern.substr(0, star)) &&
         field.ends_with(pattern.substr(star + 1));
}

}  // namespace

std::string ValueMeaning(std::uint8_t type, const std::string& field, std::uint64_t value) {
  if (const EnumeratedValue e = Enumeration(type, field, value); e.enumerated) {
    if (type == 3 && field == "Type" && e.defined && (value & 0x80) != 0) {
      return e.name + ", lock present";
    }
    return e.name;
  }
  for (const MeaningRow& row : kMeanings) {
    if (row.type == type && FieldMatches(row.field, field)) return row.meaning(value);
  }
  return "";
}

}  // namespace tools

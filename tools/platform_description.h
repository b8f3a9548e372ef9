// A platform description: everything the simulated firmware offers the driver on one board.
// docs/platform-description.md documents the YAML format; LoadPlatformDescription reads it
// strictly (unknown fields, wrong types and missing files are errors naming file, line and field)
// and resolves every referenced file, so a loaded description is complete bytes and values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/driver_settings.h"
#include "driver/platform/uefi_types.h"
#include "tools/hex.h"

namespace tools {

// Where the table image comes from and what it holds.
struct TableImage {
  enum class Source { Inline, RawFile, Volume };
  Source source = Source::Inline;
  std::string origin;  // for reports: "12 structures written in examples/platform.yaml"
  Bytes table;         // the raw table (for a volume: the table found in it), spare bytes included
  Bytes volume;        // the firmware volume offered to the driver
  EFI_GUID subtype{};  // sub-type GUID in front of the table in the section
  bool volumeHasTable = true;  // false: a volume without the table image file or its section
  // What was done to the table on the way in ("... one is appended"), for standard error.
  std::vector<std::string> notes;
  // Where the description gives the table ("FILE:LINE:COL: table.image") and, for structures
  // written inline, each structure ("FILE:LINE:COL: table.structures[3]"), in table order.
  std::string where;
  std::vector<std::string> structureWhere;
  // The file the table was read from ("my-board.bin", "board.fv, table image file"); empty for
  // structures written inline.
  std::string file;
  // The form it was read in ("dump with an SMBIOS 3.x entry point") and the SMBIOS version its
  // entry point gives ("3.2"; empty when the form carries none).
  std::string form;
  std::string version;

  // Where structure `index` of the table is written, for a message about the byte at `offset` in
  // it: the description's line for a structure written inline ("FILE:LINE:COL:
  // table.structures[3]"), otherwise the file and the offset ("my-board.bin: offset 0x0374").
  std::string Site(std::size_t index, std::size_t offset) const;
};

// Refuses (InputError naming the description's line) a table the driver's load would refuse:
// handles used twice or reserved, or an end-of-table structure sealing finds no handle for (no
// handle is free from the last structure's handle plus one up to 0xFFFD).
void CheckTableLoads(const TableImage& table);

// The BoardInfoProtocol record the board-specific driver produces.
struct BoardRecord {
  bool present = true;
  // The board driver is dispatched after the SMBIOS driver: start-up finds no BoardInfoProtocol,
  // which is installed before ready-to-boot.
  bool dispatchedAfterDriver = false;
  bool onboardDeviceUpdate = false;
  bool onboardExtUpdate = false;
  std::uint8_t slotCount = 0;
  std::uint8_t onboardDeviceCount = 0;
  std::uint8_t memoryArrayCount = 0;
  std::uint8_t onboardExtCount = 0;
  std::vector<std::uint8_t> devicesPerArray;
};

// SPD contents of the module answering ReadSpdByte at an SMBus address.
struct SpdModule {
  std::uint64_t smbusAddress = 0;
  Bytes spd;
  std::string origin;  // "examples/spd/kingston-ddr3.bin" or "hex in FILE"
  std::string where;   // "FILE:LINE:COL: spd.modules[0]"
};

struct Variable {
  std::string name;  // "SLOTS DATA", "PlatformLang", ...
  EFI_GUID vendor{};
  Bytes data;
};

struct LegacyParties {
  bool region2 = true;                         // EFI_LEGACY_REGION2_PROTOCOL
  bool bios = true;                            // EFI_LEGACY_BIOS_PROTOCOL with the CSM16
  bool imageService = true;                    // LegacyImageProtocol
  std::uint32_t compatibilityTable = 0xFE000;  // where "$EFI" stands
  std::string compatibilityTableWhere;         // "FILE:LINE:COL: legacy.compatibility_table"
};

struct Fault {
  enum class Kind { Service, SpdRead, Csm16Error, ModulePlacement };
  Kind kind = Kind::Service;
  std::string service;             // Service: a trace name ("AllocatePool", "ReadSection", ...)
  unsigned nth = 0;                // Service: the nth call from the driver's start; 0: every call
  EFI_STATUS status = 0;           // Service, SpdRead
  std::uint64_t smbusAddress = 0;  // SpdRead
  std::optional<std::uint64_t> offset;  // SpdRead: one SPD byte, or every byte
  std::uint16_t ax = 0;                 // Csm16Error: the AX that function 6 returns
  std::string where;                    // "FILE:LINE:COL" of the entry, for reports
};

struct PlatformDescription {
  std::filesystem::path file;
  std::string name;
  // The driver's build settings the board is built with (all off unless the description's
  // settings section says otherwise): the linked driver boots with them, and the driver image
  // the tools dispatch is the one built with them.
  DriverSettings settings = BuildDriverSettings();
  std::string settingsWhere;  // "FILE:LINE:COL: settings", empty when the section is absent
  TableImage table;
  BoardRecord board;
  std::vector<SpdModule> spd;
  enum class SpdHob { Absent, FromModules, Raw };
  SpdHob spdHob = SpdHob::Absent;
  Bytes spdHobData;     // Raw: the HOB's data
  bool hobList = true;  // the HOB list configuration table entry
  std::vector<Variable> variables;
  LegacyParties legacy;
  // The firmware's pool and pages lie above 4 GiB (sim::FirmwareOptions::memoryAbove4GiB).
  bool memoryAbove4GiB = false;
  std::vector<Fault> faults;
  // Where "MEMORY DATA" is written, and each of its sockets (array i, socket j) when written as
  // fields: "FILE:LINE:COL: variables.memory[0].sockets[1]".
  std::string memoryDataWhere;
  std::vector<std::vector<std::string>> memorySocketWhere;
};

// Reads and checks a description. Throws InputError with one message naming file and line.
PlatformDescription LoadPlatformDescription(const std::filesystem::path& file);

// A table image file in any of the forms tools/table_file.h reads (a raw table, a dump with a
// 2.x or 3.x entry point, a folder of tables), checked as the driver will walk it, offered in a
// volume with the sub-type GUID given. Throws InputError naming the file and the offset of the
// first problem; its notes say what was done to the table on the way in.
TableImage LoadTableFile(const std::filesystem::path& file, const EFI_GUID& subtype);
// A firmware volume file; its table, when it holds one, is checked the same way.
TableImage LoadVolumeTable(const std::filesystem::path& file);

// Status names and values ("EFI_NOT_FOUND").
std::optional<EFI_STATUS> StatusFromName(const std::string& name);

// "MEMORY DATA": one 218-byte record per memory array, array i at i * 218.
//   offset       size  field                          slot field  size
//   0            4     Maximum Capacity (kB)          +0          2     Total Width
//   21           4     Starting Address (kB)          +2          2     Size (MB; 0: empty)
//   25           4     Ending Address (kB)            +4          1     Device Set
//   29           1     Partition Width                +5          1     Memory Type
//   30           8     Extended Starting Address      +6          2     Speed
//   38           8     Extended Ending Address        +8          4     Extended Size
//   48 + 33*j    16    device slot j (j = 0..3)       +12         2     Configured Clock Speed
//   178 + 8*j    8     SMBus address of slot j        +14         2     Type Detail
//   210          8     Extended Maximum Capacity
inline constexpr std::size_t kMemoryArrayRecordSize = 218;
inline constexpr std::size_t kArrayDeviceSlots = 48;
inline constexpr std::size_t kArrayDeviceSlotStride = 33;
inline constexpr std::size_t kArraySmbusAddresses = 178;
inline constexpr std::size_t kArraySmbusAddressStride = 8;
inline constexpr std::size_t kArrayDeviceSlotCount = 4;
inline constexpr std::size_t kSlotSize = 2;
inline constexpr std::size_t kSlotMemoryType = 5;
// The size of one SPD HOB record per device slot.
inline constexpr std::size_t kDimmSpdRecordSize = 63;
// The most data a GUID-extension HOB holds: its 16-bit HobLength less the 24-byte header, the
// data padded to whole 8-byte units.
inline constexpr std::size_t kMaxGuidHobData = (0xFFFF - 24) / 8 * 8;

}  // namespace tools

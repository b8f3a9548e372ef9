// What the driver's memory update will do on a board, worked out from its description before the
// boot: which type-17 structure each socket's update reaches, and the module strings it writes
// into it in place. The tools warn from it where the table image's structures cannot take what
// the update writes (a placeholder too short, a string that is not there, a field naming another
// string than the one written).
//
// The update finds its structures with one cursor: for each memory array (as many as
// board.memory_array_count and the whole records of "MEMORY DATA" give) the next type 16, then
// the next type 19, then one type 17 per socket (board.devices_per_array, at most four). A
// populated socket whose module is DDR2 or DDR3 (or DDR4 or DDR5, for a driver built to decode
// them: settings.ddr4_ddr5) gets three strings written by position in the string-set: the
// manufacturer into the 3rd, the serial number into the 4th, the part number (18 characters;
// DDR4 20, DDR5 30) into the 6th. Each text overwrites the existing string character by character;
// the NUL never moves, so a shorter string keeps only what fits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/platform_description.h"
#include "tools/table_findings.h"
#include "tools/table_image.h"

namespace tools {

// The records of the SPD HOB, one 63-byte DimmSpdRecord per device slot the board declares, in
// slot order, taken from the module at the slot's SMBus address in "MEMORY DATA" (zeros for an
// empty socket or a slot without a module).
Bytes BuildSpdHobRecords(const PlatformDescription& d);

struct MemorySocket {
  std::size_t array = 0;           // i
  std::size_t socket = 0;          // j, within the array
  std::size_t socketIndex = 0;     // among every socket the board declares: its SPD HOB record
  std::size_t structureIndex = 0;  // the type 17 the update fills, in the walk
  bool populated = false;          // "MEMORY DATA" gives the socket a size
  std::uint64_t smbusAddress = 0;  // where its module's SPD answers
};

struct MemoryArray {
  std::size_t array = 0;           // i
  std::size_t structureIndex = 0;  // the type 16 the update fills, in the walk
};

struct MemoryUpdateReach {
  bool runs = false;  // the board record and "MEMORY DATA" are there, and the update reads it
  std::vector<MemoryArray> arrays;    // each array whose type 16 the update finds, in order
  std::vector<MemorySocket> sockets;  // each socket whose type 17 the update finds, in order
};
MemoryUpdateReach ModelMemoryUpdate(const PlatformDescription& d, const TableWalk& walk);

// One string the memory update writes in place.
struct StringWrite {
  std::string what;              // "manufacturer", "serial number", "part number"
  std::size_t position = 0;      // in the string-set, from 1
  std::uint8_t namingField = 0;  // the field that names that string in the table image's layout
  std::string text;              // what is written, before any truncation
  std::string source;            // where the text comes from: "the SPD at SMBus address 0xA0"
};

// The strings written into the structure of one socket: none for an empty socket or a module
// of a type the driver does not decode (or whose bytes cannot be read at all).
std::vector<StringWrite> SocketStringWrites(const PlatformDescription& d, const MemorySocket& s);

// Each write against the structure: a position beyond its strings (nothing is written), a string
// shorter than the text (what it will read), and a naming field that names another string.
std::vector<TableFinding> CheckStringWrites(const WalkedStructure& structure,
                                            std::size_t structureIndex,
                                            std::span<const StringWrite> writes);

// Every such finding of the board: for each type-17 structure the memory update fills, the
// strings it writes against what the table holds.
std::vector<TableFinding> ModuleStringFindings(const PlatformDescription& d, const TableWalk& walk);

}  // namespace tools

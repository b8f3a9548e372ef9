// The boot models' view of the live structure table: its buffer as the driver holds it (spare
// bytes included), the structures found in it by the walk of sim/table_model.h, the string-set
// of a structure, and the bridge to sim::TableModel, the one model of the table's edits (the
// insertion with an automatic handle, the replacement under a handle, the handle rules) and of
// the entry points that describe it.
//
// A structure: Type (u8), Length (u8, header included), Handle (u16), the formatted area up to
// Length, then the string-set, which ends at the first pair of NUL bytes from Length on. The
// table ends with the first structure of type 127.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "sim/table_model.h"

namespace fuzz::model {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kEndOfTableType = 127;
inline constexpr std::uint16_t kEnumerationHandle = 0xFFFE;  // no structure may hold it
inline constexpr std::uint16_t kAutomaticHandle = 0xFFFF;    // asks an insertion for a handle

// Little-endian fields of `width` bytes (1 to 8).
std::uint64_t Get(const Bytes& bytes, std::size_t offset, std::size_t width);
void Put(Bytes& bytes, std::size_t offset, std::size_t width, std::uint64_t value);

struct Structure {
  std::size_t offset;  // from the table's first byte
  std::size_t span;    // formatted area and string-set
  std::uint8_t type;
  std::uint8_t length;
  std::uint16_t handle;
};

// The strings of a structure, each as [first byte, its NUL), in order. A string-set that opens
// with a NUL but does not close there holds an empty first string.
std::vector<std::pair<std::size_t, std::size_t>> Strings(const Bytes& table, const Structure& s);

// The live table as the models follow it.
struct TableState {
  Bytes buffer;               // BufferLength bytes (the capacity in the legacy region)
  std::uint16_t highest = 0;  // HighestHandle: the end-of-table handle
  bool reallocated = false;   // an edit replaced the buffer start-up allocated
  bool inLegacyRegion = false;
  std::uintptr_t legacyAddress = 0;           // where the table lives once in the legacy region
  std::vector<Structure> Structures() const;  // the table walks (a failed walk is a model fault)
  Bytes InUse() const;                        // the bytes in use
};

// The table as sim::TableModel holds it: its structures, its buffer length (in the legacy region
// the capacity, edited in place). The registry is not the boot models' concern.
sim::TableModel TableModelOf(const TableState& table);
// The table after an edit made on that model: its bytes in use, then the rest of the buffer
// (outside the legacy region the new buffer's bytes after the table, which are not the table's,
// modelled as zeros; inside it what the area held), and its end-of-table handle.
void Adopt(TableState& table, const sim::TableModel& model);

}  // namespace fuzz::model

// The models' own view of a structure table, written apart from the driver: a bounded walk by
// the span rule, the figures an entry point carries, the string-set of a structure, and the two
// edits the start-up and ready-to-boot models need (an insertion with an automatic handle, and
// the replacement of a structure under its handle), with the handle rules the driver follows.
//
// A structure: Type (u8), Length (u8, header included), Handle (u16), the formatted area up to
// Length, then the string-set, which ends at the first pair of NUL bytes from Length on. The
// table ends with the first structure of type 127.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace fuzz::model {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kEndOfTableType = 127;
inline constexpr std::uint16_t kEnumerationHandle = 0xFFFE;  // no structure may hold it
inline constexpr std::uint16_t kAutomaticHandle = 0xFFFF;    // asks an insertion for a handle
inline constexpr std::size_t kMaxTableLength = 0xFFFF;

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

// The structures from offset 0 through the first end-of-table structure, all within the first
// `limit` bytes; nullopt when they do not walk to one there (a Length below 4, a header or a
// string-set running past the limit).
std::optional<std::vector<Structure>> Walk(const Bytes& table, std::size_t limit);

// What the 2.x entry point says of a table: bytes in use (end-of-table structure included),
// structures (the same), and the largest span before the end-of-table structure.
struct Figures {
  std::size_t used = 0;
  std::size_t count = 0;
  std::size_t largest = 0;
  bool operator==(const Figures&) const = default;
};
Figures Measure(const std::vector<Structure>& structures);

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

// An edit as the models plan it: the status it ends with and, on success, the table after it.
struct PlannedEdit {
  std::uint32_t status = 0;  // EFI_STATUS value: 0, or EfiError(...)
  Bytes buffer;              // the new buffer (outside the legacy region its length changed)
  std::uint16_t highest = 0;
  std::uint16_t assigned = 0;  // the handle the record received
  bool Succeeded() const { return status == 0; }
};

// The end-of-table handle after an insertion of `inserted` into a table whose end-of-table
// handle is `highest`: the lowest handle from one more than the larger of the two that no
// structure but the end-of-table one holds (`except`, when given, is left out: a structure a
// replacement takes out), below 0xFFFE; nullopt when there is none.
std::optional<std::uint16_t> RaisedHandle(const std::vector<Structure>& structures,
                                          std::uint16_t highest, std::uint16_t inserted,
                                          std::optional<std::size_t> except = std::nullopt);

// TableInsert of a record (exactly one structure, not an end-of-table one) with an automatic
// handle: it lands just before the end-of-table structure with the end-of-table handle, which
// rises. Refusals (EFI_OUT_OF_RESOURCES): no handle to raise to, a buffer outside the legacy
// region that would pass 65535 bytes, too little free space inside it. Allocation failures are
// the caller's to model.
PlannedEdit PlanAutomaticInsert(const TableState& table, const Bytes& record);

// The replacement of the structure at `index` by a record under the structure's handle: the
// record lands before the first other structure with a higher handle (or the end-of-table
// structure), and the end-of-table handle rises as for an insertion of that handle.
PlannedEdit PlanReplace(const TableState& table, std::size_t index, const Bytes& record);

}  // namespace fuzz::model

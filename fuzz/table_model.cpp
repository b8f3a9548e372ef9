#include "fuzz/table_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace fuzz::model {

namespace {

constexpr std::uint32_t kOutOfResources = 0x80000000u | 9;  // EFI_OUT_OF_RESOURCES
constexpr std::size_t kHeaderSize = 4;

[[noreturn]] void ModelFault(const char* what) {
  std::fprintf(stderr, "table model: %s\n", what);
  std::abort();
}

std::set<std::uint16_t> HeldHandles(const std::vector<Structure>& structures,
                                    std::optional<std::size_t> except) {
  std::set<std::uint16_t> held;
  for (std::size_t i = 0; i + 1 < structures.size(); ++i) {
    if (i != except) held.insert(structures[i].handle);
  }
  return held;
}

}  // namespace

std::uint64_t Get(const Bytes& bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;)
    value = value << 8 | bytes.at(offset + i);
  return value;
}

void Put(Bytes& bytes, std::size_t offset, std::size_t width, std::uint64_t value) {
  for (std::size_t i = 0; i < width; ++i, value >>= 8)
    bytes.at(offset + i) = static_cast<std::uint8_t>(value);
}

std::optional<std::vector<Structure>> Walk(const Bytes& table, std::size_t limit) {
  limit = std::min(limit, table.size());
  std::vector<Structure> structures;
  std::size_t at = 0;
  while (at + kHeaderSize <= limit) {
    const std::uint8_t length = table[at + 1];
    if (length < kHeaderSize) return std::nullopt;
    std::size_t end = at + length;  // the first of the closing NUL pair
    while (end + 1 < limit && !(table[end] == 0 && table[end + 1] == 0))
      ++end;
    if (end + 1 >= limit) return std::nullopt;
    structures.push_back(Structure{at, end + 2 - at, table[at], length,
                                   static_cast<std::uint16_t>(Get(table, at + 2, 2))});
    if (table[at] == kEndOfTableType) return structures;
    at = end + 2;
  }
  return std::nullopt;
}

Figures Measure(const std::vector<Structure>& structures) {
  Figures figures;
  for (const Structure& s : structures) {
    figures.used += s.span;
    ++figures.count;
    if (s.type != kEndOfTableType) figures.largest = std::max(figures.largest, s.span);
  }
  return figures;
}

std::vector<std::pair<std::size_t, std::size_t>> Strings(const Bytes& table, const Structure& s) {
  std::vector<std::pair<std::size_t, std::size_t>> strings;
  const std::size_t setStart = s.offset + s.length;
  const std::size_t closing = s.offset + s.span - 1;  // the second NUL of the closing pair
  // A string-set of exactly two NULs holds no string; otherwise every NUL before the last one
  // ends a string.
  if (closing == setStart + 1 && table[setStart] == 0) return strings;
  std::size_t begin = setStart;
  for (std::size_t p = setStart; p < closing; ++p) {
    if (table[p] == 0) {
      strings.emplace_back(begin, p);
      begin = p + 1;
    }
  }
  return strings;
}

std::vector<Structure> TableState::Structures() const {
  std::optional<std::vector<Structure>> walked = Walk(buffer, buffer.size());
  if (!walked) ModelFault("the modelled table does not walk");
  return *walked;
}

Bytes TableState::InUse() const {
  const Figures figures = Measure(Structures());
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(figures.used));
}

std::optional<std::uint16_t> RaisedHandle(const std::vector<Structure>& structures,
                                          std::uint16_t highest, std::uint16_t inserted,
                                          std::optional<std::size_t> except) {
  const std::set<std::uint16_t> held = HeldHandles(structures, except);
  for (std::uint32_t h = std::max<std::uint32_t>(highest, inserted) + 1; h < kEnumerationHandle;
       ++h) {
    if (!held.contains(static_cast<std::uint16_t>(h))) return static_cast<std::uint16_t>(h);
  }
  return std::nullopt;
}

namespace {

// The table rebuilt from pieces of the old one and the record, with the end-of-table handle
// set; `length` is the new buffer length (outside the legacy region) or the capacity.
PlannedEdit Assemble(const TableState& table,
                     const std::vector<std::pair<std::size_t, std::size_t>>& before,
                     const Bytes& record, std::uint16_t assigned,
                     const std::vector<std::pair<std::size_t, std::size_t>>& after,
                     std::uint16_t raised, std::size_t length) {
  Bytes used;
  for (auto [from, to] : before)
    used.insert(used.end(), table.buffer.begin() + from, table.buffer.begin() + to);
  const std::size_t placed = used.size();
  used.insert(used.end(), record.begin(), record.end());
  Put(used, placed + 2, 2, assigned);
  for (auto [from, to] : after)
    used.insert(used.end(), table.buffer.begin() + from, table.buffer.begin() + to);
  std::optional<std::vector<Structure>> walked = Walk(used, used.size());
  if (!walked) ModelFault("an edit left a table that does not walk");
  Put(used, walked->back().offset + 2, 2, raised);

  PlannedEdit edit;
  edit.assigned = assigned;
  edit.highest = raised;
  // Outside the legacy region the bytes after the table are not the table's: they are modelled
  // as zeros and never compared. Inside it they keep what the area held.
  edit.buffer = table.inLegacyRegion ? table.buffer : Bytes(length, 0);
  std::copy(used.begin(), used.end(), edit.buffer.begin());
  return edit;
}

PlannedEdit Refused() {
  PlannedEdit edit;
  edit.status = kOutOfResources;
  return edit;
}

}  // namespace

PlannedEdit PlanAutomaticInsert(const TableState& table, const Bytes& record) {
  const std::vector<Structure> structures = table.Structures();
  const Figures figures = Measure(structures);
  const std::optional<std::uint16_t> raised =
      RaisedHandle(structures, table.highest, table.highest);
  if (!raised) return Refused();
  std::size_t length = table.buffer.size();
  if (table.inLegacyRegion) {
    if (figures.used + record.size() > length) return Refused();
  } else {
    length += record.size();
    if (length > kMaxTableLength) return Refused();
  }
  const std::size_t end = structures.back().offset;
  return Assemble(table, {{0, end}}, record, table.highest, {{end, figures.used}}, *raised, length);
}

PlannedEdit PlanReplace(const TableState& table, std::size_t index, const Bytes& record) {
  const std::vector<Structure> structures = table.Structures();
  const Figures figures = Measure(structures);
  const Structure& old = structures.at(index);
  const std::optional<std::uint16_t> raised =
      RaisedHandle(structures, table.highest, old.handle, index);
  if (!raised) return Refused();
  std::size_t length = table.buffer.size();
  if (table.inLegacyRegion) {
    if (figures.used - old.span + record.size() > length) return Refused();
  } else {
    length = length - old.span + record.size();
    if (length > kMaxTableLength) return Refused();
  }
  // The first other structure with a higher handle, or the end-of-table structure.
  std::size_t landing = structures.size() - 1;
  for (std::size_t i = 0; i + 1 < structures.size(); ++i) {
    if (i != index && structures[i].handle > old.handle) {
      landing = i;
      break;
    }
  }
  const std::size_t at = structures[landing].offset;
  const std::size_t from = old.offset;
  const std::size_t to = old.offset + old.span;
  if (at < from) {
    return Assemble(table, {{0, at}}, record, old.handle, {{at, from}, {to, figures.used}}, *raised,
                    length);
  }
  return Assemble(table, {{0, from}, {to, at}}, record, old.handle, {{at, figures.used}}, *raised,
                  length);
}

}  // namespace fuzz::model

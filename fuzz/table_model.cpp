#include "fuzz/table_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace fuzz::model {

namespace {

[[noreturn]] void ModelFault(const char* what) {
  std::fprintf(stderr, "table model: %s\n", what);
  std::abort();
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
  const std::optional<std::vector<sim::ModelBytes>> walked =
      sim::WalkStructures(buffer.data(), buffer.size());
  if (!walked) ModelFault("the modelled table does not walk");
  std::vector<Structure> structures;
  std::size_t at = 0;
  for (const sim::ModelBytes& s : *walked) {
    structures.push_back(
        Structure{at, s.size(), s[0], s[1], static_cast<std::uint16_t>(s[2] | s[3] << 8)});
    at += s.size();
  }
  return structures;
}

Bytes TableState::InUse() const {
  const Structure end = Structures().back();
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(end.offset + end.span));
}

sim::TableModel TableModelOf(const TableState& table) {
  sim::ImageModel image;
  image.acceptable = true;
  const std::optional<std::vector<sim::ModelBytes>> walked =
      sim::WalkStructures(table.buffer.data(), table.buffer.size());
  if (!walked) ModelFault("the modelled table does not walk");
  image.structures = *walked;
  image.length = table.buffer.size();
  sim::TableModel model(image, nullptr);
  if (table.inLegacyRegion) model.MoveToLegacyArea(static_cast<std::uint16_t>(table.buffer.size()));
  return model;
}

void Adopt(TableState& table, const sim::TableModel& model) {
  const sim::ModelBytes& used = model.Bytes();
  Bytes buffer = table.inLegacyRegion ? table.buffer : Bytes(model.BufferLength(), 0);
  if (used.size() > buffer.size()) ModelFault("an edit left more bytes than its buffer holds");
  std::copy(used.begin(), used.end(), buffer.begin());
  table.buffer = std::move(buffer);
  table.highest = model.EndHandle();
}

}  // namespace fuzz::model

/*
 * Checks and table readers for the fuzz targets, working on raw table bytes without the driver's
 * own walking code. Shapes and StructureBytes both go through WalkSpans, which finds each
 * structure's end and stops at type 127, so the two agree on where structures begin and end.
 */
#include "fuzz/fuzz_checks.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void Fail(const std::string& message) {
  std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
  std::abort();
}

void CheckSound(const sim::Firmware& fw, const sim::InvariantOptions& options, const char* when) {
  const std::vector<std::string> violations = sim::CheckInvariants(fw, options);
  if (!violations.empty()) Fail(std::string(when) + ":\n" + sim::FormatViolations(violations));
}

namespace {

// Calls `visit(offset, span)` for each structure through the end-of-table one; false when the
// table does not walk inside the limit.
template <typename Visit>
bool WalkSpans(const std::uint8_t* base, std::size_t limit, Visit visit) {
  std::size_t at = 0;
  // Testing limit >= 4 first keeps limit - 4 from wrapping below zero.
  while (limit >= 4 && at <= limit - 4) {
    const std::size_t length = base[at + 1];
    if (length < 4) return false;
    // The search for the closing NUL pair starts behind the formatted area, whose fields may hold
    // zeros. With length 4 and no strings, the pair is at 4 and 5 and the span is 6.
    std::size_t p = at + length;
    while (p + 1 < limit && !(base[p] == 0 && base[p + 1] == 0))
      ++p;
    if (p + 1 >= limit) return false;
    visit(at, p + 2 - at);
    if (base[at] == 127) return true;
    at = p + 2;
  }
  return false;
}

}  // namespace

std::vector<Shape> Shapes(const std::uint8_t* base, std::size_t limit) {
  std::vector<Shape> shapes;
  const bool complete = WalkSpans(base, limit, [&](std::size_t at, std::size_t span) {
    const std::uint8_t* s = base + at;
    Shape shape{s[0], s[1], static_cast<std::uint16_t>(s[2] | s[3] << 8), {}};
    for (std::size_t i = s[1]; i < span; ++i) {
      if (s[i] == 0) shape.nuls.push_back(i);
    }
    shapes.push_back(shape);
  });
  // Structures seen before a broken one are discarded, so a partial walk never passes for a table.
  if (!complete) shapes.clear();
  return shapes;
}

std::vector<std::vector<std::uint8_t>> StructureBytes(const std::uint8_t* base, std::size_t limit) {
  std::vector<std::vector<std::uint8_t>> all;
  WalkSpans(base, limit, [&](std::size_t at, std::size_t span) {
    if (base[at] != 127) all.emplace_back(base + at, base + at + span);
  });
  return all;
}

void RelockLegacyRegion(sim::Firmware& fw) {
  // Faults go first, since one still armed could make this Lock fail too.
  fw.ClearFaults();
  if (EFI_LEGACY_REGION2_PROTOCOL* region = fw.LegacyRegionInterface()) {
    region->Lock(region, static_cast<UINT32>(sim::kLegacyRegionBase),
                 static_cast<UINT32>(sim::kLegacyRegionEnd - sim::kLegacyRegionBase), nullptr);
  }
}

}  // namespace fuzz

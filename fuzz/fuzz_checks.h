// What the fuzz targets check after each step: the invariant checker's verdict (abort with the
// violations on stderr), and the shapes of the structures of a table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/invariants.h"

namespace fuzz {

// Prints the message and aborts: libFuzzer keeps the input that got here.
[[noreturn]] void Fail(const std::string& message);

// Aborts when the driver's state breaks an invariant.
void CheckSound(const sim::Firmware& fw, const sim::InvariantOptions& options, const char* when);

// One structure as the dynamic updates must leave it: type, length, handle, span and where
// each NUL of its string-set stands.
struct Shape {
  std::uint8_t type;
  std::uint8_t length;
  std::uint16_t handle;
  std::vector<std::size_t> nuls;  // offsets from the structure's start
  bool operator==(const Shape&) const = default;
};

// The structures of a table through its end-of-table structure, within `limit` bytes; empty
// when it does not walk.
std::vector<Shape> Shapes(const std::uint8_t* base, std::size_t limit);

// The whole bytes of every structure (end-of-table structure excluded), in table order.
std::vector<std::vector<std::uint8_t>> StructureBytes(const std::uint8_t* base, std::size_t limit);

// Every page of the legacy region locked again (after a fault made a Lock fail).
void RelockLegacyRegion(sim::Firmware& fw);

}  // namespace fuzz

// Shared set-up of the dynamic update tests: a driver on the simulated firmware with the board
// record kept as start-up keeps it, and small helpers over table images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "driver/core/driver_state.h"
#include "driver/dynamic/dynamic.h"
#include "driver/platform/uefi_guids.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/table_builder.h"

namespace dynamic_test {

using support::Bytes;

class DynamicTest : public ::testing::Test {
 protected:
  DynamicTest() = default;
  explicit DynamicTest(sim::FirmwareOptions options) : d(options) {}
  // Locates BoardInfoProtocol through the boot services, as start-up does, and clears the
  // trace so that each test sees only its own calls.
  void SetUp() override;

  sim::Firmware& Fw() { return d.Fw(); }
  BoardInfoProtocol& Board() { return d.Fw().BoardInfo().Record(); }
  // Loads the table as the live table and returns its bytes as loaded (sealed).
  Bytes Load(const Bytes& table);
  void SetPlatformVariable(const std::u16string& name, Bytes data);
  // Boot-services pool blocks still outstanding.
  std::size_t OutstandingBootBlocks();
  // The n-th (from 1) structure of the type in the live table.
  UINT8* LiveStructure(std::uint8_t type, int n = 1);

  support::DriverFixture d;
};

// Offset of the n-th (from 1) structure of the type in a table image.
std::size_t StructureOffset(const Bytes& table, std::uint8_t type, int n = 1);
// Little-endian stores into a table image, for building expected tables.
void Put16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void Put32(Bytes& bytes, std::size_t offset, std::uint32_t value);
void Put64(Bytes& bytes, std::size_t offset, std::uint64_t value);
// Overwrites string `position` (from 1) of the structure at `structure` with `text`, which must
// have the existing string's length.
void PutString(Bytes& table, std::size_t structure, int position, const std::string& text);
// Service names of the trace, with every GetVariable labelled by its variable name:
// "GetVariable SLOTS DATA".
std::vector<std::string> LabelledTrace(const sim::Firmware& fw);
// A gtest parameter name made of a case's readable name.
std::string CaseName(const std::string& name);
// Text padded with blanks to `width`.
std::string Padded(const std::string& text, std::size_t width);

// Test parameters print as their case name, so that test listings (and the CTest names made
// from them) stay the same from build to build instead of showing the case's bytes.
namespace {
template <typename Case>
requires requires(const Case& c) {
  std::string(c.name);
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}
}  // namespace

}  // namespace dynamic_test

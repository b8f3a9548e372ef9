/*
 * Brings the driver to the state the dynamic update tests start from and supplies the tools for
 * writing expected table images by hand. SetUp leaves the located board protocol in gDriver and an
 * empty trace. A test then loads a table, edits the returned copy with the Put helpers at offsets
 * from StructureOffset, and compares it with the live table after an update. The offsets hold for
 * both images, because string writes keep their length.
 */
#include "tests/dynamic/dynamic_fixture.h"

#include <cctype>
#include <stdexcept>

#include "driver/platform/kept_firmware.h"

namespace dynamic_test {

void DynamicTest::SetUp() {
  void* board = nullptr;
  EFI_GUID guid = kBoardInfoProtocolGuid;
  // A failed assertion returns from SetUp here, so a null board pointer is not stored and gtest
  // skips the test body.
  ASSERT_EQ(gFirmware.BootServices->LocateProtocol(&guid, nullptr, &board), EFI_SUCCESS);
  gDriver.Dynamic.BoardInfo = static_cast<BoardInfoProtocol*>(board);
  d.Fw().ClearTrace();
}

Bytes DynamicTest::Load(const Bytes& table) {
  d.LoadTable(table);
  return d.TableBytes();
}

void DynamicTest::SetPlatformVariable(const std::u16string& name, Bytes data) {
  d.Fw().SetVariable(name, kPlatformDataVariableGuid, std::move(data));
}

std::size_t DynamicTest::OutstandingBootBlocks() {
  return d.Fw().OutstandingBlocks(EfiBootServicesData).size();
}

UINT8* DynamicTest::LiveStructure(std::uint8_t type, int n) {
  return gDriver.Core.Table.Base + StructureOffset(d.TableBytes(), type, n);
}

std::size_t StructureOffset(const Bytes& table, std::uint8_t type, int n) {
  auto walked = support::Walk(table.data(), table.size());
  if (!walked) throw std::logic_error("StructureOffset: malformed table");
  for (const support::WalkedStructure& s : *walked) {
    // The count drops only on a type match: with n = 2 the first match leaves 1 and the second
    // returns.
    if (s.type == type && --n == 0) return s.offset;
  }
  throw std::logic_error("StructureOffset: no such structure");
}

void Put16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  for (int i = 0; i < 2; ++i)
    bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
void Put32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
void Put64(Bytes& bytes, std::size_t offset, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutString(Bytes& table, std::size_t structure, int position, const std::string& text) {
  // Byte 1 is the length of the formatted area, so the strings start right behind it.
  std::size_t p = structure + table.at(structure + 1);
  for (int n = 1; n < position; ++n) {
    while (table.at(p) != 0)
      ++p;
    ++p;
  }
  std::size_t length = 0;
  while (table.at(p + length) != 0)
    ++length;
  // Another length would move the structures behind this one and spoil offsets already taken.
  if (length != text.size()) throw std::logic_error("PutString: length differs from " + text);
  std::copy(text.begin(), text.end(), table.begin() + static_cast<std::ptrdiff_t>(p));
}

std::vector<std::string> LabelledTrace(const sim::Firmware& fw) {
  std::vector<std::string> labels;
  for (const sim::TraceEntry& entry : fw.Trace()) {
    std::string label = entry.service;
    if (entry.service == "GetVariable") {
      std::size_t open = entry.detail.find('"');
      // Without an opening quote, open + 1 wraps to 0; this search then finds nothing either.
      std::size_t close = entry.detail.find('"', open + 1);
      if (open != std::string::npos && close != std::string::npos) {
        label += ' ';  // appended in pieces: " " + string trips GCC 12's -Wrestrict at -O3
        label += entry.detail.substr(open + 1, close - open - 1);
      }
    }
    labels.push_back(label);
  }
  return labels;
}

std::string CaseName(const std::string& name) {
  std::string out = name;
  for (char& ch : out) {
    // The cast matters because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return out;
}

std::string Padded(const std::string& text, std::size_t width) {
  std::string out = text;
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace dynamic_test

// UpdateMemoryDevices over the live table, with "MEMORY DATA" in the variable store and the
// modules' SPD data in the SPD HOB or behind ReadSpdByte. Every test compares the whole table
// with one built from the loaded table by the writes the update owns.
#include <array>
#include <cstring>
#include <optional>

#include "driver/platform/driver_settings.h"
#include "sim/board_data.h"
#include "tests/dynamic/dynamic_fixture.h"

namespace dynamic_test {
namespace {

using support::Table;

// ---- "MEMORY DATA" ------------------------------------------------------------------------------

// Bytes of a record that name nothing the update reads.
constexpr std::uint8_t kUnnamed = 0xEE;

// A populated slot, its values distinct from the table image's.
sim::MemoryDeviceSlot PopulatedSlot() {
  sim::MemoryDeviceSlot slot;
  slot.totalWidth = 0x0055;
  slot.size = 0x1000;
  slot.deviceSet = 0x01;
  slot.memoryType = 0x18;
  slot.speed = 1333;
  slot.extendedSize = 0x00012345;
  slot.configuredClockSpeed = 1066;
  // Nonzero on purpose: ExpectSlot takes 0 to mean that the image's Type Detail stays.
  slot.typeDetail = 0x0080;
  return slot;
}

// Size 0 is what marks a socket as empty. The other values stay those of a populated slot, so a
// test can tell which of them are still written (total width, device set, Type Detail) and which
// give way to fixed values (memory type, speed).
sim::MemoryDeviceSlot EmptySlot() {
  sim::MemoryDeviceSlot slot = PopulatedSlot();
  slot.size = 0;
  return slot;
}

// Array i of a test: four populated slots, its own capacities and SMBus addresses.
sim::MemoryArrayRecord Array(int i) {
  sim::MemoryArrayRecord a;
  // Adding i to several values keeps the arrays apart, so a record applied to the wrong array
  // shows up in the table comparison.
  a.maximumCapacity = 0x00400000 + static_cast<std::uint32_t>(i);
  a.startingAddress = 0x00000010 + static_cast<std::uint32_t>(i);
  a.endingAddress = 0x003FFFFF;
  a.partitionWidth = static_cast<std::uint8_t>(2 + i);
  a.extendedStartingAddress = 0x1122334455667788;
  a.extendedEndingAddress = 0x8877665544332211;
  a.slots.fill(PopulatedSlot());
  // Array 0 gets 0xA0, 0xA2, 0xA4 and 0xA6, array 1 starts at 0xB0. With no address shared, a
  // module attached to one socket cannot answer for another.
  for (std::size_t j = 0; j < 4; ++j)
    a.smbusAddresses[j] = 0xA0 + 0x10 * i + 2 * j;
  a.extendedMaximumCapacity = 0x0000000200000000 + static_cast<std::uint64_t>(i);
  return a;
}

// ---- Table structures, SMBIOS 2.7 layouts, image values distinct from everything written ------

// Physical Memory Array (Length 0x17). Image Memory Error Correction 5 (single-bit ECC).
Bytes ArrayFields() {
  // These bytes follow the four-byte structure header, so index 2 lands at offset 0x06. The image
  // value 5 there differs from both results the tests expect, 3 and 6, which makes a missing write
  // visible. 11 + 8 bytes plus the header give Length 0x17.
  Bytes f = {0x03, 0x03, 0x05, 0x11, 0x11, 0x11, 0x11, 0xFE, 0xFF, 0x02, 0x00};
  f.insert(f.end(), 8, 0x22);
  return f;
}
// Memory Array Mapped Address (Length 0x1F).
Bytes MappedFields() {
  // Offsets 0x04 to 0x0B hold the two 32-bit addresses, 0x0C the handle 0x1000 of the array, 0x0E
  // the partition width, and 0x0F to 0x1E the two 64-bit addresses: 27 bytes plus the header make
  // 0x1F.
  Bytes f;
  f.reserve(8 + 3 + 16);  // reserved first: growing by inserts trips GCC 12 at -O3
  f.assign(8, 0x33);
  f.insert(f.end(), {0x00, 0x10, 0x01});
  f.insert(f.end(), 16, 0x55);
  return f;
}
// Memory Device (Length 0x22).
constexpr std::uint16_t kImageTotalWidth = 0x7777;
constexpr std::uint16_t kImageDataWidth = 0x6666;
constexpr std::uint8_t kImageAttributes = 0x0F;
Bytes DeviceFields() {
  // With the header in front, the first byte sits at offset 0x04. The values 1 to 6 at 0x10, 0x11
  // and 0x17 to 0x1A are string numbers and must match the order of kDeviceStrings; the byte at
  // 0x1B is the image's attributes value 0x0F.
  return {0x00, 0x10, 0xFE, 0xFF, 0x77, 0x77, 0x66, 0x66, 0x99, 0x99, 0x09, 0x00, 1,    2,    0x0F,
          0xAA, 0xAA, 0xBB, 0xBB, 3,    4,    5,    6,    0x0F, 0xCC, 0xCC, 0xCC, 0xCC, 0xDD, 0xDD};
}
// The strings are replaced in place, so these widths fix how much room the new text has. Expected
// values are padded with blanks up to them: a serial of 8 hex digits gets two blanks, an 18-byte
// part number two more.
constexpr std::size_t kManufacturerWidth = 20;
constexpr std::size_t kSerialWidth = 10;
constexpr std::size_t kPartWidth = 20;
// Position in this list is the string number. ExpectStrings replaces numbers 3, 4 and 6; the other
// three must come through an update unchanged.
const std::vector<std::string> kDeviceStrings = {"DIMM_A1",
                                                 "BANK 0",
                                                 std::string(kManufacturerWidth, 'M'),
                                                 std::string(kSerialWidth, 'S'),
                                                 "AssetTag",
                                                 std::string(kPartWidth, 'P')};

Table& AddArray(Table& t, std::uint16_t handle) {
  return t.Add(16, handle, ArrayFields());
}
Table& AddMapped(Table& t, std::uint16_t handle) {
  return t.Add(19, handle, MappedFields());
}
Table& AddDevice(Table& t, std::uint16_t handle) {
  return t.Add(17, handle, DeviceFields(), kDeviceStrings);
}

// ---- SPD data -----------------------------------------------------------------------------------

struct Module {
  std::uint8_t type = 11;  // SPD byte 2
  // Both generations' decoding bytes exist in each module. Those of the other generation stay 0
  // and are still copied into the record and the SPD image.
  std::uint8_t ddr2Byte5 = 0, ddr2Byte6 = 0, ddr2Byte11 = 0, ddr2Byte14 = 0;
  std::uint8_t ddr3Byte7 = 0, ddr3Byte8 = 0;
  Bytes manufacturer;  // DDR2: bytes 64..71; DDR3: bytes 117, 118
  std::string vendor;  // the name expected for it
  Bytes serial = {0x12, 0x34, 0xAB, 0xCD};
  std::string part = "M378B5273CH0-CH9  ";  // 18 bytes
};

// Arguments follow the order in which the update reads the bytes, 8 before 7. In byte 8 the low
// three bits give the data width as 8 << code, and bits 3 and 4 tell of an 8-bit extension: 0x0B
// is code 3, 64 bits, plus 8 makes 72. Byte 7 holds the ranks less one in bits 3 to 5, so 0x09
// means 2 ranks.
Module Ddr3(std::uint8_t byte8, std::uint8_t byte7) {
  Module m;
  m.type = 11;
  m.ddr3Byte8 = byte8;
  m.ddr3Byte7 = byte7;
  // The first byte counts the continuation codes in its low seven bits, with parity on top: 0x80
  // means none, so 0xCE is looked up in the first bank.
  m.manufacturer = {0x80, 0xCE};
  m.vendor = "Samsung";
  return m;
}

// The order is again that of the reads: 6, 14, 5, 11. Byte 6 is the total width and byte 14 the
// check bits, so 72 and 8 leave 64 data bits. The low three bits of byte 5 are the ranks less one:
// 0x61 means 2.
Module Ddr2(std::uint8_t byte6, std::uint8_t byte14, std::uint8_t byte5, std::uint8_t byte11) {
  Module m;
  m.type = 8;
  m.ddr2Byte6 = byte6;
  m.ddr2Byte14 = byte14;
  m.ddr2Byte5 = byte5;
  m.ddr2Byte11 = byte11;
  // This layout spells the continuation codes out: two 0x7F bytes come before the maker's own code
  // 0xFE, and zeros fill the remaining bytes.
  m.manufacturer = {0x7F, 0x7F, 0xFE, 0, 0, 0, 0, 0};
  m.vendor = "Elpida";
  m.serial = {0x0A, 0x0B, 0x0C, 0x0D};
  m.part = "EBE21UE8ACUA-8G-E ";
  return m;
}

Module OtherType() {
  // Byte 8 and byte 7 stay valid DDR3 values, so decoding them by mistake would change the widths
  // and ranks in the table.
  Module m = Ddr3(0x0B, 0x09);
  m.type = 0x0C;  // DDR4: neither decoding applies
  return m;
}

// Byte 7 is 0x01, one rank, where the Samsung modules in the same tests have two. Together with
// the other vendor, serial and part this shows which record a socket was given.
Module Kingston(std::uint8_t byte8) {
  Module m = Ddr3(byte8, 0x01);
  m.manufacturer = {0x01, 0x98};
  m.vendor = "Kingston";
  m.serial = {0x00, 0x00, 0x00, 0x07};
  m.part = "KVR1333D3N9/2G    ";
  return m;
}

void CopyInto(Bytes& out, std::size_t offset, const Bytes& bytes) {
  // The copy overwrites and does not grow the output, so out must already reach offset +
  // bytes.size().
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}
void CopyInto(Bytes& out, std::size_t offset, const std::string& text) {
  CopyInto(out, offset, Bytes(text.begin(), text.end()));
}

// DimmSpdRecord of a module (all zero for an empty socket).
Bytes Record(const std::optional<Module>& module) {
  // The size follows from the last field: the DDR3 part number starts at 45 and takes 18 bytes,
  // ending at 63. An empty socket still takes up a full record, which keeps later sockets at their
  // index.
  Bytes r(63, 0);
  if (!module) return r;
  const Module& m = *module;
  r[0] = m.type;
  r[1] = m.ddr2Byte5;
  r[2] = m.ddr2Byte6;
  r[3] = m.ddr3Byte7;
  r[4] = m.ddr3Byte8;
  r[5] = m.ddr2Byte11;
  r[8] = m.ddr2Byte14;
  // Type 8 fills the DDR2 fields at 9 to 38; other types, including the one that is not decoded,
  // use the DDR3 fields from 39 on. The unused group stays zero.
  if (m.type == 8) {
    CopyInto(r, 9, m.manufacturer);
    CopyInto(r, 17, m.part);
    CopyInto(r, 35, m.serial);
  } else {
    r[39] = m.manufacturer.at(0);
    r[40] = m.manufacturer.at(1);
    CopyInto(r, 41, m.serial);
    CopyInto(r, 45, m.part);
  }
  return r;
}

// The module's SPD as ReadSpdByte serves it.
Bytes SpdImage(const Module& m) {
  // Same module, different places: here the values sit at their real SPD offsets, whereas Record
  // packs them. A value added to one function needs its counterpart in the other, or the record
  // and module runs of DecodeTest no longer describe the same module.
  Bytes spd(256, 0);
  spd[2] = m.type;
  spd[5] = m.ddr2Byte5;
  spd[6] = m.ddr2Byte6;
  spd[7] = m.ddr3Byte7;
  spd[8] = m.ddr3Byte8;
  spd[11] = m.ddr2Byte11;
  spd[14] = m.ddr2Byte14;
  if (m.type == 8) {
    CopyInto(spd, 64, m.manufacturer);
    CopyInto(spd, 73, m.part);
    CopyInto(spd, 95, m.serial);
  } else {
    spd[117] = m.manufacturer.at(0);
    spd[118] = m.manufacturer.at(1);
    CopyInto(spd, 122, m.serial);
    CopyInto(spd, 128, m.part);
  }
  return spd;
}

const EFI_GUID kOtherHobGuid = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};

std::string SerialText(const Bytes& serial) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : serial) {
    // High digit first and leading zeros kept: 0x0A, 0x0B, 0x0C, 0x0D gives "0A0B0C0D", and four
    // bytes always give 8 digits.
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// ---- Expected tables ----------------------------------------------------------------------------

void ExpectArray(Bytes& t, std::size_t array, std::optional<std::size_t> mapped,
                 const sim::MemoryArrayRecord& a, std::uint8_t errorCorrection) {
  // The callers expect 6 unless a decoded module of the array lacks ECC, which gives 3. With no
  // module decoded the value is still 6, not the image's 5.
  t[array + 0x06] = errorCorrection;
  Put32(t, array + 0x07, a.maximumCapacity);
  Put64(t, array + 0x0F, a.extendedMaximumCapacity);
  if (mapped) {
    Put32(t, *mapped + 0x04, a.startingAddress);
    Put32(t, *mapped + 0x08, a.endingAddress);
    t[*mapped + 0x0E] = a.partitionWidth;
    Put64(t, *mapped + 0x0F, a.extendedStartingAddress);
    Put64(t, *mapped + 0x17, a.extendedEndingAddress);
  }
}

// Call this before ExpectDecoded. Both write the total width at 0x08, and the SPD value has to
// win: 0x0055 from the slot becomes 72 once the module is decoded.
void ExpectSlot(Bytes& t, std::size_t device, const sim::MemoryDeviceSlot& s) {
  Put16(t, device + 0x0C, s.size);
  Put32(t, device + 0x1C, s.extendedSize);
  Put16(t, device + 0x20, s.configuredClockSpeed);
  Put16(t, device + 0x08, s.totalWidth);
  t[device + 0x0F] = s.deviceSet;
  if (s.typeDetail != 0) Put16(t, device + 0x13, s.typeDetail);
  // An empty socket gets memory type 2, speed 0 and attributes 0 whatever the slot says. A
  // populated one leaves the attributes alone, so they stay at the image's 0x0F unless the SPD
  // supplies the ranks.
  if (s.size == 0) {
    t[device + 0x12] = 2;
    Put16(t, device + 0x15, 0);
    t[device + 0x1B] = 0;
  } else {
    t[device + 0x12] = s.memoryType;
    Put16(t, device + 0x15, s.speed);
  }
}

// SPD-derived fields; nullopt: the field keeps what the slot data or the image gave it.
struct Decoded {
  std::optional<std::uint16_t> totalWidth;
  std::optional<std::uint16_t> dataWidth;
  std::optional<std::uint8_t> attributes;
};

void ExpectDecoded(Bytes& t, std::size_t device, const Decoded& d) {
  if (d.totalWidth) Put16(t, device + 0x08, *d.totalWidth);
  // No slot value exists for the data width. Without a decoded one the image's 0x6666 remains.
  if (d.dataWidth) Put16(t, device + 0x0A, *d.dataWidth);
  if (d.attributes) t[device + 0x1B] = *d.attributes;
}

void ExpectStrings(Bytes& t, std::size_t device, const Module& m) {
  PutString(t, device, 3, Padded(m.vendor, kManufacturerWidth));
  PutString(t, device, 4, Padded(SerialText(m.serial), kSerialWidth));
  PutString(t, device, 6, Padded(m.part, kPartWidth));
}

enum class SpdSource { Record, Module };
// Prints the source by name (not as the enum's bytes) in test listings.
void PrintTo(SpdSource source, std::ostream* os) {
  *os << (source == SpdSource::Record ? "Record" : "Module");
}

// The name of a (case, SPD source) test: "DDR3_x72_ECC_record".
constexpr auto CaseAndSourceName = [](const auto& info) {
  return CaseName(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == SpdSource::Record ? "_record" : "_module");
};

// Tests load the table first, then declare the arrays, store the variable and supply the SPD data,
// and call Update last. The expected bytes are a copy of the loaded ones, so edits to them do not
// reach the live table.
class MemoryTest : public DynamicTest {
 protected:
  using DynamicTest::DynamicTest;

  // The board record declares `count` memory arrays with these sockets each; nothing else.
  void DeclareArrays(std::uint8_t count, const std::vector<std::uint8_t>& devicesPerArray) {
    // The count and the socket list are independent, so a test can declare no arrays and still
    // list a socket.
    sim::BoardCounts counts;
    counts.memoryArrayCount = count;
    counts.devicesPerArray = devicesPerArray;
    sim::WriteBoardCounts(counts, Board());
  }
  void SetMemoryData(const std::vector<sim::MemoryArrayRecord>& arrays) {
    SetPlatformVariable(u"MEMORY DATA", sim::EncodeMemoryData(arrays, kUnnamed));
  }
  // The SPD HOB with one record per declared socket, behind a GUID HOB of another name.
  void AddSpdHob(const std::vector<std::optional<Module>>& sockets) {
    Bytes data;
    for (const auto& m : sockets) {
      // A socket without a module adds 63 zero bytes instead of being left out, since records are
      // matched to sockets by position.
      Bytes r = Record(m);
      data.insert(data.end(), r.begin(), r.end());
    }
    // The decoy is as long as one record and its type byte reads 8. Taking the first GUID HOB
    // without comparing names would decode it as a DDR2 module.
    Fw().AddGuidHob(kOtherHobGuid, Bytes(63, 0x08));
    Fw().AddGuidHob(kSpdHobGuid, data);
  }
  EFI_STATUS Update() { return UpdateMemoryDevices(gDriver.Core.Table.Base); }
  // Offsets of ReadSpdByte calls, in order.
  std::vector<std::uint64_t> SpdReads() {
    std::vector<std::uint64_t> offsets;
    for (const sim::TraceEntry& e : Fw().Trace()) {
      if (e.service != "ReadSpdByte") continue;
      std::size_t at = e.detail.find("offset ");
      // The 7 skips "offset " itself. The number is parsed as hexadecimal and parsing ends at the
      // first character that is no hex digit.
      offsets.push_back(std::stoull(e.detail.substr(at + 7), nullptr, 16));
    }
    return offsets;
  }
};

// One array, one socket: its 16, 19 and 17 structures.
Bytes OneSocketTable() {
  // The order matters: the update searches forward from the array to its mapped address and from
  // there to the devices.
  Table t;
  AddArray(t, 0x1000);
  AddMapped(t, 0x1300);
  AddDevice(t, 0x1700);
  return t.End().Build();
}

// ---- SPD decodings, from the SPD HOB and from the module ----------------------------------------

struct DecodeCase {
  const char* name;
  Module module;
  Decoded decoded;
  std::uint8_t errorCorrection;
};

// A reserved DDR3 width code leaves both widths alone, yet the extension bits still decide the
// error correction: 0x0C gives 6 and 0x07 gives 3. DDR2 byte 11 gives 6 for 0x02 but 3 for 0x06,
// so testing bit 1 alone would not do. The 16-bit case subtracts 72 from 8, and -64 is stored as
// 0xFFC0.
const DecodeCase kDecodeCases[] = {
    {"DDR3 x72 ECC", Ddr3(0x0B, 0x09), {72, 64, 2}, 6},
    {"DDR3 x64 no ECC", Ddr3(0x03, 0x00), {64, 64, 1}, 3},
    {"DDR3 x32 with extension", Ddr3(0x1A, 0x11), {40, 32, 3}, 6},
    {"DDR3 reserved width code with extension", Ddr3(0x0C, 0x09), {{}, {}, 2}, 6},
    {"DDR3 reserved width code without extension", Ddr3(0x07, 0x09), {{}, {}, 2}, 3},
    {"DDR2 x72 ECC", Ddr2(72, 8, 0x61, 0x02), {72, 64, 2}, 6},
    {"DDR2 parity is not ECC", Ddr2(72, 8, 0x61, 0x06), {72, 64, 2}, 3},
    {"DDR2 no ECC", Ddr2(64, 0, 0x00, 0x00), {64, 64, 1}, 3},
    {"DDR2 data width in 16 bits", Ddr2(8, 72, 0x07, 0x02), {8, 0xFFC0, 8}, 6},
    {"neither DDR2 nor DDR3", OtherType(), {}, 6},
};

class DecodeTest : public MemoryTest,
                   public ::testing::WithParamInterface<std::tuple<DecodeCase, SpdSource>> {};

TEST_P(DecodeTest, WritesWidthsRanksErrorCorrectionAndStrings) {
  const auto& [c, source] = GetParam();
  // The expectation starts from the bytes as loaded, so whatever the test does not edit must stay
  // as it was.
  Bytes expected = Load(OneSocketTable());
  DeclareArrays(1, {1});
  sim::MemoryArrayRecord a = Array(0);
  SetMemoryData({a});
  // One source is set up per run. Without an SPD HOB the update turns to ReadSpdByte, where the
  // module answers at the SMBus address of array 0, socket 0.
  if (source == SpdSource::Record) {
    AddSpdHob({c.module});
  } else {
    Fw().BoardInfo().SetSpd(a.smbusAddresses[0], SpdImage(c.module));
  }
  std::size_t device = StructureOffset(expected, 17);
  ExpectArray(expected, StructureOffset(expected, 16), StructureOffset(expected, 19), a,
              c.errorCorrection);
  ExpectSlot(expected, device, a.slots[0]);
  ExpectDecoded(expected, device, c.decoded);
  bool ddr = c.module.type == 8 || c.module.type == 11;
  // The strings are tied to the two decoded types. For another type the image's M, S and P fillers
  // must remain.
  if (ddr) ExpectStrings(expected, device, c.module);
  gDriver.Dynamic.MemoryTypeCode = 2;  // left by an earlier module

  EXPECT_EQ(Update(), EFI_SUCCESS);

  // The code is 1 for DDR2, 2 for DDR3 and 0 for another type. Starting from 2 makes the last case
  // prove that an old value is replaced.
  EXPECT_EQ(gDriver.Dynamic.MemoryTypeCode, c.module.type == 8 ? 1 : c.module.type == 11 ? 2 : 0);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
  std::vector<std::uint64_t> reads = SpdReads();
  if (source == SpdSource::Record) {
    EXPECT_TRUE(reads.empty());
  } else {
    // The type probe, the decoding reads in their order, the probe again, then the strings.
    std::vector<std::uint64_t> leading =
        c.module.type == 8    ? std::vector<std::uint64_t>{2, 6, 14, 5, 11, 2}
        : c.module.type == 11 ? std::vector<std::uint64_t>{2, 8, 7, 2}
                              : std::vector<std::uint64_t>{2, 2};
    // This has to be an ASSERT: with fewer reads, begin() + leading.size() below would run past
    // the end of the vector.
    ASSERT_GE(reads.size(), leading.size());
    EXPECT_EQ(std::vector<std::uint64_t>(reads.begin(), reads.begin() + leading.size()), leading);
    // For DDR modules the string reads follow and just the leading part is compared. Another type
    // must stop after the second probe, so its count is exact.
    if (!ddr) {
      EXPECT_EQ(reads.size(), leading.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest,
                         ::testing::Combine(::testing::ValuesIn(kDecodeCases),
                                            ::testing::Values(SpdSource::Record,
                                                              SpdSource::Module)),
                         CaseAndSourceName);

// ---- A decoding read that fails leaves what depends on it --------------------------------------

struct ReadFailureCase {
  const char* name;
  Module module;
  std::uint64_t failingOffset;
  Decoded decoded;
  std::uint8_t errorCorrection;
  // False just for the unreadable type byte: without a type there is no layout to read the strings
  // from.
  bool strings;
};

// The data width needs bytes 6 and 14, so losing byte 6 keeps both widths, while losing byte 14
// still allows the total of 72. A lost DDR2 byte 11 or DDR3 byte 8 leaves the error correction at
// 6, although the stored values 0x00 and 0x03 would have given 3. Without byte 2 nothing is
// decoded.
const ReadFailureCase kReadFailureCases[] = {
    {"DDR2 byte 6", Ddr2(72, 8, 0x61, 0x00), 6, {{}, {}, 2}, 3, true},
    {"DDR2 byte 14", Ddr2(72, 8, 0x61, 0x00), 14, {72, {}, 2}, 3, true},
    {"DDR2 byte 5", Ddr2(72, 8, 0x61, 0x00), 5, {72, 64, {}}, 3, true},
    {"DDR2 byte 11", Ddr2(72, 8, 0x61, 0x00), 11, {72, 64, 2}, 6, true},
    {"DDR3 byte 8", Ddr3(0x03, 0x09), 8, {{}, {}, 2}, 6, true},
    {"DDR3 byte 7", Ddr3(0x03, 0x09), 7, {64, 64, {}}, 3, true},
    {"memory type byte 2", Ddr3(0x03, 0x09), 2, {}, 6, false},
};

class ReadFailureTest : public MemoryTest, public ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P(ReadFailureTest, FieldsDependingOnAFailedReadKeepTheirValues) {
  const ReadFailureCase& c = GetParam();
  Bytes expected = Load(OneSocketTable());
  DeclareArrays(1, {1});
  sim::MemoryArrayRecord a = Array(0);
  SetMemoryData({a});
  Fw().BoardInfo().SetSpd(a.smbusAddresses[0], SpdImage(c.module));
  // The failure is tied to one address and offset, so the module's other bytes can still be read.
  Fw().BoardInfo().FailSpdRead(a.smbusAddresses[0], c.failingOffset, EFI_DEVICE_ERROR);
  std::size_t device = StructureOffset(expected, 17);
  ExpectArray(expected, StructureOffset(expected, 16), StructureOffset(expected, 19), a,
              c.errorCorrection);
  ExpectSlot(expected, device, a.slots[0]);
  ExpectDecoded(expected, device, c.decoded);
  if (c.strings) ExpectStrings(expected, device, c.module);

  // A failed SPD read does not become the update's status; it costs only the fields that depend on
  // it.
  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFailureTest, ::testing::ValuesIn(kReadFailureCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---- Arrays, sockets and records ----------------------------------------------------------------

TEST_F(MemoryTest, TwoArraysWithOneCursorAndOneRecordPerSocket) {
  Table t;
  AddArray(t, 0x1000);
  AddMapped(t, 0x1300);
  t.Add(32, 0x2000, {0, 0, 0, 0, 0, 0, 0});  // other types may stand between
  AddDevice(t, 0x1700);
  AddDevice(t, 0x1701);
  AddArray(t, 0x1001);
  AddMapped(t, 0x1301);
  AddDevice(t, 0x1702);
  AddDevice(t, 0x1703);
  Bytes expected = Load(t.End().Build());
  DeclareArrays(2, {2, 2});
  sim::MemoryArrayRecord a0 = Array(0);
  sim::MemoryArrayRecord a1 = Array(1);
  a0.slots[1] = EmptySlot();   // its Type Detail is still written
  a1.slots[0].typeDetail = 0;  // 0 keeps the image's Type Detail
  SetMemoryData({a0, a1});
  // Array 0 socket 0 is not ECC; the empty socket's record is consumed all the same, so array 1
  // socket 0 takes the third record.
  const Module m0 = Ddr3(0x03, 0x09);
  const Module m2 = Kingston(0x0B);
  const Module m3 = Ddr2(72, 8, 0x61, 0x02);
  // The second record names a real module although its slot has size 0. If the update decoded it,
  // the widths and strings of the second device would differ from the expectation.
  AddSpdHob({m0, Kingston(0x03), m2, m3});

  // Array 0 gets 3 from m0 alone, whose byte 8 has no extension bits. Array 1 keeps 6 because both
  // of its modules have ECC: the result is per array and does not carry over.
  ExpectArray(expected, StructureOffset(expected, 16, 1), StructureOffset(expected, 19, 1), a0, 3);
  ExpectArray(expected, StructureOffset(expected, 16, 2), StructureOffset(expected, 19, 2), a1, 6);
  std::size_t devices[4];
  for (int i = 0; i < 4; ++i)
    devices[i] = StructureOffset(expected, 17, i + 1);
  ExpectSlot(expected, devices[0], a0.slots[0]);
  ExpectDecoded(expected, devices[0], {64, 64, 2});
  ExpectStrings(expected, devices[0], m0);
  // No decoded values or strings here: an empty socket takes its slot data, and its data width
  // stays that of the image.
  ExpectSlot(expected, devices[1], a0.slots[1]);
  ExpectSlot(expected, devices[2], a1.slots[0]);
  ExpectDecoded(expected, devices[2], {72, 64, 1});
  ExpectStrings(expected, devices[2], m2);
  ExpectSlot(expected, devices[3], a1.slots[1]);
  ExpectDecoded(expected, devices[3], {72, 64, 2});
  ExpectStrings(expected, devices[3], m3);

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
  EXPECT_EQ(gDriver.Dynamic.MemoryTypeCode, 1);  // the last module decoded was DDR2
  // The variable is read once for both arrays into one pool block, and no ReadSpdByte call may
  // appear while the records come from the HOB.
  EXPECT_EQ(LabelledTrace(Fw()),
            (std::vector<std::string>{"AllocatePool", "GetVariable MEMORY DATA", "FreePool"}));
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

TEST_F(MemoryTest, SocketsBeyondFourAreNotWrittenButConsumeTheirRecords) {
  // Array 0 declares 6 sockets (the record describes 4), array 1 none, array 2 one.
  Table t;
  AddArray(t, 0x1000);
  AddMapped(t, 0x1300);
  for (std::uint16_t h = 0x1700; h < 0x1706; ++h)
    AddDevice(t, h);
  AddArray(t, 0x1001);
  AddMapped(t, 0x1301);
  AddDevice(t, 0x1706);  // array 1 has no sockets: this one is passed by
  AddArray(t, 0x1002);
  AddMapped(t, 0x1302);
  AddDevice(t, 0x1707);
  Bytes expected = Load(t.End().Build());
  // Records are counted over declared sockets, not written ones: array 2's socket comes after 6 +
  // 0 records and so takes the seventh.
  DeclareArrays(3, {6, 0, 1});
  std::vector<sim::MemoryArrayRecord> arrays = {Array(0), Array(1), Array(2)};
  SetMemoryData(arrays);
  const Module ecc = Ddr3(0x0B, 0x09);
  // Were either record applied, array 0 would fall from 6 to 3, so the expected 6 also proves that
  // these two are passed over.
  const Module noEcc = Ddr2(64, 0, 0x00, 0x00);  // in the records of sockets 4 and 5 only
  const Module last = Kingston(0x0B);
  AddSpdHob({ecc, ecc, ecc, ecc, noEcc, noEcc, last});

  ExpectArray(expected, StructureOffset(expected, 16, 1), StructureOffset(expected, 19, 1),
              arrays[0], 6);
  // Devices 5 and 6 get no expectation of their own, which means they must keep the image's bytes.
  for (int j = 0; j < 4; ++j) {
    std::size_t device = StructureOffset(expected, 17, j + 1);
    ExpectSlot(expected, device, arrays[0].slots[j]);
    ExpectDecoded(expected, device, {72, 64, 2});
    ExpectStrings(expected, device, ecc);
  }
  // An array without sockets still has its own type 16 and type 19 fields written.
  ExpectArray(expected, StructureOffset(expected, 16, 2), StructureOffset(expected, 19, 2),
              arrays[1], 6);
  ExpectArray(expected, StructureOffset(expected, 16, 3), StructureOffset(expected, 19, 3),
              arrays[2], 6);
  // The eighth device: six belong to array 0, and the seventh follows array 1 and must be skipped
  // on the way to array 2.
  std::size_t device = StructureOffset(expected, 17, 8);
  ExpectSlot(expected, device, arrays[2].slots[0]);
  ExpectDecoded(expected, device, {72, 64, 1});
  ExpectStrings(expected, device, last);

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
}

struct ShortHobCase {
  const char* name;
  std::size_t hobDataBytes;
  bool firstDecoded;
};

// 93 bytes hold one whole record and 30 bytes of the next. The HOB with no data still counts as
// present, so the sockets stay undecoded instead of being read through ReadSpdByte.
const ShortHobCase kShortHobCases[] = {
    {"one and a half records", 63 + 30, true},
    {"one byte short of one record", 62, false},
    {"no data", 0, false},
};

class ShortHobTest : public MemoryTest, public ::testing::WithParamInterface<ShortHobCase> {};

TEST_P(ShortHobTest, SocketWithoutAWholeRecordGetsNoSpdDecoding) {
  const ShortHobCase& c = GetParam();
  Table t;
  AddArray(t, 0x1000);
  AddMapped(t, 0x1300);
  AddDevice(t, 0x1700);
  AddDevice(t, 0x1701);
  Bytes expected = Load(t.End().Build());
  DeclareArrays(1, {2});
  sim::MemoryArrayRecord a = Array(0);
  SetMemoryData({a});
  const Module m = Ddr3(0x0B, 0x09);
  Bytes records = Record(m);
  Bytes second = Record(Ddr3(0x03, 0x09));  // not ECC: would turn the array to 3
  records.insert(records.end(), second.begin(), second.end());
  // Two records make 126 bytes, and this cuts them to the case's size, in the first case through
  // the middle of the second record.
  records.resize(c.hobDataBytes);
  // A HOB of exactly 24 + hobDataBytes bytes: no padding that would complete a record.
  Bytes hob(24, 0);
  // The header is written by hand: type 4 (GUID extension) at 0, the total length at 2, the GUID
  // at 8 and the data from 24. For 62 data bytes the length is 86, which is not a multiple of 8.
  Put16(hob, 0, 4);
  Put16(hob, 2, static_cast<std::uint16_t>(24 + c.hobDataBytes));
  std::memcpy(hob.data() + 8, &kSpdHobGuid, sizeof kSpdHobGuid);
  hob.insert(hob.end(), records.begin(), records.end());
  Fw().AddRawHob(hob);

  // The cut record is of a module without ECC, so the expected 6 shows that its leading bytes were
  // not used either.
  ExpectArray(expected, StructureOffset(expected, 16), StructureOffset(expected, 19), a, 6);
  ExpectSlot(expected, StructureOffset(expected, 17, 1), a.slots[0]);
  ExpectSlot(expected, StructureOffset(expected, 17, 2), a.slots[1]);
  if (c.firstDecoded) {
    ExpectDecoded(expected, StructureOffset(expected, 17, 1), {72, 64, 2});
    ExpectStrings(expected, StructureOffset(expected, 17, 1), m);
  }

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
  EXPECT_TRUE(SpdReads().empty());  // record mode holds for the whole call
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortHobTest, ::testing::ValuesIn(kShortHobCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---- "MEMORY DATA" of every size ----------------------------------------------------------------

struct MemoryDataCase {
  const char* name;
  // The size is that of the stored variable, which need not be a multiple of one array record.
  std::optional<std::size_t> storedBytes;  // nullopt: absent
  EFI_STATUS status;
  std::size_t arraysApplied;
};

// One array record takes 218 bytes, so two declared arrays allow 436. At 437 the read fails with
// EFI_BUFFER_TOO_SMALL and nothing is applied. 318 bytes hold one whole record, so the second
// array keeps its image. 217 bytes hold none, which is still a success, as is an absent variable.
const MemoryDataCase kMemoryDataCases[] = {
    {"absent", std::nullopt, EFI_SUCCESS, 0},
    {"one byte too long", 2 * 218 + 1, EFI_BUFFER_TOO_SMALL, 0},
    {"both records", 2 * 218, EFI_SUCCESS, 2},
    {"one record and a part", 218 + 100, EFI_SUCCESS, 1},
    {"part of one record", 217, EFI_SUCCESS, 0},
};

class MemoryDataTest : public MemoryTest, public ::testing::WithParamInterface<MemoryDataCase> {};

TEST_P(MemoryDataTest, AppliesOnlyWholeArrayRecordsReturned) {
  const MemoryDataCase& c = GetParam();
  Table t;
  for (std::uint16_t i = 0; i < 2; ++i) {
    AddArray(t, 0x1000 + i);
    AddMapped(t, 0x1300 + i);
    AddDevice(t, 0x1700 + i);
  }
  Bytes expected = Load(t.End().Build());
  DeclareArrays(2, {1, 1});
  std::vector<sim::MemoryArrayRecord> arrays = {Array(0), Array(1)};
  // Empty slots keep SPD reads out of the picture. There is no SPD HOB here, and a populated slot
  // would add ReadSpdByte entries to the trace compared below.
  for (sim::MemoryArrayRecord& a : arrays)
    a.slots[0] = EmptySlot();
  if (c.storedBytes) {
    Bytes data = sim::EncodeMemoryData(arrays, kUnnamed);
    // Cuts the encoded records for the short cases and appends filler for the one that is too
    // long.
    data.resize(*c.storedBytes, 0xEE);
    SetPlatformVariable(u"MEMORY DATA", data);
  }
  for (std::size_t i = 0; i < c.arraysApplied; ++i) {
    int n = static_cast<int>(i) + 1;
    ExpectArray(expected, StructureOffset(expected, 16, n), StructureOffset(expected, 19, n),
                arrays[i], 6);
    ExpectSlot(expected, StructureOffset(expected, 17, n), arrays[i].slots[0]);
  }

  EXPECT_EQ(Update(), c.status);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
  // The same three calls are expected for each size, so the buffer is freed on the failing path
  // too.
  EXPECT_EQ(LabelledTrace(Fw()),
            (std::vector<std::string>{"AllocatePool", "GetVariable MEMORY DATA", "FreePool"}));
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryDataTest, ::testing::ValuesIn(kMemoryDataCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---- Structures the cursor passes or misses, structures of older layouts ------------------------

TEST_F(MemoryTest, DeviceBeforeTheMappedAddressIsPassedAndAMissingArrayEndsTheWork) {
  Table t;
  AddArray(t, 0x1000);
  AddDevice(t, 0x1700);  // before the type 19: passed while looking for it
  AddMapped(t, 0x1300);
  AddDevice(t, 0x1701);
  Bytes expected = Load(t.End().Build());
  DeclareArrays(2, {1, 1});  // the second array has no type-16 structure
  std::vector<sim::MemoryArrayRecord> arrays = {Array(0), Array(1)};
  arrays[0].slots[0] = EmptySlot();
  SetMemoryData(arrays);
  ExpectArray(expected, StructureOffset(expected, 16), StructureOffset(expected, 19), arrays[0], 6);
  // The search for devices starts behind the type 19, so the slot goes to the second device, and
  // the first one keeps its image bytes.
  ExpectSlot(expected, StructureOffset(expected, 17, 2), arrays[0].slots[0]);

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
}

TEST_F(MemoryTest, FieldsBeyondAShortStructuresLengthAreNotWritten) {
  // SMBIOS 2.1 Physical Memory Array and Mapped Address (Length 0x0F), SMBIOS 2.3 Memory
  // Device (Length 0x1B: ends with the Part Number string number).
  Bytes arrayFields = ArrayFields();
  // Subtracting the 4 header bytes leaves 11 field bytes. The structure then ends just before the
  // extended maximum capacity at 0x0F, which has no place to go.
  arrayFields.resize(0x0F - 4);
  Bytes mappedFields = MappedFields();
  // The partition width at 0x0E is the last byte kept; both extended addresses lie beyond it.
  mappedFields.resize(0x0F - 4);
  Bytes deviceFields = DeviceFields();
  // This drops the attributes at 0x1B, the extended size at 0x1C and the configured clock speed at
  // 0x20.
  deviceFields.resize(0x1B - 4);
  Bytes expected = Load(Table()
                            .Add(16, 0x1000, arrayFields)
                            .Add(19, 0x1300, mappedFields)
                            .Add(17, 0x1700, deviceFields, kDeviceStrings)
                            .End()
                            .Build());
  DeclareArrays(1, {1});
  sim::MemoryArrayRecord a = Array(0);
  SetMemoryData({a});
  const Module m = Ddr3(0x0B, 0x09);
  AddSpdHob({m});
  std::size_t array = StructureOffset(expected, 16);
  std::size_t mapped = StructureOffset(expected, 19);
  std::size_t device = StructureOffset(expected, 17);
  // The fields are set one by one because ExpectArray and ExpectSlot write the full layout. On
  // these short structures their later stores would land in the strings or in the next structure.
  expected[array + 0x06] = 6;
  Put32(expected, array + 0x07, a.maximumCapacity);
  Put32(expected, mapped + 0x04, a.startingAddress);
  Put32(expected, mapped + 0x08, a.endingAddress);
  expected[mapped + 0x0E] = a.partitionWidth;
  // The decoded 72 is the final value, so the slot's total width does not appear in the
  // expectation. The two ranks do not either, since the attributes field is absent.
  Put16(expected, device + 0x08, 72);
  Put16(expected, device + 0x0A, 64);
  Put16(expected, device + 0x0C, a.slots[0].size);
  expected[device + 0x0F] = a.slots[0].deviceSet;
  expected[device + 0x12] = a.slots[0].memoryType;
  Put16(expected, device + 0x13, a.slots[0].typeDetail);
  Put16(expected, device + 0x15, a.slots[0].speed);
  ExpectStrings(expected, device, m);

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
}

// ---- Failures and the empty board ---------------------------------------------------------------

TEST_F(MemoryTest, FailedAllocationChangesNothing) {
  Bytes before = Load(OneSocketTable());
  DeclareArrays(1, {1});
  SetMemoryData({Array(0)});
  // Fails the first AllocatePool call, which in the other tests comes before the variable is read.
  Fw().FailNthCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Update(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(d.TableBytes(), before);
  // The trace must end there: no GetVariable without a buffer, and no FreePool for a block that
  // was not obtained.
  EXPECT_EQ(Fw().TraceServices(), std::vector<std::string>{"AllocatePool"});
}

TEST_F(MemoryTest, NoArraysSearchesAndWritesNothing) {
  Bytes before = Load(OneSocketTable());
  // The socket count of 1 must have no effect when the array count is 0, even though the table
  // holds structures that would match.
  DeclareArrays(0, {1});
  EXPECT_EQ(Update(), EFI_SUCCESS);
  EXPECT_EQ(d.TableBytes(), before);
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

class NoHobListTest : public MemoryTest {
 protected:
  // The option has to be passed at construction, since the fixture's simulated firmware is built
  // with it before SetUp runs.
  NoHobListTest() : MemoryTest(sim::FirmwareOptions{.hobList = false}) {}
};

TEST_F(NoHobListTest, ReadsTheModulesWhenThereIsNoHobList) {
  Bytes expected = Load(OneSocketTable());
  DeclareArrays(1, {1});
  sim::MemoryArrayRecord a = Array(0);
  SetMemoryData({a});
  const Module m = Ddr3(0x0B, 0x09);
  // The module is attached in the same way as in the module runs of DecodeTest, and the same table
  // is expected: a missing HOB list is handled like a list without the SPD HOB.
  Fw().BoardInfo().SetSpd(a.smbusAddresses[0], SpdImage(m));
  std::size_t device = StructureOffset(expected, 17);
  ExpectArray(expected, StructureOffset(expected, 16), StructureOffset(expected, 19), a, 6);
  ExpectSlot(expected, device, a.slots[0]);
  ExpectDecoded(expected, device, {72, 64, 2});
  ExpectStrings(expected, device, m);

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
  // Confirms the path taken, which the table bytes alone would not show.
  EXPECT_FALSE(SpdReads().empty());
}

// ---- DDR4 and DDR5 modules ----------------------------------------------------------------------

// A module of today: its SPD as ReadSpdByte serves it, 512 (DDR4) or 1024 (DDR5) bytes.
struct TodaysModule {
  const char* name;
  std::uint8_t type;          // SPD byte 2: 0x0C DDR4, 0x12 DDR5
  std::uint8_t busWidth;      // DDR4 byte 13, DDR5 byte 235
  std::uint8_t organization;  // DDR4 byte 12, DDR5 byte 234
  Bytes maker = {0x80, 0xCE};
  std::string vendor = "Samsung";
  Bytes serial = {0x19, 0x49, 0x39, 0x5D};
  std::string part;  // as the module holds it: 20 (DDR4) or 30 (DDR5) bytes
  bool Ddr5() const { return type == 0x12; }
  std::uint64_t IdentificationStart() const { return Ddr5() ? 512 : 320; }
};

TodaysModule Ddr4(std::uint8_t byte13, std::uint8_t byte12) {
  return {"DDR4",
          0x0C,
          byte13,
          byte12,
          {0x80, 0xCE},
          "Samsung",
          {0x19, 0x49, 0x39, 0x5D},
          "M393A8G40CB4-CWE    "};
}
TodaysModule Ddr5(std::uint8_t byte235, std::uint8_t byte234) {
  return {"DDR5",
          0x12,
          byte235,
          byte234,
          {0x04, 0xEF},
          "Team Group",
          {0x01, 0x04, 0xEE, 0xF6},
          "UD5-6000                      "};
}

Bytes TodaysSpd(const TodaysModule& m) {
  Bytes spd(m.Ddr5() ? 1024 : 512, 0);
  spd[2] = m.type;
  spd[m.Ddr5() ? 235 : 13] = m.busWidth;
  spd[m.Ddr5() ? 234 : 12] = m.organization;
  const std::size_t id = m.IdentificationStart();
  CopyInto(spd, id, m.maker);
  CopyInto(spd, id + 5, m.serial);
  CopyInto(spd, id + 9, m.part);
  return spd;
}

// The module's DimmSpdRecord: its type byte, and the DDR2/DDR3 fields filled with bytes that
// decode as a non-ECC DDR3 module of another maker, which the driver must not take.
Bytes TodaysRecord(const TodaysModule& m) {
  Module ddr3 = Ddr3(0x03, 0x00);
  ddr3.manufacturer = {0x01, 0x98};
  Bytes r = Record(ddr3);
  r[0] = m.type;
  return r;
}

// A Memory Device of the given Length (at least the SMBIOS 2.7 one), its fields past 0x22 all
// 0x77, with strings long enough for what DDR4 and DDR5 modules give.
constexpr std::size_t kTodaysPartWidth = 32;
const std::vector<std::string> kTodaysDeviceStrings = {"DIMM_A1",
                                                       "BANK 0",
                                                       std::string(kManufacturerWidth, 'M'),
                                                       std::string(kSerialWidth, 'S'),
                                                       "AssetTag",
                                                       std::string(kTodaysPartWidth, 'P')};
Bytes TodaysDeviceTable(std::uint8_t length) {
  Bytes fields = DeviceFields();
  fields.resize(length - 4, 0x77);
  Table t;
  AddArray(t, 0x1000);
  AddMapped(t, 0x1300);
  t.Add(17, 0x1700, fields, kTodaysDeviceStrings);
  return t.End().Build();
}

void ExpectTodaysStrings(Bytes& t, std::size_t device, const TodaysModule& m) {
  PutString(t, device, 3, Padded(m.vendor, kManufacturerWidth));
  PutString(t, device, 4, Padded(SerialText(m.serial), kSerialWidth));
  PutString(t, device, 6, Padded(m.part, kTodaysPartWidth));
}

DriverSettings DecodingDdr4Ddr5(bool on) {
  DriverSettings settings = BuildDriverSettings();
  settings.DecodeDdr4Ddr5 = on ? 1 : 0;
  return settings;
}

// The reads of one such module in the update: the type probe, the two decoding bytes, the
// maker's two bytes when the structure has a Module Manufacturer ID, the probe again, then the
// strings (maker, serial number, part number).
std::vector<std::uint64_t> TodaysReads(const TodaysModule& m, bool manufacturerId) {
  const std::uint64_t id = m.IdentificationStart();
  std::vector<std::uint64_t> reads = {2, m.Ddr5() ? 235u : 13u, m.Ddr5() ? 234u : 12u};
  if (manufacturerId) reads.insert(reads.end(), {id, id + 1});
  reads.insert(reads.end(), {2, id, id + 1});
  for (std::uint64_t i = 5; i < 9 + m.part.size(); ++i)
    reads.push_back(id + i);
  return reads;
}

// The one array's fields and its one socket's slot fields in the expected table of a
// one-socket test; returns the socket's Memory Device.
std::size_t ExpectOneSocket(Bytes& expected, const sim::MemoryArrayRecord& a,
                            std::uint8_t errorCorrection) {
  ExpectArray(expected, StructureOffset(expected, 16), StructureOffset(expected, 19), a,
              errorCorrection);
  const std::size_t device = StructureOffset(expected, 17);
  ExpectSlot(expected, device, a.slots[0]);
  return device;
}

class TodaysMemoryTest : public MemoryTest {
 protected:
  explicit TodaysMemoryTest(bool decoding = true)
      : MemoryTest(sim::FirmwareOptions{.driverSettings = DecodingDdr4Ddr5(decoding)}) {}
  // One array, one socket, its module at the array's first SMBus address and, in record mode,
  // its record in the SPD HOB.
  sim::MemoryArrayRecord OneModule(const TodaysModule& m, SpdSource source) {
    DeclareArrays(1, {1});
    sim::MemoryArrayRecord a = Array(0);
    SetMemoryData({a});
    Fw().BoardInfo().SetSpd(a.smbusAddresses[0], TodaysSpd(m));
    if (source == SpdSource::Record) {
      Fw().AddGuidHob(kSpdHobGuid, TodaysRecord(m));
    }
    return a;
  }
};

struct TodaysDecodeCase {
  const char* name;
  TodaysModule module;
  Decoded decoded;
  std::uint8_t errorCorrection;
};

const TodaysDecodeCase kTodaysDecodeCases[] = {
    {"DDR4 registered x72 ECC 2 ranks", Ddr4(0x0B, 0x08), {72, 64, 2}, 6},
    {"DDR4 unbuffered x64 2 ranks", Ddr4(0x03, 0x09), {64, 64, 2}, 3},
    {"DDR4 x32 with extension 1 rank", Ddr4(0x0A, 0x00), {40, 32, 1}, 6},
    {"DDR4 reserved width code with extension", Ddr4(0x0C, 0x18), {{}, {}, 4}, 6},
    {"DDR5 two 32-bit sub-channels", Ddr5(0x22, 0x00), {64, 64, 1}, 3},
    {"DDR5 4-bit ECC per sub-channel", Ddr5(0x2A, 0x08), {72, 64, 2}, 6},
    {"DDR5 8-bit ECC per sub-channel", Ddr5(0x32, 0x08), {80, 64, 2}, 6},
    {"DDR5 one 32-bit sub-channel 3 ranks", Ddr5(0x02, 0x10), {32, 32, 3}, 3},
    {"DDR5 reserved extension code", Ddr5(0x3A, 0x00), {{}, {}, 1}, 6},
    {"DDR5 reserved sub-channel count", Ddr5(0x4A, 0x00), {{}, {}, 1}, 6},
    {"DDR5 reserved width code", Ddr5(0x2C, 0x00), {{}, {}, 1}, 6},
    {"DDR5 reserved bit 7 is not read", Ddr5(0xA2, 0x40), {64, 64, 1}, 3},
};

class TodaysDecodeTest
    : public TodaysMemoryTest,
      public ::testing::WithParamInterface<std::tuple<TodaysDecodeCase, SpdSource>> {};

// Both SPD sources make the same reads of the module and write the same table.
TEST_P(TodaysDecodeTest, WritesWidthsRanksErrorCorrectionAndStringsFromTheModule) {
  const auto& [c, source] = GetParam();
  Bytes expected = Load(TodaysDeviceTable(0x22));
  sim::MemoryArrayRecord a = OneModule(c.module, source);
  std::size_t device = ExpectOneSocket(expected, a, c.errorCorrection);
  ExpectDecoded(expected, device, c.decoded);
  ExpectTodaysStrings(expected, device, c.module);

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
  EXPECT_EQ(gDriver.Dynamic.MemoryTypeCode, c.module.Ddr5() ? 4 : 3);
  EXPECT_EQ(SpdReads(), TodaysReads(c.module, false));
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TodaysDecodeTest,
                         ::testing::Combine(::testing::ValuesIn(kTodaysDecodeCases),
                                            ::testing::Values(SpdSource::Record,
                                                              SpdSource::Module)),
                         CaseAndSourceName);

class WithoutTodaysDecodingTest
    : public TodaysMemoryTest,
      public ::testing::WithParamInterface<std::tuple<TodaysDecodeCase, SpdSource>> {
 protected:
  WithoutTodaysDecodingTest() : TodaysMemoryTest(false) {}
};

// A driver built without the setting treats them as any module that is neither DDR2 nor DDR3:
// the slot's fields only, no strings, no error correction change, no SMBIOS 3.2 field.
TEST_P(WithoutTodaysDecodingTest, KeepsWhatMemoryDataGives) {
  const auto& [c, source] = GetParam();
  Bytes expected = Load(TodaysDeviceTable(0x54));
  sim::MemoryArrayRecord a = OneModule(c.module, source);
  ExpectOneSocket(expected, a, 6);

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
  EXPECT_EQ(gDriver.Dynamic.MemoryTypeCode, 0);
  const std::vector<std::uint64_t> probes =
      source == SpdSource::Record ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{2, 2};
  EXPECT_EQ(SpdReads(), probes);
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutTodaysDecodingTest,
                         ::testing::Combine(::testing::ValuesIn(kTodaysDecodeCases),
                                            ::testing::Values(SpdSource::Record,
                                                              SpdSource::Module)),
                         CaseAndSourceName);

// ---- The SMBIOS 3.2 fields, where the structure's Length reaches them ---------------------------

struct TechnologyCase {
  const char* name;
  std::uint8_t length;
  bool technology;      // Memory Technology (0x28, 1 byte) inside
  bool manufacturerId;  // Module Manufacturer ID (0x2C, 2 bytes) inside
};

const TechnologyCase kTechnologyCases[] = {
    {"SMBIOS 2.8 length", 0x28, false, false},
    {"Memory Technology only", 0x29, true, false},
    {"one byte short of Module Manufacturer ID", 0x2D, true, false},
    {"Module Manufacturer ID just inside", 0x2E, true, true},
    {"SMBIOS 3.2 length", 0x54, true, true},
    {"SMBIOS 3.3 length", 0x5C, true, true},
};

class TechnologyTest
    : public TodaysMemoryTest,
      public ::testing::WithParamInterface<std::tuple<TechnologyCase, TodaysModule>> {};

TEST_P(TechnologyTest, WritesMemoryTechnologyAndModuleManufacturerIdInsideTheLength) {
  const auto& [c, module] = GetParam();
  Bytes expected = Load(TodaysDeviceTable(c.length));
  sim::MemoryArrayRecord a = OneModule(module, SpdSource::Module);
  std::size_t device = ExpectOneSocket(expected, a, 6);
  ExpectDecoded(expected, device, {72, 64, 2});  // both modules: ECC, 2 ranks
  ExpectTodaysStrings(expected, device, module);
  if (c.technology) expected[device + 0x28] = 0x03;  // DRAM
  if (c.manufacturerId) {
    expected[device + 0x2C] = module.maker[0];
    expected[device + 0x2D] = module.maker[1];
  }

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
  EXPECT_EQ(SpdReads(), TodaysReads(module, c.manufacturerId));
}

INSTANTIATE_TEST_SUITE_P(Cases, TechnologyTest,
                         ::testing::Combine(::testing::ValuesIn(kTechnologyCases),
                                            ::testing::Values(Ddr4(0x0B, 0x08), Ddr5(0x2A, 0x08))),
                         [](const auto& info) {
                           return CaseName(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST_F(TodaysMemoryTest, Ddr3ModuleGetsNoSmbios32Fields) {
  Bytes expected = Load(TodaysDeviceTable(0x54));
  DeclareArrays(1, {1});
  sim::MemoryArrayRecord a = Array(0);
  SetMemoryData({a});
  const Module m = Kingston(0x0B);
  Fw().BoardInfo().SetSpd(a.smbusAddresses[0], SpdImage(m));
  std::size_t device = ExpectOneSocket(expected, a, 6);
  ExpectDecoded(expected, device, {72, 64, 1});
  PutString(expected, device, 3, Padded(m.vendor, kManufacturerWidth));
  PutString(expected, device, 4, Padded(SerialText(m.serial), kSerialWidth));
  PutString(expected, device, 6, Padded(m.part, kTodaysPartWidth));

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
}

// ---- A read of a DDR4 or DDR5 module that fails
// ---------------------------------------------------

struct TodaysReadFailureCase {
  const char* name;
  TodaysModule module;
  std::uint64_t failingOffset;
  Decoded decoded;
  std::uint8_t errorCorrection;
  bool technology;      // Memory Technology written
  bool manufacturerId;  // Module Manufacturer ID written
  bool manufacturer;    // the Manufacturer string written
  bool strings;         // the serial and part number strings written
};

const TodaysReadFailureCase kTodaysReadFailureCases[] = {
    {"DDR4 byte 13", Ddr4(0x03, 0x08), 13, {{}, {}, 2}, 6, true, true, true, true},
    {"DDR4 byte 12", Ddr4(0x03, 0x08), 12, {64, 64, {}}, 3, true, true, true, true},
    {"DDR5 byte 235", Ddr5(0x22, 0x08), 235, {{}, {}, 2}, 6, true, true, true, true},
    {"DDR5 byte 234", Ddr5(0x22, 0x08), 234, {64, 64, {}}, 3, true, true, true, true},
    {"DDR4 maker code 321", Ddr4(0x0B, 0x08), 321, {72, 64, 2}, 6, true, false, false, true},
    {"DDR5 maker bank 512", Ddr5(0x2A, 0x08), 512, {72, 64, 2}, 6, true, false, false, true},
    {"memory type byte 2", Ddr4(0x03, 0x08), 2, {}, 6, false, false, false, false},
};

class TodaysReadFailureTest
    : public TodaysMemoryTest,
      public ::testing::WithParamInterface<std::tuple<TodaysReadFailureCase, SpdSource>> {};

TEST_P(TodaysReadFailureTest, FieldsDependingOnAFailedReadKeepTheirValues) {
  const auto& [c, source] = GetParam();
  Bytes expected = Load(TodaysDeviceTable(0x54));
  sim::MemoryArrayRecord a = OneModule(c.module, source);
  Fw().BoardInfo().FailSpdRead(a.smbusAddresses[0], c.failingOffset, EFI_DEVICE_ERROR);
  std::size_t device = ExpectOneSocket(expected, a, c.errorCorrection);
  ExpectDecoded(expected, device, c.decoded);
  if (c.technology) expected[device + 0x28] = 0x03;
  if (c.manufacturerId) {
    expected[device + 0x2C] = c.module.maker[0];
    expected[device + 0x2D] = c.module.maker[1];
  }
  if (c.manufacturer) PutString(expected, device, 3, Padded(c.module.vendor, kManufacturerWidth));
  if (c.strings) {
    PutString(expected, device, 4, Padded(SerialText(c.module.serial), kSerialWidth));
    PutString(expected, device, 6, Padded(c.module.part, kTodaysPartWidth));
  }

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, TodaysReadFailureTest,
                         ::testing::Combine(::testing::ValuesIn(kTodaysReadFailureCases),
                                            ::testing::Values(SpdSource::Record,
                                                              SpdSource::Module)),
                         CaseAndSourceName);

// In record mode only the DDR4 and DDR5 modules are read, each at its socket's SMBus address;
// the DDR2 and DDR3 ones come from their records, and every socket consumes its record.
TEST_F(TodaysMemoryTest, RecordModeReadsOnlyTheModulesItsRecordsCannotDescribe) {
  Table t;
  AddArray(t, 0x1000);
  AddMapped(t, 0x1300);
  t.Add(17, 0x1700, DeviceFields(), kTodaysDeviceStrings);
  t.Add(17, 0x1701, DeviceFields(), kTodaysDeviceStrings);
  t.Add(17, 0x1702, DeviceFields(), kTodaysDeviceStrings);
  AddArray(t, 0x1001);
  AddMapped(t, 0x1301);
  t.Add(17, 0x1703, DeviceFields(), kTodaysDeviceStrings);
  Bytes expected = Load(t.End().Build());
  DeclareArrays(2, {3, 1});
  std::vector<sim::MemoryArrayRecord> arrays = {Array(0), Array(1)};
  arrays[0].slots[1] = EmptySlot();
  SetMemoryData(arrays);
  const Module ddr3 = Kingston(0x0B);
  const TodaysModule ddr4 = Ddr4(0x0B, 0x08);
  const TodaysModule ddr5 = Ddr5(0x22, 0x00);  // not ECC: array 1 only gets None
  // The empty socket's module and record would say non-ECC DDR4 if they were read.
  const TodaysModule unread = Ddr4(0x03, 0x00);
  Fw().BoardInfo().SetSpd(arrays[0].smbusAddresses[0], SpdImage(ddr3));
  Fw().BoardInfo().SetSpd(arrays[0].smbusAddresses[1], TodaysSpd(unread));
  Fw().BoardInfo().SetSpd(arrays[0].smbusAddresses[2], TodaysSpd(ddr4));
  Fw().BoardInfo().SetSpd(arrays[1].smbusAddresses[0], TodaysSpd(ddr5));
  Bytes records = Record(ddr3);
  for (const Bytes& r : {TodaysRecord(unread), TodaysRecord(ddr4), TodaysRecord(ddr5)})
    records.insert(records.end(), r.begin(), r.end());
  Fw().AddGuidHob(kSpdHobGuid, records);

  ExpectArray(expected, StructureOffset(expected, 16, 1), StructureOffset(expected, 19, 1),
              arrays[0], 6);
  ExpectArray(expected, StructureOffset(expected, 16, 2), StructureOffset(expected, 19, 2),
              arrays[1], 3);
  std::size_t devices[4];
  for (int i = 0; i < 4; ++i)
    devices[i] = StructureOffset(expected, 17, i + 1);
  ExpectSlot(expected, devices[0], arrays[0].slots[0]);
  ExpectDecoded(expected, devices[0], {72, 64, 1});
  PutString(expected, devices[0], 3, Padded(ddr3.vendor, kManufacturerWidth));
  PutString(expected, devices[0], 4, Padded(SerialText(ddr3.serial), kSerialWidth));
  PutString(expected, devices[0], 6, Padded(ddr3.part, kTodaysPartWidth));
  ExpectSlot(expected, devices[1], arrays[0].slots[1]);
  ExpectSlot(expected, devices[2], arrays[0].slots[2]);
  ExpectDecoded(expected, devices[2], {72, 64, 2});
  ExpectTodaysStrings(expected, devices[2], ddr4);
  ExpectSlot(expected, devices[3], arrays[1].slots[0]);
  ExpectDecoded(expected, devices[3], {64, 64, 1});
  ExpectTodaysStrings(expected, devices[3], ddr5);

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
  std::vector<std::uint64_t> addresses;
  for (const sim::TraceEntry& e : Fw().Trace()) {
    if (e.service == "ReadSpdByte")
      addresses.push_back(std::stoull(e.detail.substr(8), nullptr, 16));
  }
  std::vector<std::uint64_t> expectedAddresses;
  for (const auto& [address, module] : {std::pair{arrays[0].smbusAddresses[2], ddr4},
                                        std::pair{arrays[1].smbusAddresses[0], ddr5}}) {
    expectedAddresses.insert(expectedAddresses.end(), TodaysReads(module, false).size(), address);
  }
  EXPECT_EQ(addresses, expectedAddresses);
  EXPECT_EQ(gDriver.Dynamic.MemoryTypeCode, 4);
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

TEST_F(TodaysMemoryTest, RecordOfADdr4ModuleThatDoesNotAnswerDecodesNothing) {
  Bytes expected = Load(TodaysDeviceTable(0x54));
  DeclareArrays(1, {1});
  sim::MemoryArrayRecord a = Array(0);
  SetMemoryData({a});
  Fw().AddGuidHob(kSpdHobGuid, TodaysRecord(Ddr4(0x03, 0x08)));
  ExpectOneSocket(expected, a, 6);

  EXPECT_EQ(Update(), EFI_SUCCESS);

  EXPECT_EQ(support::Hex(d.TableBytes()), support::Hex(expected));
  EXPECT_EQ(SpdReads(), (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(gDriver.Dynamic.MemoryTypeCode, 0);
}

}  // namespace
}  // namespace dynamic_test

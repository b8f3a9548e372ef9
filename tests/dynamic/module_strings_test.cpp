// DetectMemoryType and the three module string routines, on a Memory Device structure of the
// live table, with SPD bytes from a DimmSpdRecord or from the module through ReadSpdByte.
#include <optional>

#include "driver/platform/driver_settings.h"

#include "tests/dynamic/dynamic_fixture.h"

namespace dynamic_test {
namespace {

using support::Table;

// The missing-string test spells this address out in its expected trace text as "address 0xA0", so
// the two must change together.
constexpr std::uint64_t kModule = 0xA0;
// Differs from EFI_DEVICE_ERROR, so when two reads are set to fail in one test, the returned
// status tells which of them a routine ran into.
constexpr EFI_STATUS kTimeout = EfiError(18);

// A DimmSpdRecord holding one module's identification bytes.
Bytes IdentificationRecord(std::uint8_t memoryType, const Bytes& manufacturer,
                           const Bytes& serial = {0, 0, 0, 0}, const Bytes& part = Bytes(18, 'X')) {
  // 63 bytes hold both layouts side by side. Type 8 uses 9..16 for the manufacturer, 17..34 for
  // the part and 35..38 for the serial; any other type uses 39..40, 41..44 and 45..62. The copies
  // are not bounded, so an 18-byte part ends exactly at the end of the record and a longer one
  // would run past it.
  Bytes r(63, 0);
  r[0] = memoryType;
  bool ddr2 = memoryType == 8;
  std::copy(manufacturer.begin(), manufacturer.end(), r.begin() + (ddr2 ? 9 : 39));
  std::copy(serial.begin(), serial.end(), r.begin() + (ddr2 ? 35 : 41));
  std::copy(part.begin(), part.end(), r.begin() + (ddr2 ? 17 : 45));
  return r;
}

class StringsTest : public DynamicTest {
 protected:
  using DynamicTest::DynamicTest;
  // One Memory Device structure whose Manufacturer, Serial Number and Part Number strings (3, 4
  // and 6) have the given lengths, followed by a structure of another type with strings.
  Bytes LoadDevice(std::size_t manufacturer, std::size_t serial, std::size_t part) {
    // Fields start after the 4-byte structure header, so each index is the SMBIOS offset minus 4.
    // The structure's Length comes to 0x22.
    Bytes fields(0x22 - 4, 0);
    fields[0x17 - 4] = 3;
    fields[0x18 - 4] = 4;
    // String 5 lies between the serial and part strings and is never expected to change, so a
    // serial number written past its own end shows up in the comparison.
    fields[0x19 - 4] = 5;
    fields[0x1A - 4] = 6;
    // Each of the three strings is filled with its own letter, which makes untouched characters
    // recognisable: "00C0SSSSSS" is four written characters and six old ones.
    return Load(Table()
                    .Add(17, 0x1700, fields,
                         {"DIMM_A1", "BANK 0", std::string(manufacturer, 'M'),
                          std::string(serial, 'S'), "Asset", std::string(part, 'P')})
                    .Add(1, 0x0100, {1, 2, 3, 4}, {"Vendor", "Product", "Version", "Serial"})
                    .End()
                    .Build());
  }
  UINT8* Device() { return LiveStructure(17); }
  // The expected table: `before` with string `position` of the device replaced.
  static Bytes WithString(Bytes before, int position, const std::string& text) {
    // Offset 0 is the device itself, because LoadDevice adds it first. Callers pass text of
    // exactly the existing string's length, padded where needed, since the routines overwrite in
    // place and never resize a string.
    PutString(before, 0, position, text);
    return before;
  }
};

// ---- DetectMemoryType ---------------------------------------------------------------------------

struct DetectCase {
  const char* name;
  std::optional<std::uint8_t> byte2;  // nullopt: no module answers
  // Makes only the read of byte 2 fail; the byte stays stored.
  bool readFails;
  std::uint8_t code;
};

// Only 8 and 11 have a code of their own; other types, a failed read and a silent module all give
// 0. The failing case stores 11, which would give 2 if it were read, so its 0 can come only from
// the failure.
const DetectCase kDetectCases[] = {
    {"DDR2", 8, false, 1}, {"DDR3", 11, false, 2},      {"DDR4", 12, false, 0},
    {"DDR", 7, false, 0},  {"read fails", 11, true, 0}, {"no module", std::nullopt, false, 0},
};

class DetectTest : public StringsTest, public ::testing::WithParamInterface<DetectCase> {};

// The code is checked twice, as return value and as driver state, because the string routines
// later take it from the driver state.
TEST_P(DetectTest, SetsAndReturnsTheMemoryTypeCode) {
  const DetectCase& c = GetParam();
  if (c.byte2) {
    Bytes spd(256, 0);
    spd[2] = *c.byte2;
    Fw().BoardInfo().SetSpd(kModule, spd);
  }
  if (c.readFails) Fw().BoardInfo().FailSpdRead(kModule, 2, EFI_DEVICE_ERROR);
  // Starting from a nonzero code means the cases that expect 0 also prove that an old code is
  // cleared, not just left alone.
  gDriver.Dynamic.MemoryTypeCode = 2;  // whatever came before
  EXPECT_EQ(DetectMemoryType(kModule), c.code);
  EXPECT_EQ(gDriver.Dynamic.MemoryTypeCode, c.code);
  // One read settles the type, and a failed read is not tried again.
  EXPECT_EQ(Fw().TraceServices(), std::vector<std::string>{"ReadSpdByte"});
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectTest, ::testing::ValuesIn(kDetectCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---- Manufacturer -------------------------------------------------------------------------------

struct VendorCase {
  const char* name;
  // The SPD type byte, 8 or 11, and not the code 1 or 2 that the test derives from it.
  std::uint8_t memoryType;
  Bytes manufacturer;  // DDR2: bytes 64..71; DDR3: bytes 117, 118
  const char* vendor;
};

// The two types encode the bank differently. DDR2 counts leading 0x7F bytes: {0x7F, 0x7F, 0xFE} is
// row 0xFE of bank 3. DDR3 keeps the count in the low seven bits of the first byte: 0x83 is count
// 3 plus the parity bit, so {0x83, 0x0B} is row 0x0B of bank 4. The same ID byte names different
// makers in different banks, as 0x98 does in banks 1 and 2. Banks past the sixth give "Undefined".
const VendorCase kVendorCases[] = {
    {"DDR2 bank 1 Micron", 8, {0x2C}, "Micron"},
    {"DDR2 bank 1 first Intel row", 8, {0x89}, "Intel"},
    {"DDR2 bank 1 0xAD is Hynix", 8, {0xAD}, "Hynix Semiconductor"},
    {"DDR2 bank 1 Toshiba", 8, {0x98}, "Toshiba"},
    {"DDR2 bank 1 unlisted", 8, {0x12}, "Undefined"},
    {"DDR2 bank 2 Kingston", 8, {0x7F, 0x98}, "Kingston"},
    {"DDR2 bank 3 Elpida", 8, {0x7F, 0x7F, 0xFE}, "Elpida"},
    {"DDR2 bank 5 A-DATA", 8, {0x7F, 0x7F, 0x7F, 0x7F, 0xCB}, "A-DATA"},
    {"DDR2 bank 6 AENEON", 8, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x57}, "AENEON"},
    {"DDR2 bank 7 has none", 8, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x2C}, "Undefined"},
    {"DDR2 eight continuation codes", 8, Bytes(8, 0x7F), "Undefined"},
    {"DDR3 bank 1 Samsung", 11, {0x80, 0xCE}, "Samsung"},
    {"DDR3 bank 1 0xAD is Hynix", 11, {0x00, 0xAD}, "Hynix Semiconductor"},
    {"DDR3 bank 2 Kingston", 11, {0x01, 0x98}, "Kingston"},
    {"DDR3 bank 3 Corsair", 11, {0x02, 0x9E}, "Corsair"},
    {"DDR3 bank 4 Nanya parity bit set", 11, {0x83, 0x0B}, "Nanya"},
    {"DDR3 bank 5 A-DATA", 11, {0x04, 0xCB}, "A-DATA"},
    {"DDR3 bank 6 Qimonda", 11, {0x05, 0x51}, "Qimonda"},
    {"DDR3 bank 7", 11, {0x06, 0x51}, "Undefined"},
    {"DDR3 bank count above 7", 11, {0x7E, 0xCE}, "Undefined"},
};

class VendorTest : public StringsTest, public ::testing::WithParamInterface<VendorCase> {};

// Runs in record mode: the address is 0 and no module is set up, so the name can come only from
// the record's bytes.
TEST_P(VendorTest, FirstMatchingRowOfTheBankNamesTheManufacturer) {
  const VendorCase& c = GetParam();
  // 24 characters exceed the longest vendor name in the cases, which has 19, so each case succeeds
  // and also shows the rest of the string being padded.
  Bytes before = LoadDevice(24, 8, 18);
  Bytes record = IdentificationRecord(c.memoryType, c.manufacturer);
  // Set by hand because record mode needs no DetectMemoryType call; the code selects which of the
  // record's two layouts is read.
  gDriver.Dynamic.MemoryTypeCode = c.memoryType == 8 ? 1 : 2;
  EXPECT_EQ(WriteModuleManufacturer(Device(), 0, record.data()), EFI_SUCCESS);
  EXPECT_EQ(d.TableBytes(), WithString(before, 3, Padded(c.vendor, 24)));
}

INSTANTIATE_TEST_SUITE_P(Cases, VendorTest, ::testing::ValuesIn(kVendorCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// A 19-character name meets a 12-character string: the first 12 characters are written and the
// status reports the shortage, so an error here does not mean an unchanged table.
TEST_F(StringsTest, ManufacturerLongerThanTheStringKeepsWhatFitted) {
  Bytes before = LoadDevice(12, 8, 18);
  Bytes record = IdentificationRecord(8, {0xAD});
  gDriver.Dynamic.MemoryTypeCode = 1;
  EXPECT_EQ(WriteModuleManufacturer(Device(), 0, record.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(d.TableBytes(), WithString(before, 3, "Hynix Semico"));
}

// ---- Serial number and part number --------------------------------------------------------------

struct TextCase {
  const char* name;
  // Length of the string before the call. The expected text has the same length in each case.
  std::size_t existing;
  std::string text;
  EFI_STATUS status;
};

// The bytes 12 34 AB CD become "1234ABCD", high digit first and in upper case. Ten places leave
// two blanks; one place takes only the first digit of the first byte, so the cut can fall inside a
// byte.
const TextCase kSerialCases[] = {
    {"longer string gets blanks", 10, "1234ABCD  ", EFI_SUCCESS},
    {"exact length", 8, "1234ABCD", EFI_SUCCESS},
    {"six characters", 6, "1234AB", EFI_BUFFER_TOO_SMALL},
    {"one character", 1, "1", EFI_BUFFER_TOO_SMALL},
};

class SerialTest : public StringsTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(SerialTest, WritesEightHexDigits) {
  const TextCase& c = GetParam();
  // Both layouts must give the same text. The table is loaded anew for each type, so the second
  // round cannot pass on what the first one wrote.
  for (std::uint8_t type : {8, 11}) {
    SCOPED_TRACE(static_cast<int>(type));
    Bytes before = LoadDevice(10, c.existing, 18);
    Bytes record = IdentificationRecord(type, {0x2C, 0x2C}, {0x12, 0x34, 0xAB, 0xCD});
    gDriver.Dynamic.MemoryTypeCode = type == 8 ? 1 : 2;
    EXPECT_EQ(WriteModuleSerialNumber(Device(), 0, record.data()), c.status);
    EXPECT_EQ(d.TableBytes(), WithString(before, 4, c.text));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialTest, ::testing::ValuesIn(kSerialCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// Probes both edges of the printable range: 0x1F and 0x7F must turn into blanks, while the space
// (0x20) and '~' (0x7E) stay. 0x00 and 0xFF cover the extremes.
const Bytes kPartBytes = {'K', 0x00, 'V', 0x7F, 'R', 0xFF, '1', 0x1F, '~',
                          ' ', 'a',  'b', 'c',  'd', 'e',  'f', ' ',  ' '};

// The 18 part bytes map one to one to characters. A 20-character string gets two more blanks after
// them; a 10-character string ends after "~ " and reports too small.
const TextCase kPartCases[] = {
    {"longer string gets blanks", 20, "K V R 1 ~ abcdef    ", EFI_SUCCESS},
    {"shorter string", 10, "K V R 1 ~ ", EFI_BUFFER_TOO_SMALL},
};

class PartNumberTest : public StringsTest, public ::testing::WithParamInterface<TextCase> {};

// A zero byte must become a blank and not be stored, since a NUL inside the string would end it
// early and shift the numbers of the strings after it.
TEST_P(PartNumberTest, UnprintableBytesBecomeBlanks) {
  const TextCase& c = GetParam();
  for (std::uint8_t type : {8, 11}) {
    SCOPED_TRACE(static_cast<int>(type));
    Bytes before = LoadDevice(10, 8, c.existing);
    Bytes record = IdentificationRecord(type, {0x2C, 0x2C}, {0, 0, 0, 0}, kPartBytes);
    gDriver.Dynamic.MemoryTypeCode = type == 8 ? 1 : 2;
    EXPECT_EQ(WriteModulePartNumber(Device(), 0, record.data()), c.status);
    EXPECT_EQ(d.TableBytes(), WithString(before, 6, c.text));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PartNumberTest, ::testing::ValuesIn(kPartCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---- SPD read mode ------------------------------------------------------------------------------

// A DDR3 module: Kingston (bank 2), serial 00C0FFEE, part "KVR1333D3N9/2G".
Bytes Ddr3Spd() {
  Bytes spd(256, 0);
  spd[2] = 11;
  // Continuation count 1, which selects bank 2; the byte at 118 is the row within that bank.
  spd[117] = 0x01;
  spd[118] = 0x98;
  Bytes serial = {0x00, 0xC0, 0xFF, 0xEE};
  std::copy(serial.begin(), serial.end(), spd.begin() + 122);
  std::string part = "KVR1333D3N9/2G    ";
  // The text is padded to 18 characters and so fills bytes 128 to 145, the whole part number
  // field.
  std::copy(part.begin(), part.end(), spd.begin() + 128);
  return spd;
}

// A null record makes the routines fetch each byte from the module at the given address.
TEST_F(StringsTest, ReadsTheModuleWithoutARecord) {
  Bytes before = LoadDevice(10, 10, 20);
  Fw().BoardInfo().SetSpd(kModule, Ddr3Spd());
  // Must come before the writes: it stores the type code that tells the routines which SPD offsets
  // to read. With code 0 they would return EFI_UNSUPPORTED.
  ASSERT_EQ(DetectMemoryType(kModule), 2);
  EXPECT_EQ(WriteModuleManufacturer(Device(), kModule, nullptr), EFI_SUCCESS);
  EXPECT_EQ(WriteModuleSerialNumber(Device(), kModule, nullptr), EFI_SUCCESS);
  EXPECT_EQ(WriteModulePartNumber(Device(), kModule, nullptr), EFI_SUCCESS);
  Bytes expected = WithString(before, 3, "Kingston  ");
  expected = WithString(expected, 4, "00C0FFEE  ");
  expected = WithString(expected, 6, "KVR1333D3N9/2G      ");
  EXPECT_EQ(d.TableBytes(), expected);
}

// The routines are independent of each other: after the manufacturer routine has failed, the
// serial routine still runs and returns its own error.
TEST_F(StringsTest, FailedReadEndsTheRoutineAndKeepsWhatWasWritten) {
  Bytes before = LoadDevice(10, 10, 20);
  Fw().BoardInfo().SetSpd(kModule, Ddr3Spd());
  Fw().BoardInfo().FailSpdRead(kModule, 124, EFI_DEVICE_ERROR);  // third serial byte
  // Byte 118 is needed to look the name up, so this failure comes before anything is written and
  // the manufacturer string keeps its fill letters.
  Fw().BoardInfo().FailSpdRead(kModule, 118, kTimeout);
  ASSERT_EQ(DetectMemoryType(kModule), 2);
  EXPECT_EQ(WriteModuleManufacturer(Device(), kModule, nullptr), kTimeout);
  EXPECT_EQ(WriteModuleSerialNumber(Device(), kModule, nullptr), EFI_DEVICE_ERROR);
  // Bytes 122 and 123 were read and written as "00C0" before byte 124 failed. The digits are
  // neither taken back nor followed by blanks.
  EXPECT_EQ(d.TableBytes(), WithString(before, 4, "00C0SSSSSS"));
}

TEST_F(StringsTest, NoMemoryTypeReadsAndWritesNothing) {
  Bytes before = LoadDevice(10, 10, 20);
  Fw().BoardInfo().SetSpd(kModule, Ddr3Spd());
  // The module answers and the record below is filled in, so the missing type code is the only
  // reason for the routines to refuse.
  gDriver.Dynamic.MemoryTypeCode = 0;
  Bytes record = IdentificationRecord(11, {0x80, 0xCE});
  const UINT8* sources[] = {nullptr, record.data()};
  for (const UINT8* r : sources) {
    EXPECT_EQ(WriteModuleManufacturer(Device(), kModule, r), EFI_UNSUPPORTED);
    EXPECT_EQ(WriteModuleSerialNumber(Device(), kModule, r), EFI_UNSUPPORTED);
    EXPECT_EQ(WriteModulePartNumber(Device(), kModule, r), EFI_UNSUPPORTED);
  }
  EXPECT_EQ(d.TableBytes(), before);
  EXPECT_TRUE(Fw().TraceServices().empty());
}

// ---- The string walk stays inside the structure's string-set ------------------------------------

struct MissingStringCase {
  const char* name;
  std::vector<std::string> strings;
};

const MissingStringCase kMissingStringCases[] = {
    {"no strings", {}},
    {"two strings", {"DIMM_A1", "BANK 0"}},
};

class MissingStringTest : public StringsTest,
                          public ::testing::WithParamInterface<MissingStringCase> {};

// The source data is valid in each case, so the too-small status stems from the string's absence
// alone. An absent string is treated like one of length zero.
TEST_P(MissingStringTest, AbsentStringWritesNothingAndIsTooSmall) {
  const MissingStringCase& c = GetParam();
  Bytes fields(0x22 - 4, 0);
  // The next structure's strings lie where a walk past the string-set would land.
  Bytes before = Load(Table()
                          .Add(17, 0x1700, fields, c.strings)
                          .Add(1, 0x0100, {1, 2, 3, 4}, {"Vendor", "Product", "Version", "Serial"})
                          .End()
                          .Build());
  Bytes spd(256, 0);
  spd[2] = 8;
  // Not 0x7F, so the manufacturer lookup is complete after this one byte and leaves a single read
  // in the trace.
  spd[64] = 0x2C;
  Fw().BoardInfo().SetSpd(kModule, spd);
  ASSERT_EQ(DetectMemoryType(kModule), 1);
  // Drops the type read made by DetectMemoryType, so that the list below holds only the reads of
  // the three routines.
  Fw().ClearTrace();

  EXPECT_EQ(WriteModuleManufacturer(Device(), kModule, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(WriteModuleSerialNumber(Device(), kModule, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(WriteModulePartNumber(Device(), kModule, nullptr), EFI_BUFFER_TOO_SMALL);

  EXPECT_EQ(d.TableBytes(), before);
  // As for an empty string: the name is looked up, the first serial and part bytes fetched.
  std::vector<std::string> details;
  // Keeps the address and offset of each read and cuts off the result that follows " =>".
  for (const sim::TraceEntry& e : Fw().Trace())
    details.push_back(e.detail.substr(0, e.detail.find(" =>")));
  // The DDR2 offsets in call order: 64 for the manufacturer, 95 for the serial number and 73 for
  // the part number. Each routine stops after one read, because there is no room for even one
  // character.
  EXPECT_EQ(details,
            (std::vector<std::string>{"address 0xA0, offset 0x40", "address 0xA0, offset 0x5F",
                                      "address 0xA0, offset 0x49"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingStringTest, ::testing::ValuesIn(kMissingStringCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// A string-set that opens with a NUL and goes on holds an empty first string: it is string 1,
// as the core counts strings, so the module's texts go to the 3rd, 4th and 6th strings after it
// and not nowhere.
TEST_F(StringsTest, AnEmptyFirstStringCountsAsAString) {
  Bytes fields(0x22 - 4, 0);
  Bytes before = Load(Table()
                          .Add(17, 0x1700, fields,
                               {"", "DIMM_A1", std::string(19, 'M'), std::string(8, 'S'), "Asset",
                                std::string(18, 'P')})
                          .End()
                          .Build());
  Bytes record = IdentificationRecord(11, {0x80, 0xCE}, {0x12, 0x34, 0xAB, 0xCD}, kPartBytes);
  gDriver.Dynamic.MemoryTypeCode = 2;
  EXPECT_EQ(WriteModuleManufacturer(Device(), 0, record.data()), EFI_SUCCESS);
  EXPECT_EQ(WriteModuleSerialNumber(Device(), 0, record.data()), EFI_SUCCESS);
  EXPECT_EQ(WriteModulePartNumber(Device(), 0, record.data()), EFI_SUCCESS);
  Bytes expected = WithString(before, 3, "Samsung            ");
  PutString(expected, 0, 4, "1234ABCD");
  PutString(expected, 0, 6, "K V R 1 ~ abcdef  ");
  EXPECT_EQ(d.TableBytes(), expected);
}

// ---- DDR4 and DDR5, in a driver built to decode them
// ---------------------------------------------

DriverSettings TodaysModules() {
  DriverSettings settings = BuildDriverSettings();
  settings.DecodeDdr4Ddr5 = 1;
  return settings;
}

class TodaysStringsTest : public StringsTest {
 protected:
  TodaysStringsTest() : StringsTest(sim::FirmwareOptions{.driverSettings = TodaysModules()}) {}
};

TEST_F(TodaysStringsTest, DetectMemoryTypeKnowsDdr4AndDdr5) {
  struct Case {
    std::uint8_t byte2;
    std::uint8_t code;
  };
  for (const Case c : {Case{8, 1}, Case{11, 2}, Case{0x0C, 3}, Case{0x12, 4}, Case{0x10, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.byte2));
    Bytes spd(1024, 0);
    spd[2] = c.byte2;
    Fw().BoardInfo().SetSpd(kModule, spd);
    EXPECT_EQ(DetectMemoryType(kModule), c.code);
    EXPECT_EQ(gDriver.Dynamic.MemoryTypeCode, c.code);
  }
}

// A module of today: the maker's bank byte and code, the serial number and the part number at
// DDR4's bytes 320-348 or DDR5's 512-550, the rest of its 512 or 1024 bytes zero.
Bytes TodaysSpd(std::uint8_t memoryType, const Bytes& maker, const std::string& part) {
  const bool ddr5 = memoryType == 0x12;
  Bytes spd(ddr5 ? 1024 : 512, 0);
  spd[2] = memoryType;
  const std::size_t id = ddr5 ? 512 : 320;
  std::copy(maker.begin(), maker.end(), spd.begin() + id);
  const Bytes serial = {0x05, 0xF9, 0xEC, 0x34};
  std::copy(serial.begin(), serial.end(), spd.begin() + id + 5);
  std::copy(part.begin(), part.end(), spd.begin() + id + 9);
  return spd;
}

struct TodaysCase {
  const char* name;
  std::uint8_t memoryType;
  Bytes maker;
  std::string part;         // as the module holds it, 20 or 30 bytes
  const char* vendor;       // the name written
  std::uint64_t firstRead;  // the first identification byte read
};

const TodaysCase kTodaysCases[] = {
    {"DDR4 Samsung", 0x0C, {0x80, 0xCE}, "M393A8G40CB4-CWE    ", "Samsung", 320},
    {"DDR4 Crucial bank 6", 0x0C, {0x85, 0x9B}, "CT16G4DFRA32A.M16FR ", "Crucial Technology", 320},
    {"DDR5 Team Group bank 5",
     0x12,
     {0x04, 0xEF},
     "UD5-6000                      ",
     "Team Group",
     512},
    {"DDR5 Kingston bank 2", 0x12, {0x01, 0x98}, "KF556C40-32                   ", "Kingston", 512},
};

class TodaysModuleTest : public TodaysStringsTest,
                         public ::testing::WithParamInterface<TodaysCase> {};

// The bytes come from the module even when a record is given: a record holds none of them.
TEST_P(TodaysModuleTest, ReadsTheIdentificationFromTheModule) {
  const TodaysCase& c = GetParam();
  Bytes before = LoadDevice(20, 10, 32);
  Fw().BoardInfo().SetSpd(kModule, TodaysSpd(c.memoryType, c.maker, c.part));
  ASSERT_EQ(DetectMemoryType(kModule), c.memoryType == 0x12 ? 4 : 3);
  Fw().ClearTrace();
  Bytes record = IdentificationRecord(11, {0x80, 0xCE}, {1, 2, 3, 4}, Bytes(18, 'R'));
  EXPECT_EQ(WriteModuleManufacturer(Device(), kModule, record.data()), EFI_SUCCESS);
  EXPECT_EQ(WriteModuleSerialNumber(Device(), kModule, record.data()), EFI_SUCCESS);
  EXPECT_EQ(WriteModulePartNumber(Device(), kModule, nullptr), EFI_SUCCESS);
  Bytes expected = WithString(before, 3, Padded(c.vendor, 20));
  expected = WithString(expected, 4, "05F9EC34  ");
  expected = WithString(expected, 6, Padded(c.part, 32));
  EXPECT_EQ(d.TableBytes(), expected);
  // Bank byte and code, four serial bytes, the part number's 20 or 30.
  std::vector<std::uint64_t> reads;
  for (const sim::TraceEntry& e : Fw().Trace()) {
    ASSERT_EQ(e.service, "ReadSpdByte");
    reads.push_back(std::stoull(e.detail.substr(e.detail.find("offset ") + 7), nullptr, 16));
  }
  std::vector<std::uint64_t> expectedReads = {c.firstRead, c.firstRead + 1};
  for (std::uint64_t i = 5; i < 9 + c.part.size(); ++i)
    expectedReads.push_back(c.firstRead + i);
  EXPECT_EQ(reads, expectedReads);
}

INSTANTIATE_TEST_SUITE_P(Cases, TodaysModuleTest, ::testing::ValuesIn(kTodaysCases),
                         [](const auto& info) { return CaseName(info.param.name); });

TEST_F(TodaysStringsTest, PartNumberLongerThanThePlaceholderKeepsWhatFitted) {
  Bytes before = LoadDevice(20, 10, 18);  // a DDR3-sized placeholder
  Fw().BoardInfo().SetSpd(kModule, TodaysSpd(0x12, {0x80, 0xCE}, "M323R2GA3DB0-CWMOD            "));
  ASSERT_EQ(DetectMemoryType(kModule), 4);
  EXPECT_EQ(WriteModulePartNumber(Device(), kModule, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(d.TableBytes(), WithString(before, 6, "M323R2GA3DB0-CWMOD"));
}

// Today's makers fill in what the table of the DDR2 and DDR3 years leaves "Undefined", under
// their own bank; every name that table gives stays.
struct TodaysVendorCase {
  const char* name;
  Bytes maker;          // DDR3 bytes 117 and 118
  const char* without;  // a driver built without DDR4/DDR5 decoding
  const char* with;     // one built with it
};

const TodaysVendorCase kTodaysVendorCases[] = {
    {"bank 1 Samsung", {0x80, 0xCE}, "Samsung", "Samsung"},
    {"bank 1 0xAD is Hynix", {0x80, 0xAD}, "Hynix Semiconductor", "Hynix Semiconductor"},
    {"bank 2 Smart Modular", {0x01, 0x94}, "Undefined", "Smart Modular"},
    {"bank 5 G.Skill", {0x04, 0xCD}, "Undefined", "G.Skill"},
    {"bank 5 Team Group", {0x04, 0xEF}, "Undefined", "Team Group"},
    {"bank 5 Ramaxel", {0x04, 0x43}, "Undefined", "Ramaxel Technology"},
    {"bank 5 A-DATA", {0x04, 0xCB}, "A-DATA", "A-DATA"},
    {"bank 6 Crucial", {0x85, 0x9B}, "Undefined", "Crucial Technology"},
    {"bank 6 Patriot", {0x85, 0x02}, "Undefined", "Patriot Memory"},
    {"Crucial's code in bank 5", {0x04, 0x9B}, "Undefined", "Undefined"},
    {"Team Group's code in bank 8", {0x07, 0xEF}, "Undefined", "Undefined"},
    {"Team Group's code in bank 12", {0x0B, 0xEF}, "Undefined", "Undefined"},
};

class TodaysVendorTest : public StringsTest,
                         public ::testing::WithParamInterface<TodaysVendorCase> {};

TEST_P(TodaysVendorTest, NamesOnlyWhatWasUndefined) {
  const TodaysVendorCase& c = GetParam();
  for (const bool decoding : {false, true}) {
    SCOPED_TRACE(decoding ? "built to decode DDR4 and DDR5" : "built without");
    DriverSettings settings = BuildDriverSettings();
    settings.DecodeDdr4Ddr5 = decoding ? 1 : 0;
    SetDriverSettings(settings);
    Bytes before = LoadDevice(20, 8, 18);
    Bytes record = IdentificationRecord(11, c.maker);
    gDriver.Dynamic.MemoryTypeCode = 2;
    EXPECT_EQ(WriteModuleManufacturer(Device(), 0, record.data()), EFI_SUCCESS);
    EXPECT_EQ(d.TableBytes(), WithString(before, 3, Padded(decoding ? c.with : c.without, 20)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TodaysVendorTest, ::testing::ValuesIn(kTodaysVendorCases),
                         [](const auto& info) { return CaseName(info.param.name); });

}  // namespace
}  // namespace dynamic_test

// UpdateSlots, UpdateOnboardDevices and UpdateOnboardDevicesExt over the live table, with their
// variables in the firmware's store. Every case compares the whole table with the expected one:
// only the owned fields change, no length, handle or string.
#include <optional>

#include "sim/board_data.h"
#include "tests/dynamic/dynamic_fixture.h"

namespace dynamic_test {
namespace {

using support::Table;

constexpr EFI_STATUS kTooSmall = EFI_BUFFER_TOO_SMALL;

// System Slots, SMBIOS 2.6 layout (Length 0x11): designation, type, width, Current Usage (0x07),
// length, ID, characteristics 1 and 2, segment group, Bus Number (0x0F), device/function.
Bytes SlotFields(std::uint8_t usage, std::uint8_t bus) {
  // Thirteen bytes after the 4-byte header give Length 0x11. Usage at index 3 lands at offset 0x07
  // and bus at index 11 at offset 0x0F.
  return {0x01, 0xB6, 0x0D, usage, 0x04, 0x01, 0x00, 0x0C, 0x01, 0x00, 0x00, bus, 0x10};
}
// SMBIOS 2.1 layout (Length 0x0D): ends after characteristics 2, so it has no Bus Number.
Bytes ShortSlotFields(std::uint8_t usage) {
  // Nine bytes after the header. Offset 0x0F would already lie in the strings, at the third
  // character of the slot's name, so an unchecked bus write would damage text.
  return {0x01, 0xA6, 0x0A, usage, 0x04, 0x03, 0x00, 0x0C, 0x01};
}

// The usage each slot starts with; a 0x03 among the expected values means that the slot was left
// alone.
constexpr std::uint8_t kImageUsage = 0x03;
// Each pair is usage and bus, but the stored form holds the three usages first and then the three
// buses, as the case with 4 bytes stored shows.
const Bytes kSlotsData = sim::EncodeSlotsData({{0x41, 0x51}, {0x42, 0x52}, {0x43, 0x53}});

// Structures of other types stand between and after the slots, so a slot has to be found by its
// type and counted among its kind, not taken by its position in the table.
Bytes SlotsTable() {
  return Table()
      .Add(9, 0x0900, SlotFields(kImageUsage, 0xA0), {"PCIE1"})
      .Add(10, 0x0A00, {0x83, 0x01}, {"Video"})
      .Add(9, 0x0901, SlotFields(kImageUsage, 0xA1), {"PCIE2"})
      .Add(9, 0x0902, ShortSlotFields(kImageUsage), {"PCI3"})
      // A fourth slot, beyond what the variable describes: never changed.
      .Add(9, 0x0903, SlotFields(kImageUsage, 0xA3), {"PCIE4"})
      .Add(41, 0x2900, {0x01, 0x83, 0x01, 0x00, 0x00, 0x05, 0x00}, {"LAN"})
      .End()
      .Build();
}

struct SlotsCase {
  const char* name;
  // nullopt leaves the variable out of the store, which is not an error for the routine.
  std::optional<Bytes> variable;
  std::uint8_t slotCount;
  EFI_STATUS status;
  // Listed in full even where nothing changes, because the test patches these values into the
  // expected table for each case.
  std::uint8_t usage[3];  // Current Usage of the three slots after the call
  std::uint8_t bus[2];    // Bus Number of the first two (the third has none)
};

// The count is capped at 3, and bytes the variable does not supply change nothing. With 4 bytes
// stored, three usages and the first bus are written and the second bus stays 0xA1. Seven bytes
// exceed the 6-byte layout, so the call fails and the table stays as it was.
const SlotsCase kSlotsCases[] = {
    {"absent", std::nullopt, 3, EFI_SUCCESS, {0x03, 0x03, 0x03}, {0xA0, 0xA1}},
    {"count 0", kSlotsData, 0, EFI_SUCCESS, {0x03, 0x03, 0x03}, {0xA0, 0xA1}},
    {"count 2", kSlotsData, 2, EFI_SUCCESS, {0x41, 0x42, 0x03}, {0x51, 0x52}},
    {"count 3, short third slot", kSlotsData, 3, EFI_SUCCESS, {0x41, 0x42, 0x43}, {0x51, 0x52}},
    {"count above 3", kSlotsData, 200, EFI_SUCCESS, {0x41, 0x42, 0x43}, {0x51, 0x52}},
    {"7 bytes stored", Bytes{1, 2, 3, 4, 5, 6, 7}, 3, kTooSmall, {3, 3, 3}, {0xA0, 0xA1}},
    {"4 bytes stored",
     Bytes{0x41, 0x42, 0x43, 0x51},
     3,
     EFI_SUCCESS,
     {0x41, 0x42, 0x43},
     {0x51, 0xA1}},
    {"2 bytes stored", Bytes{0x41, 0x42}, 3, EFI_SUCCESS, {0x41, 0x42, 0x03}, {0xA0, 0xA1}},
};

class SlotsTest : public DynamicTest, public ::testing::WithParamInterface<SlotsCase> {};

// The expected table starts as a copy of the loaded one and is patched only at the owned offsets,
// so the final comparison also catches changes to lengths, handles, strings and the fourth slot.
TEST_P(SlotsTest, WritesUsageAndBusNumbersOfTheFirstSlots) {
  const SlotsCase& c = GetParam();
  Bytes expected = Load(SlotsTable());
  if (c.variable) SetPlatformVariable(u"SLOTS DATA", *c.variable);
  Board().SlotCount = c.slotCount;
  for (int i = 0; i < 3; ++i)
    expected[StructureOffset(expected, 9, i + 1) + 0x07] = c.usage[i];
  // Stops at two because the short third slot has no Bus Number; a third round would patch a
  // character of its name.
  for (int i = 0; i < 2; ++i)
    expected[StructureOffset(expected, 9, i + 1) + 0x0F] = c.bus[i];

  EXPECT_EQ(UpdateSlots(gDriver.Core.Table.Base), c.status);

  EXPECT_EQ(d.TableBytes(), expected);
  // The same three calls are expected in each case, including an absent variable, a count of 0 and
  // a variable that is too long: the read is not skipped, and the buffer is released on each path.
  EXPECT_EQ(LabelledTrace(Fw()),
            (std::vector<std::string>{"AllocatePool", "GetVariable SLOTS DATA", "FreePool"}));
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlotsTest, ::testing::ValuesIn(kSlotsCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// A plain test on the parameterised fixture. GetParam must not be called here, as no parameter is
// set.
TEST_F(SlotsTest, FewerSlotsThanTheCountUpdatesThoseThereAre) {
  Bytes expected = Load(Table().Add(9, 0x0900, SlotFields(0x03, 0xA0), {"PCIE1"}).End().Build());
  SetPlatformVariable(u"SLOTS DATA", kSlotsData);
  Board().SlotCount = 3;
  // The only slot is the first structure, so field offsets can be used directly as table offsets.
  // The entries for slots 2 and 3 find no structure, which still counts as success.
  expected[0x07] = 0x41;
  expected[0x0F] = 0x51;
  EXPECT_EQ(UpdateSlots(gDriver.Core.Table.Base), EFI_SUCCESS);
  EXPECT_EQ(d.TableBytes(), expected);
}

// ---- Onboard devices ---------------------------------------------------------------------------

constexpr std::uint8_t kImageDeviceTypes[] = {0x03, 0x85, 0x07};

// The first type-10 structure holds `devices` entries (0: the table has no type-10 structure),
// with `halfEntry` one more Device Type byte without its string number (an odd Length); a second
// type-10 structure follows and is never changed.
Bytes OnboardTable(int devices, bool halfEntry) {
  // Devices may be at most 3, the number of image types, and at most 2 together with halfEntry,
  // which takes the type at index `devices`. halfEntry has no effect when devices is 0.
  Table table;
  table.Add(9, 0x0900, SlotFields(0x03, 0xA0), {"PCIE1"});
  if (devices > 0) {
    Bytes fields;
    std::vector<std::string> strings;
    for (int i = 0; i < devices; ++i) {
      fields.push_back(kImageDeviceTypes[i]);
      // String numbers count from 1, so device 0 refers to the first string.
      fields.push_back(static_cast<std::uint8_t>(i + 1));
      strings.push_back("Device " + std::to_string(i));
    }
    // With two devices this makes five field bytes and a Length of 9. The last byte is inside the
    // structure but has no string number after it.
    if (halfEntry) fields.push_back(kImageDeviceTypes[devices]);
    table.Add(10, 0x0A00, fields, strings);
    table.Add(10, 0x0A01, {0x03, 0x01}, {"Second"});
  }
  return table.End().Build();
}

struct OnboardCase {
  const char* name;
  std::optional<Bytes> variable;
  std::uint8_t count;
  int devices;
  bool halfEntry;
  EFI_STATUS status;
  // Includes the byte of a half entry where there is one, so that its staying unchanged is checked
  // as well.
  std::vector<std::uint8_t> types;  // Device Type bytes of the first type-10 structure after
};

const Bytes kOnboardData = sim::EncodeOnboardDevData({0x80, 0x00, 0x80});
// Bits 0-6 of a status byte join the type of device as well.
const Bytes kLowBitsData = sim::EncodeOnboardDevData({0x81, 0x80, 0x00});

// Bit 7 of the old type is replaced by the status and the low bits are kept: 0x03 with 0x80
// becomes 0x83, and 0x85 with 0x00 becomes 0x05. The number of updates is the least of the count,
// 3, the bytes stored and the whole entries in the structure. The half entry keeps 0x07, although
// its status 0x80 would have made it 0x87.
const OnboardCase kOnboardCases[] = {
    {"enable disable enable", kOnboardData, 3, 3, false, EFI_SUCCESS, {0x83, 0x05, 0x87}},
    {"low bits merged too", kLowBitsData, 1, 3, false, EFI_SUCCESS, {0x83, 0x85, 0x07}},
    {"count above 3", kOnboardData, 9, 3, false, EFI_SUCCESS, {0x83, 0x05, 0x87}},
    {"count above the structure's devices", kOnboardData, 3, 2, false, EFI_SUCCESS, {0x83, 0x05}},
    {"half an entry is no device", kOnboardData, 3, 2, true, EFI_SUCCESS, {0x83, 0x05, 0x07}},
    {"2 bytes stored", Bytes{0x80, 0x00}, 3, 3, false, EFI_SUCCESS, {0x83, 0x05, 0x07}},
    {"absent", std::nullopt, 3, 3, false, EFI_SUCCESS, {0x03, 0x85, 0x07}},
    {"4 bytes stored", Bytes{0x80, 0x00, 0x80, 0x00}, 3, 3, false, kTooSmall, {0x03, 0x85, 0x07}},
    {"no type-10 structure", kOnboardData, 3, 0, false, EFI_SUCCESS, {}},
};

class OnboardTest : public DynamicTest, public ::testing::WithParamInterface<OnboardCase> {};

// Without a type-10 structure the routine still reads the variable and succeeds.
TEST_P(OnboardTest, MergesStatusIntoTheFirstStructuresDevices) {
  const OnboardCase& c = GetParam();
  Bytes expected = Load(OnboardTable(c.devices, c.halfEntry));
  if (c.variable) SetPlatformVariable(u"ONBOARD DEV DATA", *c.variable);
  Board().OnboardDeviceCount = c.count;
  for (std::size_t i = 0; i < c.types.size(); ++i) {
    // Skips the 4-byte header and then steps over type and string number pairs. An empty list
    // never gets here, so no type-10 structure is looked up when the table has none.
    expected[StructureOffset(expected, 10) + 4 + 2 * i] = c.types[i];
  }

  EXPECT_EQ(UpdateOnboardDevices(gDriver.Core.Table.Base), c.status);

  EXPECT_EQ(d.TableBytes(), expected);
  EXPECT_EQ(LabelledTrace(Fw()),
            (std::vector<std::string>{"AllocatePool", "GetVariable ONBOARD DEV DATA", "FreePool"}));
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, OnboardTest, ::testing::ValuesIn(kOnboardCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---- Onboard devices extended ------------------------------------------------------------------

// Onboard Devices Extended Information, Length 0x0B: designation, Device Type (0x05), instance,
// segment group, Bus Number (0x09), device/function. The short form (Length 0x08) ends before
// the Bus Number.
Bytes ExtendedTable() {
  // The third device is the short form. Its offset 0x09 lies in its name, so only its type may be
  // written.
  return Table()
      .Add(41, 0x2900, {0x01, 0x03, 0x01, 0x00, 0x00, 0x10, 0x08}, {"LAN1"})
      .Add(9, 0x0900, SlotFields(0x03, 0xA0), {"PCIE1"})
      .Add(41, 0x2901, {0x01, 0x85, 0x01, 0x00, 0x00, 0x11, 0x10}, {"Audio"})
      .Add(41, 0x2902, {0x01, 0x07, 0x01, 0x00}, {"SATA"})
      .Add(41, 0x2903, {0x01, 0x08, 0x01, 0x00, 0x00, 0x13, 0x18}, {"USB"})  // never changed
      .End()
      .Build();
}

struct ExtendedCase {
  const char* name;
  std::optional<Bytes> variable;
  std::uint8_t count;
  EFI_STATUS status;
  std::uint8_t types[3];
  std::uint8_t bus[2];
};

// Pairs of status and bus, stored like the slot data with the three statuses ahead of the three
// buses.
const Bytes kExtendedData =
    sim::EncodeOnboardDevExtendedData({{0x80, 0x21}, {0x00, 0x22}, {0x80, 0x23}});

// Types merge as for type 10, while a bus number replaces the old one outright: 0x10 becomes 0x21.
// With 4 bytes stored the second device gets its status but keeps bus 0x11. The seven 0x80 bytes
// would set bit 7 in each type if they were used, so the unchanged types show that an overlong
// variable is dropped whole.
const ExtendedCase kExtendedCases[] = {
    {"count 1", kExtendedData, 1, EFI_SUCCESS, {0x83, 0x85, 0x07}, {0x21, 0x11}},
    {"count 3, short third", kExtendedData, 3, EFI_SUCCESS, {0x83, 0x05, 0x87}, {0x21, 0x22}},
    {"count above 3", kExtendedData, 50, EFI_SUCCESS, {0x83, 0x05, 0x87}, {0x21, 0x22}},
    {"4 bytes stored",
     Bytes{0x80, 0x00, 0x80, 0x21},
     3,
     EFI_SUCCESS,
     {0x83, 0x05, 0x87},
     {0x21, 0x11}},
    {"absent", std::nullopt, 3, EFI_SUCCESS, {0x03, 0x85, 0x07}, {0x10, 0x11}},
    {"7 bytes stored", Bytes(7, 0x80), 3, kTooSmall, {0x03, 0x85, 0x07}, {0x10, 0x11}},
};

class ExtendedTest : public DynamicTest, public ::testing::WithParamInterface<ExtendedCase> {};

// Unlike type 10, where one structure holds several devices, each entry here belongs to a type-41
// structure of its own, hence the lookup by occurrence.
TEST_P(ExtendedTest, MergesStatusAndBusNumbers) {
  const ExtendedCase& c = GetParam();
  Bytes expected = Load(ExtendedTable());
  if (c.variable) SetPlatformVariable(u"ONBOARD DEV EXTENDED DATA", *c.variable);
  Board().OnboardExtCount = c.count;
  for (int i = 0; i < 3; ++i)
    expected[StructureOffset(expected, 41, i + 1) + 0x05] = c.types[i];
  // Only the first two expected devices have a Bus Number field to patch.
  for (int i = 0; i < 2; ++i)
    expected[StructureOffset(expected, 41, i + 1) + 0x09] = c.bus[i];

  EXPECT_EQ(UpdateOnboardDevicesExt(gDriver.Core.Table.Base), c.status);

  EXPECT_EQ(d.TableBytes(), expected);
  EXPECT_EQ(LabelledTrace(Fw()),
            (std::vector<std::string>{"AllocatePool", "GetVariable ONBOARD DEV EXTENDED DATA",
                                      "FreePool"}));
  EXPECT_EQ(OutstandingBootBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtendedTest, ::testing::ValuesIn(kExtendedCases),
                         [](const auto& info) { return CaseName(info.param.name); });

// ---- Failures common to the three routines -----------------------------------------------------

struct Routine {
  const char* name;
  EFI_STATUS (*update)(UINT8*);
  std::u16string variable;
  // The full length of the variable, the most its routine accepts.
  std::size_t size;
};

// Lets the failure tests run the same checks on each routine. Sizes are three entries of two
// bytes, or of one byte for the type-10 devices.
const Routine kRoutines[] = {
    {"UpdateSlots", UpdateSlots, u"SLOTS DATA", 6},
    {"UpdateOnboardDevices", UpdateOnboardDevices, u"ONBOARD DEV DATA", 3},
    {"UpdateOnboardDevicesExt", UpdateOnboardDevicesExt, u"ONBOARD DEV EXTENDED DATA", 6},
};

class VariableFrameTest : public DynamicTest {
 protected:
  // Gives each routine a structure to change and a count above zero, so that an unchanged table
  // after a failure is due to the failure and not to a lack of work.
  Bytes LoadEveryType() {
    sim::BoardCounts counts;
    counts.slotCount = 3;
    counts.onboardDeviceCount = 3;
    counts.onboardExtCount = 3;
    sim::WriteBoardCounts(counts, Board());
    return Load(Table()
                    .Add(9, 0x0900, SlotFields(0x03, 0xA0), {"PCIE1"})
                    .Add(10, 0x0A00, {0x03, 0x01}, {"Video"})
                    .Add(41, 0x2900, {0x01, 0x03, 0x01, 0x00, 0x00, 0x10, 0x08}, {"LAN1"})
                    .End()
                    .Build());
  }
};

TEST_F(VariableFrameTest, FailedAllocationChangesNothingAndReadsNothing) {
  for (const Routine& r : kRoutines) {
    SCOPED_TRACE(r.name);
    Bytes before = LoadEveryType();
    // Full-length data that would alter the table if it were applied.
    SetPlatformVariable(r.variable, Bytes(r.size, 0x80));
    Fw().FailNthCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(r.update(gDriver.Core.Table.Base), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(d.TableBytes(), before);
    // Ends at the allocation: with no buffer there is nothing to read into and nothing to free.
    EXPECT_EQ(Fw().TraceServices(), std::vector<std::string>{"AllocatePool"});
  }
}

// The buffer is obtained before the read, so the error path has to release it too; the trace and
// the count of outstanding blocks both check this.
TEST_F(VariableFrameTest, ReadErrorIsReturnedWithTheBufferReleased) {
  for (const Routine& r : kRoutines) {
    SCOPED_TRACE(r.name);
    Bytes before = LoadEveryType();
    SetPlatformVariable(r.variable, Bytes(r.size, 0x80));
    Fw().FailNthCall("GetVariable", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(r.update(gDriver.Core.Table.Base), EFI_DEVICE_ERROR);
    EXPECT_EQ(d.TableBytes(), before);
    EXPECT_EQ(Fw().TraceServices(),
              (std::vector<std::string>{"AllocatePool", "GetVariable", "FreePool"}));
    EXPECT_EQ(OutstandingBootBlocks(), 0u);
  }
}

}  // namespace
}  // namespace dynamic_test

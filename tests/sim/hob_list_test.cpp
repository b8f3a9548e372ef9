// The HOB list's shape: handoff HOB first, the added HOBs in order, the end HOB last, every HOB
// 8-byte aligned, and the list reachable through the configuration table.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/platform/hob.h"
#include "sim/firmware.h"
#include "tests/sim/sim_test_helpers.h"

namespace {

// The two header fields are copies, but at points into the walked list itself, so that the checks
// can look at addresses and contents.
struct Hob {
  std::uint16_t type;
  std::uint16_t length;
  const std::uint8_t* at;
};

// Collects the HOBs by stepping from each one to the next by its length. The end HOB is included
// in the result, so a list with nothing added still yields entries.
std::vector<Hob> Walk(const std::uint8_t* list) {
  std::vector<Hob> hobs;
  for (const std::uint8_t* at = list;;) {
    Hob hob{0, 0, at};
    std::memcpy(&hob.type, at + kHobTypeOffset, 2);
    std::memcpy(&hob.length, at + kHobLengthOffset, 2);
    hobs.push_back(hob);
    // A zero length would keep the walk on the same HOB forever. The size limit ends a list
    // without an end HOB after 17 entries, which then fails the count comparison in the callers.
    if (hob.type == EFI_HOB_TYPE_END_OF_HOB_LIST || hob.length == 0 || hobs.size() > 16) break;
    at += hob.length;
  }
  return hobs;
}

TEST(HobListTest, Shape) {
  sim::Firmware fw;
  fw.AddGuidHob(kSpdHobGuid, {1, 2, 3, 4, 5});
  fw.AddGuidHob(simtest::kGroupA, sim::Bytes(8, 0x66));
  fw.AddGuidHob(simtest::kGroupB, {});
  // A complete HOB given as bytes, low byte first: type 0x0007, length 0x0010. The 16 bytes are
  // the 8-byte header and eight bytes of data.
  fw.AddRawHob({0x07, 0x00, 0x10, 0x00, 0, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9});

  const std::uint8_t* list = fw.HobList();
  EXPECT_EQ(fw.ConfigurationTable(kHobListGuid), list);
  std::vector<Hob> hobs = Walk(list);
  struct Expected {
    std::uint16_t type;
    std::uint16_t length;
  };
  // A GUID HOB has 24 bytes before its data, the 8-byte header and the 16-byte GUID. Five bytes of
  // data are padded to 8, giving 32, eight stay eight, and empty data leaves 24.
  const Expected expected[] = {{EFI_HOB_TYPE_HANDOFF, 0x38},
                               {EFI_HOB_TYPE_GUID_EXTENSION, 24 + 8},
                               {EFI_HOB_TYPE_GUID_EXTENSION, 24 + 8},
                               {EFI_HOB_TYPE_GUID_EXTENSION, 24},
                               {0x0007, 0x10},
                               {EFI_HOB_TYPE_END_OF_HOB_LIST, 8}};
  ASSERT_EQ(hobs.size(), std::size(expected));
  for (std::size_t i = 0; i < hobs.size(); ++i) {
    SCOPED_TRACE("HOB " + std::to_string(i));
    EXPECT_EQ(hobs[i].type, expected[i].type);
    EXPECT_EQ(hobs[i].length, expected[i].length);
    // Holds for the whole list only because every length is a multiple of 8; an unpadded 24 + 5
    // would put the next HOB at an odd address.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(hobs[i].at) % 8, 0u);
  }

  // The handoff HOB names the end of the list.
  std::uint64_t endOfHobList = 0;
  // The field is the last 8 bytes of the handoff HOB, 0x30 up to its length of 0x38. It holds the
  // address of the end HOB itself, not the address behind it.
  std::memcpy(&endOfHobList, list + 0x30, sizeof endOfHobList);
  EXPECT_EQ(endOfHobList, reinterpret_cast<std::uintptr_t>(hobs.back().at));

  // A GUID HOB: name, data, zero padding up to its length.
  const std::uint8_t* spd = hobs[1].at;
  EXPECT_EQ(std::memcmp(spd + kGuidHobNameOffset, &kSpdHobGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(sim::Bytes(spd + kGuidHobDataOffset, spd + kGuidHobDataOffset + 8),
            (sim::Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
}

TEST(HobListTest, NotInTheConfigurationTableWhenDisabled) {
  sim::FirmwareOptions options;
  options.hobList = false;
  sim::Firmware fw(options);
  fw.AddGuidHob(kSpdHobGuid, {1});
  EXPECT_EQ(fw.ConfigurationTable(kHobListGuid), nullptr);
  EXPECT_EQ(fw.SystemTable()->NumberOfTableEntries, 0u);
  // The option affects only the configuration table: the list is still built and holds the handoff
  // HOB, the added GUID HOB and the end HOB.
  EXPECT_EQ(Walk(fw.HobList()).size(), 3u);
}

}  // namespace

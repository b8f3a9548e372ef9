// Insertions whose record is a structure of the live table: a caller hands back, as the record,
// the address GetNext gave it. The insertion retires or rewrites the very buffer the record lies
// in, so the record is read from the snapshot, the table's own bytes keep their handle, and Add
// learns the assigned handle from the core instead of reading the record after the edit.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "tests/protocol/protocol_fixture.h"

namespace protocol_test {
namespace {

// The earlier edit puts 0x0020 before the end-of-table structure, which moves to 0x0021; in
// runtime pool the live buffer is then one an edit allocated (Reallocated 1), which the next
// edit releases.
constexpr std::uint16_t kEarlierHandle = 0x0020;
constexpr std::uint16_t kEndAfterEarlierEdit = 0x0021;

// The structure handed back: the first memory device (handle 2, with two strings).
constexpr std::uint16_t kFound = 0x0002;

struct InTableInsert {
  const char* name;
  // Inserts the structure at `found` (span `size`) and gives the handle it received.
  std::function<EFI_STATUS(EFI_SMBIOS_TABLE_HEADER* found, UINT16 size, std::uint16_t* handle)>
      insert;
  std::uint16_t assigned;
  std::vector<std::uint16_t> handles;  // afterwards, in table order
  bool recordsProducer;
};

EFI_STATUS AddFound(EFI_SMBIOS_HANDLE requested, EFI_SMBIOS_TABLE_HEADER* found,
                    std::uint16_t* handle) {
  EFI_SMBIOS_HANDLE smbiosHandle = requested;
  EFI_STATUS status =
      caller::MemberAt<EFI_SMBIOS_ADD>(0x00)(caller::Interface(), kProducer, &smbiosHandle, found);
  *handle = smbiosHandle;
  return status;
}

class RecordInTableTest : public ProtocolTest {};

TEST_P(RecordInTableTest, InsertionOfAStructureFoundByGetNext) {
  const std::vector<std::uint16_t> automatic = {0, 1, 2, 3, 5, 0x20, 0x21, 0x22};
  const std::vector<std::uint16_t> given = {0, 1, 2, 3, 4, 5, 0x20, 0x22};
  const InTableInsert cases[] = {
      {"Add, automatic handle",
       [](EFI_SMBIOS_TABLE_HEADER* found, UINT16, std::uint16_t* handle) {
         return AddFound(0x0000, found, handle);
       },
       kEndAfterEarlierEdit, automatic, true},
      {"Add, given handle",
       [](EFI_SMBIOS_TABLE_HEADER* found, UINT16, std::uint16_t* handle) {
         return AddFound(0x0004, found, handle);
       },
       0x0004, given, true},
      {"InsertAutoHandle",
       [](EFI_SMBIOS_TABLE_HEADER* found, UINT16 size, std::uint16_t* handle) {
         *handle = kEndAfterEarlierEdit;
         return caller::MemberAt<SMBIOS_INSERT_AUTO_HANDLE>(0x48)(found, size);
       },
       kEndAfterEarlierEdit, automatic, false},
      {"InsertWithHandle",
       [](EFI_SMBIOS_TABLE_HEADER* found, UINT16 size, std::uint16_t* handle) {
         *handle = 0x0004;
         return caller::MemberAt<SMBIOS_INSERT_WITH_HANDLE>(0x50)(0x0004, found, size);
       },
       0x0004, given, false},
  };
  for (const InTableInsert& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedDriver& d = Load();
    Bytes earlier = OemRecord(0);
    ASSERT_EQ(caller::InsertWithHandle(kEarlierHandle, earlier), EFI_SUCCESS);
    if (GetParam() == Placement::Pool) {
      ASSERT_EQ(gDriver.Core.Table.Reallocated, 1);
    }
    EFI_SMBIOS_HANDLE next = 0x0001;
    EFI_SMBIOS_TABLE_HEADER* found = nullptr;
    ASSERT_EQ(caller::GetNext(&next, std::nullopt, &found, nullptr), EFI_SUCCESS);
    ASSERT_EQ(next, kFound);
    const Bytes original = d.StructureBytes(kFound);

    std::uint16_t handle = 0xBAD0;
    ASSERT_EQ(c.insert(found, static_cast<UINT16>(original.size()), &handle), EFI_SUCCESS);

    EXPECT_EQ(handle, c.assigned);
    std::vector<std::uint16_t> handles = d.Handles();
    EXPECT_EQ(handles, c.handles);
    EXPECT_EQ(std::set<std::uint16_t>(handles.begin(), handles.end()).size(), handles.size())
        << "two structures share a handle";
    EXPECT_EQ(d.StructureBytes(kFound), original) << "the structure handed back changed";
    Bytes copy = original;
    copy[2] = static_cast<std::uint8_t>(c.assigned);
    copy[3] = static_cast<std::uint8_t>(c.assigned >> 8);
    EXPECT_EQ(d.StructureBytes(c.assigned), copy);
    if (c.recordsProducer) {
      EXPECT_EQ(d.ProducerOf(c.assigned), kProducer);
    }
    ExpectConsistent(d);
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, RecordInTableTest,
                         testing::Values(Placement::Pool, Placement::LegacyRegion), PlacementName);

}  // namespace
}  // namespace protocol_test

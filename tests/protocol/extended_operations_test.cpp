// The interface record's layout and the eleven extended operations, reached by treating the
// installed interface as the longer record.
#include <functional>
#include <string>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/platform/kept_firmware.h"
#include "tests/protocol/protocol_fixture.h"

namespace protocol_test {
namespace {

using support::Table;

// Handles 0x40, 0x02, 0x10 in that order; end-of-table handle 0x11.
Bytes UnsortedTable() {
  // The order matters: 0x40 stands first although it is the highest, and the end-of-table handle
  // is below it. This separates position in the table from numeric order, which a sorted table
  // cannot do.
  return Table().Add(4, 0x0040, {0x01}).Add(4, 0x0002, {0x01}).Add(7, 0x0010, {0x01}).End().Build();
}

// Two structures share handle 2 (a loaded image can hold such a pair).
Bytes DuplicateHandleTable() {
  // The data bytes differ, so the two structures with handle 2 are not identical copies.
  return Table().Add(1, 0x0001, {0x01}).Add(4, 0x0002, {0x01}).Add(4, 0x0002, {0x02}).End().Build();
}

// A table of 65512 bytes: a structure with one long string, then the end-of-table structure.
Bytes NearlyFullTable() {
  // The long string leaves only a few bytes below the 65535 limit. The small structure 0x0001
  // gives the replacement test something to replace other than the long one.
  return Table().Add(11, 0x0000, {0x01}, {std::string(65500, 's')}).Add(1, 0x0001).End().Build();
}

// An OEM record of exactly `span` bytes (at least 8).
Bytes RecordOfSpan(std::size_t span) {
  // Everything except the string's characters takes 7 bytes, so RecordOfSpan(24) carries 17
  // characters. A span below 7 would wrap around in the unsigned subtraction and ask for a huge
  // string.
  return OemRecord(0, {std::string(span - 7, 'r')});
}

Bytes WithoutLastByte(Bytes b) {
  // The parameter is a copy, so the good record shared by the cases stays intact. Dropping the
  // final zero makes the size one less than the structure needs.
  b.pop_back();
  return b;
}
Bytes WithTrailingNuls(Bytes b) {
  // The last byte is still zero, so a check of the final byte alone would accept this record. Only
  // measuring the structure's real span reveals the two extra bytes.
  b.push_back(0);
  b.push_back(0);
  return b;
}
Bytes WithLastByte(Bytes b, std::uint8_t value) {
  // Here the size is unchanged and only the terminator is damaged, the counterpart of the two
  // helpers above.
  b.back() = value;
  return b;
}

bool LegacyOnly(Placement p) {
  // These three predicates fill the applies field of the refusal cases, since some limits exist in
  // one placement only.
  return p == Placement::LegacyRegion;
}
bool PoolOnly(Placement p) {
  return p == Placement::Pool;
}
bool Anywhere(Placement) {
  return true;
}

// The legacy area's free space over the standard table (113 bytes in use).
constexpr std::size_t kLegacyFree = kLegacyCapacity - 113;

TEST(InterfaceRecord, HoldsTheVersionsAndEveryMember) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(caller::Interface());
  EXPECT_EQ(sizeof(SmbiosInterface), 128u);
  // The version bytes 2 and 6 share an 8-byte slot with six bytes of padding, which must be zero
  // as well.
  EXPECT_EQ(Bytes(bytes + 0x20, bytes + 0x28), (Bytes{2, 6, 0, 0, 0, 0, 0, 0}));
  for (std::size_t offset = 0; offset < 128; offset += 8) {
    // The slot at 0x20 holds the version bytes and not a pointer. The other 15 slots of the
    // 128-byte record must each be filled.
    if (offset == 0x20) continue;
    EXPECT_NE(caller::MemberAt<void*>(offset), nullptr) << "member at " << offset;
  }
}

// Each TEST_P below runs once for every placement listed at the end of the file, so expectations
// that differ must ask GetParam.
class ExtendedTest : public ProtocolTest {};

TEST_P(ExtendedTest, QueriesReportTheLiveState) {
  LoadedDriver& d = Load();
  std::uint8_t scratch[16];
  gDriver.Core.ScratchArea = scratch;
  EXPECT_EQ(caller::QueryEntryPoint(), gDriver.Core.CurrentEntryPoint);
  EXPECT_EQ(caller::QueryScratchArea(), scratch);

  // The buffer length, not the bytes in use: in the legacy region it is the area's capacity.
  bool pool = GetParam() == Placement::Pool;
  EXPECT_EQ(caller::QueryTableSize(), pool ? 113 : kLegacyCapacity);
  Bytes record = OemRecord(0, {"Inserted"});
  ASSERT_EQ(caller::InsertAutoHandle(record), EFI_SUCCESS);
  // In the pool the buffer is exactly as long as the table, so it grows by the record's size. In
  // the legacy region the buffer is the fixed area and its length never changes.
  EXPECT_EQ(caller::QueryTableSize(), pool ? 113 + record.size() : kLegacyCapacity);
  ASSERT_EQ(caller::EraseByHandle(0x0002), EFI_SUCCESS);  // span 23
  EXPECT_EQ(caller::QueryTableSize(), pool ? 113 + record.size() - 23 : kLegacyCapacity);
  EXPECT_EQ(caller::QueryEntryPoint(), gDriver.Core.CurrentEntryPoint);
  ExpectConsistent(d);
  // The global state must not keep the address of an array on this test's stack.
  gDriver.Core.ScratchArea = nullptr;
}

TEST_P(ExtendedTest, AFreeHandleIsAcceptedByInsertWithHandle) {
  LoadedDriver& d = Load();
  ASSERT_EQ(caller::FindFreeHandle(), 0x0004);
  Bytes record = OemRecord(0);
  ASSERT_EQ(caller::InsertWithHandle(0x0004, record), EFI_SUCCESS);
  // The new structure lands between 3 and 5, in handle order. The 7 at the end belongs to the
  // end-of-table structure.
  EXPECT_EQ(d.Handles(), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 7}));
  // The end-of-table structure's handle counts as in use.
  EXPECT_EQ(caller::FindFreeHandle(), 0x0006);
  ExpectConsistent(d);
}

TEST_P(ExtendedTest, InsertWithHandleFFFFIsAnAutomaticInsertion) {
  Bytes withHandle;
  Bytes automatic;
  // The record starts with a handle that neither call should keep, so the checks below show that
  // the assigned handle is written back into the caller's record.
  Bytes record = OemRecord(0x1234);
  {
    LoadedDriver& d = Load();
    ASSERT_EQ(caller::InsertWithHandle(0xFFFF, record), EFI_SUCCESS);
    // An automatic insertion gives the record the handle the end-of-table structure had until
    // then.
    EXPECT_EQ(RecordHandle(record), kStandardEndHandle);
    withHandle = d.Fixture().TableBytes();
  }
  {
    LoadedDriver& d = Load();
    // The first insertion wrote into the record, so it is built again. Both runs must start from
    // the same bytes for the tables to be comparable.
    record = OemRecord(0x1234);
    ASSERT_EQ(caller::InsertAutoHandle(record), EFI_SUCCESS);
    EXPECT_EQ(RecordHandle(record), kStandardEndHandle);
    automatic = d.Fixture().TableBytes();
  }
  EXPECT_EQ(withHandle, automatic);
}

struct RefusedInsert {
  const char* name;
  // Tells whether the case holds in a placement. The legacy area is limited by its capacity, a
  // pool table only by the 65535-byte maximum.
  bool (*applies)(Placement);
  Bytes table;
  std::optional<UINT16> handle;  // none: InsertAutoHandle
  Bytes record;
  EFI_STATUS status;
};

TEST_P(ExtendedTest, InsertionRefusalsChangeNothing) {
  // Each case spoils one thing about this good record, its handle or the table, so the refusal can
  // be put down to that one cause.
  const Bytes ok = OemRecord(0, {"OEM"});
  const RefusedInsert cases[] = {
      {"handle in use", Anywhere, StandardTable(), 0x0002, ok, EFI_INVALID_PARAMETER},
      {"end-of-table handle", Anywhere, StandardTable(), kStandardEndHandle, ok,
       EFI_INVALID_PARAMETER},
      {"enumeration handle", Anywhere, StandardTable(), 0xFFFE, ok, EFI_INVALID_PARAMETER},
      {"Size one short", Anywhere, StandardTable(), std::nullopt, WithoutLastByte(ok),
       EFI_PROTOCOL_ERROR},
      {"Size beyond the span", Anywhere, StandardTable(), 0x0004, WithTrailingNuls(ok),
       EFI_PROTOCOL_ERROR},
      {"last byte not zero", Anywhere, StandardTable(), std::nullopt, WithLastByte(ok, 'x'),
       EFI_PROTOCOL_ERROR},
      {"end-of-table record", Anywhere, StandardTable(), std::nullopt,
       support::Structure(127, 0, {}), EFI_INVALID_PARAMETER},
      {"handle limit", Anywhere, TableAtHandleLimit(), std::nullopt, ok, EFI_OUT_OF_RESOURCES},
      {"one byte over the free space", LegacyOnly, StandardTable(), std::nullopt,
       RecordOfSpan(kLegacyFree + 1), EFI_OUT_OF_RESOURCES},
      {"table beyond 65535 bytes", PoolOnly, NearlyFullTable(), std::nullopt, RecordOfSpan(24),
       EFI_OUT_OF_RESOURCES},
  };
  for (const RefusedInsert& c : cases) {
    if (!c.applies(GetParam())) continue;
    SCOPED_TRACE(c.name);
    // A fresh driver for each case, so one refusal cannot influence the next.
    LoadedDriver& d = Load(c.table);
    Bytes record = c.record;
    DriverSnapshot before = Capture(d);
    EFI_STATUS status =
        c.handle ? caller::InsertWithHandle(*c.handle, record) : caller::InsertAutoHandle(record);
    EXPECT_EQ(status, c.status);
    // A successful insertion writes the handle into the record, so an unchanged record shows that
    // the refusal came before that step.
    EXPECT_EQ(record, c.record);
    ExpectUnchanged(before, d);
  }
}

TEST_P(ExtendedTest, ErasureKeepsTheEndOfTableAndTheRegistrySlot) {
  LoadedDriver& d = Load();
  DriverSnapshot before = Capture(d);
  // An absent handle and the end-of-table handle are refused with different statuses, and neither
  // call may touch the table.
  EXPECT_EQ(caller::EraseByHandle(0x0004), EFI_NOT_FOUND);
  EXPECT_EQ(caller::EraseByHandle(kStandardEndHandle), EFI_INVALID_PARAMETER);
  ExpectUnchanged(before, d);

  // The erased handle's slot stays behind, and a structure later put under it inherits it.
  ASSERT_EQ(caller::EraseByHandle(0x0002), EFI_SUCCESS);
  EXPECT_EQ(d.ProducerOf(0x0002), d.ImageHandle());
  Bytes record = OemRecord(0);
  ASSERT_EQ(caller::InsertWithHandle(0x0002, record), EFI_SUCCESS);
  // GetNext moves on from the handle passed in, so starting at 0x0001 makes it return the
  // structure just inserted under 0x0002.
  EFI_SMBIOS_HANDLE handle = 0x0001;
  EFI_SMBIOS_TABLE_HEADER* found = nullptr;
  EFI_HANDLE producer = nullptr;
  ASSERT_EQ(caller::GetNext(&handle, std::nullopt, &found, &producer), EFI_SUCCESS);
  EXPECT_EQ(handle, 0x0002);
  // InsertWithHandle was given no producer. The one reported here can only come from the slot that
  // outlived the erasure.
  EXPECT_EQ(producer, d.ImageHandle());
  ExpectConsistent(d);
}

// ---- Copies -----------------------------------------------------------------------------

struct CopyCase {
  const char* name;
  std::optional<UINT16> handle;  // CopyOutByHandle; otherwise CopyOutByType(type, n)
  UINT8 type;
  UINT8 n;
  std::optional<std::uint16_t> copied;  // handle of the structure copied; none: refused
};

TEST_P(ExtendedTest, CopiesOneStructureIntoBootServicesPool) {
  // Instances count from 1, so instance 2 of type 17 is handle 0x0003 and instance 0 is refused.
  // Type 127 is the exception: the cases for instances 0, 1 and 5 all give the end-of-table
  // structure.
  const CopyCase cases[] = {
      {"by handle", 0x0001, 0, 0, 0x0001},
      {"end-of-table by handle", kStandardEndHandle, 0, 0, kStandardEndHandle},
      {"absent handle", 0x0004, 0, 0, std::nullopt},
      {"first of a type", std::nullopt, 17, 1, 0x0002},
      {"second of a type", std::nullopt, 17, 2, 0x0003},
      {"beyond the last of a type", std::nullopt, 17, 3, std::nullopt},
      {"instance 0", std::nullopt, 17, 0, std::nullopt},
      {"absent type", std::nullopt, 4, 1, std::nullopt},
      {"end-of-table, instance 1", std::nullopt, 127, 1, kStandardEndHandle},
      {"end-of-table, instance 5", std::nullopt, 127, 5, kStandardEndHandle},
      {"end-of-table, instance 0", std::nullopt, 127, 0, kStandardEndHandle},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedDriver& d = Load();
    DriverSnapshot before = Capture(d);
    // Both outputs start with values that are neither null nor zero, so the checks for a refused
    // copy prove that the call cleared them.
    VOID* buffer = reinterpret_cast<VOID*>(0x1);
    UINT16 size = 0xAAAA;
    EFI_STATUS status = c.handle ? caller::CopyOutByHandle(*c.handle, &buffer, &size)
                                 : caller::CopyOutByType(c.type, c.n, &buffer, &size);
    if (!c.copied) {
      EXPECT_EQ(status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(size, 0);
      ExpectUnchanged(before, d);
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    // The expected bytes are read from the table itself by handle, so a copy of the wrong instance
    // would differ.
    Bytes expected = d.StructureBytes(*c.copied);
    ASSERT_EQ(size, expected.size());
    auto block = d.Fw().BlockAt(buffer);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, EfiBootServicesData);
    EXPECT_EQ(block->size, expected.size());
    const auto* copy = static_cast<const std::uint8_t*>(buffer);
    EXPECT_EQ(Bytes(copy, copy + size), expected);
    // The copy is the caller's to release.
    EXPECT_EQ(gFirmware.BootServices->FreePool(buffer), EFI_SUCCESS);
    // The comparison comes after the release, so the copy's own block no longer counts as a
    // change.
    ExpectUnchanged(before, d);
  }
}

// ---- Replacement ------------------------------------------------------------------------

struct ReplaceCase {
  const char* name;
  Bytes table;
  UINT16 handle;
  std::vector<std::uint16_t> handles;  // afterwards, in table order
};

TEST_P(ExtendedTest, ReplacementTakesTheHandleAndLandsBeforeTheNextHigherOne) {
  // Take the unsorted table. Without 0x02 it reads 0x40, 0x10, 0x11, and 0x40 is the first higher
  // handle, so the replacement goes to the front. Without 0x40 it reads 0x02, 0x10, 0x11, where
  // nothing is higher, so the replacement goes just before the end-of-table structure, which then
  // moves up to 0x41.
  const ReplaceCase cases[] = {
      {"in place", StandardTable(), 0x0002, {0, 1, 2, 3, 5, 7}},
      // Where an erase and an explicit-handle insertion would put it: before the first higher
      // handle of the table without the old structure.
      {"unsorted, lower handle", UnsortedTable(), 0x0002, {0x02, 0x40, 0x10, 0x12}},
      {"unsorted, higher handle", UnsortedTable(), 0x0040, {0x02, 0x10, 0x40, 0x41}},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedDriver& d = Load(c.table);
    DriverSnapshot before = Capture(d);
    Bytes record = OemRecord(0x1234, {"Replacement", "record"});
    ASSERT_EQ(caller::ReplaceByHandle(c.handle, record), EFI_SUCCESS);
    // The record's own handle 0x1234 is ignored and overwritten with the handle of the structure
    // being replaced.
    EXPECT_EQ(RecordHandle(record), c.handle);
    EXPECT_EQ(d.Handles(), c.handles);
    EXPECT_EQ(d.StructureBytes(c.handle), record);
    // The tracked value is the handle of the last structure, not the numeric maximum: in the
    // second case it is 0x12 although 0x40 is still in the table.
    EXPECT_EQ(gDriver.Core.Table.HighestHandle, c.handles.back());
    EXPECT_TRUE(Capture(d).registry == before.registry) << "the registry is never touched";
    ExpectConsistent(d);
  }
}

// A caller may hand back a structure it found in the table as the record. In the legacy region
// the table is rebuilt in place, over the record's own bytes.
TEST_P(ExtendedTest, ReplacementByARecordThatLiesInTheTable) {
  LoadedDriver& d = Load(UnsortedTable());
  // Copied out before the edit, because found will point at these bytes inside the table and the
  // edit may move or overwrite them.
  Bytes lower = d.StructureBytes(0x0002);
  EFI_SMBIOS_HANDLE handle = 0x0040;
  EFI_SMBIOS_TABLE_HEADER* found = nullptr;
  ASSERT_EQ(caller::GetNext(&handle, std::nullopt, &found, nullptr), EFI_SUCCESS);
  ASSERT_EQ(handle, 0x0002);
  // The member is called through its offset so that the address inside the table reaches it
  // directly, without a Bytes record in between.
  auto replace = caller::MemberAt<SMBIOS_REPLACE_BY_HANDLE>(0x70);
  ASSERT_EQ(replace(0x0040, found, static_cast<UINT16>(lower.size())), EFI_SUCCESS);
  EXPECT_EQ(d.Handles(), (std::vector<std::uint16_t>{0x02, 0x10, 0x40, 0x41}));
  // Structure 0x0002 must keep its own handle. Writing the new handle through the record pointer
  // would have renamed it in the table to 0x0040.
  EXPECT_EQ(d.StructureBytes(0x0002), lower);
  Bytes copied = lower;
  // Bytes 2 and 3 hold the handle, low byte first, and are the only difference allowed between the
  // source and its copy.
  copied[2] = 0x40;
  copied[3] = 0x00;
  EXPECT_EQ(d.StructureBytes(0x0040), copied);
  ExpectConsistent(d);
}

struct RefusedReplace {
  const char* name;
  bool (*applies)(Placement);
  Bytes table;
  UINT16 handle;
  Bytes record;
  EFI_STATUS status;
};

// A refused replacement keeps the old structure: the table is as it was, byte for byte.
TEST_P(ExtendedTest, ReplacementRefusalsKeepTheOldStructure) {
  const Bytes ok = OemRecord(0, {"OEM"});
  // The record with Length 3 is refused because a structure's header alone takes 4 bytes. In the
  // pool case, a 40-byte record in place of the small structure 0x0001 pushes the nearly full
  // table over the limit.
  const RefusedReplace cases[] = {
      {"absent handle", Anywhere, StandardTable(), 0x0004, ok, EFI_NOT_FOUND},
      {"end-of-table structure", Anywhere, StandardTable(), kStandardEndHandle, ok,
       EFI_INVALID_PARAMETER},
      {"Size one short", Anywhere, StandardTable(), 0x0002, WithoutLastByte(ok),
       EFI_PROTOCOL_ERROR},
      {"Size beyond the span", Anywhere, StandardTable(), 0x0002, WithTrailingNuls(ok),
       EFI_PROTOCOL_ERROR},
      {"last byte not zero", Anywhere, StandardTable(), 0x0002, WithLastByte(ok, 'x'),
       EFI_PROTOCOL_ERROR},
      {"Length below the header", Anywhere, StandardTable(), 0x0002, Bytes{11, 3, 0, 0, 0, 0},
       EFI_PROTOCOL_ERROR},
      {"end-of-table record", Anywhere, StandardTable(), 0x0002, support::Structure(127, 0, {}),
       EFI_INVALID_PARAMETER},
      // After erasing the first, the second structure would still hold the handle.
      {"handle held twice", Anywhere, DuplicateHandleTable(), 0x0002, ok, EFI_INVALID_PARAMETER},
      {"handle limit", Anywhere, TableAtHandleLimit(), 0x0000, ok, EFI_OUT_OF_RESOURCES},
      // Structure 2 spans 23 bytes: its replacement may be 23 bytes longer than the free space.
      {"one byte over the free space", LegacyOnly, StandardTable(), 0x0002,
       RecordOfSpan(kLegacyFree + 23 + 1), EFI_OUT_OF_RESOURCES},
      {"table beyond 65535 bytes", PoolOnly, NearlyFullTable(), 0x0001, RecordOfSpan(40),
       EFI_OUT_OF_RESOURCES},
  };
  for (const RefusedReplace& c : cases) {
    if (!c.applies(GetParam())) continue;
    SCOPED_TRACE(c.name);
    LoadedDriver& d = Load(c.table);
    Bytes record = c.record;
    // Taken before the call, so the comparison below also catches an edit that erased the old
    // structure first and then failed to put the new one in.
    DriverSnapshot before = Capture(d);
    EXPECT_EQ(caller::ReplaceByHandle(c.handle, record), c.status);
    EXPECT_EQ(record, c.record) << "the caller's record is untouched";
    ExpectUnchanged(before, d);
  }
}

TEST(LegacyRegionReplacement, MayFillTheFreeSpaceExactly) {
  LoadedDriver d(Placement::LegacyRegion, StandardTable());
  // The 23 bytes of the old structure are given back: 113 - 23 bytes stay, and the record adds the
  // capacity - 113 + 23, which is exactly the capacity. One byte more is refused in the test
  // above.
  Bytes record = RecordOfSpan(kLegacyFree + 23);
  ASSERT_EQ(caller::ReplaceByHandle(0x0002, record), EFI_SUCCESS);
  EXPECT_EQ(TableSpan(gDriver.Core.Table.Base), kLegacyCapacity);
  ExpectConsistent(d);
}

// A member handed a null address it would have to write through or read from refuses it.
TEST_P(ExtendedTest, NullArgumentsAreRefused) {
  LoadedDriver& d = Load();
  // The members are called directly wherever the caller helpers would not let a null through.
  const SmbiosInterface* self = caller::Interface();
  Bytes record = OemRecord(0);
  // Points into the vector's storage, so the record must not be resized while the cases run.
  auto* header = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record.data());
  EFI_SMBIOS_HANDLE handle = 0x0001;
  UINTN number = 1;
  CHAR8 text[] = "text";
  EFI_SMBIOS_TABLE_HEADER* found = nullptr;
  VOID* buffer = nullptr;
  UINT16 size = 0;
  UINT16 recordSize = static_cast<UINT16>(record.size());
  // The other required arguments are valid in each case, so the null is the only reason to refuse.
  // The null producer, type and producer output also passed here are optional and are accepted in
  // successful calls elsewhere.
  const std::pair<const char*, std::function<EFI_STATUS()>> cases[] = {
      {"Add, no handle", [&] { return self->Add(self, nullptr, nullptr, header); }},
      {"Add, no record", [&] { return self->Add(self, nullptr, &handle, nullptr); }},
      {"UpdateString, no handle", [&] { return self->UpdateString(self, nullptr, &number, text); }},
      {"UpdateString, no number", [&] { return self->UpdateString(self, &handle, nullptr, text); }},
      {"UpdateString, no string",
       [&] { return self->UpdateString(self, &handle, &number, nullptr); }},
      {"GetNext, no handle",
       [&] { return self->GetNext(self, nullptr, nullptr, &found, nullptr); }},
      {"GetNext, no record",
       [&] { return self->GetNext(self, &handle, nullptr, nullptr, nullptr); }},
      {"InsertAutoHandle",
       [&] { return caller::MemberAt<SMBIOS_INSERT_AUTO_HANDLE>(0x48)(nullptr, recordSize); }},
      {"InsertWithHandle",
       [&] {
         return caller::MemberAt<SMBIOS_INSERT_WITH_HANDLE>(0x50)(0x0004, nullptr, recordSize);
       }},
      {"CopyOutByHandle, no buffer", [&] { return caller::CopyOutByHandle(1, nullptr, &size); }},
      {"CopyOutByHandle, no size", [&] { return caller::CopyOutByHandle(1, &buffer, nullptr); }},
      {"CopyOutByType, no buffer", [&] { return caller::CopyOutByType(17, 1, nullptr, &size); }},
      {"CopyOutByType, no size", [&] { return caller::CopyOutByType(17, 1, &buffer, nullptr); }},
      {"ReplaceByHandle",
       [&] {
         return caller::MemberAt<SMBIOS_REPLACE_BY_HANDLE>(0x70)(0x0002, nullptr, recordSize);
       }},
  };
  DriverSnapshot before = Capture(d);
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), EFI_INVALID_PARAMETER);
  }
  // Several cases share this variable, so it also shows that no refused call moved the handle on.
  EXPECT_EQ(handle, 0x0001);
  ExpectUnchanged(before, d);
}

TEST_P(ExtendedTest, RefreshEntryPointMakesItDescribeTheTable) {
  LoadedDriver& d = Load();
  d.StaleEntryPoint();
  // Makes sure the entry point really is stale first. Otherwise the consistency check at the end
  // would pass even if the refresh did nothing.
  ASSERT_FALSE(support::EntryPointChecksumsValid(gDriver.Core.CurrentEntryPoint));
  EXPECT_EQ(caller::RefreshEntryPoint(), EFI_SUCCESS);
  ExpectConsistent(d);
}

// Runs the ExtendedTest cases for both placements. The tests declared with plain TEST run once and
// choose their placement themselves where they need one.
INSTANTIATE_TEST_SUITE_P(Placements, ExtendedTest,
                         testing::Values(Placement::Pool, Placement::LegacyRegion), PlacementName);

}  // namespace
}  // namespace protocol_test

/*
 * Calls the driver's SMBIOS interface by reading function pointers out of the interface record's
 * bytes at fixed offsets, so the record's layout is tested along with the code behind it.
 * LoadedDriver fills the global gDriver state with a table, a producer registry and an entry
 * point, and its query methods look at that state without going through the record. A test loads a
 * driver, may take a snapshot, makes one or more calls, and then checks that nothing changed or
 * that the table and entry point still agree. All of this shares the one gDriver, so a snapshot or
 * reference belongs to the load it was taken from.
 */
#include "tests/protocol/protocol_fixture.h"

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/firmware_services.h"

namespace protocol_test {

using support::Table;

namespace {

// Published offsets of the members in the 128-byte record.
constexpr std::size_t kAddOffset = 0x00;
constexpr std::size_t kUpdateStringOffset = 0x08;
constexpr std::size_t kRemoveOffset = 0x10;
constexpr std::size_t kGetNextOffset = 0x18;
// The eight bytes at 0x20 are skipped because they hold no function pointer: in the standard
// protocol the version bytes follow GetNext, and padding brings the next pointer to 0x28. The
// steps of 8 assume 64-bit pointers.
constexpr std::size_t kQueryEntryPointOffset = 0x28;
constexpr std::size_t kQueryScratchAreaOffset = 0x30;
constexpr std::size_t kQueryTableSizeOffset = 0x38;
constexpr std::size_t kFindFreeHandleOffset = 0x40;
constexpr std::size_t kInsertAutoHandleOffset = 0x48;
constexpr std::size_t kInsertWithHandleOffset = 0x50;
constexpr std::size_t kEraseByHandleOffset = 0x58;
constexpr std::size_t kCopyOutByHandleOffset = 0x60;
constexpr std::size_t kCopyOutByTypeOffset = 0x68;
constexpr std::size_t kReplaceByHandleOffset = 0x70;
constexpr std::size_t kRefreshEntryPointOffset = 0x78;

// Records must be shorter than 65,536 bytes, since the cast keeps only the low 16 bits.
UINT16 Size16(const Bytes& b) {
  return static_cast<UINT16>(b.size());
}

// Copies the slots in registry order without filtering, so a producer that moves to another slot
// counts as a change.
std::vector<std::pair<std::uint16_t, EFI_HANDLE>> RegistryNow() {
  std::vector<std::pair<std::uint16_t, EFI_HANDLE>> out;
  for (const ProducerEntry& slot : gDriver.Core.Registry)
    out.emplace_back(slot.Handle, slot.Producer);
  return out;
}

// Keeps addresses only, so two results compare equal whatever order the blocks are listed in;
// block sizes are not compared.
std::set<std::uintptr_t> BlocksOf(sim::Firmware& fw, EFI_MEMORY_TYPE type) {
  std::set<std::uintptr_t> out;
  for (const sim::PoolBlock& block : fw.OutstandingBlocks(type))
    out.insert(block.address);
  return out;
}

}  // namespace

// gtest allows only letters, digits and underscores in these names, and they must be unique within
// a suite.
std::string PlacementName(const testing::TestParamInfo<Placement>& info) {
  return info.param == Placement::Pool ? "Pool" : "LegacyRegion";
}

// Tests write out the handles of this table literally, so a structure added or moved here changes
// their expected lists. They also rely on the gap at 4 and on type 17 occurring twice.
Bytes StandardTable() {
  return Table()
      .Add(0, 0x0000, {0x01, 0x02, 0x00, 0xF0, 0x03, 0x00}, {"Vendor", "1.02"})
      .Add(1, 0x0001, {0x01, 0x02, 0x03, 0x00}, {"Maker", "Board", "S/N 42"})
      .Add(17, 0x0002, {0x00, 0x10, 0x02}, {"DIMM_A1", "BANK 0"})
      .Add(17, 0x0003, {0x00, 0x10, 0x02}, {"DIMM_B1", "BANK 1"})
      .Add(9, 0x0005, {0x00, 0x0B, 0x00, 0x00})
      .End()
      .Build();
}

// The end-of-table structure gets the handle after 0xFFFC. Handle 0 still has a string, so a
// string update can be tried at the limit too.
Bytes TableAtHandleLimit() {
  return Table().Add(1, 0x0000, {0x01}, {"Maker"}).Add(2, 0xFFFC, {0x01}, {"Board"}).End().Build();
}

// The single formatted byte is the string count, so at most 255 strings can be described.
Bytes OemRecord(std::uint16_t handle, const std::vector<std::string>& strings) {
  return support::Structure(11, handle, {static_cast<std::uint8_t>(strings.size())}, strings);
}

// The record must hold at least the four header bytes; no length is checked here.
std::uint16_t RecordHandle(const Bytes& record) {
  return ReadU16(record.data() + kStructureHandleOffset);
}

// ---- caller -------------------------------------------------------------------------------

namespace caller {

// The handle is both input and output, and the record is writable because a successful Add stores
// the assigned handle in it.
EFI_STATUS Add(EFI_HANDLE producer, EFI_SMBIOS_HANDLE* handle, Bytes& record) {
  return MemberAt<EFI_SMBIOS_ADD>(kAddOffset)(
      Interface(), producer, handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record.data()));
}

EFI_STATUS UpdateString(EFI_SMBIOS_HANDLE handle, UINTN number, const std::string& string) {
  // The text goes through a writable, terminated copy. An empty string therefore arrives as a
  // single zero byte, not as a null pointer.
  std::vector<CHAR8> text(string.begin(), string.end());
  text.push_back('\0');
  return MemberAt<EFI_SMBIOS_UPDATE_STRING>(kUpdateStringOffset)(Interface(), &handle, &number,
                                                                 text.data());
}

EFI_STATUS Remove(EFI_SMBIOS_HANDLE handle) {
  return MemberAt<EFI_SMBIOS_REMOVE>(kRemoveOffset)(Interface(), handle);
}

EFI_STATUS GetNext(EFI_SMBIOS_HANDLE* handle, std::optional<std::uint8_t> type,
                   EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer) {
  // Type 0 is a real structure type, so the fallback value cannot mean "no filter"; the null
  // pointer passed below does.
  EFI_SMBIOS_TYPE filter = type.value_or(0);
  return MemberAt<EFI_SMBIOS_GET_NEXT>(kGetNextOffset)(
      Interface(), handle, type.has_value() ? &filter : nullptr, record, producer);
}

// From here on the members are called without the interface pointer that the four standard ones
// take first.
VOID* QueryEntryPoint() {
  return MemberAt<SMBIOS_QUERY_ENTRY_POINT>(kQueryEntryPointOffset)();
}
VOID* QueryScratchArea() {
  return MemberAt<SMBIOS_QUERY_SCRATCH_AREA>(kQueryScratchAreaOffset)();
}
UINT16 QueryTableSize() {
  return MemberAt<SMBIOS_QUERY_TABLE_SIZE>(kQueryTableSizeOffset)();
}
UINT16 FindFreeHandle() {
  return MemberAt<SMBIOS_FIND_FREE_HANDLE>(kFindFreeHandleOffset)();
}

EFI_STATUS InsertAutoHandle(Bytes& record) {
  return MemberAt<SMBIOS_INSERT_AUTO_HANDLE>(kInsertAutoHandleOffset)(record.data(),
                                                                      Size16(record));
}
EFI_STATUS InsertWithHandle(UINT16 handle, Bytes& record) {
  return MemberAt<SMBIOS_INSERT_WITH_HANDLE>(kInsertWithHandleOffset)(handle, record.data(),
                                                                      Size16(record));
}
EFI_STATUS EraseByHandle(UINT16 handle) {
  return MemberAt<SMBIOS_ERASE_BY_HANDLE>(kEraseByHandleOffset)(handle);
}
EFI_STATUS CopyOutByHandle(UINT16 handle, VOID** buffer, UINT16* size) {
  return MemberAt<SMBIOS_COPY_OUT_BY_HANDLE>(kCopyOutByHandleOffset)(handle, buffer, size);
}
EFI_STATUS CopyOutByType(UINT8 type, UINT8 n, VOID** buffer, UINT16* size) {
  return MemberAt<SMBIOS_COPY_OUT_BY_TYPE>(kCopyOutByTypeOffset)(type, n, buffer, size);
}
EFI_STATUS ReplaceByHandle(UINT16 handle, Bytes& record) {
  return MemberAt<SMBIOS_REPLACE_BY_HANDLE>(kReplaceByHandleOffset)(handle, record.data(),
                                                                    Size16(record));
}
EFI_STATUS RefreshEntryPoint() {
  return MemberAt<SMBIOS_REFRESH_ENTRY_POINT>(kRefreshEntryPointOffset)();
}

}  // namespace caller

// ---- LoadedDriver -------------------------------------------------------------------------

LoadedDriver::LoadedDriver(Placement placement, const Bytes& table) : placement_(placement) {
  fixture_.LoadTable(table);
  // Afterwards the loaded structures report the image handle as producer, which lets tests tell
  // them from structures added with kProducer.
  SeedProducers(fixture_.Fw().ImageHandle());
  if (placement == Placement::LegacyRegion) {
    // The refresh has to follow both moves: the entry point describes the table's address and
    // length, and it must be rewritten where it finally lies.
    fixture_.MoveTableToLegacyRegion(kLegacyTableAddress, kLegacyCapacity);
    fixture_.MoveEntryPointToFSegment();
    // Ready-to-boot refreshes the entry point once the table has been placed.
    RefreshEntryPoint(gDriver.Core.CurrentEntryPoint);
  }
  // Set-up goes through the firmware as well; clearing here leaves a trace that starts with the
  // test's own calls.
  fixture_.Fw().ClearTrace();
}

// Walks the live table again on each call, so a result goes stale after an edit. A failed walk is
// reported without stopping the test, and the caller gets an empty list.
std::vector<support::WalkedStructure> LoadedDriver::Structures() const {
  auto walked = support::Walk(gDriver.Core.Table.Base, gDriver.Core.Table.BufferLength);
  EXPECT_TRUE(walked.has_value()) << "the live table does not walk";
  return walked.value_or(std::vector<support::WalkedStructure>{});
}

std::vector<std::uint16_t> LoadedDriver::Handles() const {
  std::vector<std::uint16_t> out;
  for (const auto& s : Structures())
    out.push_back(s.handle);
  return out;
}

// Returns a copy that covers the strings as well as the formatted area, so it stays usable after
// an edit releases the buffer. With duplicate handles the first in table order wins.
Bytes LoadedDriver::StructureBytes(std::uint16_t handle) const {
  const UINT8* base = gDriver.Core.Table.Base;
  for (const auto& s : Structures()) {
    if (s.handle == handle) return Bytes(base + s.offset, base + s.offset + s.span);
  }
  return {};
}

EFI_HANDLE LoadedDriver::ProducerOf(std::uint16_t handle) const {
  // The odd start value shows whether the lookup wrote its output: 0x1 is neither null nor a
  // producer the tests use, so a null result was really reported.
  EFI_HANDLE producer = reinterpret_cast<EFI_HANDLE>(0x1);
  LookupProducer(handle, &producer);
  return producer;
}

// Call this before Capture, or the change made here is itself reported as a difference. 0xEEEE is
// 61,166, far above the length of the tables built here.
void LoadedDriver::StaleEntryPoint() {
  Bytes ep = fixture_.EntryPointBytes();
  ep[kEpTableLengthOffset] = 0xEE;
  ep[kEpTableLengthOffset + 1] = 0xEE;
  // The entry point of the legacy placement lies in a locked segment, so the bytes go in through
  // the simulated firmware instead of a plain copy.
  if (placement_ == Placement::LegacyRegion) {
    Fw().WritePhysical(reinterpret_cast<std::uintptr_t>(gDriver.Core.CurrentEntryPoint), ep);
  } else {
    std::memcpy(gDriver.Core.CurrentEntryPoint, ep.data(), ep.size());
  }
}

// The values are matched to the snapshot's members by position. BufferLength and HighestHandle
// have the same type, so swapping them would still compile.
DriverSnapshot Capture(LoadedDriver& driver) {
  const StructureTable& table = gDriver.Core.Table;
  return DriverSnapshot{table.Base,
                        table.BufferLength,
                        table.HighestHandle,
                        table.Reallocated,
                        driver.Fixture().BufferBytes(),
                        driver.Fixture().EntryPointBytes(),
                        RegistryNow(),
                        BlocksOf(driver.Fw(), EfiBootServicesData),
                        BlocksOf(driver.Fw(), EfiRuntimeServicesData)};
}

void ExpectUnchanged(const DriverSnapshot& before, LoadedDriver& driver) {
  const StructureTable& table = gDriver.Core.Table;
  // Comparing the address as well as the bytes catches an operation that fails after switching to
  // a new buffer with equal contents.
  EXPECT_EQ(table.Base, before.base);
  EXPECT_EQ(table.BufferLength, before.bufferLength);
  EXPECT_EQ(table.HighestHandle, before.highestHandle);
  EXPECT_EQ(table.Reallocated, before.reallocated);
  EXPECT_EQ(support::Hex(driver.Fixture().BufferBytes()), support::Hex(before.buffer));
  EXPECT_EQ(support::Hex(driver.Fixture().EntryPointBytes()), support::Hex(before.entryPoint))
      << "the entry point was refreshed";
  EXPECT_TRUE(RegistryNow() == before.registry) << "the producer registry changed";
  EXPECT_EQ(BlocksOf(driver.Fw(), EfiBootServicesData), before.bootServicesBlocks)
      << "boot-services pool blocks leaked or released";
  EXPECT_EQ(BlocksOf(driver.Fw(), EfiRuntimeServicesData), before.runtimeBlocks);
  // The lock is checked separately because an operation could leave the bytes intact and still
  // return with the region unlocked.
  if (driver.Where() == Placement::LegacyRegion) {
    EXPECT_TRUE(driver.Fw().IsLocked(reinterpret_cast<std::uintptr_t>(table.Base)));
  }
}

void ExpectConsistent(LoadedDriver& driver) {
  support::ExpectTableDescribed(driver.Fixture());
  if (driver.Where() == Placement::LegacyRegion) {
    EXPECT_TRUE(driver.Fw().IsLocked(reinterpret_cast<std::uintptr_t>(gDriver.Core.Table.Base)));
    // The table and the entry point lie in different regions, so one being locked says nothing
    // about the other.
    EXPECT_TRUE(
        driver.Fw().IsLocked(reinterpret_cast<std::uintptr_t>(gDriver.Core.CurrentEntryPoint)));
  }
}

LoadedDriver& ProtocolTest::Load(const Bytes& table) {
  // References returned by an earlier Load are dead from here on, so loops over cases must take a
  // new one on each pass.
  driver_.reset();  // one firmware at a time
  driver_.emplace(GetParam(), table);
  return *driver_;
}

}  // namespace protocol_test

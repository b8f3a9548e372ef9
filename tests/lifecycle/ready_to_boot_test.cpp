// Ready-to-boot publication, seen as an operating system and the other drivers see it: the
// configuration table, the F segment, the two event groups, and the trace of what was done in
// which order.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/lifecycle/lifecycle_checks.h"

namespace lifecycle_test {
namespace {

using support::BootFixture;

TEST(ReadyToBoot, PlacesTheTableAndEntryPointThenPublishesThem) {
  BootFixture boot;
  BootSample(boot);
  const std::uint16_t loadedLength = boot.Protocol()->QueryTableSize();
  const auto before = support::ReadPublished(
      boot.Fw(), reinterpret_cast<std::uintptr_t>(boot.Protocol()->QueryEntryPoint()));
  boot.Fw().ClearTrace();
  boot.ReadyToBoot();

  const auto published = boot.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(support::DescribesRealTable(*published));
  EXPECT_EQ(published->table, before.table);

  // The entry point is in its F-segment area, where a legacy scan finds the same one.
  sim::Csm16& csm = boot.Fw().Csm();
  EXPECT_EQ(published->entryPointAddress, csm.EntryPointAreaAddress());
  const auto legacy = boot.FromFSegment();
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->entryPointAddress, published->entryPointAddress);

  // The table is at DS * 16 + BX of the CSM16's answer to function 6 for BufferLength bytes.
  const EFI_IA32_REGISTER_SET call = csm.LastCallRegisters();
  EXPECT_EQ(call.X.AX, 6);
  EXPECT_EQ(call.X.BX, 2);
  EXPECT_EQ(call.X.CX, loadedLength);
  EXPECT_EQ(call.X.DX, 1);
  const EFI_IA32_REGISTER_SET answer = csm.LastReturnRegisters();
  EXPECT_EQ(published->tableAddress, answer.X.DS * 16u + answer.X.BX);
  EXPECT_EQ(boot.Protocol()->QueryTableSize(), loadedLength);

  // The runtime-pool table is released; the legacy copies are locked again.
  EXPECT_FALSE(
      boot.Fw()
          .BlockAt(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(before.tableAddress)))
          .has_value());
  EXPECT_TRUE(boot.Fw().IsLocked(published->tableAddress));
  EXPECT_TRUE(boot.Fw().IsLocked(published->entryPointAddress));
  EXPECT_TRUE(boot.Fw().IsLocked(0xE0000));
  EXPECT_TRUE(boot.Fw().OutstandingBlocks(EfiBootServicesData).empty());

  // The 16-bit module's F-segment offset is in the cell the data block names.
  const auto cell = boot.Fw().ReadPhysical(csm.ModuleCellAddress(), 2);
  EXPECT_EQ(cell[0] | (cell[1] << 8), boot.Fw().LegacyImage().PlacedAddress() & 0xFFFF);
}

TEST(ReadyToBoot, RunsItsStepsInOrder) {
  BootFixture boot;
  BootSample(boot);
  const std::uint16_t length = boot.Protocol()->QueryTableSize();
  boot.Fw().ClearTrace();
  boot.ReadyToBoot();
  const EFI_IA32_REGISTER_SET answer = boot.Fw().Csm().LastReturnRegisters();
  const std::uintptr_t area = answer.X.DS * 16u + answer.X.BX;
  char farCall[64];
  std::snprintf(farCall, sizeof farCall, "FarCall86 F000:8050 AX=0006 BX=0002 CX=%04X DX=0001",
                length);
  char installed[96];
  std::snprintf(installed, sizeof installed,
                "InstallConfigurationTable SMBIOS_TABLE_GUID, table 0x%lX",
                static_cast<unsigned long>(boot.Fw().Csm().EntryPointAreaAddress()));
  EXPECT_TRUE(MatchesInOrder(
      AllCalls(boot.Fw()),
      {"CloseEvent event#1 (group EFI_EVENT_GROUP_READY_TO_BOOT)",
       "GetVariable \"PlatformLangCodes\"",  // the language structure: no languages here
       "ReadyToBootHook", "LocateHandleBuffer ByProtocol, EFI_LEGACY_REGION2_PROTOCOL",
       "HandleProtocol handle#2, EFI_LEGACY_REGION2_PROTOCOL", "FreePool",
       "LocateHandleBuffer ByProtocol, EFI_LEGACY_BIOS_PROTOCOL",
       "HandleProtocol handle#3, EFI_LEGACY_BIOS_PROTOCOL", "FreePool",
       // The table: an area from the CSM16 with E and F open, then the copy into it.
       kUnlockEF, farCall, kLockEF, RangeCall("UnLock", area, length), "FreePool",
       RangeCall("Lock", area, length),
       // The entry point into the F segment.
       kUnlockF, kLockF,
       // The 16-bit module.
       "LocateProtocol LegacyImageProtocol", "GetLegacyModule 1, 0, 3",
       "PlaceInLegacyRegion size 0x200, 0, 1", "OpenLegacyWindow start 0xF0000, length 0x10000",
       "CloseLegacyWindow restore 0xF0000, 0x10000",
       // The final refresh in place, then the publication.
       kUnlockF, kLockF, installed, "CreateEventEx type 0x200, TPL_CALLBACK",
       "SignalEvent event#2 (group PublishedEventGroup1)", "CloseEvent event#2",
       "CreateEventEx type 0x200, TPL_CALLBACK", "SignalEvent event#3 (group PublishedEventGroup2)",
       "CloseEvent event#3"}));
}

TEST(ReadyToBoot, SignalsGroupOneThenGroupTwoAfterTheConfigurationTable) {
  BootFixture boot;
  BootSample(boot);
  auto group1 = boot.Fw().WatchEventGroup(kPublishedEventGroup1Guid);
  auto group2 = boot.Fw().WatchEventGroup(kPublishedEventGroup2Guid);
  const std::size_t watchers = boot.Fw().OpenEventCount() - 1;  // less the ready-to-boot event
  boot.ReadyToBoot();

  std::vector<std::string> order;
  for (const sim::Notification& n : boot.Fw().Notifications()) {
    EXPECT_EQ(n.tpl, TPL_CALLBACK);
    if (sim::operator==(n.group, kPublishedEventGroup1Guid)) order.push_back("group 1");
    if (sim::operator==(n.group, kPublishedEventGroup2Guid)) order.push_back("group 2");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"group 1", "group 2"}));
  EXPECT_EQ(*group1, 1u);
  EXPECT_EQ(*group2, 1u);
  // A driver of either group finds the configuration table already installed.
  const long installed = FirstCall(boot.Fw(), "InstallConfigurationTable");
  ASSERT_GE(installed, 0);
  EXPECT_LT(installed, FirstCall(boot.Fw(), "SignalEvent"));
  // The driver's own events are closed: only the watchers' are left.
  EXPECT_EQ(boot.Fw().OpenEventCount(), watchers);
}

// A second signal of the ready-to-boot group finds nothing to do, also when the first run could
// not close its event.
class SecondSignal : public testing::TestWithParam<bool> {};

TEST_P(SecondSignal, DoesNothing) {
  const bool closeFails = GetParam();
  BootFixture boot;
  BootSample(boot);
  auto group1 = boot.Fw().WatchEventGroup(kPublishedEventGroup1Guid);
  if (closeFails) boot.Fw().FailNthCall("CloseEvent", 1, EFI_INVALID_PARAMETER);
  boot.ReadyToBoot();
  const auto first = boot.FromConfigurationTable();
  ASSERT_TRUE(first.has_value());
  boot.Fw().ClearTrace();
  boot.ReadyToBoot();
  EXPECT_TRUE(boot.Fw().Trace().empty()) << boot.Fw().FormatTrace();
  EXPECT_EQ(*group1, 1u);
  const auto second = boot.FromConfigurationTable();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->entryPoint, first->entryPoint);
  EXPECT_TRUE(support::DescribesRealTable(*second));
}

INSTANTIATE_TEST_SUITE_P(Close, SecondSignal, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "CloseFailed" : "Closed";
                         });

// Where the table and the entry point end up when a legacy party is missing.
struct PartyCase {
  const char* name;
  sim::FirmwareOptions options;
  const char* failService;  // fails its first call at ready-to-boot, or nullptr
  bool tableInLegacyRegion;
  bool entryPointInFSegment;
  bool moduleCellWritten;
};

sim::FirmwareOptions Without(bool sim::FirmwareOptions::*party) {
  sim::FirmwareOptions options;
  options.*party = false;
  return options;
}

class LegacyParties : public testing::TestWithParam<PartyCase> {};

TEST_P(LegacyParties, DecideWhereTheTableAndEntryPointLive) {
  const PartyCase& c = GetParam();
  BootFixture boot(c.options);
  BootSample(boot);
  auto group1 = boot.Fw().WatchEventGroup(kPublishedEventGroup1Guid);
  auto group2 = boot.Fw().WatchEventGroup(kPublishedEventGroup2Guid);
  if (c.failService != nullptr) boot.Fw().FailNthCall(c.failService, 1, EFI_NOT_FOUND);
  boot.ReadyToBoot();

  const auto published = boot.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(support::DescribesRealTable(*published));
  EXPECT_EQ(InLegacyRegion(published->tableAddress), c.tableInLegacyRegion);
  EXPECT_EQ(InLegacyRegion(published->entryPointAddress), c.entryPointInFSegment);
  if (!c.tableInLegacyRegion) {
    const auto block = boot.Fw().BlockAt(
        reinterpret_cast<const void*>(static_cast<std::uintptr_t>(published->tableAddress)));
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, EfiRuntimeServicesData);
  }
  EXPECT_EQ(boot.FromFSegment().has_value(), c.entryPointInFSegment);
  if (c.options.legacyBios) {
    const auto cell = boot.Fw().ReadPhysical(boot.Fw().Csm().ModuleCellAddress(), 2);
    EXPECT_EQ(cell != support::Bytes({0, 0}), c.moduleCellWritten);
  }
  EXPECT_EQ(*group1, 1u);
  EXPECT_EQ(*group2, 1u);
  EXPECT_TRUE(boot.Fw().OutstandingBlocks(EfiBootServicesData).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Parties, LegacyParties,
    testing::Values(
        PartyCase{"AllPresent", {}, nullptr, true, true, true},
        PartyCase{"NoLegacyRegion", Without(&sim::FirmwareOptions::legacyRegion), nullptr, false,
                  false, true},
        PartyCase{"LegacyRegionListFails", {}, "LocateHandleBuffer", false, false, true},
        PartyCase{"LegacyRegionInterfaceFails", {}, "HandleProtocol", false, false, true},
        PartyCase{"NoLegacyBios", Without(&sim::FirmwareOptions::legacyBios), nullptr, false, true,
                  true},
        PartyCase{"NoLegacyImageService", Without(&sim::FirmwareOptions::legacyImage), nullptr,
                  true, true, false}),
    [](const testing::TestParamInfo<PartyCase>& info) { return info.param.name; });

// Interfaces that must never be called: they sit on the second handle of their protocol.
int gDecoyCalls = 0;
EFI_STATUS EFIAPI DecoyLock(EFI_LEGACY_REGION2_PROTOCOL*, UINT32, UINT32, UINT32*) {
  ++gDecoyCalls;
  return EFI_SUCCESS;
}
BOOLEAN EFIAPI DecoyFarCall(EFI_LEGACY_BIOS_PROTOCOL*, UINT16, UINT16, EFI_IA32_REGISTER_SET*,
                            VOID*, UINTN) {
  ++gDecoyCalls;
  return 0;
}

TEST(ReadyToBoot, UsesOnlyTheFirstHandleOfEachLegacyProtocol) {
  BootFixture boot;
  EFI_LEGACY_REGION2_PROTOCOL region{};
  region.Lock = DecoyLock;
  region.UnLock = DecoyLock;
  region.BootLock = DecoyLock;
  EFI_LEGACY_BIOS_PROTOCOL bios{};
  bios.FarCall86 = DecoyFarCall;
  boot.Fw().InstallProtocol(boot.Fw().CreateHandle(), kLegacyRegion2ProtocolGuid, &region);
  boot.Fw().InstallProtocol(boot.Fw().CreateHandle(), kLegacyBiosProtocolGuid, &bios);
  BootSample(boot);
  gDecoyCalls = 0;
  boot.ReadyToBoot();
  EXPECT_EQ(gDecoyCalls, 0);
  const auto published = boot.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  EXPECT_TRUE(support::DescribesRealTable(*published));
  EXPECT_TRUE(InLegacyRegion(published->tableAddress));
}

TEST(ReadyToBoot, LanguageStructureAndBoardHookArePartOfThePlacedTable) {
  BootFixture boot;
  boot.SetLanguages({"en-US", "fr-FR"}, "fr-FR");
  BootSample(boot);
  const SmbiosInterface* smbios = boot.Protocol();
  ASSERT_NE(smbios, nullptr);
  boot.Fw().BoardInfo().SetHookAction("ReadyToBootHook", [smbios] {
    EFI_STATUS status = EFI_SUCCESS;
    AddRecord(smbios, support::Structure(11, 0, {1}, {"added by the board hook"}), &status);
    EXPECT_EQ(status, EFI_SUCCESS);
  });
  boot.Fw().ClearTrace();
  boot.ReadyToBoot();

  // Both changes come before the CSM16 is asked for the area.
  EXPECT_LT(FirstCall(boot.Fw(), "ReadyToBootHook"), FirstCall(boot.Fw(), "FarCall86"));
  const auto published = boot.FromFSegment();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(support::DescribesRealTable(*published));
  EXPECT_TRUE(InLegacyRegion(published->tableAddress));
  bool language = false;
  bool oem = false;
  for (const support::WalkedStructure& s : support::Structures(*published)) {
    if (s.type == 13) {
      language = true;
      EXPECT_EQ(s.strings, (std::vector<std::string>{"en|US|iso8859-1", "fr|FR|iso8859-1"}));
    }
    if (s.type == 11) {
      oem = true;
      EXPECT_EQ(s.strings, std::vector<std::string>{"added by the board hook"});
    }
  }
  EXPECT_TRUE(language);
  EXPECT_TRUE(oem);
}

// Firmware tables often list their handles out of order. The image 0, 3, 1 seals its
// end-of-table structure with 2; the language structure inserted at ready-to-boot takes 2, and
// the end-of-table handle then skips 3, which a structure holds: every handle stays distinct,
// an enumeration ends, and Remove(3) takes out the structure that holds 3.
TEST(ReadyToBoot, InsertionIntoAnUnsortedImageKeepsHandlesDistinct) {
  BootFixture boot;
  boot.SetLanguages({"en-US"}, "en-US");
  boot.AddTableVolume(support::Table()
                          .Add(0, 0x0000, {1, 0, 0, 0}, {"Vendor"})
                          .Add(1, 0x0003, {0, 0, 0, 0})
                          .Add(2, 0x0001, {0, 0, 0, 0})
                          .End()
                          .Build());
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  const SmbiosInterface* smbios = boot.Protocol();
  ASSERT_NE(smbios, nullptr);
  boot.ReadyToBoot();

  const auto published = boot.FromFSegment();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(support::DescribesRealTable(*published));
  std::vector<std::pair<std::uint8_t, std::uint16_t>> structures;
  for (const support::WalkedStructure& s : support::Structures(*published))
    structures.emplace_back(s.type, s.handle);
  using Pairs = std::vector<std::pair<std::uint8_t, std::uint16_t>>;
  EXPECT_EQ(structures,
            (Pairs{{0, 0x0000}, {1, 0x0003}, {2, 0x0001}, {13, 0x0002}, {127, 0x0004}}));

  std::vector<std::uint16_t> handles;
  EFI_SMBIOS_HANDLE handle = 0xFFFE;
  EFI_SMBIOS_TABLE_HEADER* record = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  while ((status = smbios->GetNext(smbios, &handle, nullptr, &record, nullptr)) == EFI_SUCCESS &&
         handles.size() < 16)
    handles.push_back(handle);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(handles, (std::vector<std::uint16_t>{0x0000, 0x0003, 0x0001, 0x0002, 0x0004}));

  ASSERT_EQ(smbios->Remove(smbios, 0x0003), EFI_SUCCESS);
  const auto after = boot.FromFSegment();
  ASSERT_TRUE(after.has_value());
  ASSERT_TRUE(support::DescribesRealTable(*after));
  structures.clear();
  for (const support::WalkedStructure& s : support::Structures(*after))
    structures.emplace_back(s.type, s.handle);
  EXPECT_EQ(structures, (Pairs{{0, 0x0000}, {2, 0x0001}, {13, 0x0002}, {127, 0x0004}}));
}

// An image whose last handle plus one is held: 0x0000, 0x0401, 0x0400. Start-up seals the
// end-of-table structure to the next free handle, 0x0402, where it once refused the image; the
// three structures are published as they are. Insertions after ready-to-boot, automatic (0,
// then 0xFFFE) or with a given handle, keep every handle distinct.
TEST(ReadyToBoot, ImageWhoseLastHandlePlusOneIsHeldIsPublishedAndKeepsHandlesDistinct) {
  BootFixture boot;
  Bytes image = support::Table()
                    .Add(0, 0x0000, {1, 0, 0, 0}, {"Vendor"})
                    .Add(1, 0x0401, {0, 0, 0, 0})
                    .Add(2, 0x0400, {0, 0, 0, 0})
                    .End(0x0401)
                    .Build();
  const std::size_t inUse = image.size();
  image.resize(inUse + 0x40, 0);  // room in the legacy area for what is added after
  boot.AddTableVolume(image);
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  const SmbiosInterface* smbios = boot.Protocol();
  ASSERT_NE(smbios, nullptr);
  boot.ReadyToBoot();

  using Pairs = std::vector<std::pair<std::uint8_t, std::uint16_t>>;
  auto structures = [&boot] {
    const auto published = boot.FromFSegment();
    Pairs all;
    if (!published.has_value() || !support::DescribesRealTable(*published)) return all;
    for (const support::WalkedStructure& s : support::Structures(*published))
      all.emplace_back(s.type, s.handle);
    return all;
  };
  const auto published = boot.FromFSegment();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(support::DescribesRealTable(*published));
  const std::size_t endOfTable = inUse - 6;
  EXPECT_EQ(Bytes(published->table.begin(), published->table.begin() + endOfTable),
            Bytes(image.begin(), image.begin() + endOfTable));
  EXPECT_EQ(structures(), (Pairs{{0, 0x0000}, {1, 0x0401}, {2, 0x0400}, {127, 0x0402}}));

  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(AddRecord(smbios, support::Structure(11, 0, {1}, {"first"}), &status), 0x0402);
  EXPECT_EQ(status, EFI_SUCCESS);
  Bytes taken = support::Structure(11, 0, {1}, {"taken"});
  EFI_SMBIOS_HANDLE handle = 0x0401;
  EXPECT_EQ(smbios->Add(smbios, nullptr, &handle,
                        reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(taken.data())),
            EFI_ALREADY_STARTED);
  Bytes second = support::Structure(11, 0, {1}, {"second"});
  handle = 0xFFFE;
  ASSERT_EQ(smbios->Add(smbios, nullptr, &handle,
                        reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(second.data())),
            EFI_SUCCESS);
  EXPECT_EQ(handle, 0x0403);
  EXPECT_EQ(
      structures(),
      (Pairs{{0, 0x0000}, {1, 0x0401}, {2, 0x0400}, {11, 0x0402}, {11, 0x0403}, {127, 0x0404}}));
  EXPECT_EQ(smbios->FindFreeHandle(), 0x0001);
}

// A board driver that leaves hook members empty has nothing to do at those points: start-up,
// the update pass and the publication go on without them.
TEST(ReadyToBoot, BoardHooksLeftEmptyAreSkipped) {
  BootFixture boot;
  BoardInfoProtocol& board = boot.Fw().BoardInfo().Record();
  for (BOARD_INFO_HOOK* hook :
       {&board.StartHookA, &board.StartHookB, &board.StartHookC, &board.BeforeMemoryHook,
        &board.AfterMemoryHook, &board.ReadyToBootHook}) {
    *hook = nullptr;
  }
  BootSample(boot);
  boot.ReadyToBoot();
  const auto published = boot.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  EXPECT_TRUE(support::DescribesRealTable(*published));
  EXPECT_TRUE(InLegacyRegion(published->tableAddress));
}

// An announcement event that cannot be created is neither signalled nor closed; the other
// group is still announced.
struct AnnouncementCase {
  const char* name;
  unsigned failedCreation;  // 1: group 1's event, 2: group 2's
};

class Announcement : public testing::TestWithParam<AnnouncementCase> {};

TEST_P(Announcement, ThatCannotBeCreatedIsNeitherSignalledNorClosed) {
  const AnnouncementCase& c = GetParam();
  BootFixture boot;
  BootSample(boot);
  auto group1 = boot.Fw().WatchEventGroup(kPublishedEventGroup1Guid);
  auto group2 = boot.Fw().WatchEventGroup(kPublishedEventGroup2Guid);
  const std::size_t watchers = boot.Fw().OpenEventCount() - 1;
  boot.Fw().FailNthCall("CreateEventEx", c.failedCreation, EFI_OUT_OF_RESOURCES);
  boot.ReadyToBoot();
  EXPECT_EQ(*group1, c.failedCreation == 1 ? 0u : 1u);
  EXPECT_EQ(*group2, c.failedCreation == 2 ? 0u : 1u);
  const std::vector<std::string> created = {"CreateEventEx", "SignalEvent", "CloseEvent"};
  std::vector<std::string> expected;
  for (unsigned group = 1; group <= 2; ++group) {
    if (group == c.failedCreation) {
      expected.push_back("CreateEventEx");
    } else {
      expected.insert(expected.end(), created.begin(), created.end());
    }
  }
  std::vector<std::string> calls = Calls(boot.Fw(), {"CreateEventEx", "SignalEvent", "CloseEvent"});
  calls.erase(calls.begin());  // the ready-to-boot event's own CloseEvent
  EXPECT_TRUE(MatchesInOrder(calls, expected));
  EXPECT_EQ(boot.Fw().OpenEventCount(), watchers);
}

INSTANTIATE_TEST_SUITE_P(Groups, Announcement,
                         testing::Values(AnnouncementCase{"GroupOne", 1},
                                         AnnouncementCase{"GroupTwo", 2}),
                         [](const testing::TestParamInfo<AnnouncementCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace lifecycle_test

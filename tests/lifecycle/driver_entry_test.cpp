// Start-up on the simulated firmware, seen from outside: which firmware volume supplies the
// table, what the loaded table, its entry point and the installed interface look like, and how
// start-up gives up on a platform it cannot serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/board_data.h"
#include "tests/lifecycle/lifecycle_checks.h"

namespace lifecycle_test {
namespace {

using support::BootFixture;
using support::Table;

// Two tables that tell apart which volume supplied the start-up table.
Bytes TableA() {
  return Table().Add(1, 0x0001, {1}, {"A"}).End(0x0777).Build();
}
Bytes TableB() {
  return Table().Add(1, 0x0001, {1}, {"B"}).End(0x0777).Build();
}

// A table as start-up leaves it: the end-of-table handle sealed to the last handle plus one.
Bytes Sealed(Bytes table, std::uint16_t endHandle) {
  const auto walked = support::Walk(table.data(), table.size());
  EXPECT_TRUE(walked.has_value());
  std::uint8_t* end = table.data() + walked->back().offset;
  end[2] = static_cast<std::uint8_t>(endHandle);
  end[3] = static_cast<std::uint8_t>(endHandle >> 8);
  return table;
}

// The live table as the installed interface describes it: the bytes in use, read through the
// entry point QueryEntryPoint hands out.
Bytes LiveTable(BootFixture& boot) {
  const SmbiosInterface* smbios = boot.Protocol();
  if (smbios == nullptr) return {};
  const auto published = support::ReadPublished(
      boot.Fw(), reinterpret_cast<std::uintptr_t>(smbios->QueryEntryPoint()));
  EXPECT_TRUE(support::DescribesRealTable(published));
  return published.table;
}

sim::FvFile OtherFile() {
  sim::FvFile file;
  file.name = kBoardInfoProtocolGuid;  // any name but the table image file's
  file.sections.push_back(sim::RawSection(0x19, {1, 2, 3, 4}));
  return file;
}

TEST(StartUp, LoadsSealsSeedsAndInstallsOnTheImageHandle) {
  BootFixture boot;
  // Handles 0x0040 then 0x0002: the end-of-table handle follows the structure before it.
  const Bytes image = Table()
                          .Add(0, 0x0040, {1, 0, 0, 0}, {"Vendor"})
                          .Add(1, 0x0002, {0, 0, 0, 0})
                          .End(0x9999)
                          .Build();
  boot.AddTableVolume(image);
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);

  const SmbiosInterface* smbios = boot.Protocol();
  ASSERT_NE(smbios, nullptr);
  EXPECT_EQ(boot.Fw().FindProtocol(boot.Fw().ImageHandle(), kSmbiosProtocolGuid), smbios);
  EXPECT_EQ(smbios->MajorVersion, 2);
  EXPECT_EQ(smbios->MinorVersion, 6);
  EXPECT_EQ(LiveTable(boot), Sealed(image, 0x0003));

  // Every structure, the end-of-table structure included, was produced by the driver itself.
  std::vector<std::uint16_t> handles;
  EFI_SMBIOS_HANDLE handle = 0xFFFE;
  EFI_SMBIOS_TABLE_HEADER* record = nullptr;
  EFI_HANDLE producer = nullptr;
  while (smbios->GetNext(smbios, &handle, nullptr, &record, &producer) == EFI_SUCCESS) {
    handles.push_back(handle);
    EXPECT_EQ(producer, boot.Fw().ImageHandle()) << "handle " << handle;
  }
  EXPECT_EQ(handles, (std::vector<std::uint16_t>{0x0040, 0x0002, 0x0003}));

  // The table, its entry point and the scratch area live in runtime pool; nothing of the
  // boot-services pool is left.
  const auto published = support::ReadPublished(
      boot.Fw(), reinterpret_cast<std::uintptr_t>(smbios->QueryEntryPoint()));
  for (std::uintptr_t address :
       {published.entryPointAddress, static_cast<std::uintptr_t>(published.tableAddress),
        reinterpret_cast<std::uintptr_t>(smbios->QueryScratchArea())}) {
    const auto block = boot.Fw().BlockAt(reinterpret_cast<const void*>(address));
    ASSERT_TRUE(block.has_value()) << std::hex << address;
    EXPECT_EQ(block->type, EfiRuntimeServicesData);
  }
  EXPECT_TRUE(boot.Fw().OutstandingBlocks(EfiBootServicesData).empty());
}

TEST(StartUp, RunsTheFirstUpdatePassBeforeTheInterfaceExists) {
  BootFixture boot;
  boot.AddTableVolume(support::SampleTable());
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  const std::vector<std::string> calls = AllCalls(boot.Fw());
  ASSERT_GE(calls.size(), 12u);
  // The load, up to the scratch area, then the start hooks.
  EXPECT_TRUE(MatchesInOrder(
      {calls.begin(), calls.begin() + 10},
      {"AllocatePool EfiRuntimeServicesData, size 0x1F", "LocateProtocol BoardInfoProtocol",
       "LocateHandleBuffer ByProtocol, EFI_FIRMWARE_VOLUME2_PROTOCOL", "HandleProtocol handle#",
       "ReadSection file TableImageFile, type 0x18, instance 0", "FreePool",
       "AllocatePool EfiRuntimeServicesData, size 0x112", "FreePool",
       "AllocatePool EfiRuntimeServicesData, size 0x112", "StartHookA"}));
  // The update pass with its memory hooks, then the registration, then the installation.
  EXPECT_TRUE(MatchesInOrder(
      Calls(boot.Fw(), {"StartHookA", "StartHookB", "StartHookC", "BeforeMemoryHook",
                        "AfterMemoryHook", "CreateEventEx", "InstallProtocolInterface"}),
      {"StartHookA", "StartHookB", "StartHookC", "BeforeMemoryHook", "AfterMemoryHook",
       "CreateEventEx type 0x200, TPL_CALLBACK",
       "InstallProtocolInterface handle handle#1, EFI_SMBIOS_PROTOCOL"}));
  EXPECT_TRUE(MatchesInOrder({calls.end() - 2, calls.end()},
                             {"CreateEventEx", "InstallProtocolInterface"}));

  // Ready-to-boot finds the pass done.
  boot.Fw().ClearTrace();
  boot.ReadyToBoot();
  EXPECT_EQ(boot.Fw().CallCount("BeforeMemoryHook"), 0u);
  EXPECT_EQ(boot.Fw().CallCount("ReadyToBootHook"), 1u);
}

// Which volume supplies the table.
struct VolumeCase {
  const char* name;
  std::vector<std::vector<sim::FvFile>> volumes;
  const char* failService;  // fails its first call, or nullptr
  EFI_STATUS failStatus;
  Bytes expected;  // the image the live table comes from
};

class VolumeChoice : public testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeChoice, FirstVolumeInHandleOrderThatYieldsTheSection) {
  const VolumeCase& c = GetParam();
  BootFixture boot;
  for (const auto& files : c.volumes)
    boot.AddVolume(files);
  if (c.failService != nullptr) boot.Fw().FailNthCall(c.failService, 1, c.failStatus);
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  EXPECT_EQ(LiveTable(boot), Sealed(c.expected, 0x0002));
  EXPECT_TRUE(boot.Fw().OutstandingBlocks(EfiBootServicesData).empty());
}

sim::FvFile TableFileWith(std::vector<sim::FvSection> sections) {
  sim::FvFile file;
  file.name = kTableImageFileGuid;
  file.sections = std::move(sections);
  return file;
}

sim::FvSection Freeform(const Bytes& table) {
  return sim::FreeformSubtypeGuidSection(support::kTableSubtypeGuid, table);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, VolumeChoice,
    testing::Values(
        VolumeCase{"VolumeWithoutTheFileIsSkipped",
                   {{OtherFile()}, {support::TableImageFile(TableB())}},
                   nullptr,
                   0,
                   TableB()},
        VolumeCase{"FileWithoutA0x18SectionIsSkipped",
                   {{TableFileWith({sim::RawSection(0x19, TableA())})},
                    {support::TableImageFile(TableB())}},
                   nullptr,
                   0,
                   TableB()},
        VolumeCase{"FirstOfTwoVolumesWins",
                   {{support::TableImageFile(TableA())}, {support::TableImageFile(TableB())}},
                   nullptr,
                   0,
                   TableA()},
        VolumeCase{"VolumeWhoseHandleProtocolFailsIsSkipped",
                   {{support::TableImageFile(TableA())}, {support::TableImageFile(TableB())}},
                   "HandleProtocol",
                   EFI_UNSUPPORTED,
                   TableB()},
        VolumeCase{"VolumeWhoseReadSectionFailsIsSkipped",
                   {{support::TableImageFile(TableA())}, {support::TableImageFile(TableB())}},
                   "ReadSection",
                   EFI_DEVICE_ERROR,
                   TableB()},
        VolumeCase{"VolumeWhoseReadSectionWarnsIsSkipped",
                   {{support::TableImageFile(TableA())}, {support::TableImageFile(TableB())}},
                   "ReadSection",
                   EFI_WARN_BUFFER_TOO_SMALL,
                   TableB()},
        VolumeCase{"OnlyTheFirst0x18SectionIsRead",
                   {{TableFileWith({Freeform(TableA()), Freeform(TableB())})}},
                   nullptr,
                   0,
                   TableA()},
        VolumeCase{"SectionsOfOtherTypesAreIgnored",
                   {{TableFileWith({sim::RawSection(0x19, TableB()),
                                    sim::RawSection(0x10, TableB()), Freeform(TableA())})}},
                   nullptr,
                   0,
                   TableA()}),
    [](const testing::TestParamInfo<VolumeCase>& info) { return info.param.name; });

TEST(StartUp, SkipsTheSixteenBytesAheadOfTheTableWhateverTheyHold) {
  const EFI_GUID subtypes[] = {
      EFI_GUID{},
      EFI_GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      kTableImageFileGuid,
      // Bytes that would read as a structure of Length 0 if they were walked.
      EFI_GUID{0x00000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}};
  for (const EFI_GUID& subtype : subtypes) {
    BootFixture boot;
    boot.AddVolume({TableFileWith({sim::FreeformSubtypeGuidSection(subtype, TableA())})});
    ASSERT_EQ(boot.Boot(), EFI_SUCCESS) << sim::GuidText(subtype);
    EXPECT_EQ(LiveTable(boot), Sealed(TableA(), 0x0002)) << sim::GuidText(subtype);
  }
}

TEST(StartUp, KeepsTheBytesAfterTheEndOfTableStructure) {
  BootFixture boot;
  Bytes image = TableA();
  const std::size_t inUse = image.size();
  image.insert(image.end(), {0xAA, 0xBB, 0xCC, 0x00, 0x7F});
  boot.AddTableVolume(image);
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  const SmbiosInterface* smbios = boot.Protocol();
  ASSERT_NE(smbios, nullptr);

  // The runtime buffer, and the scratch area, are the whole section less its GUID; the entry
  // point describes only the bytes in use.
  EXPECT_EQ(smbios->QueryTableSize(), image.size());
  const auto published = support::ReadPublished(
      boot.Fw(), reinterpret_cast<std::uintptr_t>(smbios->QueryEntryPoint()));
  ASSERT_TRUE(support::DescribesRealTable(published));
  EXPECT_EQ(published.tableLength, inUse);
  const auto table = boot.Fw().BlockAt(
      reinterpret_cast<const void*>(static_cast<std::uintptr_t>(published.tableAddress)));
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->size, image.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(table->address);
  EXPECT_EQ(Bytes(bytes + inUse, bytes + image.size()), Bytes(image.begin() + inUse, image.end()));
  EXPECT_EQ(boot.Fw().BlockAt(smbios->QueryScratchArea())->size, image.size());
}

// A section whose table cannot be walked safely is refused before anything walks it.
struct ImageCase {
  const char* name;
  sim::FvSection section;
  EFI_STATUS expected;
};

// A table padded with zero bytes after its end-of-table structure to `length` bytes.
Bytes PaddedTo(std::size_t length) {
  Bytes table = TableA();
  table.resize(length, 0);
  return table;
}

class TableImage : public testing::TestWithParam<ImageCase> {};

TEST_P(TableImage, IsCheckedWithinItsLengthBeforeAnythingWalksIt) {
  const ImageCase& c = GetParam();
  BootFixture boot;
  boot.AddVolume({TableFileWith({c.section})});
  EXPECT_EQ(boot.Boot(), c.expected);
  if (c.expected != EFI_SUCCESS) {
    EXPECT_EQ(boot.Fw().CallCount("InstallProtocolInterface"), 0u);
    EXPECT_EQ(boot.Fw().CallCount("CreateEventEx"), 0u);
    EXPECT_TRUE(NothingLeftBehind(boot));
  } else {
    EXPECT_NE(boot.Protocol(), nullptr);
  }
}

// A firmware volume of the test's own, for section contents the volume format cannot hold: its
// ReadSection hands out a pool copy of the bytes it was given, as a volume allocates its buffer.
class RawSectionVolume {
 public:
  RawSectionVolume(sim::Firmware& fw, Bytes section, EFI_STATUS status = EFI_SUCCESS)
      : fw_(fw), section_(std::move(section)), status_(status) {
    protocol_.ReadSection = &ReadSection;
    live_ = this;
    fw.InstallProtocol(fw.CreateHandle(), kFirmwareVolume2ProtocolGuid, &protocol_);
  }
  ~RawSectionVolume() { live_ = nullptr; }
  const void* HandedOut() const { return handedOut_; }

 private:
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID* name,
                                       EFI_SECTION_TYPE type, UINTN instance, VOID** buffer,
                                       UINTN* size, UINT32* authentication) {
    if (std::memcmp(name, &kTableImageFileGuid, sizeof(EFI_GUID)) != 0 || type != 0x18 ||
        instance != 0) {
      return EFI_NOT_FOUND;
    }
    void* pool = live_->fw_.HostAllocate(std::max<std::size_t>(live_->section_.size(), 1));
    if (!live_->section_.empty()) {
      std::memcpy(pool, live_->section_.data(), live_->section_.size());
    }
    live_->handedOut_ = pool;
    *buffer = pool;
    *size = live_->section_.size();
    *authentication = 0;
    return live_->status_;
  }

  static inline RawSectionVolume* live_ = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol_{};
  sim::Firmware& fw_;
  Bytes section_;
  EFI_STATUS status_;
  const void* handedOut_ = nullptr;
};

// A handle that carries the volume GUID with no interface is passed over; the next volume
// supplies the table.
TEST(StartUp, PassesOverAVolumeHandleWithoutInterface) {
  BootFixture boot;
  boot.Fw().InstallProtocol(boot.Fw().CreateHandle(), kFirmwareVolume2ProtocolGuid, nullptr);
  boot.AddTableVolume(support::SampleTable());
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  EXPECT_EQ(boot.Fw().CallCount("ReadSection"), 1u);
  EXPECT_TRUE(boot.Fw().OutstandingBlocks(EfiBootServicesData).empty());
}

TEST(StartUp, RefusesASectionShorterThanItsGuid) {
  for (std::size_t size : {0, 1, 15}) {
    BootFixture boot;
    RawSectionVolume volume(boot.Fw(), Bytes(size, 0));
    EXPECT_EQ(boot.Boot(), EFI_VOLUME_CORRUPTED) << size << " bytes";
    ASSERT_NE(volume.HandedOut(), nullptr);
    EXPECT_FALSE(boot.Fw().BlockAt(volume.HandedOut()).has_value()) << "section not released";
    EXPECT_TRUE(NothingLeftBehind(boot)) << size << " bytes";
  }
}

// A volume that answers with a warning still hands over a buffer: it is released, and the next
// volume is asked with a null buffer of its own.
TEST(StartUp, ReleasesTheBufferOfAVolumeThatWarns) {
  BootFixture boot;
  Bytes section(16, 0);
  const Bytes table = TableA();
  section.insert(section.end(), table.begin(), table.end());
  RawSectionVolume warning(boot.Fw(), section, EFI_WARN_BUFFER_TOO_SMALL);
  boot.AddTableVolume(TableB());
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  EXPECT_EQ(LiveTable(boot), Sealed(TableB(), 0x0002));
  ASSERT_NE(warning.HandedOut(), nullptr);
  EXPECT_FALSE(boot.Fw().BlockAt(warning.HandedOut()).has_value());
}

Bytes WithGuid(const Bytes& table) {
  Bytes body;
  body.reserve(16 + table.size());  // reserved first: growing by inserts trips GCC 12 at -O3
  body.assign(16, 0x5A);
  body.insert(body.end(), table.begin(), table.end());
  return body;
}

INSTANTIATE_TEST_SUITE_P(
    Images, TableImage,
    testing::Values(
        ImageCase{"GuidButNoTable", sim::RawSection(0x18, Bytes(16, 0)), EFI_VOLUME_CORRUPTED},
        ImageCase{"NoEndOfTableStructure", Freeform(Table().Add(1, 0x0001, {1}, {"A"}).Build()),
                  EFI_VOLUME_CORRUPTED},
        ImageCase{"StringSetRunsPastTheEnd", Freeform(Bytes{1, 5, 1, 0, 1, 'A', 'B', 0}),
                  EFI_VOLUME_CORRUPTED},
        ImageCase{"EndOfTableStringSetCutShort",
                  Freeform(Table().Add(1, 1, {1}, {"A"}).AddRaw({127, 4, 0, 0, 0}).Build()),
                  EFI_VOLUME_CORRUPTED},
        ImageCase{"FormattedAreaLongerThanTheTable",
                  Freeform(Bytes{1, 0x40, 1, 0, 0, 0, 127, 4, 2, 0, 0, 0}), EFI_VOLUME_CORRUPTED},
        ImageCase{"LengthBelowTheHeader",
                  Freeform(Table().AddRaw({1, 3, 1, 0, 0, 0}).End().Build()), EFI_VOLUME_CORRUPTED},
        ImageCase{"LengthZero", Freeform(Table().AddRaw({1, 0, 1, 0, 0, 0}).End().Build()),
                  EFI_VOLUME_CORRUPTED},
        ImageCase{"EndOfTableLengthBelowTheHeader",
                  Freeform(Table().Add(1, 1, {1}, {"A"}).AddRaw({127, 2, 0, 0, 0, 0}).Build()),
                  EFI_VOLUME_CORRUPTED},
        ImageCase{"TableOf65536Bytes", Freeform(PaddedTo(0x10000)), EFI_VOLUME_CORRUPTED},
        ImageCase{"TableOf65535Bytes", Freeform(PaddedTo(0xFFFF)), EFI_SUCCESS},
        // Sealing gives the end-of-table structure the last handle plus one: from 0xFFFD on,
        // that would be a reserved handle or wrap to 0.
        ImageCase{"LastHandleWouldSealToAReservedHandle",
                  Freeform(Table().Add(1, 0xFFFD, {1}, {"A"}).End().Build()), EFI_VOLUME_CORRUPTED},
        ImageCase{"LastHandleWouldSealToZero",
                  Freeform(Table().Add(1, 0xFFFF, {1}, {"A"}).End().Build()), EFI_VOLUME_CORRUPTED},
        // Two structures with one handle: lookups find only the first, and an enumeration
        // through them never ends.
        ImageCase{
            "TwoStructuresShareAHandle",
            Freeform(Table().Add(1, 0x0004, {1}, {"A"}).Add(2, 0x0004, {1}, {"B"}).End().Build()),
            EFI_VOLUME_CORRUPTED},
        // Unsorted: the last handle plus one, 3, is held by the first structure; sealing takes
        // the next free handle, 4.
        ImageCase{
            "LastHandlePlusOneAlreadyHeld",
            Freeform(Table().Add(1, 0x0003, {1}, {"A"}).Add(2, 0x0002, {1}, {"B"}).End().Build()),
            EFI_SUCCESS},
        // From the last handle plus one, 0xFFFC and 0xFFFD are held: no free handle is left
        // below the reserved 0xFFFE.
        ImageCase{"NoFreeHandleLeftToSealWith",
                  Freeform(Table().Add(1, 0xFFFD).Add(2, 0xFFFC).Add(3, 0xFFFB).End().Build()),
                  EFI_VOLUME_CORRUPTED},
        ImageCase{
            "StructureHoldsTheEnumerationHandle",
            Freeform(Table().Add(1, 0xFFFE, {1}, {"A"}).Add(2, 0x0002, {1}, {"B"}).End().Build()),
            EFI_VOLUME_CORRUPTED},
        ImageCase{
            "TwoStructuresShareAHighHandle",
            Freeform(
                Table().Add(1, 0x0001, {1}, {"A"}).Add(2, 0x9000).Add(3, 0x9000).End().Build()),
            EFI_VOLUME_CORRUPTED},
        ImageCase{"LastHandlePlusOneHeldInAnotherQuarter",
                  Freeform(Table().Add(1, 0xC001).Add(2, 0x0005).Add(3, 0xC000).End().Build()),
                  EFI_SUCCESS},
        ImageCase{"DistinctHandlesAcrossTheHandleSpace",
                  Freeform(Table()
                               .Add(1, 0x8000)
                               .Add(2, 0x0001)
                               .Add(3, 0x4000)
                               .Add(4, 0xFFFC)
                               .Add(5, 0x3FFE)
                               .End()
                               .Build()),
                  EFI_SUCCESS},
        ImageCase{
            "UnsortedDistinctHandles",
            Freeform(Table().Add(1, 0x0007, {1}, {"A"}).Add(2, 0x0002, {1}, {"B"}).End().Build()),
            EFI_SUCCESS},
        ImageCase{"LastHandleSealsToTheHighestOrdinaryHandle",
                  Freeform(Table().Add(1, 0xFFFC, {1}, {"A"}).End().Build()), EFI_SUCCESS},
        ImageCase{"OnlyTheEndOfTableStructure",
                  sim::RawSection(0x18, WithGuid({127, 4, 0, 0, 0, 0})), EFI_SUCCESS},
        ImageCase{"EndOfTableStructureInTheLastBytes",
                  Freeform(Table().Add(1, 1, {1}, {"A"}).End().Build()), EFI_SUCCESS}),
    [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

// Start-up gives up at a step whose failure it cannot carry on from.
enum class Volume { None, WithTable, WithoutTable };

struct GiveUpCase {
  const char* name;
  Volume volume;
  const char* failService;
  unsigned nth;
  EFI_STATUS failStatus;
  EFI_STATUS expected;
};

class GiveUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(GiveUp, ReleasesEverythingAndInstallsNothing) {
  const GiveUpCase& c = GetParam();
  BootFixture boot;
  if (c.volume == Volume::WithTable) boot.AddTableVolume(support::SampleTable());
  if (c.volume == Volume::WithoutTable) boot.AddVolume({OtherFile()});
  if (c.failService != nullptr) boot.Fw().FailNthCall(c.failService, c.nth, c.failStatus);
  EXPECT_EQ(boot.Boot(), c.expected);
  EXPECT_EQ(boot.Fw().CallCount("InstallProtocolInterface"), 0u);
  EXPECT_EQ(boot.Fw().CallCount("CreateEventEx"), 0u);
  EXPECT_TRUE(NothingLeftBehind(boot));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GiveUp,
    testing::Values(GiveUpCase{"EntryPointAllocation", Volume::WithTable, "AllocatePool", 1,
                               EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
                    GiveUpCase{"EntryPointAllocationOtherError", Volume::WithTable, "AllocatePool",
                               1, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES},
                    GiveUpCase{"NoFirmwareVolume", Volume::None, nullptr, 0, 0, EFI_NOT_FOUND},
                    GiveUpCase{"NoVolumeHoldsTheFile", Volume::WithoutTable, nullptr, 0, 0,
                               EFI_NOT_FOUND},
                    GiveUpCase{"VolumeListFails", Volume::WithTable, "LocateHandleBuffer", 1,
                               EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
                    GiveUpCase{"OnlyVolumeUnreadable", Volume::WithTable, "ReadSection", 1,
                               EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
                    GiveUpCase{"OnlyVolumeWithoutInterface", Volume::WithTable, "HandleProtocol", 1,
                               EFI_UNSUPPORTED, EFI_UNSUPPORTED},
                    // A warning yields no section: the boot is told nothing was found.
                    GiveUpCase{"OnlyVolumeWarns", Volume::WithTable, "ReadSection", 1,
                               EFI_WARN_BUFFER_TOO_SMALL, EFI_NOT_FOUND},
                    GiveUpCase{"TableAllocation", Volume::WithTable, "AllocatePool", 2,
                               EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
                    GiveUpCase{"TableAllocationOtherError", Volume::WithTable, "AllocatePool", 2,
                               EFI_DEVICE_ERROR, EFI_DEVICE_ERROR}),
    [](const testing::TestParamInfo<GiveUpCase>& info) { return info.param.name; });

TEST(StartUp, WithoutABoardDriverPublishesTheImageAsItIs) {
  sim::FirmwareOptions options;
  options.boardInfo = false;
  BootFixture boot(options);
  const Bytes image = support::SampleTable();
  boot.AddTableVolume(image);
  // Data the updates would apply, had a board driver asked for them.
  boot.SetPlatformVariable(u"SLOTS DATA", sim::EncodeSlotsData({{0x04, 0x01}}));
  sim::MemoryArrayRecord array;
  array.maximumCapacity = 0x00400000;
  boot.SetPlatformVariable(u"MEMORY DATA", sim::EncodeMemoryData({array}));
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  EXPECT_EQ(boot.Fw().CallCount("GetVariable"), 0u);
  boot.ReadyToBoot();
  for (const char* hook : {"StartHookA", "StartHookB", "StartHookC", "BeforeMemoryHook",
                           "AfterMemoryHook", "ReadyToBootHook"}) {
    EXPECT_EQ(boot.Fw().CallCount(hook), 0u) << hook;
  }
  const auto published = boot.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(support::DescribesRealTable(*published));
  EXPECT_EQ(published->table, Sealed(image, 0x0012));
  const auto legacy = boot.FromFSegment();
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->entryPointAddress, published->entryPointAddress);
}

// Results start-up does not examine: it carries on and returns EFI_SUCCESS.
TEST(StartUp, ScratchAreaThatCannotBeAllocatedStaysNull) {
  BootFixture boot;
  boot.AddTableVolume(support::SampleTable());
  boot.Fw().FailNthCall("AllocatePool", 3, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  const SmbiosInterface* smbios = boot.Protocol();
  ASSERT_NE(smbios, nullptr);
  EXPECT_EQ(smbios->QueryScratchArea(), nullptr);
  boot.ReadyToBoot();
  EXPECT_TRUE(support::DescribesRealTable(*boot.FromConfigurationTable()));
}

TEST(StartUp, RegistrationThatFailsLeavesTheTableUnpublished) {
  BootFixture boot;
  boot.AddTableVolume(support::SampleTable());
  boot.Fw().FailNthCall("CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  EXPECT_NE(boot.Protocol(), nullptr);
  boot.ReadyToBoot();
  EXPECT_EQ(boot.Fw().ConfigurationTable(kSmbiosTableGuid), nullptr);
  EXPECT_FALSE(boot.FromFSegment().has_value());
}

TEST(StartUp, InstallationThatFailsStillPublishes) {
  BootFixture boot;
  boot.AddTableVolume(support::SampleTable());
  boot.Fw().FailNthCall("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  EXPECT_EQ(boot.Protocol(), nullptr);
  boot.ReadyToBoot();
  EXPECT_TRUE(support::DescribesRealTable(*boot.FromConfigurationTable()));
}

}  // namespace
}  // namespace lifecycle_test

// The driver as the PE32+ image the build makes: its headers as the loader reads them, and a
// boot of the example platform on the simulated firmware that must publish exactly what the
// linked driver publishes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/firmware.h"
#include "sim/image_settings.h"
#include "sim/pe_loader.h"
#include "tests/support/boot_fixture.h"
#include "tools/boot_session.h"
#include "tools/platform_description.h"

namespace {

using sim::Bytes;
using support::DriverKind;

// An unset and an empty SMBIOS_SOURCE_DIR both fall back to the compiled-in SMBIOS_SOURCE_TREE.
// Without the empty check the example would be sought at "/examples/platform.yaml".
std::string SourceDir() {
  const char* dir = std::getenv("SMBIOS_SOURCE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : SMBIOS_SOURCE_TREE;
}

TEST(DriverImage, HeadersAreThoseOfABootServiceDriverThatLinksNothing) {
  const sim::PeImage image = sim::ParsePeImage(support::DriverImageBytes(), "smbios-driver.efi");
  EXPECT_EQ(image.machine, sim::kPeMachineX64);
  EXPECT_EQ(image.magic, sim::kPe32PlusMagic);
  EXPECT_EQ(image.subsystem, sim::kSubsystemBootServiceDriver);
  EXPECT_EQ(image.sectionAlignment, 0x1000u);
  EXPECT_EQ(image.fileAlignment, 0x200u);
  EXPECT_EQ(image.directories[sim::kDirectoryImport].size, 0u);
  EXPECT_EQ(image.directories[sim::kDirectoryImportAddressTable].size, 0u);
  EXPECT_EQ(image.directories[sim::kDirectoryTls].size, 0u);
  // An image mapped away from its preferred base needs these entries, or the absolute addresses in
  // its data would still point at the old base.
  EXPECT_GT(image.dir64Relocations, 0u);

  std::set<std::string> names;
  for (const sim::PeSection& section : image.sections) {
    names.insert(section.name);
    const bool writable = (section.characteristics & sim::kSectionWrite) != 0;
    const bool executable = (section.characteristics & sim::kSectionExecute) != 0;
    EXPECT_FALSE(writable && executable) << section.name;
    // This is an equality of two conditions, so it fails for an executable section other than
    // .text and also for a .text that cannot be executed.
    EXPECT_EQ(executable, section.name == ".text") << section.name;
  }
  // The set ignores the order of the sections and repeated names; a missing or additional name
  // fails.
  EXPECT_EQ(names, (std::set<std::string>{".text", ".rdata", ".data", ".reloc"}));

  // Stays false when the image has no symbol named DriverEntry, so a stripped symbol table fails
  // the test just as a wrong entry point does.
  bool entryNamed = false;
  for (const sim::PeSymbol& symbol : image.symbols) {
    if (symbol.name == "DriverEntry") entryNamed = symbol.rva == image.entryPointRva;
  }
  EXPECT_TRUE(entryNamed) << "the entry point is not DriverEntry";
}

TEST(DriverImage, IsFoundBesideAnInstalledProgramBeforeTheBuildsOwn) {
  // The process id in the name keeps test runs going on at the same time out of each other's tree.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("smbios-image-path-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "bin");
  const std::string program = (root / "bin" / "smbios-boot").string();
  // Looked up before share/smbios-driver exists, so the build's own image has to be the answer.
  // The program file itself is not created; its path is enough for the search.
  EXPECT_EQ(sim::DriverImagePath(program), SMBIOS_DRIVER_IMAGE_PATH);
  std::filesystem::create_directories(root / "share" / "smbios-driver");
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // next lookup. Its two bytes are no valid image, which shows that the search goes by path and
  // does not parse.
  std::ofstream(root / "share" / "smbios-driver" / "smbios-driver.efi") << "MZ";
  EXPECT_EQ(sim::DriverImagePath(program),
            (root / "share" / "smbios-driver" / "smbios-driver.efi").string());

  // What cannot be read is refused, naming the path and why.
  const struct {
    std::string path;
    // Compared as the whole rest of the message after the path, so a change of wording in the
    // loader has to be made here too.
    const char* why;
  } unreadable[] = {{(root / "absent.efi").string(), ": cannot read the image: no such file"},
                    {(root / "bin").string(), ": cannot read the image: not a regular file"}};
  for (const auto& c : unreadable) {
    try {
      sim::ReadImageFile(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const sim::ImageRefused& refused) {
      EXPECT_EQ(std::string(refused.what()), c.path + c.why);
    }
  }
  std::filesystem::remove_all(root);
  EXPECT_EQ(sim::DriverImagePath(), SMBIOS_DRIVER_IMAGE_PATH);  // the test is not installed
}

TEST(DriverImage, FaultReportsNameTheFunctionOfTheImage) {
  // Declared before the image and so destroyed after it: the mapping lives entirely within the
  // firmware's lifetime.
  sim::Firmware fw;
  const auto image = sim::MappedImage::Load(support::DriverImageBytes(), "smbios-driver.efi");
  const std::string entry = image->Describe(image->EntryPoint());
  // rfind with start position 0 can match at the very beginning alone, which makes it a prefix
  // test.
  EXPECT_EQ(entry.rfind("RVA 0x", 0), 0u) << entry;
  EXPECT_NE(entry.find(" (DriverEntry)"), std::string::npos) << entry;
  // An address inside a function is described by the function's name plus the hexadecimal distance
  // from its start.
  EXPECT_NE(image->Describe(image->EntryPoint() + 2).find(" (DriverEntry+0x2)"), std::string::npos);
}

// What an operating system and a tracer see after one boot of the example platform.
struct BootOutcome {
  // The byte members below stay empty when the table they stand for is not found, which is how the
  // comparing test notices a boot that published nothing.
  EFI_STATUS status = 0;
  std::vector<std::string> services;  // the driver's calls, in order
  Bytes configurationEntryPoint;
  Bytes configurationTable;
  Bytes fSegmentEntryPoint;
  Bytes fSegmentTable;
  // Compared as a whole, so it also catches a stray write outside the published tables.
  Bytes lowMemory;
};

// Boots from the same description whichever form the driver takes, with a session of its own per
// call, so two outcomes with equal `spd` can differ through the driver's form alone.
BootOutcome BootExample(DriverKind kind, tools::PlatformDescription::SpdHob spd) {
  tools::PlatformDescription description =
      tools::LoadPlatformDescription(SourceDir() + "/examples/platform.yaml");
  // Set after loading, so it overrides whatever the YAML file led to.
  description.spdHob = spd;
  tools::BootSession session(description);
  sim::Firmware& fw = session.Fw();
  BootOutcome outcome;
  std::size_t firstDriverCall = 0;
  if (kind == DriverKind::kLinked) {
    outcome.status = fw.LoadDriver();
  } else {
    outcome.status = fw.StartDriverImage(support::DriverImageBytes(), sim::DriverImagePath());
    firstDriverCall = 1;  // the firmware's own EFI_LOADED_IMAGE_PROTOCOL installation
  }
  // Has to come before the trace and memory are read, so that they include the driver's work in
  // its ready-to-boot notification as well as at start-up.
  fw.SignalReadyToBoot();
  const std::vector<std::string> services = fw.TraceServices();
  outcome.services.assign(services.begin() + firstDriverCall, services.end());

  if (void* entryPoint = fw.ConfigurationTable(kSmbiosTableGuid)) {
    const support::PublishedTable published =
        support::ReadPublished(fw, reinterpret_cast<std::uintptr_t>(entryPoint));
    EXPECT_TRUE(support::DescribesRealTable(published));
    outcome.configurationEntryPoint = published.entryPoint;
    outcome.configurationTable = published.table;
  }
  const Bytes segment = fw.ReadPhysical(0xF0000, 0x10000);
  // Entry points sit on 16-byte boundaries, and 31 bytes is the length of the "_SM_" entry point
  // structure. The last offset tried is 0xFFE0, since 0xFFE0 + 31 = 0xFFFF still fits in the
  // 0x10000 bytes, while 0xFFF0 + 31 does not.
  for (std::size_t at = 0; at + 31 <= segment.size(); at += 16) {
    if (std::memcmp(segment.data() + at, "_SM_", 4) != 0) continue;
    const support::PublishedTable published = support::ReadPublished(fw, 0xF0000 + at);
    EXPECT_TRUE(support::DescribesRealTable(published));
    outcome.fSegmentEntryPoint = published.entryPoint;
    outcome.fSegmentTable = published.table;
    // The first match is taken; a later "_SM_" in the segment is not looked at, though the
    // comparison of low memory would still show a difference there.
    break;
  }
  outcome.lowMemory = fw.LowMemoryImage();
  return outcome;
}

TEST(DriverImage, PublishesByteForByteWhatTheLinkedDriverPublishes) {
  using SpdHob = tools::PlatformDescription::SpdHob;
  const struct {
    const char* name;
    SpdHob spd;
  } cases[] = {{"SPD from the HOB", SpdHob::FromModules},
               {"SPD through ReadSpdByte", SpdHob::Absent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BootOutcome linked = BootExample(DriverKind::kLinked, c.spd);
    const BootOutcome image = BootExample(DriverKind::kImage, c.spd);
    EXPECT_EQ(linked.status, EFI_SUCCESS);
    EXPECT_EQ(image.status, linked.status);
    EXPECT_EQ(image.services, linked.services);
    // Without this, two boots that both published nothing would compare equal and pass. The check
    // on the F-segment table below guards the same way.
    ASSERT_FALSE(linked.configurationTable.empty());
    EXPECT_EQ(image.configurationEntryPoint, linked.configurationEntryPoint);
    EXPECT_EQ(image.configurationTable, linked.configurationTable);
    ASSERT_FALSE(linked.fSegmentTable.empty());
    EXPECT_EQ(image.fSegmentEntryPoint, linked.fSegmentEntryPoint);
    EXPECT_EQ(image.fSegmentTable, linked.fSegmentTable);
    // Written as a plain truth test so that a mismatch gives the short message instead of a print
    // of the containers' bytes.
    EXPECT_TRUE(image.lowMemory == linked.lowMemory) << "the low 1 MiB differs";
  }
}

TEST(ServiceBoundary, AnExceptionInAServiceReachesTheHostOnlyAfterTheDriverReturns) {
  for (DriverKind kind : {DriverKind::kLinked, DriverKind::kImage}) {
    SCOPED_TRACE(kind == DriverKind::kImage ? "image" : "linked");
    support::BootFixture boot({}, kind);
    boot.AddTableVolume(support::SampleTable());
    ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
    bool hookRan = false;
    // Installed after Boot has succeeded, so the exception arises while the driver handles
    // ready-to-boot, with driver frames between the hook and this test.
    boot.Fw().BoardInfo().SetHookAction("ReadyToBootHook", [&hookRan] {
      hookRan = true;
      throw std::runtime_error("the board hook broke");
    });
    try {
      boot.ReadyToBoot();
      ADD_FAILURE() << "the hook's exception was lost";
    } catch (const std::runtime_error& error) {
      // The original type and text have to survive the way through the driver, not be replaced by
      // a general error.
      EXPECT_STREQ(error.what(), "the board hook broke");
    }
    EXPECT_TRUE(hookRan);
    // One call: the failed hook is not tried again.
    EXPECT_EQ(boot.Fw().CallCount("ReadyToBootHook"), 1u);
  }
}

}  // namespace

namespace {

// Checks the fixed parts of the message and leaves the address and RVA open, as they depend on the
// build and the mapping.
void ExpectLockedPageFault(const sim::ImageFaulted& fault) {
  const std::string message = fault.what();
  EXPECT_EQ(message.rfind(sim::DriverImagePath() + ": write to locked legacy memory at 0x", 0), 0u)
      << message;
  EXPECT_NE(message.find("(SIGSEGV) at RVA 0x"), std::string::npos) << message;
  // A described address ends in its symbol in brackets, as in "RVA 0x... (DriverEntry)". Without a
  // symbol the text would end in a hexadecimal digit.
  EXPECT_EQ(message.back(), ')') << "no symbol named: " << message;
}

// UnLock answers success but leaves the pages locked, so the driver's next write into the legacy
// region faults in its own code: in an interface member, and in the ready-to-boot notification.
TEST(DriverImage, AWriteToALockedLegacyPageIsReportedAsTheImagesFault) {
  {
    SCOPED_TRACE("an interface member after ready-to-boot");
    support::BootFixture boot({}, DriverKind::kImage);
    boot.AddTableVolume(support::SampleTable());
    ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
    const SmbiosInterface* smbios = boot.Protocol();
    ASSERT_NE(smbios, nullptr);
    boot.ReadyToBoot();
    const auto published = boot.FromConfigurationTable();
    ASSERT_TRUE(published.has_value());
    // A table placed above the legacy region is not behind the lock, so Remove could change it
    // without a fault and the test would prove nothing.
    ASSERT_LT(published->tableAddress, sim::kLegacyRegionEnd)
        << "the table is not in legacy memory";
    // Armed after ready-to-boot, whose own UnLock calls have gone through normally, so that it is
    // Remove that meets the locked pages.
    boot.Fw().FailNthCall("UnLock", 1, EFI_SUCCESS);
    try {
      boot.Guarded([smbios] { return smbios->Remove(smbios, 0x0004); });
      ADD_FAILURE() << "the write to the locked page went unreported";
    } catch (const sim::ImageFaulted& fault) {
      ExpectLockedPageFault(fault);
    }
  }
  {
    SCOPED_TRACE("the ready-to-boot notification");
    // A new boot, so neither the UnLock failure armed above nor the driver interrupted in
    // mid-write carries over.
    support::BootFixture boot({}, DriverKind::kImage);
    boot.AddTableVolume(support::SampleTable());
    ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
    boot.Fw().FailNthCall("UnLock", 2, EFI_SUCCESS);  // the first opens the CSM16 call
    try {
      boot.ReadyToBoot();
      ADD_FAILURE() << "the write to the locked page went unreported";
    } catch (const sim::ImageFaulted& fault) {
      ExpectLockedPageFault(fault);
    }
  }
}

}  // namespace

// Every image the build makes carries one settings record, and it holds what the image was built
// with; the tools find the image for a board's settings by it.
TEST(DriverImageSettings, EachBuiltImageRecordsItsSettings) {
  struct Case {
    const char* file;
    UINT8 entryPoints;
    UINT8 ddr4Ddr5;
  };
  const Case cases[] = {{"smbios-driver.efi", kEntryPointsSmbios2, 0},
                        {"smbios-driver-smbios3.efi", kEntryPointsSmbios2And3, 0},
                        {"smbios-driver-smbios3-only.efi", kEntryPointsSmbios3, 0},
                        {"smbios-driver-ddr4-ddr5.efi", kEntryPointsSmbios2, 1},
                        {"smbios-driver-smbios3-ddr4-ddr5.efi", kEntryPointsSmbios2And3, 1}};
  const std::filesystem::path folder =
      std::filesystem::path(SMBIOS_DRIVER_IMAGE_PATH).parent_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::optional<DriverSettings> settings =
        sim::ImageDriverSettings(sim::ReadImageFile((folder / c.file).string()));
    ASSERT_TRUE(settings.has_value());
    DriverSettings expected = BuildDriverSettings();
    expected.EntryPoints = c.entryPoints;
    expected.DecodeDdr4Ddr5 = c.ddr4Ddr5;
    EXPECT_EQ(*settings, expected);
    EXPECT_EQ(sim::DriverImagePathFor(expected), (folder / c.file).string());
  }
  DriverSettings unbuilt = BuildDriverSettings();
  unbuilt.Smbios3Minor = 7;
  EXPECT_EQ(sim::DriverImagePathFor(unbuilt), std::nullopt);
}

TEST(DriverImageSettings, AFileWithoutExactlyOneRecordHasNone) {
  Bytes record(sizeof(DriverSettingsRecord), 0);
  std::memcpy(record.data(), kDriverSettingsSignature, sizeof kDriverSettingsSignature);
  record[8] = kDriverSettingsRevision;
  record[10] = sizeof(DriverSettings);
  record[16] = kEntryPointsSmbios3;
  Bytes one = {0xAA, 0xBB};
  one.insert(one.end(), record.begin(), record.end());
  ASSERT_TRUE(sim::ImageDriverSettings(one).has_value());
  EXPECT_EQ(sim::ImageDriverSettings(one)->EntryPoints, kEntryPointsSmbios3);

  Bytes two = one;
  two.insert(two.end(), record.begin(), record.end());
  EXPECT_EQ(sim::ImageDriverSettings(two), std::nullopt);  // which one would the image use?
  Bytes cut(one.begin(), one.end() - 1);
  EXPECT_EQ(sim::ImageDriverSettings(cut), std::nullopt);
  Bytes otherRevision = one;
  otherRevision[2 + 8] = 2;
  EXPECT_EQ(sim::ImageDriverSettings(otherRevision), std::nullopt);
  EXPECT_EQ(sim::ImageDriverSettings(Bytes(64, 0)), std::nullopt);
}

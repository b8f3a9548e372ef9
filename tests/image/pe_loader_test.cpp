// The PE32+ loader over small hand-built images: what it refuses and why, how it maps,
// relocates and protects a good image, the EFI_LOADED_IMAGE_PROTOCOL it installs, and how a
// fault in image code is reported.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "sim/firmware.h"
#include "sim/pe_loader.h"
#include "tests/image/pe_builder.h"

namespace {

using image_test::Build;
using image_test::Bytes;
using image_test::CodeOnly;
using image_test::kCode;
using image_test::kConst;
using image_test::kData;
using image_test::PutU16;
using image_test::PutU32;
using image_test::SectionRva;
using image_test::TestImage;

// xor eax, eax; ret: an entry point that returns EFI_SUCCESS.
const Bytes kReturnSuccess = {0x31, 0xC0, 0xC3};

// The text for an accepted image lacks the "bad.efi: " prefix, so a case that is wrongly let
// through fails the caller's first check. Exceptions of other types pass through to the test.
std::string RefusalOf(const Bytes& image) {
  try {
    sim::ParsePeImage(image, "bad.efi");
  } catch (const sim::ImageRefused& refused) {
    return refused.what();
  }
  return "(accepted)";
}

// Changes its own copy and writes just the directory entry; the caller has to supply section data
// behind the RVA if the case needs it.
TestImage WithDirectory(TestImage image, int index, std::uint32_t rva, std::uint32_t size) {
  image.directories[index] = {rva, size};
  return image;
}

// A .rdata section with one import descriptor naming the DLL.
TestImage ImportingFrom(const std::string& dll) {
  TestImage image = CodeOnly(kReturnSuccess);
  Bytes rdata(0x100, 0);
  // The new section is the second one, so it starts at RVA 0x2000 and the DLL name lies at 0x2040.
  const std::uint32_t rva = SectionRva(1);
  PutU32(rdata, 12, rva + 0x40);  // Name
  std::copy(dll.begin(), dll.end(), rdata.begin() + 0x40);
  image.sections.push_back({".rdata", kConst, rdata});
  // 40 bytes are two 20-byte descriptors: the one filled in above and the all-zero one that ends
  // the list.
  image.directories[sim::kDirectoryImport] = {rva, 40};
  return image;
}

// A .reloc section with one block for the page of .text holding the entries.
TestImage RelocatedWith(std::vector<std::uint16_t> entries) {
  // 0x20 bytes of code, so that a relocation at offset 0x10 has a target inside .text.
  TestImage image = CodeOnly(Bytes(0x20, 0xC3));
  // A block is a 4-byte page RVA, its 4-byte total size and 2-byte entries. An entry holds the
  // type in its top 4 bits and the page offset in the low 12: 0x3010 is type 3 at offset 0x10,
  // hence RVA 0x1010.
  Bytes block(8 + 2 * entries.size(), 0);
  PutU32(block, 0, SectionRva(0));
  PutU32(block, 4, static_cast<std::uint32_t>(block.size()));
  for (std::size_t i = 0; i < entries.size(); ++i)
    PutU16(block, 8 + 2 * i, entries[i]);
  image.sections.push_back({".reloc", kConst, block});
  image.directories[sim::kDirectoryBaseRelocation] = {SectionRva(1),
                                                      static_cast<std::uint32_t>(block.size())};
  return image;
}

struct RefusalCase {
  const char* name;
  // A function rather than bytes, so an image is built when its case runs.
  std::function<Bytes()> image;
  const char* expected;  // part of the one-line message after "bad.efi: "
};

TEST(PeLoader, RefusesEachMalformedImageNamingTheFault) {
  const RefusalCase cases[] = {
      {"truncated",
       [] {
         Bytes b = Build(CodeOnly(kReturnSuccess));
         b.resize(0x30);
         return b;
       },
       "truncated: 48 bytes cannot hold the 64-byte DOS header"},
      {"truncated headers",
       [] {
         Bytes b = Build(CodeOnly(kReturnSuccess));
         // 0x90 bytes still hold the DOS header and the signature at 0x80 to 0x83, but the 20-byte
         // COFF header starting at 0x84 would need 0x98.
         b.resize(0x90);
         return b;
       },
       "COFF header (file offset 0x84+0x14) lies beyond the end of the 144-byte file"},
      {"bad DOS magic",
       [] {
         Bytes b = Build(CodeOnly(kReturnSuccess));
         b[0] = 'X';
         return b;
       },
       "no DOS header"},
      {"bad PE signature",
       [] {
         Bytes b = Build(CodeOnly(kReturnSuccess));
         b[image_test::kPeOffset + 1] = 'X';
         return b;
       },
       "no PE signature (\"PE\\0\\0\") at offset 0x80"},
      {"wrong machine",
       [] {
         TestImage i = CodeOnly(kReturnSuccess);
         i.machine = 0x14C;
         return Build(i);
       },
       "machine 0x14C is not x86-64 (0x8664)"},
      {"wrong magic",
       [] {
         TestImage i = CodeOnly(kReturnSuccess);
         i.magic = 0x10B;
         return Build(i);
       },
       "optional header magic 0x10B is not PE32+ (0x20B)"},
      {"wrong subsystem",
       [] {
         TestImage i = CodeOnly(kReturnSuccess);
         // 10 is the subsystem of an EFI application, a valid value in itself but not for a
         // driver.
         i.subsystem = 10;
         return Build(i);
       },
       "subsystem 10 is not an EFI boot service driver (11)"},
      {"section alignment below a page",
       [] {
         TestImage i = CodeOnly(kReturnSuccess);
         i.sectionAlignment = 0x200;
         return Build(i);
       },
       "SectionAlignment 0x200 is not a power of two of at least the 4 KiB page"},
      {"file alignment not a power of two",
       [] {
         TestImage i = CodeOnly(kReturnSuccess);
         // Within the permitted range, so it is the power-of-two rule that refuses it. The builder
         // still lays the data out at 0x200.
         i.fileAlignment = 0x300;
         return Build(i);
       },
       "FileAlignment 0x300 is not a power of two from 0x200 to 0x10000"},
      {"section beyond file",
       [] {
         Bytes b = Build(CodeOnly(kReturnSuccess));
         // The file should end at 0x400 + 0x200 = 0x600; cutting it at 0x500 leaves the headers
         // whole and shortens the data of .text.
         b.resize(0x500);
         return b;
       },
       "section 0 \".text\" data (file offset 0x400+0x200) lies beyond the end of the 1280-byte "
       "file"},
      {"directory out of bounds",
       [] {
         return Build(WithDirectory(CodeOnly(kReturnSuccess), sim::kDirectoryDebug, 0x9000, 0x1C));
       },
       "debug directory (RVA 0x9000+0x1C) lies outside every section"},
      {"imports naming a DLL", [] { return Build(ImportingFrom("KERNEL32.dll")); },
       "imports from \"KERNEL32.dll\": a boot-service driver links against nothing"},
      {"TLS",
       [] {
         // The code is padded to 0x40 bytes so that the 0x28-byte directory lies inside .text.
         // With the 3-byte code it would reach outside the section and could be refused for that
         // instead. The two cases below do the same.
         return Build(WithDirectory(CodeOnly(Bytes(0x40, 0xC3)), sim::kDirectoryTls, 0x1000, 0x28));
       },
       "has a TLS directory"},
      {"bound imports",
       [] {
         return Build(
             WithDirectory(CodeOnly(Bytes(0x40, 0xC3)), sim::kDirectoryBoundImport, 0x1000, 8));
       },
       "has a bound import directory"},
      {"delay imports",
       [] {
         return Build(
             WithDirectory(CodeOnly(Bytes(0x40, 0xC3)), sim::kDirectoryDelayImport, 0x1000, 32));
       },
       "has a delay import directory"},
      {"unsupported relocation type",
       [] {
         return Build(RelocatedWith({0x3010, 0}));
       },
       "unsupported base relocation type 3 (HIGHLOW) at RVA 0x1010"},
      {"entry outside code",
       [] {
         // With .data as the second section, 0x2000 is a mapped address, but in a section that is
         // not executable.
         TestImage i = CodeOnly(kReturnSuccess, SectionRva(1));
         i.sections.push_back({".data", kData, Bytes(16, 0)});
         return Build(i);
       },
       "entry point RVA 0x2000 is not inside an executable section"},
      {"writable and executable section",
       [] {
         TestImage i = CodeOnly(kReturnSuccess);
         // Adds the write flag to a section that already has execute, giving 0xE0000020.
         i.sections[0].characteristics |= 0x80000000;
         return Build(i);
       },
       "section 0 \".text\" is both writable and executable"},
      {"relocations stripped",
       [] {
         TestImage i = CodeOnly(kReturnSuccess);
         // Bit 0 of the file characteristics says that the relocations were stripped.
         i.fileCharacteristics |= 1;
         return Build(i);
       },
       "its relocations are stripped"},
  };
  for (const RefusalCase& c : cases) {
    const std::string message = RefusalOf(c.image());
    // Prefix, reason and single line are checked separately, so a failure tells which part of the
    // message is wrong.
    EXPECT_EQ(message.rfind("bad.efi: ", 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.name << ": " << message;
  }
}

TEST(PeLoader, RefusedImageLeavesTheFirmwareWithoutADriver) {
  sim::Firmware fw;
  TestImage image = CodeOnly(kReturnSuccess);
  image.subsystem = 10;
  EXPECT_THROW(fw.StartDriverImage(Build(image), "bad.efi"), sim::ImageRefused);
  EXPECT_FALSE(fw.DriverIsImage());
  // The refusal comes before any boot service is called, so neither a trace entry nor a protocol
  // is left behind.
  EXPECT_TRUE(fw.Trace().empty());
  EXPECT_EQ(fw.FindProtocol(fw.ImageHandle(), sim::kLoadedImageProtocolGuid), nullptr);
}

// The permissions /proc/self/maps shows for the page at the address ("r-xp").
std::string PagePermissions(std::uint64_t address) {
  // Opened anew at each call, as the map changes when an image is loaded.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    const std::size_t dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The end of a range is exclusive: an address equal to it belongs to the next mapping.
    if (address >= start && address < end) return permissions;
  }
  return "(unmapped)";
}

TEST(PeLoader, MapsRelocatesAndProtectsAnImageAwayFromItsBase) {
  TestImage image = CodeOnly(kReturnSuccess);
  Bytes data(16, 0);
  // The pointer as a linker would store it: 0x140000000 + 0x1002 = 0x140001002, the address of the
  // ret in .text. The loader has to add the distance between load address and image base.
  image_test::PutU64(data, 0, image.imageBase + 0x1002);
  image.sections.push_back({".data", kData, data});
  Bytes block(12, 0);
  PutU32(block, 0, SectionRva(1));
  // 8 bytes of block header plus two entries of 2 bytes.
  PutU32(block, 4, 12);
  PutU16(block, 8, 0xA000);  // DIR64 at .data + 0
  PutU16(block, 10, 0);      // ABSOLUTE padding
  image.sections.push_back({".reloc", kConst, block});
  image.directories[sim::kDirectoryBaseRelocation] = {SectionRva(2), 12};
  const Bytes file = Build(image);

  const sim::PeImage parsed = sim::ParsePeImage(file, "tiny.efi");
  // The ABSOLUTE entry is padding and is not counted.
  EXPECT_EQ(parsed.dir64Relocations, 1u);

  sim::Firmware fw;
  sim::DriverImageInfo info;
  ASSERT_EQ(fw.StartDriverImage(file, "tiny.efi", &info), EFI_SUCCESS);
  EXPECT_TRUE(fw.DriverIsImage());
  EXPECT_EQ(info.file, "tiny.efi");
  EXPECT_EQ(info.fileSize, file.size());
  // One page of headers and three sections of a page each.
  EXPECT_EQ(info.imageSize, 0x4000u);
  EXPECT_NE(info.loadAddress, image.imageBase);
  // The whole image has to end below 4 GiB although its preferred base lies above.
  EXPECT_LT(info.loadAddress + info.imageSize, 1ull << 32);
  EXPECT_EQ(info.entryPoint, info.loadAddress + 0x1000);

  // Read from the mapped .data, not from the file, so it shows the relocation applied.
  const auto* pointer = reinterpret_cast<const std::uint64_t*>(info.loadAddress + 0x2000);
  EXPECT_EQ(*pointer, info.loadAddress + 0x1002);

  // Three characters are compared, leaving out the fourth, which tells private from shared
  // mappings.
  EXPECT_EQ(PagePermissions(info.loadAddress).substr(0, 3), "r--");           // headers
  EXPECT_EQ(PagePermissions(info.loadAddress + 0x1000).substr(0, 3), "r-x");  // .text
  EXPECT_EQ(PagePermissions(info.loadAddress + 0x2000).substr(0, 3), "rw-");  // .data
  EXPECT_EQ(PagePermissions(info.loadAddress + 0x3000).substr(0, 3), "r--");  // .reloc
}

TEST(PeLoader, NeverMapsAnImageAtItsOwnBase) {
  // The loader's preferred place among them: an image that asks for it goes elsewhere.
  for (std::uint64_t base : {0x140000000ull, 0x20000000ull, 0x21000000ull, 0x10000ull}) {
    TestImage image = CodeOnly(kReturnSuccess);
    image.imageBase = base;
    // A firmware accepts one driver, so each base needs its own.
    sim::Firmware fw;
    sim::DriverImageInfo info;
    ASSERT_EQ(fw.StartDriverImage(Build(image), "tiny.efi", &info), EFI_SUCCESS);
    EXPECT_NE(info.loadAddress, base);
    EXPECT_LT(info.loadAddress + info.imageSize, 1ull << 32);
  }
}

TEST(PeLoader, InstallsTheLoadedImageProtocolThroughTheBootServiceBeforeTheEntryRuns) {
  sim::Firmware fw;
  sim::DriverImageInfo info;
  ASSERT_EQ(fw.StartDriverImage(Build(CodeOnly(kReturnSuccess)), "tiny.efi", &info), EFI_SUCCESS);
  const auto* loaded = static_cast<const sim::EFI_LOADED_IMAGE_PROTOCOL*>(
      fw.FindProtocol(fw.ImageHandle(), sim::kLoadedImageProtocolGuid));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Revision, 0x1000u);
  EXPECT_EQ(loaded->ParentHandle, nullptr);
  EXPECT_EQ(loaded->SystemTable, fw.SystemTable());
  EXPECT_EQ(loaded->DeviceHandle, nullptr);
  EXPECT_EQ(loaded->FilePath, nullptr);
  EXPECT_EQ(loaded->LoadOptionsSize, 0u);
  EXPECT_EQ(loaded->LoadOptions, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(loaded->ImageBase), info.loadAddress);
  EXPECT_EQ(loaded->ImageSize, info.imageSize);
  EXPECT_EQ(loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(loaded->ImageDataType, EfiBootServicesData);
  EXPECT_EQ(loaded->Unload, nullptr);
  // The entry code calls no service, so this one entry is the firmware's own installation of the
  // protocol.
  ASSERT_EQ(fw.Trace().size(), 1u);
  EXPECT_EQ(fw.Trace()[0].service, "InstallProtocolInterface");
  EXPECT_NE(fw.Trace()[0].detail.find("EFI_LOADED_IMAGE_PROTOCOL"), std::string::npos);
  // One driver per boot.
  EXPECT_THROW(fw.StartDriverImage(Build(CodeOnly(kReturnSuccess)), "tiny.efi"), std::logic_error);
  // The linked driver is refused as well once an image has been started.
  EXPECT_THROW(fw.LoadDriver(), std::logic_error);
}

// Code at RVA 0x1000 + offset, each a different fault.
const Bytes kFaultingCode = [] {
  // The gaps are filled with int3, so code that runs past its snippet traps instead of sliding
  // into the next one.
  Bytes code(0x80, 0xCC);
  auto put = [&code](std::size_t at, Bytes bytes) {
    std::copy(bytes.begin(), bytes.end(), code.begin() + at);
  };
  // Offset 0 holds a good entry, which lets the same image start normally before one of the faults
  // is called. kReturnSuccess is defined above in the same source file, so it is initialised
  // before this runs.
  put(0x00, kReturnSuccess);
  put(0x10, {0x0F, 0x0B});                                      // ud2
  put(0x20, {0xC6, 0x04, 0x25, 0x00, 0x00, 0x0F, 0x00, 0x01});  // mov byte [0xF0000], 1
  put(0x30, {0xCC});                                            // int3
  put(0x40, {0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00});        // mov eax, [0]
  put(0x50, {0x31, 0xC9, 0xF7, 0xF1});                          // xor ecx, ecx; div ecx
  // The displacement counts from the next instruction: 0x1060 + 7 - 0x67 = 0x1000, the first byte
  // of .text, which is mapped without write permission.
  put(0x60, {0xC6, 0x05, 0x99, 0xFF, 0xFF, 0xFF, 0x01});        // mov byte [rip - 0x67], 1: .text
  return code;
}();

struct FaultCase {
  std::uint32_t entry;
  // Text that varies between runs, such as the load address, is left out between two parts.
  std::vector<std::string> expected;  // parts of the message, in order
};

// The RVA is that of the faulting instruction, not of the entry: the div follows a 2-byte xor,
// hence 0x1052. For int3 the processor reports the address after it, yet 0x1030 is expected. In
// the last case the target depends on the load address, so just its final digits are given.
const FaultCase kFaultCases[] = {
    {0x1010, {"tiny.efi: SIGILL (invalid instruction) at RVA 0x1010"}},
    {0x1020,
     {"tiny.efi: write to locked legacy memory at 0xF0000 (page 0xF0000, last locked by ",
      "(SIGSEGV) at RVA 0x1020"}},
    {0x1030, {"tiny.efi: SIGTRAP (breakpoint) at RVA 0x1030"}},
    {0x1040, {"tiny.efi: SIGSEGV (access to 0x0, not mapped) at RVA 0x1040"}},
    {0x1050, {"tiny.efi: SIGFPE (integer divide by zero) at RVA 0x1052"}},
    {0x1060, {"tiny.efi: SIGSEGV (access to 0x", "1000, not permitted) at RVA 0x1060"}},
};

void ExpectParts(const std::string& message, const std::vector<std::string>& parts) {
  std::size_t from = 0;
  for (const std::string& part : parts) {
    const std::size_t at = message.find(part, from);
    EXPECT_NE(at, std::string::npos) << "\"" << part << "\" in: " << message;
    // Moving past each match enforces the order of the parts and keeps them from overlapping. A
    // missing part is reported and the search goes on from the same place.
    if (at != std::string::npos) from = at + part.size();
  }
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

TEST(ImageFault, AtStartUpIsReportedWithWhatFaultedAndWhere) {
  for (const FaultCase& c : kFaultCases) {
    // A new firmware per case, since each one takes a single driver.
    sim::Firmware fw;
    try {
      fw.StartDriverImage(Build(CodeOnly(kFaultingCode, c.entry)), "tiny.efi");
      ADD_FAILURE() << "no fault reported for the entry at " << std::hex << c.entry;
    } catch (const sim::ImageFaulted& fault) {
      ExpectParts(fault.what(), c.expected);
    }
  }
}

using ImageFunction = void(EFIAPI*)();

TEST(ImageFault, AfterStartUpIsReportedTheSameWayThroughRunGuarded) {
  for (const FaultCase& c : kFaultCases) {
    sim::Firmware fw;
    sim::DriverImageInfo info;
    // Starts at the default entry, which returns success, so the fault comes from the later call
    // and not from start-up.
    ASSERT_EQ(fw.StartDriverImage(Build(CodeOnly(kFaultingCode)), "tiny.efi", &info), EFI_SUCCESS);
    // The case's entry is an RVA, so adding the load address gives the callable address. The
    // EFIAPI type makes the compiler use the image's calling convention.
    auto function = reinterpret_cast<ImageFunction>(info.loadAddress + c.entry);
    try {
      fw.RunGuarded([function] { function(); });
      ADD_FAILURE() << "no fault reported for the call at " << std::hex << c.entry;
    } catch (const sim::ImageFaulted& fault) {
      ExpectParts(fault.what(), c.expected);
    }
    // The guard is gone once the call is over, and the image still answers.
    auto entry = reinterpret_cast<EFI_STATUS(EFIAPI*)()>(info.entryPoint);
    // Calls through the same firmware and mapping, which shows that the fault left both usable.
    EXPECT_EQ(fw.RunGuarded([entry] { return entry(); }), EFI_SUCCESS);
  }
}

TEST(ImageFault, InHostCodeUnderTheGuardIsNotTheImagesAndKillsAsBefore) {
  // Runs in a child process, so the signal ends that child and not the test program. Here the
  // signal is sent by a library call from host code.
  EXPECT_EXIT(
      {
        sim::Firmware fw;
        fw.StartDriverImage(Build(CodeOnly(kReturnSuccess)), "tiny.efi");
        fw.RunGuarded([] { std::raise(SIGILL); });
      },
      testing::KilledBySignal(SIGILL), "");
  // Here the processor raises the signal at an instruction in host code, the same kind of fault as
  // the image's ud2. The address, not the signal, has to decide whose fault it is.
  EXPECT_EXIT(
      {
        sim::Firmware fw;
        fw.StartDriverImage(Build(CodeOnly(kReturnSuccess)), "tiny.efi");
        fw.RunGuarded([] { __builtin_trap(); });
      },
      testing::KilledBySignal(SIGILL), "");
}

// The 0x28 bytes the code takes from the stack are the 32-byte shadow space a callee may use and 8
// more that restore the 16-byte alignment before the call.
TEST(ImageFault, AMisuseOfTheFirmwareIsRaisedOnceTheImageReturns) {
  // sub rsp, 0x28; mov rax, [rdx + 0x60] (BootServices); call [rax + 0x18] (RaiseTPL);
  // add rsp, 0x28; ret
  const Bytes callsRaiseTpl = {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x42, 0x60,
                               0xFF, 0x50, 0x18, 0x48, 0x83, 0xC4, 0x28, 0xC3};
  sim::Firmware fw;
  try {
    fw.StartDriverImage(Build(CodeOnly(callsRaiseTpl)), "tiny.efi");
    ADD_FAILURE() << "the misuse went unreported";
  } catch (const sim::ImageMisused& misuse) {
    // Compared as a prefix, so the message may go on after these words.
    EXPECT_EQ(
        std::string(misuse.what())
            .rfind("tiny.efi: simulated firmware: the driver called boot service RaiseTPL, which "
                   "this firmware does not offer",
                   0),
        0u)
        << misuse.what();
  }
}

TEST(ImageFault, RunGuardedIsAPlainCallForTheLinkedDriver) {
  sim::Firmware fw;
  EXPECT_FALSE(fw.DriverIsImage());
  // The callable's result comes back unchanged; the second call below covers a callable that
  // returns nothing and shows that it runs once.
  EXPECT_EQ(fw.RunGuarded([] { return 7; }), 7);
  int runs = 0;
  const auto count = [&runs] { ++runs; };
  fw.RunGuarded(count);
  EXPECT_EQ(runs, 1);
}

}  // namespace

#include "tests/support/boot_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

#include "driver/lifecycle/lifecycle.h"
#include "driver/platform/byte_access.h"
#include "sim/board_data.h"
#include "sim/image_settings.h"

namespace support {
namespace {

constexpr std::size_t kEntryPointLength = 31;
constexpr std::size_t kEntryPoint3Length = 0x18;
constexpr std::uintptr_t kFSegmentStart = 0xF0000;
constexpr std::size_t kFSegmentLength = 0x10000;
constexpr std::size_t kAnchorStep = 16;

// The end address is exclusive: a range may finish exactly on it.
bool InLegacyRegion(std::uintptr_t address, std::size_t length) {
  return address >= sim::kLegacyRegionBase && address + length <= sim::kLegacyRegionEnd;
}

// The bytes at [address, + length) when nobody but their owner could have put them there: the
// legacy region, or one live pool block. Empty otherwise.
std::optional<Bytes> ReadOwned(const sim::Firmware& fw, std::uintptr_t address,
                               std::size_t length) {
  // The legacy region is read through the firmware's physical-memory call; any other address is
  // taken as a host pointer, which is dereferenced only after a live block has been found for it.
  if (InLegacyRegion(address, length)) return fw.ReadPhysical(address, length);
  const auto block = fw.BlockAt(reinterpret_cast<const void*>(address));
  // The whole range must fit in that one block; running on into a neighbouring block counts as
  // unreadable.
  if (!block || address + length > block->address + block->size) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(address);
  return Bytes(bytes, bytes + length);
}

// The sum wraps at 256, so a checksum holds when the result is 0: 0xFF + 0x01 gives 0.
std::uint8_t ByteSum(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return sum;
}

// The formatted area after the header of a structure of the Length, with bytes set at their
// structure offsets.
Bytes Fields(std::size_t length, std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
  // The 4-byte header is not part of the result, so length must be at least 4. Length 0x18 gives
  // 20 bytes, and structure offset 0x04 lands at index 0. An offset inside the header or past the
  // length makes at() throw.
  Bytes fields(length - 4, 0);
  for (const auto& [offset, value] : set)
    fields.at(offset - 4) = value;
  return fields;
}

}  // namespace

sim::FvFile TableImageFile(const Bytes& table) {
  sim::FvFile file;
  file.name = kTableImageFileGuid;
  file.sections.push_back(sim::FreeformSubtypeGuidSection(kTableSubtypeGuid, table));
  return file;
}

// String fields hold 1-based positions in the string list that follows: in the BIOS structure,
// offset 0x08 holds 3 and so names "06/30/2024".
Bytes SampleTable() {
  return Table()
      // BIOS Information: Vendor 1, BIOS Version 2, Release Date 3, ROM size 64 KiB units.
      .Add(0, 0x0000,
           Fields(0x18, {{0x04, 1},
                         {0x05, 2},
                         {0x06, 0x00},
                         {0x07, 0xE0},
                         {0x08, 3},
                         {0x09, 0x0F},
                         {0x0A, 0x08}}),
           {"Example Firmware Inc.", "1.02", "06/30/2024"})
      // System Information: Manufacturer 1, Product Name 2, Version 3, Serial Number 4.
      .Add(1, 0x0001, Fields(0x1B, {{0x04, 1}, {0x05, 2}, {0x06, 3}, {0x07, 4}, {0x18, 6}}),
           {"Example Systems", "Desktop 9000", "Rev A", "SN0001"})
      // Baseboard Information: Manufacturer 1, Product 2, Version 3.
      .Add(2, 0x0002, Fields(0x0F, {{0x04, 1}, {0x05, 2}, {0x06, 3}, {0x0D, 0x0A}}),
           {"Example Boards", "EB-9000", "1.0"})
      // Processor Information: Socket Designation 1, Processor Type 3 (central).
      .Add(4, 0x0004, Fields(0x2A, {{0x04, 1}, {0x05, 3}, {0x06, 0xC6}}), {"CPU0"})
      // Memory Device: Device Locator 1, Bank Locator 2.
      .Add(17, 0x0011, Fields(0x1C, {{0x10, 1}, {0x11, 2}}), {"DIMM_A1", "BANK 0"})
      .End()
      .Build();
}

// A failed read shows as empty bytes rather than an error: entryPoint is empty when the address is
// not readable, and table is empty when only the table is not. The numeric fields are copied as
// found, even if they are wrong.
PublishedTable ReadPublished(const sim::Firmware& fw, std::uintptr_t entryPoint) {
  PublishedTable published;
  published.entryPointAddress = entryPoint;
  const auto ep = ReadOwned(fw, entryPoint, kEntryPointLength);
  if (!ep) return published;
  published.entryPoint = *ep;
  published.maxStructureSize = ReadU16(ep->data() + 0x08);
  published.tableLength = ReadU16(ep->data() + 0x16);
  published.tableAddress = ReadU32(ep->data() + 0x18);
  published.structureCount = ReadU16(ep->data() + 0x1C);
  if (published.tableLength != 0) {
    published.table =
        ReadOwned(fw, published.tableAddress, published.tableLength).value_or(Bytes{});
  }
  return published;
}

// The checks run in order of dependence: the size check comes first because the later ones read up
// to offset 0x1E, and the table is walked only once its bytes are known to be there.
testing::AssertionResult DescribesRealTable(const PublishedTable& p) {
  if (p.entryPoint.size() != kEntryPointLength) {
    return testing::AssertionFailure()
           << "no entry point is readable at 0x" << std::hex << p.entryPointAddress;
  }
  const std::uint8_t* ep = p.entryPoint.data();
  if (std::memcmp(ep, "_SM_", 4) != 0 || std::memcmp(ep + 0x10, "_DMI_", 5) != 0) {
    return testing::AssertionFailure() << "anchors missing: " << Hex(p.entryPoint);
  }
  // Two sums must both be zero: all 31 bytes, and the 15 bytes from the "_DMI_" anchor at 0x10 to
  // the end.
  if (ep[0x05] != kEntryPointLength || ByteSum(ep, kEntryPointLength) != 0 ||
      ByteSum(ep + 0x10, 15) != 0) {
    return testing::AssertionFailure() << "checksums do not hold: " << Hex(p.entryPoint);
  }
  // A zero length would match an empty table, so it is refused separately.
  if (p.table.size() != p.tableLength || p.tableLength == 0) {
    return testing::AssertionFailure() << "no table of " << p.tableLength << " bytes at 0x"
                                       << std::hex << p.tableAddress << " that anyone owns";
  }
  const auto walked = Walk(p.table.data(), p.table.size());
  if (!walked) {
    return testing::AssertionFailure() << "the table at 0x" << std::hex << p.tableAddress
                                       << " does not walk to an end-of-table structure within "
                                       << std::dec << p.tableLength << " bytes";
  }
  // The last structure is the end-of-table one, so its offset plus its span is the number of bytes
  // the table really uses.
  const std::size_t span = walked->back().offset + walked->back().span;
  std::size_t largest = 0;
  // Writing i + 1 < size() leaves out the end-of-table structure, which does not count towards the
  // maximum size.
  for (std::size_t i = 0; i + 1 < walked->size(); ++i) {
    largest = std::max(largest, (*walked)[i].span);
  }
  if (span != p.tableLength || walked->size() != p.structureCount ||
      largest != p.maxStructureSize) {
    return testing::AssertionFailure()
           << "entry point says length " << p.tableLength << ", " << p.structureCount
           << " structures, largest " << p.maxStructureSize << "; the table has length " << span
           << ", " << walked->size() << " structures, largest " << largest;
  }
  return testing::AssertionSuccess();
}

// A table that does not walk gives an empty list, so a caller that needs a reason should check
// DescribesRealTable first.
std::vector<WalkedStructure> Structures(const PublishedTable& published) {
  return Walk(published.table.data(), published.table.size())
      .value_or(std::vector<WalkedStructure>{});
}

PublishedTable3 ReadPublished3(const sim::Firmware& fw, std::uintptr_t entryPoint) {
  PublishedTable3 published;
  published.entryPointAddress = entryPoint;
  const auto ep = ReadOwned(fw, entryPoint, kEntryPoint3Length);
  if (!ep) return published;
  published.entryPoint = *ep;
  published.maxTableSize = ReadU32(ep->data() + 0x0C);
  published.tableAddress = ReadU64(ep->data() + 0x10);
  if (published.maxTableSize != 0) {
    published.table =
        ReadOwned(fw, static_cast<std::uintptr_t>(published.tableAddress), published.maxTableSize)
            .value_or(Bytes{});
  }
  return published;
}

testing::AssertionResult DescribesRealTable3(const PublishedTable3& p) {
  if (p.entryPoint.size() != kEntryPoint3Length) {
    return testing::AssertionFailure()
           << "no SMBIOS 3 entry point is readable at 0x" << std::hex << p.entryPointAddress;
  }
  const std::uint8_t* ep = p.entryPoint.data();
  if (std::memcmp(ep, "_SM3_", 5) != 0 || ep[0x06] != kEntryPoint3Length ||
      ByteSum(ep, kEntryPoint3Length) != 0 || ep[0x07] != 3 || ep[0x0A] != 1) {
    return testing::AssertionFailure() << "not a sound SMBIOS 3 entry point: " << Hex(p.entryPoint);
  }
  if (p.table.size() != p.maxTableSize || p.maxTableSize == 0) {
    return testing::AssertionFailure() << "no table of " << p.maxTableSize << " bytes at 0x"
                                       << std::hex << p.tableAddress << " that anyone owns";
  }
  const auto walked = Walk(p.table.data(), p.table.size());
  if (!walked || walked->back().offset + walked->back().span != p.maxTableSize) {
    return testing::AssertionFailure() << "the table at 0x" << std::hex << p.tableAddress
                                       << " does not end with its end-of-table structure at "
                                       << std::dec << p.maxTableSize << " bytes";
  }
  return testing::AssertionSuccess();
}

// Only the exact value "image" selects the image; an unset variable or any other text selects the
// linked driver. The null test must come first, since a string_view cannot be made from null.
DriverKind DefaultDriverKind() {
  const char* chosen = std::getenv("SMBIOS_TEST_DRIVER");
  return chosen != nullptr && std::string_view(chosen) == "image" ? DriverKind::kImage
                                                                  : DriverKind::kLinked;
}

// The file is read on the first call, so a run that uses only the linked driver never needs it.
// The reference stays valid for the rest of the program.
const std::vector<std::uint8_t>& DriverImageBytes() {
  static const std::vector<std::uint8_t> bytes = sim::ReadImageFile(sim::DriverImagePath());
  return bytes;
}

const std::vector<std::uint8_t>& DriverImageBytesFor(const DriverSettings& settings) {
  if (settings == BuildDriverSettings()) return DriverImageBytes();
  static std::map<std::string, std::vector<std::uint8_t>> images;
  const std::optional<std::string> path = sim::DriverImagePathFor(settings);
  if (!path) {
    throw std::runtime_error("no driver image was built with " + sim::SettingsText(settings));
  }
  auto found = images.find(*path);
  if (found == images.end()) found = images.emplace(*path, sim::ReadImageFile(*path)).first;
  return found->second;
}

BootFixture::BootFixture(sim::FirmwareOptions options, DriverKind kind)
    : fw_(std::make_unique<sim::Firmware>(options)), kind_(kind) {
  if (kind_ == DriverKind::kImage) {
    // The DXE core loads a driver before it dispatches it. Loading here keeps the firmware's own
    // call (the EFI_LOADED_IMAGE_PROTOCOL installation) out of the trace and out of the faults a
    // test injects for the driver, so both drivers meet the same trace and faults.
    const std::optional<std::string> path = sim::DriverImagePathFor(options.driverSettings);
    if (!path) throw std::runtime_error("BootFixture: no driver image was built with the settings");
    if (EFI_ERROR(fw_->LoadDriverImage(DriverImageBytesFor(options.driverSettings), *path))) {
      throw std::runtime_error(
          "BootFixture: the driver image's EFI_LOADED_IMAGE_PROTOCOL "
          "could not be installed");
    }
    fw_->ClearTrace();
  }
}

// The linked driver is loaded and run here in one step; the image was loaded by the constructor
// and is only started here.
EFI_STATUS BootFixture::Boot() {
  if (kind_ == DriverKind::kLinked) return fw_->LoadDriver();
  return fw_->StartLoadedImage();
}

// The body runs before the members are destroyed, so the driver is reset while fw_ and its memory
// still exist.
BootFixture::~BootFixture() {
  // The driver state points into this firmware's memory; leave nothing behind for the next one.
  ResetDriver();
}

EFI_HANDLE BootFixture::AddTableVolume(const Bytes& table) {
  return AddVolume({TableImageFile(table)});
}

EFI_HANDLE BootFixture::AddVolume(const std::vector<sim::FvFile>& files) {
  return fw_->AddFirmwareVolume(sim::BuildFirmwareVolume(files));
}

// The two onboard update flags follow from the counts: 2 onboard devices set the flag, 0 leaves it
// clear. Slots and memory arrays get no flag here.
void BootFixture::SetBoardCounts(std::uint8_t slots, std::uint8_t onboardDevices,
                                 std::uint8_t memoryArrays, std::uint8_t onboardExtended) {
  sim::WriteBoardCounts({.slotCount = slots,
                         .onboardDeviceCount = onboardDevices,
                         .memoryArrayCount = memoryArrays,
                         .onboardExtCount = onboardExtended,
                         .onboardDeviceUpdate = onboardDevices != 0,
                         .onboardExtUpdate = onboardExtended != 0,
                         .devicesPerArray = {}},
                        fw_->BoardInfo().Record());
}

void BootFixture::SetPlatformVariable(const std::u16string& name, const Bytes& data) {
  fw_->SetVariable(name, kPlatformDataVariableGuid, data);
}

// Codes "en" and "fr" are stored as "en;fr" plus a NUL, 6 bytes in all. An empty list still stores
// the single NUL, and current is not checked against the codes.
void BootFixture::SetLanguages(const std::vector<std::string>& codes, const std::string& current) {
  Bytes codesValue;
  for (const std::string& code : codes) {
    // The separator goes in front of every code but the first, so none trails at the end.
    if (!codesValue.empty()) codesValue.push_back(';');
    codesValue.insert(codesValue.end(), code.begin(), code.end());
  }
  codesValue.push_back(0);
  Bytes currentValue(current.begin(), current.end());
  currentValue.push_back(0);
  fw_->SetVariable(u"PlatformLangCodes", kGlobalVariableGuid, codesValue);
  fw_->SetVariable(u"PlatformLang", kGlobalVariableGuid, currentValue);
}

const SmbiosInterface* BootFixture::Protocol() {
  EFI_BOOT_SERVICES* bs = fw_->SystemTable()->BootServices;
  VOID* interface = nullptr;
  // A local copy, because HandleProtocol takes a pointer to a non-const GUID.
  EFI_GUID guid = kSmbiosProtocolGuid;
  if (EFI_ERROR(bs->HandleProtocol(fw_->ImageHandle(), &guid, &interface))) return nullptr;
  return static_cast<const SmbiosInterface*>(interface);
}

// No value means that the table entry is missing. An entry that points to unreadable memory still
// gives a PublishedTable, with entryPoint left empty.
std::optional<PublishedTable> BootFixture::FromConfigurationTable() const {
  void* entryPoint = fw_->ConfigurationTable(kSmbiosTableGuid);
  if (entryPoint == nullptr) return std::nullopt;
  return ReadPublished(*fw_, reinterpret_cast<std::uintptr_t>(entryPoint));
}

// Scans a copy of the 64 KiB segment. The loop bound keeps 31 bytes available at each candidate,
// so the last position tried is 0xFFE0, which is address 0xFFFE0.
std::optional<PublishedTable> BootFixture::FromFSegment() const {
  const Bytes segment = fw_->ReadPhysical(kFSegmentStart, kFSegmentLength);
  for (std::size_t at = 0; at + kEntryPointLength <= segment.size(); at += kAnchorStep) {
    const std::uint8_t* candidate = segment.data() + at;
    if (std::memcmp(candidate, "_SM_", 4) != 0) continue;
    const std::uint8_t length = candidate[0x05];
    // The order matters: the length is checked against the end of the segment before ByteSum reads
    // that many bytes. A failed candidate does not end the scan, so a stray "_SM_" cannot hide a
    // good entry point further up.
    if (length < 0x1F || at + length > segment.size() || ByteSum(candidate, length) != 0) {
      continue;
    }
    // The first candidate that holds wins. Index 0x20 in the copy becomes address 0xF0020, which
    // ReadPublished reads again from memory.
    return ReadPublished(*fw_, kFSegmentStart + at);
  }
  return std::nullopt;
}

std::optional<PublishedTable3> BootFixture::FromConfigurationTable3() const {
  void* entryPoint = fw_->ConfigurationTable(kSmbios3TableGuid);
  if (entryPoint == nullptr) return std::nullopt;
  return ReadPublished3(*fw_, reinterpret_cast<std::uintptr_t>(entryPoint));
}

std::optional<PublishedTable3> BootFixture::FromFSegment3() const {
  const Bytes segment = fw_->ReadPhysical(kFSegmentStart, kFSegmentLength);
  for (std::size_t at = 0; at + kEntryPoint3Length <= segment.size(); at += kAnchorStep) {
    const std::uint8_t* candidate = segment.data() + at;
    if (std::memcmp(candidate, "_SM3_", 5) != 0) continue;
    if (ByteSum(candidate, kEntryPoint3Length) != 0) continue;
    return ReadPublished3(*fw_, kFSegmentStart + at);
  }
  return std::nullopt;
}

}  // namespace support

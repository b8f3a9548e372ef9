#include "tools/boot_session.h"

#include <cstring>
#include <stdexcept>

#include "driver/lifecycle/lifecycle.h"
#include "driver/platform/uefi_guids.h"
#include "sim/board_data.h"
#include "sim/image_settings.h"
#include "sim/pe_loader.h"
#include "tools/table_image.h"
#include "tools/yaml_fields.h"

namespace tools {
namespace {

using sim::operator==;

// DimmSpdRecord: where each SPD byte of a module goes in its 63-byte record.
struct RecordCopy {
  std::size_t recordOffset;
  std::size_t spdOffset;
  std::size_t count;
};
constexpr RecordCopy kRecordLayout[] = {
    {0, 2, 1},      // memory type
    {1, 5, 1},      // DDR2 ranks
    {2, 6, 1},      // DDR2 data width
    {3, 7, 1},      // DDR3 module organization
    {4, 8, 1},      // DDR3 bus width
    {5, 11, 1},     // DDR2 configuration type (ECC)
    {8, 14, 1},     // DDR2 error-checking width
    {9, 64, 8},     // DDR2 manufacturer identification
    {17, 73, 18},   // DDR2 part number
    {35, 95, 4},    // DDR2 serial number
    {39, 117, 1},   // DDR3 manufacturer continuation count
    {40, 118, 1},   // DDR3 manufacturer code
    {41, 122, 4},   // DDR3 serial number
    {45, 128, 18},  // DDR3 part number
};

Bytes RecordFromSpd(const Bytes& spd) {
  Bytes record(kDimmSpdRecordSize, 0);
  for (const RecordCopy& copy : kRecordLayout) {
    for (std::size_t i = 0; i < copy.count; ++i) {
      const std::size_t from = copy.spdOffset + i;
      record[copy.recordOffset + i] = from < spd.size() ? spd[from] : 0;
    }
  }
  return record;
}

const Variable* FindVariable(const PlatformDescription& d, const std::string& name) {
  for (const Variable& v : d.variables) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

std::uintptr_t Address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

}  // namespace

Bytes BuildSpdHobRecords(const PlatformDescription& d) {
  const Variable* memory = FindVariable(d, "MEMORY DATA");
  Bytes records;
  for (std::size_t i = 0; i < d.board.memoryArrayCount; ++i) {
    const std::size_t sockets = i < d.board.devicesPerArray.size() ? d.board.devicesPerArray[i] : 0;
    for (std::size_t j = 0; j < sockets; ++j) {
      Bytes record(kDimmSpdRecordSize, 0);
      const std::size_t array = i * kMemoryArrayRecordSize;
      if (memory != nullptr && j < kArrayDeviceSlotCount &&
          array + kMemoryArrayRecordSize <= memory->data.size()) {
        const std::uint64_t size = ReadLittleEndian(
            memory->data, array + kArrayDeviceSlots + kArrayDeviceSlotStride * j + kSlotSize, 2);
        const std::uint64_t smbus = ReadLittleEndian(
            memory->data, array + kArraySmbusAddresses + kArraySmbusAddressStride * j, 8);
        for (const SpdModule& module : d.spd) {
          if (size != 0 && module.smbusAddress == smbus) record = RecordFromSpd(module.spd);
        }
      }
      records.insert(records.end(), record.begin(), record.end());
    }
  }
  return records;
}

BootSession::BootSession(const PlatformDescription& d) : boardSettings_(d.settings) {
  sim::FirmwareOptions options;
  options.driverSettings = d.settings;
  options.legacyRegion = d.legacy.region2;
  options.legacyBios = d.legacy.bios;
  options.legacyImage = d.legacy.imageService;
  options.boardInfo = d.board.present;
  options.hobList = d.hobList;
  options.compatibilityTableAddress = d.legacy.compatibilityTable;
  // Traces name host pointers instead of giving their addresses, so that two runs compare.
  options.namedHostPointers = true;
  try {
    fw_ = std::make_unique<sim::Firmware>(options);
  } catch (const std::invalid_argument& e) {
    // The CSM16 refuses a compatibility table over its own data or its heap.
    const std::string& where = d.legacy.compatibilityTableWhere;
    throw InputError((where.empty() ? d.file.string() : where) + ": " + e.what());
  }

  fw_->NamePointer(reinterpret_cast<const void*>(&ReadyToBootPublish), "ReadyToBootPublish");
  fw_->AddFirmwareVolume(d.table.volume);
  if (d.board.present) {
    sim::BoardCounts counts;
    counts.slotCount = d.board.slotCount;
    counts.onboardDeviceCount = d.board.onboardDeviceCount;
    counts.memoryArrayCount = d.board.memoryArrayCount;
    counts.onboardExtCount = d.board.onboardExtCount;
    counts.onboardDeviceUpdate = d.board.onboardDeviceUpdate;
    counts.onboardExtUpdate = d.board.onboardExtUpdate;
    counts.devicesPerArray.assign(d.board.devicesPerArray.begin(), d.board.devicesPerArray.end());
    sim::WriteBoardCounts(counts, fw_->BoardInfo().Record());
    for (const SpdModule& module : d.spd)
      fw_->BoardInfo().SetSpd(module.smbusAddress, module.spd);
  }
  for (const Variable& v : d.variables) {
    fw_->SetVariable(std::u16string(v.name.begin(), v.name.end()), v.vendor, v.data);
  }
  if (d.spdHob == PlatformDescription::SpdHob::FromModules) {
    fw_->AddGuidHob(kSpdHobGuid, BuildSpdHobRecords(d));
  } else if (d.spdHob == PlatformDescription::SpdHob::Raw) {
    fw_->AddGuidHob(kSpdHobGuid, d.spdHobData);
  }
  // Another driver waiting for the publication, in each of the two groups.
  group1_ = fw_->WatchEventGroup(kPublishedEventGroup1Guid);
  group2_ = fw_->WatchEventGroup(kPublishedEventGroup2Guid);

  // Faults last: their calls are counted from the driver's start.
  for (const Fault& fault : d.faults) {
    switch (fault.kind) {
      case Fault::Kind::Service:
        if (fault.nth == 0) {
          fw_->FailEveryCall(fault.service, fault.status);
        } else {
          fw_->FailNthCall(fault.service, fault.nth, fault.status);
        }
        break;
      case Fault::Kind::SpdRead:
        if (!d.board.present)
          throw InputError(fault.where + ": faults: the board record is absent");
        fw_->BoardInfo().FailSpdRead(fault.smbusAddress, fault.offset, fault.status);
        break;
      case Fault::Kind::Csm16Error:
        if (!d.legacy.bios)
          throw InputError(fault.where + ": faults: csm16_error needs legacy.bios");
        fw_->Csm().SetAllocationError(fault.ax);
        break;
      case Fault::Kind::ModulePlacement:
        if (!d.legacy.imageService) {
          throw InputError(fault.where +
                           ": faults: module_placement_fails needs legacy.image_service");
        }
        fw_->LegacyImage().SetPlacementFails(true);
        break;
    }
  }
}

BootSession::~BootSession() = default;

void BootSession::LocateInterface() {
  EFI_GUID guid = kSmbiosProtocolGuid;
  VOID* found = nullptr;
  if (fw_->SystemTable()->BootServices->LocateProtocol(&guid, nullptr, &found) == EFI_SUCCESS) {
    interface_ = static_cast<const SmbiosInterface*>(found);
  }
}

EFI_STATUS BootSession::Start() {
  driver_ = DriverRun{};
  driver_.settings = boardSettings_;
  // The dispatcher puts a loaded-image record on the image handle of the image it starts; the
  // linked driver gets the same record, in the same pool arena, so that every pool address the
  // driver hands out is the one the image would hand out. It is the host's, and not traced.
  auto* loaded = static_cast<sim::EFI_LOADED_IMAGE_PROTOCOL*>(
      fw_->HostAllocate(sizeof(sim::EFI_LOADED_IMAGE_PROTOCOL), EfiBootServicesData));
  *loaded = sim::EFI_LOADED_IMAGE_PROTOCOL{};
  loaded->Revision = sim::kLoadedImageRevision;
  loaded->SystemTable = fw_->SystemTable();
  loaded->ImageCodeType = EfiBootServicesCode;
  loaded->ImageDataType = EfiBootServicesData;
  fw_->InstallProtocol(fw_->ImageHandle(), sim::kLoadedImageProtocolGuid, loaded);
  const EFI_STATUS status = fw_->LoadDriver();
  if (status == EFI_SUCCESS) LocateInterface();
  return status;
}

EFI_STATUS BootSession::Dispatch(const std::string& source) {
  const std::vector<sim::DriverFile> files = sim::FindDriverFiles(*fw_);
  if (files.empty()) {
    throw DriverNotStarted(source + ": the firmware volume holds no driver file (type 0x07)", true);
  }
  if (files.size() > 1) {
    throw InputError(source + ": the firmware volumes hold " + std::to_string(files.size()) +
                     " driver files; the simulated firmware starts one driver");
  }
  driver_ = DriverRun{};
  driver_.linked = false;
  driver_.source = source;
  driver_.fvFile = files[0].Label();
  if (files[0].image != nullptr) driver_.settings = sim::ImageDriverSettings(*files[0].image);
  const std::string label = source + " (" + driver_.fvFile + ")";
  const std::vector<sim::DispatchedDriver> dispatched = sim::Dispatch(
      *fw_, sim::LoaderStarter(*fw_, [&label](const sim::DriverFile&) { return label; }));
  const sim::DispatchedDriver& d = dispatched.at(0);
  if (d.outcome != sim::DispatchedDriver::Outcome::Started) {
    throw DriverNotStarted(label + ": not started: " + d.reason,
                           d.outcome == sim::DispatchedDriver::Outcome::Refused);
  }
  driver_.image = d.image;
  if (d.status == EFI_SUCCESS) LocateInterface();
  return d.status;
}

void BootSession::SignalReadyToBoot() {
  if (signalled_) {
    Guarded([this] { fw_->SignalReadyToBoot(); });
    return;
  }
  signalled_ = true;
  beforeReadyToBoot_ = Current();
  readyToBootTrace_.first = fw_->Trace().size();
  Guarded([this] { fw_->SignalReadyToBoot(); });
  readyToBootTrace_.second = fw_->Trace().size();
  afterReadyToBoot_ = Published().valid ? Published() : Current();
}

TableSnapshot BootSession::Snapshot(std::uintptr_t entryPoint) const {
  TableSnapshot s;
  s.entryPointAddress = entryPoint;
  try {
    s.entryPoint = fw_->ReadPhysical(entryPoint, kEntryPointLength);
  } catch (const std::out_of_range&) {
    s.error = "the entry point address " + HexValue(entryPoint, 8) +
              " is neither low memory nor inside a pool block";
    return s;
  }
  const EntryPointInfo ep = DecodeEntryPoint(s.entryPoint);
  s.tableAddress = ep.tableAddress;
  try {
    s.table = fw_->ReadPhysical(ep.tableAddress, ep.tableLength);
  } catch (const std::out_of_range&) {
    s.error = "the entry point's table (" + HexValue(ep.tableAddress, 8) + ", " +
              std::to_string(ep.tableLength) + " bytes) is neither low memory nor one pool block";
    return s;
  }
  s.valid = true;
  return s;
}

static TableSnapshot NoTable(std::string why) {
  TableSnapshot s;
  s.error = std::move(why);
  return s;
}

TableSnapshot BootSession::Current() const {
  if (interface_ == nullptr) return NoTable("no interface record is installed");
  // Under the image fault guard, as every call into the driver's code.
  return Snapshot(Address(Guarded([this] { return interface_->QueryEntryPoint(); })));
}

std::uintptr_t BootSession::ConfigurationTableEntry() const {
  const EFI_SYSTEM_TABLE* st = fw_->SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (st->ConfigurationTable[i].VendorGuid == kSmbiosTableGuid) {
      return Address(st->ConfigurationTable[i].VendorTable);
    }
  }
  return 0;
}

TableSnapshot BootSession::Published() const {
  const std::uintptr_t entry = ConfigurationTableEntry();
  if (entry == 0) return NoTable("no SMBIOS_TABLE_GUID configuration table entry");
  return Snapshot(entry);
}

}  // namespace tools

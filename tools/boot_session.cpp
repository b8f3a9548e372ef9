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

std::uintptr_t Address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

}  // namespace

BootSession::BootSession(const PlatformDescription& d) : boardSettings_(d.settings) {
  sim::FirmwareOptions options;
  options.driverSettings = d.settings;
  options.legacyRegion = d.legacy.region2;
  options.legacyBios = d.legacy.bios;
  options.legacyImage = d.legacy.imageService;
  options.boardInfo = d.board.present;
  options.boardInfoAfterDriver = d.board.dispatchedAfterDriver;
  options.hobList = d.hobList;
  options.compatibilityTableAddress = d.legacy.compatibilityTable;
  options.memoryAbove4GiB = d.memoryAbove4GiB;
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
  // LocateProtocol takes a non-const GUID pointer, hence the local copy. When it fails, interface_
  // keeps its earlier value, which is null on a first run.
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
  // Later signals still reach the firmware but leave the kept views and trace range alone.
  if (signalled_) {
    Guarded([this] { fw_->SignalReadyToBoot(); });
    return;
  }
  // Set before the signal, so a first signal that throws still counts and a second one cannot
  // overwrite its views.
  signalled_ = true;
  // Current calls into the driver, so it runs before the start position is read, and the later
  // views are taken after the end position. Anything they trace stays out of the range.
  beforeReadyToBoot_ = Current();
  readyToBootTrace_.first = fw_->Trace().size();
  Guarded([this] { fw_->SignalReadyToBoot(); });
  readyToBootTrace_.second = fw_->Trace().size();
  // The published table is preferred. If it is missing or unreadable, the interface's view is
  // kept, with its error if that fails too.
  afterReadyToBoot_ = Published().valid ? Published() : Current();
}

TableSnapshot BootSession::Snapshot(std::uintptr_t entryPoint) const {
  TableSnapshot s;
  s.entryPointAddress = entryPoint;
  std::uintptr_t tableAddress = 0;
  std::size_t tableLength = 0;
  try {
    // The anchor says which kind: "_SM3_" is 24 bytes, "_SM_" 31.
    s.smbios3 = IsEntryPoint3(fw_->ReadPhysical(entryPoint, 5));
    s.entryPoint =
        fw_->ReadPhysical(entryPoint, s.smbios3 ? kEntryPoint3Length : kEntryPointLength);
  } catch (const std::out_of_range&) {
    s.error = "the entry point address " + HexValue(entryPoint, 8) +
              " is neither low memory nor inside a pool block";
    return s;
  }
  if (s.smbios3) {
    const EntryPoint3Info ep = DecodeEntryPoint3(s.entryPoint);
    tableAddress = static_cast<std::uintptr_t>(ep.tableAddress);
    tableLength = ep.maxTableSize;
  } else {
    const EntryPointInfo ep = DecodeEntryPoint(s.entryPoint);
    tableAddress = ep.tableAddress;
    tableLength = ep.tableLength;
  }
  s.tableAddress = tableAddress;
  try {
    s.table = fw_->ReadPhysical(tableAddress, tableLength);
  } catch (const std::out_of_range&) {
    s.error = "the entry point's table (" + HexValue(tableAddress, 8) + ", " +
              std::to_string(tableLength) + " bytes) is neither low memory nor one pool block";
    return s;
  }
  s.valid = true;
  return s;
}

Bytes DumpBinOf(const TableSnapshot& snapshot) {
  return snapshot.smbios3 ? DumpBinImage3(snapshot.entryPoint, snapshot.table)
                          : DumpBinImage(snapshot.entryPoint, snapshot.table);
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

std::uintptr_t BootSession::ConfigurationTableEntry(const EFI_GUID& guid) const {
  const EFI_SYSTEM_TABLE* st = fw_->SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (st->ConfigurationTable[i].VendorGuid == guid) {
      return Address(st->ConfigurationTable[i].VendorTable);
    }
  }
  return 0;
}

std::uintptr_t BootSession::ConfigurationTableEntry() const {
  return ConfigurationTableEntry(kSmbiosTableGuid);
}

std::uintptr_t BootSession::Smbios3ConfigurationTableEntry() const {
  return ConfigurationTableEntry(kSmbios3TableGuid);
}

TableSnapshot BootSession::Published() const {
  // This path works without a located interface and calls no driver code, so it takes no guard.
  const std::uintptr_t entry = ConfigurationTableEntry();
  if (entry == 0) return NoTable("no SMBIOS_TABLE_GUID configuration table entry");
  return Snapshot(entry);
}

TableSnapshot BootSession::PublishedSmbios3() const {
  const std::uintptr_t entry = Smbios3ConfigurationTableEntry();
  if (entry == 0) return NoTable("no SMBIOS3_TABLE_GUID configuration table entry");
  return Snapshot(entry);
}

}  // namespace tools

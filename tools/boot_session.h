// One simulated boot of a platform description: the firmware set up as the description says,
// the driver loaded, and the views an operating system or another driver has of the table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "driver/protocol/smbios_interface.h"
#include "sim/dispatcher.h"
#include "sim/firmware.h"
#include "tools/memory_update_model.h"
#include "tools/platform_description.h"

namespace tools {

// The table as the entry point at some address describes it.
struct TableSnapshot {
  bool valid = false;
  std::string error;  // why there is no table when !valid
  std::uintptr_t entryPointAddress = 0;
  bool smbios3 = false;  // a 24-byte SMBIOS 3 entry point ("_SM3_"), not a 31-byte 2.x one
  Bytes entryPoint;      // 31 bytes, or 24 for an SMBIOS 3 entry point
  std::uintptr_t tableAddress = 0;
  Bytes table;  // the bytes the entry point's length (its maximum size for SMBIOS 3) covers
};

// The dump file of a snapshot, as dmidecode --dump-bin writes it for its kind of entry point.
Bytes DumpBinOf(const TableSnapshot& snapshot);

// The dispatcher started no driver: the volumes hold none, or its dependency expression does not
// hold or cannot be evaluated. what() is one line naming the file and why.
class DriverNotStarted : public std::runtime_error {
 public:
  DriverNotStarted(const std::string& message, bool badInput)
      : std::runtime_error(message), badInput_(badInput) {}
  // True when the volume's file is at fault (no driver file, a refused expression or a missing
  // PE32 section), false when the expression is well formed but does not hold.
  bool BadInput() const { return badInput_; }

 private:
  bool badInput_;
};

// Which driver ran, for the report.
struct DriverRun {
  bool linked = true;          // the host-linked driver, started without the loader
  std::string source;          // where the image came from: a file, or the volume given
  std::string fvFile;          // the driver file's label ("FV file <GUID> (<UI name>)")
  sim::DriverImageInfo image;  // size, load address, entry point
  // The build settings the driver ran with: the image's own record (nullopt for an image
  // without one), or, for the linked driver, the board description's.
  std::optional<DriverSettings> settings;
};

class BootSession {
 public:
  // Creates the firmware with the description's parties, volume, board record, SPD, variables,
  // HOBs and faults. Throws InputError for a fault that names an absent party, and for a
  // compatibility table that the CSM16 refuses to stand where it is placed.
  explicit BootSession(const PlatformDescription& d);
  ~BootSession();

  sim::Firmware& Fw() { return *fw_; }
  // Starts the host-linked driver (DriverEntry) and, on success, locates the installed interface
  // record through the system table's LocateProtocol, as another driver would.
  EFI_STATUS Start();
  // Dispatches the driver file of the offered volumes as a DXE dispatcher does: its PE32+ image
  // is loaded and its entry point called. `source` says where the image came from, for the
  // report and the loader's messages. Then locates the interface record as Start() does. Throws
  // DriverNotStarted when no driver file is started, InputError when the volumes hold more than
  // one, and the loader's ImageRefused and ImageFaulted.
  EFI_STATUS Dispatch(const std::string& source);
  const DriverRun& Driver() const { return driver_; }

  // Runs host code that calls into the driver under the loader's fault guard (plainly for the
  // linked driver); guards nest.
  template <typename Call>
  decltype(auto) Guarded(Call&& call) const {
    return fw_->RunGuarded(std::forward<Call>(call));
  }
  const SmbiosInterface* Interface() const { return interface_; }

  // Signals the ready-to-boot group; the first time, keeps the table and the trace position
  // just before and after, for the report of what ready-to-boot did.
  void SignalReadyToBoot();
  bool ReadyToBootSignalled() const { return signalled_; }
  const TableSnapshot& BeforeReadyToBoot() const { return beforeReadyToBoot_; }
  const TableSnapshot& AfterReadyToBoot() const { return afterReadyToBoot_; }
  std::size_t ReadyToBootTraceStart() const { return readyToBootTrace_.first; }
  std::size_t ReadyToBootTraceEnd() const { return readyToBootTrace_.second; }

  // The table the interface's QueryEntryPoint describes now.
  TableSnapshot Current() const;
  // The table the SMBIOS_TABLE_GUID configuration table entry describes; invalid when none.
  TableSnapshot Published() const;
  std::uintptr_t ConfigurationTableEntry() const;  // 0 when not installed
  // The same through the SMBIOS3_TABLE_GUID entry (the SMBIOS 3 entry point).
  TableSnapshot PublishedSmbios3() const;
  std::uintptr_t Smbios3ConfigurationTableEntry() const;

  std::size_t Group1Runs() const { return *group1_; }
  std::size_t Group2Runs() const { return *group2_; }

 private:
  TableSnapshot Snapshot(std::uintptr_t entryPoint) const;
  std::uintptr_t ConfigurationTableEntry(const EFI_GUID& guid) const;

  void LocateInterface();

  std::unique_ptr<sim::Firmware> fw_;
  const SmbiosInterface* interface_ = nullptr;
  DriverRun driver_;
  DriverSettings boardSettings_;  // the description's settings, given to the linked driver
  bool signalled_ = false;
  TableSnapshot beforeReadyToBoot_;
  TableSnapshot afterReadyToBoot_;
  std::pair<std::size_t, std::size_t> readyToBootTrace_{0, 0};
  std::shared_ptr<std::size_t> group1_;
  std::shared_ptr<std::size_t> group2_;
};

}  // namespace tools

// The DXE dispatcher of the simulated firmware (see dispatcher.h).
#include "sim/dispatcher.h"

#include "driver/platform/uefi_guids.h"
#include "sim/driver_file.h"
#include "sim/firmware_internal.h"

namespace sim {
namespace {

// The result points into `file` itself, so it lives only as long as that file's section list stays
// unchanged.
const Bytes* FirstSection(const FvFile& file, std::uint8_t type) {
  for (const FvSection& section : file.sections) {
    if (section.type == type) return &section.body;
  }
  return nullptr;
}

// Asks the firmware afresh on each call, so a protocol installed by a driver started earlier in
// the same pass already counts.
bool IsInstalled(const Firmware& fw, const EFI_GUID& guid) {
  return !fw.HandlesWith(guid).empty();
}

}  // namespace

std::string DriverFile::Label() const {
  std::string label = "FV file " + GuidText(name);
  if (!userInterfaceName.empty()) label += " (" + userInterfaceName + ")";
  return label;
}

std::vector<DriverFile> FindDriverFiles(const Firmware& fw) {
  std::vector<DriverFile> found;
  const std::vector<EFI_HANDLE> volumes = fw.HandlesWith(kFirmwareVolume2ProtocolGuid);
  // `v` also counts the volumes skipped below, so `DriverFile::volume` remains an index into the
  // full handle list.
  for (std::size_t v = 0; v < volumes.size(); ++v) {
    const auto* interface = static_cast<const EFI_FIRMWARE_VOLUME2_PROTOCOL*>(
        fw.FindProtocol(volumes[v], kFirmwareVolume2ProtocolGuid));
    const std::vector<FvFile>* files = internal::VolumeFiles(interface);
    if (files == nullptr) continue;  // a volume some host code installed: not ours to read
    // Iterates by reference because `image` and `depex` keep pointers into these files; a copy
    // would leave them dangling after each turn.
    for (const FvFile& file : *files) {
      if (file.type != kFvFileTypeDriver) continue;
      DriverFile driver;
      driver.volume = v;
      driver.name = file.name;
      driver.image = FirstSection(file, kSectionPe32);
      driver.depex = FirstSection(file, kSectionDxeDepex);
      if (const Bytes* ui = FirstSection(file, kSectionUserInterface))
        driver.userInterfaceName = UserInterfaceText(*ui);
      found.push_back(driver);
    }
  }
  return found;
}

DriverStarter LoaderStarter(Firmware& fw, std::function<std::string(const DriverFile&)> label) {
  // The starter holds `fw` by reference and must not outlive it. It dereferences `file.image`
  // unchecked, relying on Dispatch to have refused files without a PE32 section.
  return [&fw, label = std::move(label)](const DriverFile& file, DriverImageInfo* info) {
    return fw.StartDriverImage(std::span<const std::uint8_t>(*file.image), label(file), info);
  };
}

DriverStarter LinkedStarter(Firmware& fw) {
  // `info` is left untouched, so `DispatchedDriver::image` keeps its default value.
  return [&fw](const DriverFile&, DriverImageInfo*) { return fw.LoadDriver(); };
}

std::vector<DispatchedDriver> Dispatch(Firmware& fw, const DriverStarter& start) {
  std::vector<DispatchedDriver> done;
  std::vector<DispatchedDriver> pending;
  std::vector<DispatchedDriver> refused;
  // The file list is taken once, before anything starts; a volume that a started driver installs
  // is not searched in this dispatch.
  for (const DriverFile& file : FindDriverFiles(fw)) {
    DispatchedDriver d;
    d.file = file;
    // The image is checked first, so a file lacking both sections is reported for its missing
    // PE32.
    if (file.image == nullptr) {
      d.outcome = DispatchedDriver::Outcome::Refused;
      d.reason = "it has no PE32 section";
    } else if (file.depex == nullptr) {
      // A driver without an expression waits for every architectural protocol, and this
      // firmware offers only the variable service of them.
      d.outcome = DispatchedDriver::Outcome::Refused;
      d.reason =
          "it has no DXE_DEPEX section, so it waits for every architectural protocol, which this "
          "firmware does not offer";
    }
    (d.outcome == DispatchedDriver::Outcome::Refused ? refused : pending).push_back(std::move(d));
  }
  // Another pass follows only if this one started a driver, and each start shrinks `pending`, so
  // the loop ends. If A waits for what B installs and A comes first, pass 1 starts B, pass 2
  // starts A and pass 3 finds nothing left.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto it = pending.begin(); it != pending.end();) {
      const DepexVerdict verdict = EvaluateDepex(
          *it->file.depex, [&fw](const EFI_GUID& guid) { return IsInstalled(fw, guid); });
      // Overwritten on every pass, so a driver left waiting reports what it lacked at its last
      // evaluation, and a started one ends with an empty reason.
      it->reason = verdict.reason;
      if (verdict.kind == DepexVerdict::Kind::Unsatisfied) {
        ++it;
        continue;
      }
      if (verdict.kind == DepexVerdict::Kind::Refused) {
        it->outcome = DispatchedDriver::Outcome::Refused;
        refused.push_back(std::move(*it));
      } else {
        it->outcome = DispatchedDriver::Outcome::Started;
        // Runs while the entry is still in `pending`, as the move below empties it. Whatever
        // status comes back, the driver counts as started and is not tried again.
        it->status = start(it->file, &it->image);
        done.push_back(std::move(*it));
        progress = true;
      }
      // Drops the moved-from entry and steps to the next one, which is why the loop header does
      // not advance `it`.
      it = pending.erase(it);
    }
  }
  // These entries still carry the default outcome, NotStarted.
  for (DispatchedDriver& d : pending)
    done.push_back(std::move(d));
  for (DispatchedDriver& d : refused)
    done.push_back(std::move(d));
  return done;
}

}  // namespace sim

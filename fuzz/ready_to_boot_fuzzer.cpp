// Ready-to-boot on an arbitrary platform (format in fuzz_input.h) with an arbitrary legacy
// side: the CSM16's function 6 result and heap, a decoy signature, a broken F-segment block
// pointer, the compatibility table's place, the legacy module's placement, spare bytes in the
// image, and failures of the platform's listed services counted from the signal. Input: the
// platform, then u8 legacy flags (bit0 function 6 fails with AX, bit1 the heap, bit2 the decoy,
// bit3 the broken block pointer, bit4 the module finds no room, bit5 the Add after ready-to-boot
// passes 0xFFFE instead of 0, bit6 part of the F-segment heap handed out before), u16 AX, u16
// heap start / 16, u16 heap size / 16, u16 decoy address / 16, u8 the bytes of the F-segment
// heap handed out before (so the SMBIOS 3 entry point lands on a later paragraph, or finds no
// room). Checks:
//   - against the boot model (boot_checks.h): start-up (without faults) as in the start-up
//     target, then ready-to-boot's firmware calls in order, the table's bytes (start-up's plus
//     the language structure the model builds from the variables), where the table and each
//     entry point of the build must land (the legacy region when every party does its part and
//     the CSM16 heap has room, runtime pool otherwise), the entry points, the SMBIOS and
//     SMBIOS 3 configuration tables, the module cell, the two groups and the pool; a second signal
//     makes no call; an Add after it does what the model says (it must succeed wherever the table
//     has room);
//   - the simulated firmware aborts on any write to a locked page (so nothing is written outside
//     what is unlocked at that moment); afterwards the state is sound.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "fuzz/boot_checks.h"
#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_input.h"
#include "tools/boot_session.h"
#include "tools/yaml_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  tools::PlatformDescription d = fuzz::ReadPlatform(in);
  const std::vector<tools::Fault> faults = std::move(d.faults);
  d.faults.clear();
  const std::uint8_t legacy = in.U8();
  const std::uint16_t ax = in.U16();
  const std::uintptr_t heapStart = 0xE0000 + 16u * (in.U16() % 0x2000);
  const std::size_t heapSize = 16u * in.U16();
  const std::uintptr_t decoy = 0xE0000 + 16u * (in.U16() % 0x2000);
  const std::size_t fSegmentHeapTaken = in.U8();

  std::optional<tools::BootSession> session;
  std::uint16_t allocationError = 0;
  bool placementFails = false;
  try {
    session.emplace(d);
    sim::Firmware& fw = session->Fw();
    if (d.legacy.bios || d.legacy.imageService) {
      if (legacy & 0x01) {
        allocationError = ax == 0 ? 1 : ax;
        fw.Csm().SetAllocationError(allocationError);
      }
      if (legacy & 0x02) fw.Csm().SetHeap(heapStart, heapSize);
      if (legacy & 0x04) fw.Csm().PlaceSignatureAt(decoy);
      if (legacy & 0x08) fw.Csm().BreakBlockCompatibilityPointer();
      if (legacy & 0x40) fw.Csm().SetFSegmentHeapTaken(fSegmentHeapTaken);
    }
    if (d.legacy.imageService && (legacy & 0x10)) {
      fw.LegacyImage().SetPlacementFails(true);
      placementFails = true;
    }
  } catch (const tools::InputError&) {
    return 0;  // a compatibility table the CSM16 refuses to stand at
  } catch (const std::invalid_argument&) {
    return 0;  // a heap or decoy the CSM16 model cannot hold
  } catch (const std::logic_error&) {
    return 0;  // a party the platform does not have
  }
  sim::Firmware& fw = session->Fw();
  fuzz::CheckedBoot boot(*session, d);
  const fuzz::model::BootModel& model = boot.Model();
  if (!boot.StartUp()) return 0;
  bool lockFails = false;
  bool windowLeftOpen = false;
  for (const tools::Fault& fault : faults) {
    if (fault.nth == 0) {
      fw.FailEveryCall(fault.service, fault.status);
    } else {
      fw.FailNthCall(fault.service, fault.nth, fault.status);
    }
    // A Lock or a window's close made to fail leaves its range open.
    lockFails |= fault.service == "Lock";
    windowLeftOpen |= fault.service == "CloseLegacyWindow";
  }
  fuzz::model::LegacySide side = fuzz::LegacySideOf(d, fw);
  side.allocationError = allocationError;
  side.placementFails = placementFails;
  const std::vector<fuzz::model::FaultRule> rules = fuzz::FaultRules(faults);
  boot.ReadyToBoot(side, &rules);
  fw.ClearFaults();
  if (lockFails) fuzz::RelockLegacyRegion(fw);
  const auto blocks = [&] { return static_cast<std::size_t>(model.OutstandingBootBlocks()); };
  // Without Legacy Region2 nothing relocks a window left open.
  const bool locked = !windowLeftOpen || fw.LegacyRegionInterface() != nullptr;
  if (windowLeftOpen) fuzz::RelockLegacyRegion(fw);
  fuzz::CheckSound(fw, {.allowedBootBlocks = blocks(), .legacyRegionLocked = locked},
                   "after ready-to-boot");
  // A second signal does nothing, and an edit afterwards keeps the state sound.
  const std::size_t calls = fw.TraceServices().size();
  session->SignalReadyToBoot();
  if (fw.TraceServices().size() != calls) fuzz::Fail("a second ready-to-boot signal made calls");
  // Drivers built for the current PI interface pass 0xFFFE for an automatic handle, older ones 0.
  boot.AddAfterReadyToBoot((legacy & 0x20) != 0 ? 0xFFFE : 0);
  fuzz::CheckSound(fw, {.allowedBootBlocks = blocks(), .legacyRegionLocked = locked},
                   "after an edit past ready-to-boot");
  return 0;
}

// Ready-to-boot on an arbitrary platform (format in fuzz_input.h) with an arbitrary legacy
// side: the CSM16's function 6 result and heap, a decoy signature, a broken F-segment block
// pointer, the compatibility table's place, the legacy module's placement, spare bytes in the
// image, and failures of the platform's listed services counted from the signal. Input: the
// platform, then u8 legacy flags, u16 AX, u16 heap start / 16, u16 heap size / 16, u16 decoy
// address / 16. Checks: the simulated firmware aborts on any write to a locked page (so nothing
// is written outside what is unlocked at that moment); afterwards the state is sound and the
// entry point describes the table wherever it landed.
#include <cstdint>
#include <optional>
#include <stdexcept>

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

  std::optional<tools::BootSession> session;
  try {
    session.emplace(d);
    sim::Firmware& fw = session->Fw();
    if (d.legacy.bios || d.legacy.imageService) {
      if (legacy & 0x01) fw.Csm().SetAllocationError(ax == 0 ? 1 : ax);
      if (legacy & 0x02) fw.Csm().SetHeap(heapStart, heapSize);
      if (legacy & 0x04) fw.Csm().PlaceSignatureAt(decoy);
      if (legacy & 0x08) fw.Csm().BreakBlockCompatibilityPointer();
    }
    if (d.legacy.imageService && (legacy & 0x10)) fw.LegacyImage().SetPlacementFails(true);
  } catch (const tools::InputError&) {
    return 0;  // a compatibility table the CSM16 refuses to stand at
  } catch (const std::invalid_argument&) {
    return 0;  // a heap or decoy the CSM16 model cannot hold
  } catch (const std::logic_error&) {
    return 0;  // a party the platform does not have
  }
  sim::Firmware& fw = session->Fw();
  if (session->Start() != EFI_SUCCESS) return 0;
  bool lockFails = false;
  std::size_t releaseFails = 0;
  for (const tools::Fault& fault : faults) {
    if (fault.nth == 0) {
      fw.FailEveryCall(fault.service, fault.status);
    } else {
      fw.FailNthCall(fault.service, fault.nth, fault.status);
    }
    lockFails |= fault.service == "Lock";
    releaseFails += fault.service == "FreePool" ? (fault.nth == 0 ? 1000 : 1) : 0;
  }
  session->SignalReadyToBoot();
  fw.ClearFaults();
  if (lockFails) fuzz::RelockLegacyRegion(fw);
  fuzz::CheckSound(fw, {.allowedBootBlocks = releaseFails}, "after ready-to-boot");
  // A second signal does nothing, and an edit afterwards keeps the state sound.
  session->SignalReadyToBoot();
  if (const SmbiosInterface* smbios = session->Interface()) {
    std::uint8_t record[] = {11, 5, 0, 0, 1, 'x', 0, 0};
    EFI_SMBIOS_HANDLE handle = 0;
    (void)smbios->Add(smbios, nullptr, &handle, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record));
    fuzz::CheckSound(fw, {.allowedBootBlocks = releaseFails}, "after an edit past ready-to-boot");
  }
  return 0;
}

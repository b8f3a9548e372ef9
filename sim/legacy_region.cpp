// EFI_LEGACY_REGION2_PROTOCOL over the mapped legacy region: UnLock makes the pages a range
// touches writable, Lock and BootLock make them read-only again, Decode changes nothing.
//
// Only 0xE0000-0xFFFFF is mapped, so a range that leaves it is refused with
// EFI_INVALID_PARAMETER (a real chipset would also accept the C and D segments). The lock
// granularity is one 4 KiB page.
#include "sim/firmware_impl.h"
#include "sim/service_boundary.h"

namespace sim::internal {

namespace {

EFI_LEGACY_REGION2_PROTOCOL& Protocol();

std::string RangeDetail(UINT32 Start, UINT32 Length) {
  return "start " + HexText(Start) + ", length " + HexText(Length);
}

void CheckInterface(EFI_LEGACY_REGION2_PROTOCOL* This, const char* member) {
  if (This != &Protocol()) {
    ReportMisuse(std::string(member) + " called with " + PointerText(This) +
                 ", not the EFI_LEGACY_REGION2_PROTOCOL interface " + PointerText(&Protocol()));
  }
}

EFI_STATUS ChangeLock(const char* member, EFI_LEGACY_REGION2_PROTOCOL* This, UINT32 Start,
                      UINT32 Length, UINT32* Granularity, bool locked) {
  CallScope call(member, RangeDetail(Start, Length));
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  CheckInterface(This, member);
  if (!RangeInLegacyRegion(Start, Length)) return call.Finish(EFI_INVALID_PARAMETER);
  SetLegacyLock(Start, Length, locked, member);
  if (Granularity == nullptr) return call.Finish(EFI_SUCCESS);
  *Granularity = static_cast<UINT32>(kLegacyPageSize);
  return call.Finish(EFI_SUCCESS, "granularity " + HexText(kLegacyPageSize));
}

EFI_STATUS Decode(EFI_LEGACY_REGION2_PROTOCOL* This, UINT32 Start, UINT32 Length,
                  UINT32* Granularity, BOOLEAN* On) {
  CallScope call("Decode", RangeDetail(Start, Length) + ", on " +
                               (On == nullptr ? std::string("null") : std::to_string(*On)));
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  CheckInterface(This, "Decode");
  if (!RangeInLegacyRegion(Start, Length) || On == nullptr) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  if (Granularity != nullptr) *Granularity = static_cast<UINT32>(kLegacyPageSize);
  return call.Finish(EFI_SUCCESS);
}

EFI_STATUS Lock(EFI_LEGACY_REGION2_PROTOCOL* This, UINT32 Start, UINT32 Length,
                UINT32* Granularity) {
  return ChangeLock("Lock", This, Start, Length, Granularity, true);
}

EFI_STATUS BootLock(EFI_LEGACY_REGION2_PROTOCOL* This, UINT32 Start, UINT32 Length,
                    UINT32* Granularity) {
  return ChangeLock("BootLock", This, Start, Length, Granularity, true);
}

EFI_STATUS UnLock(EFI_LEGACY_REGION2_PROTOCOL* This, UINT32 Start, UINT32 Length,
                  UINT32* Granularity) {
  return ChangeLock("UnLock", This, Start, Length, Granularity, false);
}

EFI_LEGACY_REGION2_PROTOCOL& Protocol() {
  static EFI_LEGACY_REGION2_PROTOCOL protocol{
      Efi<Decode>, Efi<Lock>, Efi<BootLock>, Efi<UnLock>,
      NotOfferedSlot<"EFI_LEGACY_REGION2_PROTOCOL member GetInfo">()};
  return protocol;
}

}  // namespace

EFI_LEGACY_REGION2_PROTOCOL* LegacyRegion2Interface() {
  return &Protocol();
}

}  // namespace sim::internal

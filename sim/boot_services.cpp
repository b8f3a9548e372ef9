// EFI_BOOT_SERVICES: the services this firmware offers, CopyMem and SetMem, and a stub of its
// own in every other slot, so that a call the driver is not expected to make stops the run with
// the member's name instead of jumping through a null pointer.
#include <cstring>

#include "sim/firmware_impl.h"
#include "sim/service_boundary.h"

namespace sim::internal {

namespace services {

VOID CopyMem(VOID* Destination, VOID* Source, UINTN Length) {
  CallScope call("CopyMem", "destination " + PointerText(Destination) + ", source " +
                                PointerText(Source) + ", length " + HexText(Length));
  if (std::optional<EFI_STATUS> fault = call.Fault()) {
    call.Finish(*fault);
    return;
  }
  if (Length != 0) std::memmove(Destination, Source, Length);
  call.Finish(EFI_SUCCESS);
}

VOID SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  CallScope call("SetMem", "buffer " + PointerText(Buffer) + ", size " + HexText(Size) +
                               ", value " + HexText(Value));
  if (std::optional<EFI_STATUS> fault = call.Fault()) {
    call.Finish(*fault);
    return;
  }
  if (Size != 0) std::memset(Buffer, Value, Size);
  call.Finish(EFI_SUCCESS);
}

}  // namespace services

namespace {

#define SIM_UNOFFERED_BOOT_SERVICE(member)                 \
  VOID Unoffered##member() {                               \
    ReportMisuse("the driver called boot service " #member \
                 ", which this firmware does not "         \
                 "offer");                                 \
  }

SIM_UNOFFERED_BOOT_SERVICE(RaiseTPL)
SIM_UNOFFERED_BOOT_SERVICE(RestoreTPL)
SIM_UNOFFERED_BOOT_SERVICE(AllocatePages)
SIM_UNOFFERED_BOOT_SERVICE(FreePages)
SIM_UNOFFERED_BOOT_SERVICE(GetMemoryMap)
SIM_UNOFFERED_BOOT_SERVICE(SetTimer)
SIM_UNOFFERED_BOOT_SERVICE(WaitForEvent)
SIM_UNOFFERED_BOOT_SERVICE(CheckEvent)
SIM_UNOFFERED_BOOT_SERVICE(ReinstallProtocolInterface)
SIM_UNOFFERED_BOOT_SERVICE(UninstallProtocolInterface)
SIM_UNOFFERED_BOOT_SERVICE(Reserved)
SIM_UNOFFERED_BOOT_SERVICE(RegisterProtocolNotify)
SIM_UNOFFERED_BOOT_SERVICE(LocateHandle)
SIM_UNOFFERED_BOOT_SERVICE(LocateDevicePath)
SIM_UNOFFERED_BOOT_SERVICE(LoadImage)
SIM_UNOFFERED_BOOT_SERVICE(StartImage)
SIM_UNOFFERED_BOOT_SERVICE(Exit)
SIM_UNOFFERED_BOOT_SERVICE(UnloadImage)
SIM_UNOFFERED_BOOT_SERVICE(ExitBootServices)
SIM_UNOFFERED_BOOT_SERVICE(GetNextMonotonicCount)
SIM_UNOFFERED_BOOT_SERVICE(Stall)
SIM_UNOFFERED_BOOT_SERVICE(SetWatchdogTimer)
SIM_UNOFFERED_BOOT_SERVICE(ConnectController)
SIM_UNOFFERED_BOOT_SERVICE(DisconnectController)
SIM_UNOFFERED_BOOT_SERVICE(OpenProtocol)
SIM_UNOFFERED_BOOT_SERVICE(CloseProtocol)
SIM_UNOFFERED_BOOT_SERVICE(OpenProtocolInformation)
SIM_UNOFFERED_BOOT_SERVICE(ProtocolsPerHandle)
SIM_UNOFFERED_BOOT_SERVICE(InstallMultipleProtocolInterfaces)
SIM_UNOFFERED_BOOT_SERVICE(UninstallMultipleProtocolInterfaces)
SIM_UNOFFERED_BOOT_SERVICE(CalculateCrc32)

#undef SIM_UNOFFERED_BOOT_SERVICE

// An unoffered member's slot: the stub behind the service boundary, as an untyped pointer.
template <auto Stub>
VOID* Slot() {
  return reinterpret_cast<VOID*>(Efi<Stub>);
}

}  // namespace

void FillBootServices(EFI_BOOT_SERVICES& table) {
  table.Hdr.Signature = kEfiBootServicesSignature;
  table.Hdr.Revision = kUefiRevision;
  table.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  table.RaiseTPL = Slot<UnofferedRaiseTPL>();
  table.RestoreTPL = Slot<UnofferedRestoreTPL>();
  table.AllocatePages = Slot<UnofferedAllocatePages>();
  table.FreePages = Slot<UnofferedFreePages>();
  table.GetMemoryMap = Slot<UnofferedGetMemoryMap>();
  table.AllocatePool = Efi<services::AllocatePool>;
  table.FreePool = Efi<services::FreePool>;
  table.CreateEvent = Efi<services::CreateEvent>;
  table.SetTimer = Slot<UnofferedSetTimer>();
  table.WaitForEvent = Slot<UnofferedWaitForEvent>();
  table.SignalEvent = Efi<services::SignalEvent>;
  table.CloseEvent = Efi<services::CloseEvent>;
  table.CheckEvent = Slot<UnofferedCheckEvent>();
  table.InstallProtocolInterface = Efi<services::InstallProtocolInterface>;
  table.ReinstallProtocolInterface = Slot<UnofferedReinstallProtocolInterface>();
  table.UninstallProtocolInterface = Slot<UnofferedUninstallProtocolInterface>();
  table.HandleProtocol = Efi<services::HandleProtocol>;
  table.Reserved = Slot<UnofferedReserved>();
  table.RegisterProtocolNotify = Slot<UnofferedRegisterProtocolNotify>();
  table.LocateHandle = Slot<UnofferedLocateHandle>();
  table.LocateDevicePath = Slot<UnofferedLocateDevicePath>();
  table.InstallConfigurationTable = Efi<services::InstallConfigurationTable>;
  table.LoadImage = Slot<UnofferedLoadImage>();
  table.StartImage = Slot<UnofferedStartImage>();
  table.Exit = Slot<UnofferedExit>();
  table.UnloadImage = Slot<UnofferedUnloadImage>();
  table.ExitBootServices = Slot<UnofferedExitBootServices>();
  table.GetNextMonotonicCount = Slot<UnofferedGetNextMonotonicCount>();
  table.Stall = Slot<UnofferedStall>();
  table.SetWatchdogTimer = Slot<UnofferedSetWatchdogTimer>();
  table.ConnectController = Slot<UnofferedConnectController>();
  table.DisconnectController = Slot<UnofferedDisconnectController>();
  table.OpenProtocol = Slot<UnofferedOpenProtocol>();
  table.CloseProtocol = Slot<UnofferedCloseProtocol>();
  table.OpenProtocolInformation = Slot<UnofferedOpenProtocolInformation>();
  table.ProtocolsPerHandle = Slot<UnofferedProtocolsPerHandle>();
  table.LocateHandleBuffer = Efi<services::LocateHandleBuffer>;
  table.LocateProtocol = Efi<services::LocateProtocol>;
  table.InstallMultipleProtocolInterfaces = Slot<UnofferedInstallMultipleProtocolInterfaces>();
  table.UninstallMultipleProtocolInterfaces = Slot<UnofferedUninstallMultipleProtocolInterfaces>();
  table.CalculateCrc32 = Slot<UnofferedCalculateCrc32>();
  table.CopyMem = Efi<services::CopyMem>;
  table.SetMem = Efi<services::SetMem>;
  table.CreateEventEx = Efi<services::CreateEventEx>;
}

}  // namespace sim::internal

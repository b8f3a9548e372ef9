// EFI_BOOT_SERVICES: the services this firmware offers, CopyMem and SetMem, and a stub of its
// own in every other slot, so that a call the driver is not expected to make stops the run with
// the member's name instead of jumping through a null pointer.
#include <cstring>

#include "sim/firmware_impl.h"
#include "sim/service_boundary.h"

namespace sim::internal {

namespace services {

// Carries out the two memory services and assembles the table through which the driver reaches
// every boot service. CopyMem and SetMem take the same path: open a CallScope with the arguments
// as text, ask it for an injected fault, touch memory only if there is none, and report the
// outcome through Finish. Both return VOID, so an injected status goes to the call scope and the
// caller gets no error, just unchanged memory. FillBootServices keeps no state and writes only
// into the table it is given.
VOID CopyMem(VOID* Destination, VOID* Source, UINTN Length) {
  CallScope call("CopyMem", "destination " + PointerText(Destination) + ", source " +
                                PointerText(Source) + ", length " + HexText(Length));
  if (std::optional<EFI_STATUS> fault = call.Fault()) {
    call.Finish(*fault);
    return;
  }
  // memmove copes with overlapping ranges, which UEFI requires of CopyMem. Zero length is skipped
  // because the C library wants valid pointers even then, so a null pointer with length 0 does no
  // harm here.
  if (Length != 0) std::memmove(Destination, Source, Length);
  call.Finish(EFI_SUCCESS);
}

// Size comes before Value here, the reverse of memset's order, so the two are swapped in the call
// below.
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

void FillBootServices(EFI_BOOT_SERVICES& table) {
  table.Hdr.Signature = kEfiBootServicesSignature;
  table.Hdr.Revision = kUefiRevision;
  table.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  table.RaiseTPL = NotOfferedSlot<"boot service RaiseTPL">();
  table.RestoreTPL = NotOfferedSlot<"boot service RestoreTPL">();
  table.AllocatePages = Efi<services::AllocatePages>;
  table.FreePages = Efi<services::FreePages>;
  table.GetMemoryMap = NotOfferedSlot<"boot service GetMemoryMap">();
  table.AllocatePool = Efi<services::AllocatePool>;
  table.FreePool = Efi<services::FreePool>;
  table.CreateEvent = Efi<services::CreateEvent>;
  table.SetTimer = NotOfferedSlot<"boot service SetTimer">();
  table.WaitForEvent = NotOfferedSlot<"boot service WaitForEvent">();
  table.SignalEvent = Efi<services::SignalEvent>;
  table.CloseEvent = Efi<services::CloseEvent>;
  table.CheckEvent = NotOfferedSlot<"boot service CheckEvent">();
  table.InstallProtocolInterface = Efi<services::InstallProtocolInterface>;
  table.ReinstallProtocolInterface = NotOfferedSlot<"boot service ReinstallProtocolInterface">();
  table.UninstallProtocolInterface = NotOfferedSlot<"boot service UninstallProtocolInterface">();
  table.HandleProtocol = Efi<services::HandleProtocol>;
  table.Reserved = NotOfferedSlot<"boot service Reserved">();
  table.RegisterProtocolNotify = NotOfferedSlot<"boot service RegisterProtocolNotify">();
  table.LocateHandle = NotOfferedSlot<"boot service LocateHandle">();
  table.LocateDevicePath = NotOfferedSlot<"boot service LocateDevicePath">();
  table.InstallConfigurationTable = Efi<services::InstallConfigurationTable>;
  table.LoadImage = NotOfferedSlot<"boot service LoadImage">();
  table.StartImage = NotOfferedSlot<"boot service StartImage">();
  table.Exit = NotOfferedSlot<"boot service Exit">();
  table.UnloadImage = NotOfferedSlot<"boot service UnloadImage">();
  table.ExitBootServices = NotOfferedSlot<"boot service ExitBootServices">();
  table.GetNextMonotonicCount = NotOfferedSlot<"boot service GetNextMonotonicCount">();
  table.Stall = NotOfferedSlot<"boot service Stall">();
  table.SetWatchdogTimer = NotOfferedSlot<"boot service SetWatchdogTimer">();
  table.ConnectController = NotOfferedSlot<"boot service ConnectController">();
  table.DisconnectController = NotOfferedSlot<"boot service DisconnectController">();
  table.OpenProtocol = NotOfferedSlot<"boot service OpenProtocol">();
  table.CloseProtocol = NotOfferedSlot<"boot service CloseProtocol">();
  table.OpenProtocolInformation = NotOfferedSlot<"boot service OpenProtocolInformation">();
  table.ProtocolsPerHandle = NotOfferedSlot<"boot service ProtocolsPerHandle">();
  table.LocateHandleBuffer = Efi<services::LocateHandleBuffer>;
  table.LocateProtocol = Efi<services::LocateProtocol>;
  table.InstallMultipleProtocolInterfaces =
      NotOfferedSlot<"boot service InstallMultipleProtocolInterfaces">();
  table.UninstallMultipleProtocolInterfaces =
      NotOfferedSlot<"boot service UninstallMultipleProtocolInterfaces">();
  table.CalculateCrc32 = NotOfferedSlot<"boot service CalculateCrc32">();
  table.CopyMem = Efi<services::CopyMem>;
  table.SetMem = Efi<services::SetMem>;
  table.CreateEventEx = Efi<services::CreateEventEx>;
}

}  // namespace sim::internal

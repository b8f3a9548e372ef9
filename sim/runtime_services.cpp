// EFI_RUNTIME_SERVICES: GetVariable (see variables.cpp), and a stub of its own in every other
// slot that stops the run naming the member. Variables are set from the host, not through
// SetVariable: the driver only reads them.
#include "sim/firmware_impl.h"
#include "sim/service_boundary.h"

namespace sim::internal {

namespace {

// SetVariable keeps its own signature: the table's slot is typed, and callers pass arguments.
EFI_STATUS UnofferedSetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  ReportNotOffered("runtime service SetVariable");
}

}  // namespace

void FillRuntimeServices(EFI_RUNTIME_SERVICES& table) {
  table.Hdr.Signature = kEfiRuntimeServicesSignature;
  table.Hdr.Revision = kUefiRevision;
  table.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  table.GetTime = NotOfferedSlot<"runtime service GetTime">();
  table.SetTime = NotOfferedSlot<"runtime service SetTime">();
  table.GetWakeupTime = NotOfferedSlot<"runtime service GetWakeupTime">();
  table.SetWakeupTime = NotOfferedSlot<"runtime service SetWakeupTime">();
  table.SetVirtualAddressMap = NotOfferedSlot<"runtime service SetVirtualAddressMap">();
  table.ConvertPointer = NotOfferedSlot<"runtime service ConvertPointer">();
  table.GetVariable = Efi<services::GetVariable>;
  table.GetNextVariableName = NotOfferedSlot<"runtime service GetNextVariableName">();
  table.SetVariable = Efi<UnofferedSetVariable>;
  table.GetNextHighMonotonicCount = NotOfferedSlot<"runtime service GetNextHighMonotonicCount">();
  table.ResetSystem = NotOfferedSlot<"runtime service ResetSystem">();
  table.UpdateCapsule = NotOfferedSlot<"runtime service UpdateCapsule">();
  table.QueryCapsuleCapabilities = NotOfferedSlot<"runtime service QueryCapsuleCapabilities">();
  table.QueryVariableInfo = NotOfferedSlot<"runtime service QueryVariableInfo">();
}

}  // namespace sim::internal

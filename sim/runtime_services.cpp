// EFI_RUNTIME_SERVICES: GetVariable (see variables.cpp), and a stub of its own in every other
// slot that stops the run naming the member. Variables are set from the host, not through
// SetVariable: the driver only reads them.
#include "sim/firmware_impl.h"
#include "sim/service_boundary.h"

namespace sim::internal {

namespace {

#define SIM_UNOFFERED_RUNTIME_SERVICE(member)                 \
  VOID Unoffered##member() {                                  \
    ReportMisuse("the driver called runtime service " #member \
                 ", which this firmware does not "            \
                 "offer");                                    \
  }

SIM_UNOFFERED_RUNTIME_SERVICE(GetTime)
SIM_UNOFFERED_RUNTIME_SERVICE(SetTime)
SIM_UNOFFERED_RUNTIME_SERVICE(GetWakeupTime)
SIM_UNOFFERED_RUNTIME_SERVICE(SetWakeupTime)
SIM_UNOFFERED_RUNTIME_SERVICE(SetVirtualAddressMap)
SIM_UNOFFERED_RUNTIME_SERVICE(ConvertPointer)
SIM_UNOFFERED_RUNTIME_SERVICE(GetNextVariableName)
SIM_UNOFFERED_RUNTIME_SERVICE(GetNextHighMonotonicCount)
SIM_UNOFFERED_RUNTIME_SERVICE(ResetSystem)
SIM_UNOFFERED_RUNTIME_SERVICE(UpdateCapsule)
SIM_UNOFFERED_RUNTIME_SERVICE(QueryCapsuleCapabilities)
SIM_UNOFFERED_RUNTIME_SERVICE(QueryVariableInfo)

#undef SIM_UNOFFERED_RUNTIME_SERVICE

EFI_STATUS UnofferedSetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  ReportMisuse("the driver called runtime service SetVariable, which this firmware does not offer");
}

// An unoffered member's slot: the stub behind the service boundary, as an untyped pointer.
template <auto Stub>
VOID* Slot() {
  return reinterpret_cast<VOID*>(Efi<Stub>);
}

}  // namespace

void FillRuntimeServices(EFI_RUNTIME_SERVICES& table) {
  table.Hdr.Signature = kEfiRuntimeServicesSignature;
  table.Hdr.Revision = kUefiRevision;
  table.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  table.GetTime = Slot<UnofferedGetTime>();
  table.SetTime = Slot<UnofferedSetTime>();
  table.GetWakeupTime = Slot<UnofferedGetWakeupTime>();
  table.SetWakeupTime = Slot<UnofferedSetWakeupTime>();
  table.SetVirtualAddressMap = Slot<UnofferedSetVirtualAddressMap>();
  table.ConvertPointer = Slot<UnofferedConvertPointer>();
  table.GetVariable = Efi<services::GetVariable>;
  table.GetNextVariableName = Slot<UnofferedGetNextVariableName>();
  table.SetVariable = Efi<UnofferedSetVariable>;
  table.GetNextHighMonotonicCount = Slot<UnofferedGetNextHighMonotonicCount>();
  table.ResetSystem = Slot<UnofferedResetSystem>();
  table.UpdateCapsule = Slot<UnofferedUpdateCapsule>();
  table.QueryCapsuleCapabilities = Slot<UnofferedQueryCapsuleCapabilities>();
  table.QueryVariableInfo = Slot<UnofferedQueryVariableInfo>();
}

}  // namespace sim::internal

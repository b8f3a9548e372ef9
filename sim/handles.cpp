// The handle database: handles, the protocol interfaces installed on them, and the boot
// services that install and find them.
//
// A handle is the address of a record of the database, so it is unique, never null and opaque
// to the driver. Installations are kept in one list in the order they were made: that is the
// order of LocateHandleBuffer's handles and the "first instance" of LocateProtocol.
#include <cstring>
#include <stdexcept>

#include "sim/firmware_impl.h"

namespace sim::internal {

// The ordinal is the count before the insert plus one, so the first record is handle#1. Each
// record sits in its own heap block: when the vector grows, only the owning pointers move, and the
// addresses already given out as handles stay valid.
EFI_HANDLE HandleDatabase::Create() {
  handles_.push_back(std::make_unique<HandleRecord>(HandleRecord{handles_.size() + 1}));
  return handles_.back().get();
}

// Compares addresses and never dereferences the argument, so a null or foreign handle simply
// yields nullptr. The other members and the boot services rely on this to test handles that come
// from the driver.
const HandleDatabase::HandleRecord* HandleDatabase::Record(EFI_HANDLE handle) const {
  for (const auto& record : handles_) {
    if (record.get() == handle) return record.get();
  }
  return nullptr;
}

bool HandleDatabase::Exists(EFI_HANDLE handle) const {
  return Record(handle) != nullptr;
}

// Returns false and changes nothing when the handle already carries the GUID. It does not check
// that the handle exists; both callers make sure of that first.
bool HandleDatabase::Install(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  if (Find(handle, guid)) return false;
  installations_.push_back(Installation{handle, guid, interface});
  return true;
}

// The optional separates "not installed" (nullopt) from "installed with a null interface" (an
// engaged optional holding nullptr).
std::optional<void*> HandleDatabase::Find(EFI_HANDLE handle, const EFI_GUID& guid) const {
  for (const Installation& installation : installations_) {
    if (installation.handle == handle && installation.guid == guid) return installation.interface;
  }
  return std::nullopt;
}

std::optional<void*> HandleDatabase::First(const EFI_GUID& guid) const {
  for (const Installation& installation : installations_) {
    if (installation.guid == guid) return installation.interface;
  }
  return std::nullopt;
}

// No handle appears twice, because Install refuses a second entry for the same handle and GUID.
// The result is empty when nothing carries the GUID.
std::vector<EFI_HANDLE> HandleDatabase::With(const EFI_GUID& guid) const {
  std::vector<EFI_HANDLE> handles;
  for (const Installation& installation : installations_) {
    if (installation.guid == guid) handles.push_back(installation.handle);
  }
  return handles;
}

// Lists handles in the order they were created, including those that carry no protocol.
std::vector<EFI_HANDLE> HandleDatabase::All() const {
  std::vector<EFI_HANDLE> handles;
  for (const auto& record : handles_)
    handles.push_back(record.get());
  return handles;
}

// Accepts any pointer: one that is not in the database is printed as an address, so call texts can
// be built before the handle is validated.
std::string HandleDatabase::Name(EFI_HANDLE handle) const {
  if (const HandleRecord* record = Record(handle))
    return "handle#" + std::to_string(record->ordinal);
  return PointerText(handle);
}

// ---- Boot services ------------------------------------------------------------------------------

namespace services {

EFI_STATUS InstallProtocolInterface(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                    EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  HandleDatabase& handles = CurrentImpl().handles;
  if (Protocol != nullptr) NameHostPointer(Interface, GuidName(*Protocol) + " record");
  CallScope call("InstallProtocolInterface",
                 "handle " + (Handle == nullptr ? std::string("null") : handles.Name(*Handle)) +
                     ", " + GuidArgText(Protocol) + ", interface " + PointerText(Interface));
  // A fault ends the call before the arguments are checked, so the database and *Handle stay as
  // they were.
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  if (Handle == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // A null *Handle is a request for a new handle; any other value must already be in the database.
  if (*Handle != nullptr && !handles.Exists(*Handle)) return call.Finish(EFI_INVALID_PARAMETER);
  if (*Handle != nullptr && handles.Find(*Handle, *Protocol)) {
    return call.Finish(EFI_INVALID_PARAMETER, "the handle already carries the protocol");
  }
  // Recorded before *Handle is overwritten, since the closing text depends on it. Every rejection
  // lies above, so a failed call leaves no empty handle behind.
  const bool created = *Handle == nullptr;
  if (created) *Handle = handles.Create();
  // The result can be ignored: a new handle carries nothing yet, and an existing one was checked
  // for this GUID above.
  handles.Install(*Handle, *Protocol, Interface);
  return call.Finish(EFI_SUCCESS, created ? "new handle " + handles.Name(*Handle) : "");
}

EFI_STATUS HandleProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface) {
  HandleDatabase& handles = CurrentImpl().handles;
  CallScope call("HandleProtocol", handles.Name(Handle) + ", " + GuidArgText(Protocol));
  // Whatever fails, the caller finds a null interface.
  if (Interface != nullptr) *Interface = nullptr;
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  if (Protocol == nullptr || Interface == nullptr || !handles.Exists(Handle)) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  std::optional<void*> found = handles.Find(Handle, *Protocol);
  // Tests the optional, not the pointer, so a protocol installed with a null interface still
  // succeeds. An unknown handle was already rejected with EFI_INVALID_PARAMETER.
  if (!found) return call.Finish(EFI_UNSUPPORTED);
  *Interface = *found;
  return call.Finish(EFI_SUCCESS, "interface " + PointerText(*found));
}

EFI_STATUS LocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  HandleDatabase& handles = CurrentImpl().handles;
  CallScope call("LocateProtocol", GuidArgText(Protocol));
  if (Interface != nullptr) *Interface = nullptr;
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  // No registration can exist: RegisterProtocolNotify is not offered.
  if (Protocol == nullptr || Interface == nullptr || Registration != nullptr) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // The earliest installation wins, whatever the age of its handle: if handle#2 got the protocol
  // before handle#1, the interface on handle#2 is returned.
  std::optional<void*> found = handles.First(*Protocol);
  if (!found) return call.Finish(EFI_NOT_FOUND);
  *Interface = *found;
  return call.Finish(EFI_SUCCESS, "interface " + PointerText(*found));
}

EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                              VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer) {
  Firmware::Impl& impl = CurrentImpl();
  const char* search = SearchType == AllHandles   ? "AllHandles"
                       : SearchType == ByProtocol ? "ByProtocol"
                                                  : "ByRegisterNotify";
  // Search types above ByProtocol are shown as a number, because the fallback label would misname
  // them.
  CallScope call("LocateHandleBuffer", SearchType <= ByProtocol
                                           ? std::string(search) + ", " + GuidArgText(Protocol)
                                           : "search type " + HexText(SearchType));
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  (void)SearchKey;  // only a ByRegisterNotify search reads it
  // Up to the search below, a failing call leaves *NoHandles and *Buffer untouched, unlike the
  // interface lookups, which clear their output first.
  if (NoHandles == nullptr || Buffer == nullptr) return call.Finish(EFI_INVALID_PARAMETER);
  if (SearchType != AllHandles && SearchType != ByProtocol) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  if (SearchType == ByProtocol && Protocol == nullptr) return call.Finish(EFI_INVALID_PARAMETER);

  // ByProtocol yields handles in installation order, AllHandles in creation order.
  const std::vector<EFI_HANDLE> found =
      SearchType == ByProtocol ? impl.handles.With(*Protocol) : impl.handles.All();
  *NoHandles = 0;
  *Buffer = nullptr;
  // Leaving here also keeps a zero-byte request from reaching the pool.
  if (found.empty()) return call.Finish(EFI_NOT_FOUND);
  void* pool =
      PoolAllocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), "LocateHandleBuffer");
  // The outputs still hold 0 and null here, as they are filled only once the copy is made.
  if (pool == nullptr) return call.Finish(EFI_OUT_OF_RESOURCES);
  std::memcpy(pool, found.data(), found.size() * sizeof(EFI_HANDLE));
  *NoHandles = found.size();
  *Buffer = static_cast<EFI_HANDLE*>(pool);
  // Appended piece by piece: a chain of operator+ here trips GCC 12's -Wrestrict at -O3.
  std::string out = std::to_string(found.size());
  out += found.size() == 1 ? " handle" : " handles";
  // Two handles give a text such as "2 handles handle#1 handle#3 in", followed by the buffer's
  // address.
  for (EFI_HANDLE handle : found) {
    out += ' ';
    out += impl.handles.Name(handle);
  }
  out += " in ";
  out += PointerText(pool);
  return call.Finish(EFI_SUCCESS, out);
}

}  // namespace services

}  // namespace sim::internal

namespace sim {

EFI_HANDLE Firmware::CreateHandle() {
  return impl_->handles.Create();
}

void Firmware::InstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  impl_->InstallHostProtocol(handle, guid, interface);
}

// Null means either that the protocol is absent or that it was installed with a null interface;
// HandlesWith tells the two apart.
void* Firmware::FindProtocol(EFI_HANDLE handle, const EFI_GUID& guid) const {
  return impl_->handles.Find(handle, guid).value_or(nullptr);
}

std::vector<EFI_HANDLE> Firmware::HandlesWith(const EFI_GUID& guid) const {
  return impl_->handles.With(guid);
}

// The host's counterpart of InstallProtocolInterface: it never creates a handle, and it reports
// errors by throwing std::invalid_argument instead of returning a status.
void Firmware::Impl::InstallHostProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  internal::NameHostPointer(interface, GuidName(guid) + " record");
  if (!handles.Exists(handle)) {
    throw std::invalid_argument("InstallProtocol: " + internal::PointerText(handle) +
                                " is not a handle of this firmware");
  }
  // Here the result of Install is itself the duplicate check, so no separate Find is needed.
  if (!handles.Install(handle, guid, interface)) {
    throw std::invalid_argument("InstallProtocol: " + handles.Name(handle) + " already carries " +
                                GuidName(guid));
  }
}

}  // namespace sim

// The system configuration table: GUID-named tables other parties publish, kept current in
// the system table's NumberOfTableEntries and ConfigurationTable after every change.
#include <algorithm>

#include "sim/firmware_impl.h"

namespace sim::internal {

// Keeps a list of GUID and pointer pairs and mirrors it into the system table. The boot service
// and Firmware::AddConfigurationTable both go through Install, which deletes on a null table,
// replaces a known GUID in place and otherwise appends. Only the boot service opens a CallScope,
// so injected faults and the null GUID check do not apply to AddConfigurationTable.
EFI_STATUS ConfigurationTableStore::Install(const EFI_GUID& guid, void* table) {
  auto entry = std::find_if(entries_.begin(), entries_.end(),
                            [&](const EFI_CONFIGURATION_TABLE& e) { return e.VendorGuid == guid; });
  if (table == nullptr) {
    if (entry == entries_.end()) return EFI_NOT_FOUND;
    entries_.erase(entry);
  } else if (entry != entries_.end()) {
    entry->VendorTable = table;
  } else {
    entries_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  }
  Publish();
  return EFI_SUCCESS;
}

void* ConfigurationTableStore::Find(const EFI_GUID& guid) const {
  for (const EFI_CONFIGURATION_TABLE& entry : entries_) {
    if (entry.VendorGuid == guid) return entry.VendorTable;
  }
  return nullptr;
}

// Must run after each change: adding an entry can move the vector's storage, which would leave the
// system table pointing at freed memory.
void ConfigurationTableStore::Publish() {
  systemTable_.NumberOfTableEntries = entries_.size();
  systemTable_.ConfigurationTable = entries_.empty() ? nullptr : entries_.data();
}

namespace services {

EFI_STATUS InstallConfigurationTable(EFI_GUID* Guid, VOID* Table) {
  ConfigurationTableStore& config = CurrentImpl().config;
  CallScope call("InstallConfigurationTable", GuidArgText(Guid) + ", table " + PointerText(Table));
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  if (Guid == nullptr) return call.Finish(EFI_INVALID_PARAMETER);
  // Looked up before Install, which changes the answer; afterwards an added table would read as
  // "replaced".
  const bool present = config.Find(*Guid) != nullptr;
  const EFI_STATUS status = config.Install(*Guid, Table);
  if (EFI_ERROR(status)) return call.Finish(status);
  return call.Finish(status, Table == nullptr ? "deleted" : present ? "replaced" : "added");
}

}  // namespace services

}  // namespace sim::internal

namespace sim {

void* Firmware::ConfigurationTable(const EFI_GUID& guid) const {
  return impl_->config.Find(guid);
}

void Firmware::AddConfigurationTable(const EFI_GUID& guid, void* table) {
  impl_->config.Install(guid, table);
}

}  // namespace sim

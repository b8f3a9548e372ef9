// The variable store and GetVariable with its size semantics: a caller that passes too small a
// buffer learns the size it needs, and nothing else changes.
#include <cstring>

#include "sim/firmware_impl.h"

namespace sim::internal {

// The GUID enters the key as raw bytes, so the same name under two vendors gives two separate
// variables.
VariableStore::Key VariableStore::MakeKey(const std::u16string& name, const EFI_GUID& vendor) {
  Key key{name, {}};
  std::memcpy(key.second.data(), &vendor, sizeof vendor);
  return key;
}

void VariableStore::Set(const std::u16string& name, const EFI_GUID& vendor, Bytes data,
                        std::uint32_t attributes) {
  // An existing variable has its data and attributes replaced together; nothing is appended or
  // merged.
  variables_[MakeKey(name, vendor)] = Variable{std::move(data), attributes};
}

void VariableStore::Delete(const std::u16string& name, const EFI_GUID& vendor) {
  // Deleting a variable that is not there does nothing.
  variables_.erase(MakeKey(name, vendor));
}

const VariableStore::Variable* VariableStore::Find(const std::u16string& name,
                                                   const EFI_GUID& vendor) const {
  auto found = variables_.find(MakeKey(name, vendor));
  // The pointer refers to the stored variable itself, so it must not be used after that variable
  // is deleted.
  return found == variables_.end() ? nullptr : &found->second;
}

namespace services {

EFI_STATUS GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                       UINTN* DataSize, VOID* Data) {
  VariableStore& variables = CurrentImpl().variables;
  // The scope opens before the arguments are checked, so rejected calls are traced and counted
  // too.
  CallScope call("GetVariable", Utf16Text(VariableName) + ", " + GuidArgText(VendorGuid) +
                                    ", size " +
                                    (DataSize == nullptr ? "null" : HexText(*DataSize)) +
                                    ", data " + PointerText(Data));
  // An injected fault returns before any output is written.
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  // Null Data is accepted with a size of 0, which lets a caller ask for the size first. DataSize
  // is tested for null before it is read.
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr ||
      (Data == nullptr && *DataSize != 0)) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  const VariableStore::Variable* variable = variables.Find(VariableName, *VendorGuid);
  if (variable == nullptr) return call.Finish(EFI_NOT_FOUND);
  const std::size_t needed = variable->data.size();
  // For a 10-byte variable and a size of 4, DataSize becomes 10 while Data and Attributes stay
  // untouched.
  if (*DataSize < needed) {
    *DataSize = needed;
    return call.Finish(EFI_BUFFER_TOO_SMALL, "size " + HexText(needed));
  }
  // An empty variable can get here with null Data, which memcpy must not be given even for zero
  // bytes. On success DataSize shrinks to the bytes copied: 64 becomes 10 for a 10-byte variable.
  if (needed != 0) std::memcpy(Data, variable->data.data(), needed);
  *DataSize = needed;
  if (Attributes != nullptr) *Attributes = variable->attributes;
  return call.Finish(EFI_SUCCESS,
                     "size " + HexText(needed) + ", attributes " + HexText(variable->attributes));
}

}  // namespace services

}  // namespace sim::internal

namespace sim {

void Firmware::SetVariable(const std::u16string& name, const EFI_GUID& vendor, Bytes data,
                           std::uint32_t attributes) {
  // Goes straight to the store without a CallScope, so host changes leave no trace entry and meet
  // no injected fault.
  impl_->variables.Set(name, vendor, std::move(data), attributes);
}

void Firmware::DeleteVariable(const std::u16string& name, const EFI_GUID& vendor) {
  impl_->variables.Delete(name, vendor);
}

}  // namespace sim

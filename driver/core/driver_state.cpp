#include "driver/core/driver_state.h"

#include "driver/core/entry_point_template.h"

namespace {

constexpr DriverState InitialDriverState() {
  DriverState state{};
  state.Core.CurrentEntryPoint = const_cast<UINT8*>(EntryPointTemplate);
  state.Core.CurrentSmbios3EntryPoint = const_cast<UINT8*>(Smbios3EntryPointTemplate);
  for (ProducerEntry& slot : state.Core.Registry) {
    slot.Handle = kEmptyProducerHandle;
    slot.Producer = nullptr;
  }
  state.Dynamic.DynamicUpdatePending = 1;
  return state;
}

constexpr DriverState kInitialDriverState = InitialDriverState();

}  // namespace

constinit DriverState gDriver = kInitialDriverState;

void ResetDriverState() {
  // Overwrites pointers without freeing them, so owned buffers must be released first.
  gDriver = kInitialDriverState;
}

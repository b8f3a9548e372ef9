// A minimal firmware for fuzzing: boot services whose pool is the C heap with every block
// tracked, so that millions of runs need no simulated memory map, and whose pages are mappings
// of their own (below 4 GiB when asked for there). Only the services the table edits and the
// protocol operations call are present. The heap lies above 4 GiB: the driver's table buffer
// therefore comes from pages below 4 GiB while a 2.x entry point is published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/platform/system_table.h"

namespace fuzz {

class FakeFirmware {
 public:
  FakeFirmware();
  ~FakeFirmware();
  EFI_SYSTEM_TABLE* SystemTable() { return &systemTable_; }
  // Boot-services blocks not yet released.
  std::size_t OutstandingBootBlocks() const;
  // Allocations from now on fail after `remaining` more succeed (negative: never fail).
  void FailAllocationsAfter(long remaining);

 private:
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
};

}  // namespace fuzz

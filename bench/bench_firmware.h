// The smallest firmware the driver's table operations need, for benchmarks: boot services whose
// AllocatePool and FreePool are a plain pool below 4 GiB that reuses blocks by size (what a
// firmware pool costs, without the simulated pool's guards, poisoning, quarantine and trace),
// and a Legacy Region2 interface
// whose Lock and UnLock do nothing. Everything else in the tables is null: the operations
// measured here call nothing else.
//
//   bench::LiveTable t(bench::RealisticTable(65536));              // pool table, as start-up
//   bench::LiveTable t(bench::RealisticTable(65536), 1024, true);  // legacy area, 1 KiB free
//
// The table is loaded and published through the core's own state routines (AdoptTableImage,
// SettleTableInLegacyArea, ...), as start-up and ready-to-boot make them. Reset() unloads it
// and loads the pristine table again, so an edit can be undone between iterations; the edit
// benchmarks time the edit alone (manual timing), never the reset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/table_builder.h"

namespace bench {

using support::Bytes;

// Alternating system-slot (two strings) and memory-device (four strings) structures with dense
// handles from 0, then the end-of-table structure, as close to `bytes` long as they come
// without passing it (and never above 65535 - kEditRoom, so edits still fit 16 bits).
inline constexpr std::size_t kEditRoom = 1024;
Bytes RealisticTable(std::size_t bytes);
// The memory-device record the edits add (its handle field 0).
Bytes MemoryDeviceRecord();
// A table holding only the end-of-table structure.
Bytes EmptyTable();

class LiveTable {
 public:
  // legacy false: the table lives in an EfiRuntimeServicesData pool buffer of exactly its size,
  // as after start-up. legacy true: in an area of `freeSpace` bytes more than it uses,
  // InLegacyRegion set and the no-op Legacy Region2 interface known, as after ready-to-boot.
  explicit LiveTable(const Bytes& table, std::size_t freeSpace = 0, bool legacy = false);
  ~LiveTable();
  LiveTable(const LiveTable&) = delete;
  LiveTable& operator=(const LiveTable&) = delete;

  // Puts the pristine table back (not the producer registry, which the edits here leave as
  // they found it or do not consult).
  void Reset();
  std::size_t Used() const { return pristine_.size(); }

 private:
  void Load();
  void Unload();

  Bytes pristine_;
  Bytes image_;            // the image start-up adopts (sealed in place)
  std::uint8_t* area_;     // the legacy area, or null
  std::size_t capacity_;   // of the legacy area
  std::uint8_t* startUp_;  // the start-up buffer, which no edit releases
};

}  // namespace bench

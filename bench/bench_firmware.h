// The smallest firmware the driver's table operations need, for benchmarks: boot services whose
// AllocatePool and FreePool are malloc and free (what a firmware pool costs, without the
// simulated pool's guards, poisoning, quarantine and trace), and a Legacy Region2 interface
// whose Lock and UnLock do nothing. Everything else in the tables is null: the operations
// measured here call nothing else.
//
//   bench::LiveTable t(bench::RealisticTable(65536));        // pool table, sealed, entry point
//   bench::LiveTable t(bench::RealisticTable(65536), 1024);  // in a "legacy area", 1 KiB free
//
// A LiveTable keeps a pristine copy, so an edit can be undone between iterations: Reset() puts
// a pool table back in O(1) (the edit left the pristine buffer untouched) and copies an area
// table back with one memcpy of the bytes in use, which the benchmark then subtracts.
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
  // capacity 0: the table lives in an EfiRuntimeServicesData pool buffer of exactly its size,
  // as after start-up. Otherwise it lives in an area of that many bytes more than it uses,
  // InLegacyRegion set and the no-op Legacy Region2 interface known, as after ready-to-boot.
  explicit LiveTable(const Bytes& table, std::size_t freeSpace = 0, bool legacy = false);
  ~LiveTable();
  LiveTable(const LiveTable&) = delete;
  LiveTable& operator=(const LiveTable&) = delete;

  // Undoes whatever the last edit did to the table (not to the producer registry).
  void Reset();
  std::size_t Used() const { return used_; }
  const std::uint8_t* Pristine() const { return pristine_; }

 private:
  std::uint8_t* pristine_;  // pool table: the live buffer itself, never released by an edit
  std::uint8_t* area_;      // area table: the live area
  std::size_t used_;
  std::uint16_t bufferLength_;
  std::uint16_t highestHandle_;
  bool legacy_;
};

}  // namespace bench

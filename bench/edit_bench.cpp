// The edits, each against a memcpy of the table in the same run (label "memcpy"), through the
// interface record as another driver calls it. Outside the legacy region every edit builds a
// new pool buffer and the benchmark puts the pristine one back in O(1) (one free). In place
// in the legacy area the benchmark copies the table back with one memcpy per iteration; its
// label "memcpy-1" has the ratio script subtract that copy.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_firmware.h"
#include "driver/core/core.h"
#include "driver/driver_state.h"
#include "driver/protocol/smbios_interface.h"

namespace {

void Sizes(benchmark::internal::Benchmark* b) {
  for (int kib : {1, 4, 16, 64})
    b->Arg(kib * 1024);
}

// A memory device near the middle of the table (odd handles are memory devices).
UINT16 MiddleDevice() {
  return static_cast<UINT16>((gDriver.Core.Table.HighestHandle / 2) | 1);
}

// Runs the edit once per iteration on a fresh copy of the table, outside or inside the legacy
// area. The edit must succeed.
template <typename Edit>
void Edited(benchmark::State& state, bool legacy, Edit edit) {
  bench::LiveTable t(bench::RealisticTable(static_cast<std::size_t>(state.range(0))), 512, legacy);
  bench::Bytes record = bench::MemoryDeviceRecord();
  for (auto _ : state) {
    if (EFI_ERROR(edit(record))) {
      state.SkipWithError("the edit failed");
      break;
    }
    t.Reset();
  }
  state.SetLabel(legacy ? "memcpy-1" : "memcpy");
}

EFI_STATUS AddAuto(bench::Bytes& record) {
  EFI_SMBIOS_HANDLE handle = 0;
  return gSmbiosInterface.Add(&gSmbiosInterface, nullptr, &handle,
                              reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record.data()));
}

// A free handle above every handle in use: the structure lands before the end-of-table one.
EFI_STATUS AddGiven(bench::Bytes& record) {
  EFI_SMBIOS_HANDLE handle = static_cast<EFI_SMBIOS_HANDLE>(gDriver.Core.Table.HighestHandle + 16);
  return gSmbiosInterface.Add(&gSmbiosInterface, nullptr, &handle,
                              reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record.data()));
}

EFI_STATUS Remove(bench::Bytes& /*record*/) {
  return gSmbiosInterface.Remove(&gSmbiosInterface, MiddleDevice());
}

EFI_STATUS UpdateString(bench::Bytes& /*record*/) {
  EFI_SMBIOS_HANDLE handle = MiddleDevice();
  UINTN number = 3;
  char longer[] = "Micron Technology";
  return gSmbiosInterface.UpdateString(&gSmbiosInterface, &handle, &number, longer);
}

EFI_STATUS InsertAuto(bench::Bytes& record) {
  return gSmbiosInterface.InsertAutoHandle(record.data(), static_cast<UINT16>(record.size()));
}

EFI_STATUS Erase(bench::Bytes& /*record*/) {
  return gSmbiosInterface.EraseByHandle(MiddleDevice());
}

EFI_STATUS Replace(bench::Bytes& record) {
  return gSmbiosInterface.ReplaceByHandle(MiddleDevice(), record.data(),
                                          static_cast<UINT16>(record.size()));
}

#define SMBIOS_EDIT_BENCHMARKS(Name)                 \
  void BM_##Name(benchmark::State& state) {          \
    Edited(state, false, Name);                      \
  }                                                  \
  BENCHMARK(BM_##Name)->Apply(Sizes);                \
  void BM_##Name##InPlace(benchmark::State& state) { \
    Edited(state, true, Name);                       \
  }                                                  \
  BENCHMARK(BM_##Name##InPlace)->Apply(Sizes)

SMBIOS_EDIT_BENCHMARKS(AddAuto);
SMBIOS_EDIT_BENCHMARKS(AddGiven);
SMBIOS_EDIT_BENCHMARKS(Remove);
SMBIOS_EDIT_BENCHMARKS(UpdateString);
SMBIOS_EDIT_BENCHMARKS(InsertAuto);
SMBIOS_EDIT_BENCHMARKS(Erase);
SMBIOS_EDIT_BENCHMARKS(Replace);

// Filling a table from empty with automatic Adds up to the size: each Add copies the table so
// far, so the whole fill grows with the square of the size. Against a memcpy of the full table.
void BM_FillByAdds(benchmark::State& state) {
  const std::size_t target = static_cast<std::size_t>(state.range(0));
  bench::Bytes record = bench::MemoryDeviceRecord();
  std::size_t adds = 0;
  for (auto _ : state) {
    bench::LiveTable t(bench::EmptyTable());
    for (adds = 0; gDriver.Core.Table.BufferLength + record.size() <= target; ++adds) {
      if (EFI_ERROR(AddAuto(record))) {
        state.SkipWithError("an Add failed");
        return;
      }
    }
  }
  state.counters["adds"] = static_cast<double>(adds);
  state.SetLabel("memcpy");
}
BENCHMARK(BM_FillByAdds)->Apply(Sizes);

}  // namespace

// The edits, each against a memcpy of the table in the same run (label "memcpy"), through the
// interface record as another driver calls it, outside the legacy region (a new pool buffer
// per edit) and in place in the legacy area. Every iteration edits the pristine table: the
// benchmark times the edit alone (manual timing, the cost of reading the clock measured once
// and taken off) and puts the table back untimed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/bench_firmware.h"
#include "driver/core/core.h"
#include "driver/core/driver_state.h"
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

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// What reading the clock twice costs: the median of many empty intervals.
double ClockOverhead() {
  std::vector<double> samples(1001);
  for (double& sample : samples) {
    Clock::time_point start = Clock::now();
    Clock::time_point end = Clock::now();
    sample = Seconds(end - start);
  }
  std::nth_element(samples.begin(), samples.begin() + 500, samples.end());
  return samples[500];
}

// Times `work` alone, less the clock's own cost.
template <typename Work>
void TimeAlone(benchmark::State& state, double overhead, Work work) {
  Clock::time_point start = Clock::now();
  work();
  Clock::time_point end = Clock::now();
  state.SetIterationTime(std::max(Seconds(end - start) - overhead, 0.0));
}

// Runs the edit once per iteration on the pristine table, outside or inside the legacy area.
// The edit must succeed.
template <typename Edit>
void Edited(benchmark::State& state, bool legacy, Edit edit) {
  bench::LiveTable t(bench::RealisticTable(static_cast<std::size_t>(state.range(0))), 512, legacy);
  bench::Bytes record = bench::MemoryDeviceRecord();
  const double overhead = ClockOverhead();
  for (auto _ : state) {
    EFI_STATUS status = EFI_SUCCESS;
    TimeAlone(state, overhead, [&] { status = edit(record); });
    if (EFI_ERROR(status)) {
      state.SkipWithError("the edit failed");
      break;
    }
    t.Reset();
  }
  state.SetLabel("memcpy");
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

#define SMBIOS_EDIT_BENCHMARKS(Name)                   \
  void BM_##Name(benchmark::State& state) {            \
    Edited(state, false, Name);                        \
  }                                                    \
  BENCHMARK(BM_##Name)->Apply(Sizes)->UseManualTime(); \
  void BM_##Name##InPlace(benchmark::State& state) {   \
    Edited(state, true, Name);                         \
  }                                                    \
  BENCHMARK(BM_##Name##InPlace)->Apply(Sizes)->UseManualTime()

SMBIOS_EDIT_BENCHMARKS(AddAuto);
SMBIOS_EDIT_BENCHMARKS(AddGiven);
SMBIOS_EDIT_BENCHMARKS(Remove);
SMBIOS_EDIT_BENCHMARKS(UpdateString);
SMBIOS_EDIT_BENCHMARKS(InsertAuto);
SMBIOS_EDIT_BENCHMARKS(Erase);
SMBIOS_EDIT_BENCHMARKS(Replace);

// Filling a table from empty up to the size, one memory device at a time through `insert`;
// `counter` counts the insertions. Against a memcpy of the full table.
template <typename Insert>
void Fill(benchmark::State& state, const char* counter, Insert insert) {
  const std::size_t target = static_cast<std::size_t>(state.range(0));
  bench::Bytes record = bench::MemoryDeviceRecord();
  bench::LiveTable t(bench::EmptyTable());
  const double overhead = ClockOverhead();
  std::size_t inserted = 0;
  for (auto _ : state) {
    bool failed = false;
    TimeAlone(state, overhead, [&] {
      for (inserted = 0; gDriver.Core.Table.BufferLength + record.size() <= target; ++inserted) {
        if (EFI_ERROR(insert(record))) {
          failed = true;
          return;
        }
      }
    });
    if (failed) {
      state.SkipWithError("an insertion failed");
      break;
    }
    t.Reset();
  }
  state.counters[counter] = static_cast<double>(inserted);
  state.SetLabel("memcpy");
}

// With automatic Adds: each Add copies the table so far, so the whole fill grows with the
// square of the size.
void BM_FillByAdds(benchmark::State& state) {
  Fill(state, "adds", AddAuto);
}
BENCHMARK(BM_FillByAdds)->Apply(Sizes)->UseManualTime();

// As a caller that picks each handle itself: FindFreeHandle, then InsertWithHandle of that
// handle. FindFreeHandle walks the table once per candidate and the candidates rise with the
// table, so the fill is cubic where the automatic Adds are quadratic.
void BM_FillByFreeHandleInserts(benchmark::State& state) {
  Fill(state, "inserts", [](bench::Bytes& record) {
    return gSmbiosInterface.InsertWithHandle(gSmbiosInterface.FindFreeHandle(), record.data(),
                                             static_cast<UINT16>(record.size()));
  });
}
BENCHMARK(BM_FillByFreeHandleInserts)->Apply(Sizes)->UseManualTime();

}  // namespace

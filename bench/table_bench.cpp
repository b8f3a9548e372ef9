// How the table operations scale with the table. The core keeps no index: every lookup walks
// the table, and FindFreeHandle walks once per candidate handle, so a table of n structures
// costs O(n) per lookup and O(n^2) per free-handle search. These benchmarks show where that
// starts to matter for a firmware engineer adding structures at start-up.
#include <benchmark/benchmark.h>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/protocol/smbios_interface.h"
#include "tests/support/driver_fixture.h"

namespace {

// n OEM structures (type 0x80) with one string each, handles 0..n-1, then the end-of-table.
support::Bytes TableOf(int n) {
  support::Table table;
  for (int i = 0; i < n; ++i) {
    table.Add(0x80, static_cast<std::uint16_t>(i), {0x01, 0x02, 0x03, 0x04}, {"OEM"});
  }
  return table.End().Build();
}

void BM_FindFreeHandle(benchmark::State& state) {
  support::DriverFixture driver;
  driver.LoadTable(TableOf(static_cast<int>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(gSmbiosInterface.FindFreeHandle());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindFreeHandle)->RangeMultiplier(4)->Range(16, 1024)->Complexity();

void BM_LocateLastByHandle(benchmark::State& state) {
  support::DriverFixture driver;
  driver.LoadTable(TableOf(static_cast<int>(state.range(0))));
  const auto last = static_cast<std::uint16_t>(state.range(0) - 1);
  for (auto _ : state) {
    UINT8* cursor = gDriver.Core.Table.Base;
    benchmark::DoNotOptimize(LocateByHandle(&cursor, last));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LocateLastByHandle)->RangeMultiplier(4)->Range(16, 1024)->Complexity();

// Insert and erase one structure: a snapshot, a new runtime buffer and an entry point refresh
// per edit, through the interface record as another driver calls it.
void BM_InsertThenErase(benchmark::State& state) {
  support::DriverFixture driver;
  driver.LoadTable(TableOf(static_cast<int>(state.range(0))));
  support::Bytes record = support::Structure(0x81, 0, {0xAA, 0xBB}, {"Added"});
  for (auto _ : state) {
    gSmbiosInterface.InsertWithHandle(0x7000, record.data(), static_cast<UINT16>(record.size()));
    gSmbiosInterface.EraseByHandle(0x7000);
    driver.Fw().ClearTrace();
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_InsertThenErase)->RangeMultiplier(4)->Range(16, 256)->Complexity();

}  // namespace

BENCHMARK_MAIN();

// The walks, the copy routine and the searches that stay quadratic, each beside its baseline
// over the same bytes in the same run. Every benchmark's label names its baseline; the ratio
// script (scripts/plot-bench.py) divides by it:
//
//   label        baseline of the same size
//   memchr       BM_Memchr: memchr over the table's bytes for a byte it does not hold
//   memcpy       BM_Memcpy: memcpy of the table's bytes
//   walk         BM_TableSpan: one walk of the table
//
// BM_WordScan is a second yardstick for the walks, labelled against memchr: a scan of every
// byte of the table, word at a time, with nothing else to do.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_firmware.h"
#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/byte_routines.h"
#include "driver/protocol/smbios_interface.h"

namespace {

const UINT8* Base() {
  return gDriver.Core.Table.Base;
}

// The table's bytes with every 0xFF turned into 0xFE, so that memchr for 0xFF reads all of
// them (a table of dense handles holds every byte value).
std::vector<UINT8> WithoutFF(const UINT8* bytes, std::size_t n) {
  std::vector<UINT8> out(bytes, bytes + n);
  for (UINT8& b : out)
    if (b == 0xFF) b = 0xFE;
  return out;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int kib : {1, 4, 16, 64})
    b->Arg(kib * 1024);
}

void BM_Memchr(benchmark::State& state) {
  bench::LiveTable t(bench::RealisticTable(static_cast<std::size_t>(state.range(0))));
  std::vector<UINT8> bytes = WithoutFF(Base(), t.Used());
  for (auto _ : state) {
    const void* p = bytes.data();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(std::memchr(p, 0xFF, bytes.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.Used()));
}
BENCHMARK(BM_Memchr)->Apply(Sizes);

void BM_Memcpy(benchmark::State& state) {
  bench::LiveTable t(bench::RealisticTable(static_cast<std::size_t>(state.range(0))));
  std::vector<UINT8> to(t.Used());
  for (auto _ : state) {
    std::memcpy(to.data(), Base(), t.Used());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.Used()));
}
BENCHMARK(BM_Memcpy)->Apply(Sizes);

// What word-at-a-time code can do over these bytes on this machine, apart from any walk: the
// table's bytes with every NUL made 0x01, then a closing NUL pair, scanned eight positions a
// step for that pair with the walk's own two-part test (the OR of the word at q and the word at
// q + 1, the quick check of bit 7 of each byte of it less 0x01.., then the zero-byte test). No step
// depends on the one before, as a walk's steps do, so this is the floor a walk's scanning has here
// without vector instructions.
void BM_WordScan(benchmark::State& state) {
  bench::LiveTable t(bench::RealisticTable(static_cast<std::size_t>(state.range(0))));
  std::vector<UINT8> bytes(Base(), Base() + t.Used());
  for (UINT8& b : bytes)
    if (b == 0) b = 1;
  bytes.insert(bytes.end(), 16, 0);
  for (auto _ : state) {
    const UINT8* q = bytes.data();
    benchmark::DoNotOptimize(q);
    for (;; q += sizeof(UINT64)) {
      UINT64 either = LoadWord(q) | LoadWord(q + 1);
      UINT64 borrowed = either - 0x0101010101010101ull;
      if ((borrowed & 0x8080808080808080ull) == 0) continue;
      UINT64 starts = borrowed & ~either & 0x8080808080808080ull;
      if (starts != 0) {
        q += __builtin_ctzll(starts) >> 3;
        break;
      }
    }
    benchmark::DoNotOptimize(q);
  }
  state.SetLabel("memchr");
}
BENCHMARK(BM_WordScan)->Apply(Sizes);

// One walk routine over the live table.
template <typename Walk>
void Walked(benchmark::State& state, const char* baseline, Walk walk) {
  bench::LiveTable t(bench::RealisticTable(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    UINT8* base = gDriver.Core.Table.Base;
    benchmark::DoNotOptimize(base);
    benchmark::DoNotOptimize(walk(base));
  }
  state.SetLabel(baseline);
}

void BM_TableSpan(benchmark::State& state) {
  Walked(state, "memchr", [](UINT8* base) { return TableSpan(base); });
}
BENCHMARK(BM_TableSpan)->Apply(Sizes);

void BM_CountStructures(benchmark::State& state) {
  Walked(state, "memchr", [](UINT8* base) { return CountStructures(base); });
}
BENCHMARK(BM_CountStructures)->Apply(Sizes);

void BM_LargestStructure(benchmark::State& state) {
  Walked(state, "memchr", [](UINT8* base) { return LargestStructure(base); });
}
BENCHMARK(BM_LargestStructure)->Apply(Sizes);

// A hit at the end: the end-of-table structure, found by its handle.
void BM_LocateByHandleEnd(benchmark::State& state) {
  Walked(state, "memchr", [](UINT8* base) {
    UINT8* cursor = base;
    return LocateByHandle(&cursor, gDriver.Core.Table.HighestHandle);
  });
}
BENCHMARK(BM_LocateByHandleEnd)->Apply(Sizes);

void BM_LocateByHandleMiss(benchmark::State& state) {
  Walked(state, "memchr", [](UINT8* base) {
    UINT8* cursor = base;
    return LocateByHandle(&cursor, 0xFFF0);
  });
}
BENCHMARK(BM_LocateByHandleMiss)->Apply(Sizes);

void BM_LocateByTypeMiss(benchmark::State& state) {
  Walked(state, "memchr", [](UINT8* base) {
    UINT8* cursor = base;
    UINT8* found = nullptr;
    return LocateByType(&cursor, &found, 0xC8, 1);
  });
}
BENCHMARK(BM_LocateByTypeMiss)->Apply(Sizes);

// The entry point refresh, counted in walks.
void BM_RefreshEntryPoint(benchmark::State& state) {
  Walked(state, "walk", [](UINT8* /*base*/) {
    RefreshEntryPoint(gDriver.Core.CurrentEntryPoint);
    return gDriver.Core.CurrentEntryPoint[kEpChecksumOffset];
  });
}
BENCHMARK(BM_RefreshEntryPoint)->Apply(Sizes);

void BM_CopyBytes(benchmark::State& state) {
  bench::LiveTable t(bench::RealisticTable(static_cast<std::size_t>(state.range(0))));
  std::vector<UINT8> to(t.Used());
  for (auto _ : state) {
    CopyBytes(to.data(), Base(), t.Used());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.Used()));
  state.SetLabel("memcpy");
}
BENCHMARK(BM_CopyBytes)->Apply(Sizes);

// A move up by a few bytes inside one buffer, as an insertion in place makes it.
void BM_CopyBytesOverlapping(benchmark::State& state) {
  bench::LiveTable t(bench::RealisticTable(static_cast<std::size_t>(state.range(0))));
  std::vector<UINT8> buffer(t.Used() + 64);
  std::memcpy(buffer.data(), Base(), t.Used());
  for (auto _ : state) {
    CopyBytes(buffer.data() + 37, buffer.data(), t.Used());
    benchmark::ClobberMemory();
  }
  state.SetLabel("memcpy");
}
BENCHMARK(BM_CopyBytesOverlapping)->Apply(Sizes);

// What stays quadratic: a walk per candidate handle (dense handles: every candidate up to the
// end-of-table handle is held), and an enumeration that walks from the start for every step.
void BM_FindFreeHandle(benchmark::State& state) {
  bench::LiveTable t(bench::RealisticTable(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(gSmbiosInterface.FindFreeHandle());
  state.SetLabel("walk");
}
BENCHMARK(BM_FindFreeHandle)->Apply(Sizes);

void BM_GetNextEnumeration(benchmark::State& state) {
  bench::LiveTable t(bench::RealisticTable(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    EFI_SMBIOS_HANDLE handle = kEnumerationHandle;
    EFI_SMBIOS_TABLE_HEADER* record = nullptr;
    EFI_HANDLE producer = nullptr;
    while (gSmbiosInterface.GetNext(&gSmbiosInterface, &handle, nullptr, &record, &producer) ==
           EFI_SUCCESS) {
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetLabel("walk");
}
BENCHMARK(BM_GetNextEnumeration)->Apply(Sizes);

}  // namespace

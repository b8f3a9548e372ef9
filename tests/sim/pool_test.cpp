// The pool as the driver sees it through AllocatePool and FreePool: fresh, aligned, recorded
// blocks below 4 GiB, and misuse reported at once.
#include <gtest/gtest.h>

#include <set>

#include "sim/firmware.h"
#include "tests/sim/sim_test_helpers.h"

namespace {

using simtest::RawLoad;
using simtest::RawStore;

class PoolTest : public ::testing::Test {
 protected:
  // A failed allocation is recorded without stopping the test, and the result is then null because
  // a failed AllocatePool leaves the buffer pointer alone.
  void* Allocate(EFI_MEMORY_TYPE type, UINTN size) {
    void* buffer = nullptr;
    EXPECT_EQ(bs->AllocatePool(type, size, &buffer), EFI_SUCCESS);
    return buffer;
  }

  sim::Firmware fw;
  EFI_BOOT_SERVICES* bs = fw.SystemTable()->BootServices;
};

TEST_F(PoolTest, BlocksAreAlignedBelow4GiBFilledAndRecorded) {
  // Nothing is released in this test, so all the addresses have to differ, including that of the
  // block of size 0.
  std::set<std::uintptr_t> seen;
  // The sizes lie on both sides of the 8-byte alignment, and 0 is a valid request that gets its
  // own block.
  for (UINTN size : {0, 1, 7, 8, 9, 31, 4096}) {
    SCOPED_TRACE("size " + std::to_string(size));
    auto* block = static_cast<std::uint8_t*>(Allocate(EfiRuntimeServicesData, size));
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    EXPECT_EQ(address % 8, 0u);
    // The end of the block, not just its start, has to stay below 4 GiB.
    EXPECT_LT(address + size, 1ull << 32);
    EXPECT_TRUE(seen.insert(address).second) << "address handed out twice";
    for (UINTN i = 0; i < size; ++i)
      ASSERT_EQ(block[i], 0xAF) << "offset " << i;

    std::optional<sim::PoolBlock> recorded = fw.BlockAt(block);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->address, address);
    // The record keeps the size that was asked for, not one rounded up for alignment: a request
    // for 9 bytes is recorded as 9.
    EXPECT_EQ(recorded->size, size);
    EXPECT_EQ(recorded->type, EfiRuntimeServicesData);
    EXPECT_EQ(recorded->origin, "AllocatePool");
    EXPECT_EQ(fw.Trace().at(recorded->callIndex).service, "AllocatePool");
  }
  // Every block is still held, so the count for this type matches the addresses seen, and
  // filtering by another type finds nothing.
  EXPECT_EQ(fw.OutstandingBlocks(EfiRuntimeServicesData).size(), seen.size());
  EXPECT_TRUE(fw.OutstandingBlocks(EfiBootServicesData).empty());
}

TEST_F(PoolTest, ReleasedBlocksAreNeitherOutstandingNorReused) {
  auto* first = static_cast<std::uint8_t*>(Allocate(EfiBootServicesData, 16));
  ASSERT_EQ(bs->FreePool(first), EFI_SUCCESS);
  EXPECT_TRUE(fw.OutstandingBlocks().empty());
  EXPECT_FALSE(fw.BlockAt(first));
  // Released blocks are poisoned under AddressSanitizer, where an ordinary read would end the
  // test, so the byte is fetched with RawLoad.
  EXPECT_EQ(RawLoad(first), 0xDF) << "a released block is filled with its poison pattern";
  EXPECT_NE(Allocate(EfiBootServicesData, 16), first);
}

// A released block is reused only once enough later releases have pushed it out of the
// quarantine; then its memory comes back, fresh and recorded anew.
TEST_F(PoolTest, ReleasedMemoryIsReusedOnlyAfterTheQuarantine) {
  auto* first = static_cast<std::uint8_t*>(Allocate(EfiBootServicesData, 64));
  ASSERT_EQ(bs->FreePool(first), EFI_SUCCESS);
  // Each round allocates before it releases. With a quarantine of 2, the second allocation comes
  // after one later release, so the first block is still held back, and the second release then
  // pushes it out. All blocks are 64 bytes, so the size does not rule out reuse.
  for (std::size_t i = 0; i < sim::kPoolQuarantineBlocks; ++i) {
    void* block = Allocate(EfiBootServicesData, 64);
    ASSERT_NE(block, first) << "reused after " << i << " later releases";
    ASSERT_EQ(bs->FreePool(block), EFI_SUCCESS);
  }
  // The last of those releases pushed the first block out: the next allocation reuses it.
  auto* reused = static_cast<std::uint8_t*>(Allocate(EfiBootServicesData, 64));
  EXPECT_EQ(reused, first);
  // The poison pattern from the release must be gone: reused memory carries the same fill as new
  // memory.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(reused[i], 0xAF) << "offset " << i;
  ASSERT_TRUE(fw.BlockAt(reused));
  EXPECT_EQ(fw.BlockAt(reused)->size, 64u);
  EXPECT_EQ(bs->FreePool(reused), EFI_SUCCESS);
}

TEST_F(PoolTest, MemoryTypes) {
  struct Case {
    std::uint32_t type;
    EFI_STATUS expected;
  };
  // Beside ordinary types the rows probe the edges of the accepted values: 0x70000000 is accepted
  // and 0x6FFFFFFF, one below, is not. The field is a plain 32-bit integer, so it can hold values
  // the enumeration does not name.
  const Case cases[] = {
      {EfiReservedMemoryType, EFI_SUCCESS},
      {EfiLoaderData, EFI_SUCCESS},
      {EfiBootServicesData, EFI_SUCCESS},
      {EfiRuntimeServicesData, EFI_SUCCESS},
      {10 /* EfiACPIMemoryNVS */, EFI_SUCCESS},
      {0x70000000 /* OEM */, EFI_SUCCESS},
      {0x80000000 /* OS loader */, EFI_SUCCESS},
      {EfiConventionalMemory, EFI_INVALID_PARAMETER},
      {14 /* EfiPersistentMemory */, EFI_INVALID_PARAMETER},
      {16, EFI_INVALID_PARAMETER},
      {0x6FFFFFFF, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    void* buffer = &fw;  // anything recognisable: a failed call leaves it alone
    EXPECT_EQ(bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(c.type), 8, &buffer), c.expected);
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(buffer, &fw);
    }
  }
  // Without a place to store the address the call is refused, although type and size are valid.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PoolTest, AnAllocationTheArenaCannotHoldFails) {
  void* buffer = &fw;
  // 2^40 bytes cannot fit below 4 GiB. The largest UINTN covers overflow: adding even 8 bytes of
  // overhead to it wraps to 7, which would look like a tiny request.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, UINTN{1} << 40, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, ~UINTN{0}, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, &fw);
  // Releasing null is answered with an error status and does not stop the run, unlike the foreign
  // addresses in PoolMisuseDeathTest.
  EXPECT_EQ(bs->FreePool(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PoolTest, HostBlocksAreUntracedAndNotListed) {
  // A host block can be looked up by address like any other, but it stays out of the trace and the
  // outstanding list, so it cannot upset a test that counts the driver's blocks.
  void* record = fw.HostAllocate(64);
  EXPECT_TRUE(fw.Trace().empty());
  EXPECT_TRUE(fw.OutstandingBlocks().empty());
  ASSERT_TRUE(fw.BlockAt(record));
  EXPECT_EQ(fw.BlockAt(record)->origin, "HostAllocate");
  fw.HostFree(record);
  EXPECT_FALSE(fw.BlockAt(record));
}

// Each case misuses the pool once; the report must come at that call and say what is wrong.
TEST(PoolMisuseDeathTest, ReportedAtOnce) {
  simtest::UseThreadsafeDeathTests();
  struct Case {
    const char* name;
    // Receives a fresh firmware for each case, so trace numbers in the reports start at 0: in the
    // double release the allocation is #0 and the first release #1.
    std::function<void(sim::Firmware&, EFI_BOOT_SERVICES*)> misuse;
    const char* report;
  };
  const Case cases[] = {
      {"double release",
       [](sim::Firmware&, EFI_BOOT_SERVICES* bs) {
         void* p = nullptr;
         bs->AllocatePool(EfiBootServicesData, 32, &p);
         bs->FreePool(p);
         bs->FreePool(p);
       },
       "FreePool\\(0x[0-9A-F]+\\) releases the 0x20-byte EfiBootServicesData block .* made by "
       "AllocatePool \\(trace #0\\) a second time; FreePool \\(trace #1\\) released it first"},
      {"foreign address",
       [](sim::Firmware&, EFI_BOOT_SERVICES* bs) {
         int local = 0;
         bs->FreePool(&local);
       },
       "FreePool\\(0x[0-9A-F]+\\) releases an address the pool never handed out"},
      {"address inside a block",
       [](sim::Firmware&, EFI_BOOT_SERVICES* bs) {
         void* p = nullptr;
         bs->AllocatePool(EfiBootServicesData, 32, &p);
         // The offset keeps the address 8-byte aligned, so alignment alone could not reveal that
         // it is not the start of the block.
         bs->FreePool(static_cast<std::uint8_t*>(p) + 8);
       },
       "never handed out: it lies inside the 0x20-byte EfiBootServicesData block"},
      {"overrun by one byte",
       [](sim::Firmware&, EFI_BOOT_SERVICES* bs) {
         void* p = nullptr;
         bs->AllocatePool(EfiBootServicesData, 5, &p);
         // The guard starts right behind the requested 5 bytes, not at the next multiple of 8, so
         // even a write at offset 5 is noticed. RawStore lets the damage reach FreePool where
         // AddressSanitizer would catch an ordinary store first.
         RawStore(static_cast<std::uint8_t*>(p) + 5, 0);
         bs->FreePool(p);
       },
       "the 0x5-byte .* was damaged, overrun: the guard byte at 0x[0-9A-F]+ \\(offset 0x5, past "
       "the end\\)"},
      {"underrun",
       [](sim::Firmware&, EFI_BOOT_SERVICES* bs) {
         void* p = nullptr;
         bs->AllocatePool(EfiBootServicesData, 8, &p);
         // The byte directly before the block is guarded as well; the damage is reported at the
         // release that follows.
         RawStore(static_cast<std::uint8_t*>(p) - 1, 0);
         bs->FreePool(p);
       },
       "was damaged, underrun"},
      {"overrun of a block never released",
       [](sim::Firmware&, EFI_BOOT_SERVICES* bs) {
         void* p = nullptr;
         bs->AllocatePool(EfiRuntimeServicesData, 16, &p);
         RawStore(static_cast<std::uint8_t*>(p) + 16, 0);
       },  // the report comes when the firmware goes away
       "at firmware shutdown: the 0x10-byte EfiRuntimeServicesData block .* overrun"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The firmware is created inside the statement so that it is also destroyed there, in the
    // child process. The case that never releases its block depends on this, since its report
    // comes from the shutdown.
    EXPECT_DEATH(
        {
          sim::Firmware fw;
          c.misuse(fw, fw.SystemTable()->BootServices);
        },
        c.report);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
// Used where the compiler answers through __has_feature instead of defining the macro tested
// above; with neither, the sanitizer counts as absent.
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// With AddressSanitizer the guards and released blocks are poisoned: the stray access itself
// is the report, before any release.
TEST(PoolPoisonDeathTest, StrayAccessesAreCaughtWhereTheyHappen) {
  // Decided at run time, so the code below is compiled in every build and the test shows up as
  // skipped rather than missing.
  if (!kAddressSanitizer) GTEST_SKIP() << "needs AddressSanitizer";
  simtest::UseThreadsafeDeathTests();
  // Offset 8 is the first byte behind the block. The volatile access keeps the compiler from
  // dropping a store whose value is never used.
  EXPECT_DEATH(
      {
        sim::Firmware fw;
        std::uint8_t* p = nullptr;
        fw.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 8,
                                                     reinterpret_cast<void**>(&p));
        *static_cast<volatile std::uint8_t*>(p + 8) = 1;
      },
      "use-after-poison");
  // Here a mere read of the released block is enough to be caught, before any later release could
  // examine its contents.
  EXPECT_DEATH(
      {
        sim::Firmware fw;
        std::uint8_t* p = nullptr;
        fw.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 8,
                                                     reinterpret_cast<void**>(&p));
        fw.SystemTable()->BootServices->FreePool(p);
        std::uint8_t value = *static_cast<volatile std::uint8_t*>(p);
        (void)value;
      },
      "use-after-poison");
  // Still caught after many other blocks have come and gone, as long as it is quarantined.
  EXPECT_DEATH(
      {
        sim::Firmware fw;
        EFI_BOOT_SERVICES* bs = fw.SystemTable()->BootServices;
        std::uint8_t* p = nullptr;
        bs->AllocatePool(EfiBootServicesData, 8, reinterpret_cast<void**>(&p));
        bs->FreePool(p);
        for (std::size_t i = 0; i + 1 < sim::kPoolQuarantineBlocks; ++i) {
          // The loop makes one release fewer than the quarantine holds: with a limit of 4 it runs
          // for i = 0, 1 and 2. One more would push the first block out, and its memory could then
          // be handed out again.
          void* other = nullptr;
          bs->AllocatePool(EfiBootServicesData, 8, &other);
          bs->FreePool(other);
        }
        std::uint8_t value = *static_cast<volatile std::uint8_t*>(p);
        (void)value;
      },
      "use-after-poison");
}

}  // namespace

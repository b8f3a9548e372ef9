// Memory above 4 GiB and AllocatePages as the driver sees them: where the pool and the pages of
// each kind of request lie, the max-address rule enforced, and page misuse reported at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "sim/firmware.h"
#include "tests/sim/sim_test_helpers.h"

namespace {

using simtest::RawStore;

constexpr std::uint64_t kFourGiB = 0x100000000;
constexpr std::uint64_t kPage = 0x1000;

sim::FirmwareOptions Memory(bool above4GiB) {
  sim::FirmwareOptions options;
  options.memoryAbove4GiB = above4GiB;
  return options;
}

TEST(MemoryAbove4GiB, ThePoolLiesAboveAndHostBlocksWithIt) {
  for (const bool above : {false, true}) {
    SCOPED_TRACE(above ? "memory above 4 GiB" : "memory below 4 GiB");
    sim::Firmware fw(Memory(above));
    void* block = nullptr;
    ASSERT_EQ(fw.SystemTable()->BootServices->AllocatePool(EfiRuntimeServicesData, 0x20, &block),
              EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) >= kFourGiB, above);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fw.HostAllocate(8)) >= kFourGiB, above);
    // Its bytes are readable as physical memory, as the tools read a table there.
    EXPECT_EQ(fw.ReadPhysical(reinterpret_cast<std::uintptr_t>(block), 0x20).size(), 0x20u);
  }
}

// Each request with where its pages must end: every byte at or below the address asked for
// with AllocateMaxAddress; anywhere for AllocateAnyPages, which takes the pool's memory.
TEST(AllocatePages, ServesEachRequestWhereItsRuleAllows) {
  struct Case {
    const char* name;
    bool above4GiB;
    EFI_ALLOCATE_TYPE type;
    EFI_PHYSICAL_ADDRESS max;  // AllocateMaxAddress: the highest address the pages may reach
    UINTN pages;
    EFI_STATUS status;
    bool expectAbove4GiB;
  };
  const Case cases[] = {
      {"below 4 GiB, any pages", false, AllocateAnyPages, 0, 3, EFI_SUCCESS, false},
      {"below 4 GiB, below 4 GiB", false, AllocateMaxAddress, 0xFFFFFFFF, 2, EFI_SUCCESS, false},
      {"above 4 GiB, any pages", true, AllocateAnyPages, 0, 1, EFI_SUCCESS, true},
      {"above 4 GiB, below 4 GiB", true, AllocateMaxAddress, 0xFFFFFFFF, 1, EFI_SUCCESS, false},
      {"above 4 GiB, below no limit", true, AllocateMaxAddress, ~0ull, 1, EFI_SUCCESS, true},
      {"no memory lies below the limit", false, AllocateMaxAddress, 0xFFFFF, 1, EFI_NOT_FOUND,
       false},
      {"more pages than any arena", true, AllocateMaxAddress, 0xFFFFFFFF, 1u << 20,
       EFI_OUT_OF_RESOURCES, false},
      {"no pages", false, AllocateAnyPages, 0, 0, EFI_INVALID_PARAMETER, false},
      {"a fixed address", false, AllocateAddress, 0x10000000, 1, EFI_NOT_FOUND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Firmware fw(Memory(c.above4GiB));
    EFI_PHYSICAL_ADDRESS memory = c.max;
    ASSERT_EQ(fw.SystemTable()->BootServices->AllocatePages(c.type, EfiRuntimeServicesData, c.pages,
                                                            &memory),
              c.status);
    if (c.status != EFI_SUCCESS) {
      EXPECT_TRUE(fw.OutstandingBlocks().empty());
      continue;
    }
    EXPECT_EQ(memory % kPage, 0u);
    EXPECT_EQ(memory >= kFourGiB, c.expectAbove4GiB);
    if (c.type == AllocateMaxAddress) {
      EXPECT_LE(memory + c.pages * kPage - 1, c.max);
    }
    const std::optional<sim::PoolBlock> block = fw.BlockAt(reinterpret_cast<void*>(memory));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->address, memory);
    EXPECT_EQ(block->size, c.pages * kPage);
    EXPECT_EQ(block->type, EfiRuntimeServicesData);
    EXPECT_EQ(block->origin, "AllocatePages");
    ASSERT_EQ(fw.SystemTable()->BootServices->FreePages(memory, c.pages), EFI_SUCCESS);
    EXPECT_FALSE(fw.BlockAt(reinterpret_cast<void*>(memory)));
  }
}

TEST(AllocatePages, TracesTheRequestAndItsPages) {
  sim::Firmware fw(Memory(true));
  EFI_PHYSICAL_ADDRESS memory = 0xFFFFFFFF;
  fw.SystemTable()->BootServices->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 2,
                                                &memory);
  fw.SystemTable()->BootServices->FreePages(memory, 2);
  ASSERT_EQ(fw.Trace().size(), 2u);
  char address[24];
  std::snprintf(address, sizeof address, "0x%llX", static_cast<unsigned long long>(memory));
  EXPECT_EQ(fw.Trace()[0].detail,
            "AllocateMaxAddress, EfiRuntimeServicesData, 2 page(s), max 0xFFFFFFFF => memory " +
                std::string(address));
  EXPECT_EQ(fw.Trace()[1].detail, "memory " + std::string(address) + ", 2 page(s)");
}

// Each case misuses pages once; the report comes at that call and says what is wrong.
TEST(PagesMisuseDeathTest, ReportedAtOnce) {
  simtest::UseThreadsafeDeathTests();
  const auto pages = [](EFI_BOOT_SERVICES* bs, UINTN count) {
    EFI_PHYSICAL_ADDRESS memory = 0xFFFFFFFF;
    bs->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, count, &memory);
    return memory;
  };
  struct Case {
    const char* name;
    std::function<void(EFI_BOOT_SERVICES*)> misuse;
    const char* report;
  };
  const Case cases[] = {
      {"another page count", [&](EFI_BOOT_SERVICES* bs) { bs->FreePages(pages(bs, 2), 1); },
       "FreePages\\(0x[0-9A-F]+, 1 page\\(s\\)\\) frees 1 page\\(s\\) of the 2-page "
       "EfiRuntimeServicesData allocation"},
      {"a second release",
       [&](EFI_BOOT_SERVICES* bs) {
         const EFI_PHYSICAL_ADDRESS memory = pages(bs, 1);
         bs->FreePages(memory, 1);
         bs->FreePages(memory, 1);
       },
       "a second time; FreePages \\(trace #1\\) freed it first"},
      {"pages released as pool",
       [&](EFI_BOOT_SERVICES* bs) { bs->FreePool(reinterpret_cast<void*>(pages(bs, 1))); },
       "releases the 1-page EfiRuntimeServicesData allocation .*, which FreePages frees"},
      {"pool released as pages",
       [](EFI_BOOT_SERVICES* bs) {
         void* p = nullptr;
         bs->AllocatePool(EfiRuntimeServicesData, 0x1000, &p);
         bs->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p) & ~0xFFFull, 1);
       },
       "frees memory AllocatePages never handed out"},
      {"an overrun into the guard page",
       [&](EFI_BOOT_SERVICES* bs) {
         const EFI_PHYSICAL_ADDRESS memory = pages(bs, 1);
         RawStore(reinterpret_cast<std::uint8_t*>(memory) + kPage, 0);
         bs->FreePages(memory, 1);
       },
       "was damaged, overrun: the guard page byte at 0x[0-9A-F]+ \\(offset 0x1000, past the "
       "end\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          sim::Firmware fw(Memory(true));
          c.misuse(fw.SystemTable()->BootServices);
        },
        c.report);
  }
}

}  // namespace

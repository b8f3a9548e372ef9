#include "fuzz/fake_firmware.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace fuzz {
namespace {

std::map<void*, EFI_MEMORY_TYPE>& Blocks() {
  static std::map<void*, EFI_MEMORY_TYPE> blocks;
  return blocks;
}
// With 2, two allocations succeed and the rest fail: zero is not counted down further.
long gRemaining = -1;

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (gRemaining == 0) return EFI_OUT_OF_RESOURCES;
  if (gRemaining > 0) --gRemaining;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  // The nonzero fill keeps a caller from finding zeroed memory by luck.
  std::memset(block, 0xAF, size);
  Blocks()[block] = type;
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID* buffer) {
  auto it = Blocks().find(buffer);
  if (it == Blocks().end()) std::abort();  // a release of something the pool never gave out
  Blocks().erase(it);
  std::free(buffer);
  return EFI_SUCCESS;
}

// Page allocations: {pages, type} by address. The heap lies above 4 GiB, so a driver that must
// keep a buffer below asks for pages there; they are mapped below 4 GiB (MAP_32BIT).
struct PageRun {
  UINTN pages;
  EFI_MEMORY_TYPE type;
};
std::map<EFI_PHYSICAL_ADDRESS, PageRun>& PageRuns() {
  static std::map<EFI_PHYSICAL_ADDRESS, PageRun> runs;
  return runs;
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                EFI_PHYSICAL_ADDRESS* memory) {
  if (gRemaining == 0) return EFI_OUT_OF_RESOURCES;
  if (gRemaining > 0) --gRemaining;
  if (memory == nullptr || pages == 0 || type == AllocateAddress) return EFI_INVALID_PARAMETER;
  const int below = type == AllocateMaxAddress && *memory < 0x100000000ULL ? MAP_32BIT : 0;
  void* run = mmap(nullptr, pages * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | below, -1, 0);
  if (run == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
  const auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(run);
  if (type == AllocateMaxAddress && address + pages * EFI_PAGE_SIZE - 1 > *memory) {
    munmap(run, pages * EFI_PAGE_SIZE);
    return EFI_NOT_FOUND;
  }
  std::memset(run, 0xAF, pages * EFI_PAGE_SIZE);
  PageRuns()[address] = PageRun{pages, memoryType};
  *memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto it = PageRuns().find(memory);
  // A release of pages never given out, or of another count of them.
  if (it == PageRuns().end() || it->second.pages != pages) std::abort();
  PageRuns().erase(it);
  munmap(reinterpret_cast<void*>(memory), pages * EFI_PAGE_SIZE);
  return EFI_SUCCESS;
}

VOID EFIAPI SetMem(VOID* buffer, UINTN size, UINT8 value) {
  std::memset(buffer, value, size);
}
VOID EFIAPI CopyMem(VOID* d, VOID* s, UINTN n) {
  std::memmove(d, s, n);
}

}  // namespace

FakeFirmware::FakeFirmware() {
  bootServices_.AllocatePool = AllocatePool;
  bootServices_.FreePool = FreePool;
  bootServices_.AllocatePages = AllocatePages;
  bootServices_.FreePages = FreePages;
  bootServices_.SetMem = SetMem;
  bootServices_.CopyMem = CopyMem;
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;
  gRemaining = -1;
}

FakeFirmware::~FakeFirmware() {
  for (auto& [block, type] : Blocks())
    std::free(block);
  Blocks().clear();
  for (auto& [address, run] : PageRuns())
    munmap(reinterpret_cast<void*>(address), run.pages * EFI_PAGE_SIZE);
  PageRuns().clear();
}

std::size_t FakeFirmware::OutstandingBootBlocks() const {
  std::size_t n = 0;
  // Blocks of other memory types are tracked but not counted here.
  for (auto& [block, type] : Blocks())
    n += type == EfiBootServicesData;
  return n;
}

void FakeFirmware::FailAllocationsAfter(long remaining) {
  gRemaining = remaining;
}

}  // namespace fuzz

/*
 * Pool services on the C heap: each block handed out is entered with its memory type in one
 * process-wide map, where a release looks it up. That map and the failure countdown are shared by
 * all instances, so constructing one cancels a pending failure and destroying one frees the blocks
 * still out.
 */
#include "fuzz/fake_firmware.h"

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

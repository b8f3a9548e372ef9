// The pool: an arena below 4 GiB, so that every address the driver keeps fits a 32-bit field;
// for a board whose memory lies above 4 GiB, a second arena at 32 TiB that then serves the pool
// and AllocateAnyPages, while pages asked for below an address under 4 GiB still come from the
// first (firmware_impl.h draws both).
//
// Blocks are carved one after the other. A released block is poisoned and stays in a
// quarantine, unusable, until kQuarantineBlocks later releases or kQuarantineBytes of later
// released memory push it out; only then is its memory reused (merged with free neighbours).
// A stale pointer used within that window therefore points at a released, poisoned block
// instead of someone else's data, and long runs still fit the arena. Each block carries a header
// and guard bytes on both sides (see the layout in firmware_impl.h). The guards are checked when
// the block is released and when the firmware goes away; with AddressSanitizer the header,
// the guards and every released block are poisoned, so a stray access is caught where it
// happens. Page allocations are carved from the top of an arena down, each with a guard page
// above it, and are never reused once released.
#include <sys/mman.h>

#include <cstring>
#include <new>

#include "sim/firmware_impl.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_POOL_ASAN 1
#endif
#endif

#ifdef SIM_POOL_ASAN
#include <sanitizer/asan_interface.h>
#define SIM_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define SIM_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define SIM_POISON(address, size) ((void)(address), (void)(size))
#define SIM_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace sim::internal {

namespace {

constexpr std::size_t kArenaSize = 512u << 20;
// Preferred place of the arena below 4 GiB: a fixed address keeps pool addresses, and so traces,
// the same from run to run. MAP_32BIT is the fallback when it is taken.
constexpr std::uintptr_t kArenaPreferredBase = 0x40000000;
// The arena above 4 GiB: 32 TiB lies far above AddressSanitizer's shadow (which takes the
// addresses from about 2 GiB to 16 TiB), so sanitized builds map it as others do.
constexpr std::uintptr_t kHighArenaPreferredBase = 0x200000000000;
constexpr std::uintptr_t kFourGiB = 0x100000000;
constexpr std::size_t kPageSize = 0x1000;

constexpr std::uint32_t kBlockMagic = 0x4C4F4F50;  // "POOL"
constexpr std::uint8_t kGuardByte = 0xFD;
constexpr std::uint8_t kFreshByte = 0xAF;     // new blocks: uninitialised reads show up
constexpr std::uint8_t kReleasedByte = 0xDF;  // released blocks
constexpr std::size_t kFrontGuardSize = 0x10;
constexpr std::size_t kMinBackGuardSize = 0x10;
constexpr std::size_t kBlockAlignment = 0x10;
// A free chunk is split when what is left could still hold a small block.
constexpr std::size_t kSmallestSplit = 0x40;

struct BlockHeader {
  std::uint32_t magic;
  std::uint32_t type;
  std::uint64_t size;
  std::uint64_t callIndex;
  const char* origin;
};
static_assert(sizeof(BlockHeader) == 0x20);
constexpr std::size_t kCallerOffset = sizeof(BlockHeader) + kFrontGuardSize;
static_assert(kCallerOffset % 8 == 0, "UEFI pool memory is 8-byte aligned");

std::size_t BackGuardSize(std::size_t size) {
  return kMinBackGuardSize + (kBlockAlignment - size % kBlockAlignment) % kBlockAlignment;
}

std::uint8_t* At(std::uintptr_t address) {
  return reinterpret_cast<std::uint8_t*>(address);
}

}  // namespace

bool Pool::Contains(std::uintptr_t address) const {
  for (const Arena& arena : arenas_) {
    const auto base = reinterpret_cast<std::uintptr_t>(arena.base);
    if (address >= base && address - base < kArenaSize) return true;
  }
  return false;
}

namespace {

// An anonymous arena at `preferred`, or null when that address is taken.
void* MapArenaAt(std::uintptr_t preferred) {
  void* mapped = mmap(reinterpret_cast<void*>(preferred), kArenaSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  if (mapped != reinterpret_cast<void*>(preferred)) {
    munmap(mapped, kArenaSize);
    return nullptr;
  }
  return mapped;
}

}  // namespace

Pool::Pool(bool above4GiB) {
  void* low = MapArenaAt(kArenaPreferredBase);
  if (low == nullptr) {
    low = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
  }
  if (low == MAP_FAILED) {
    ReportMisuse("cannot map the pool arena below 4 GiB: " + std::string(std::strerror(errno)));
  }
  arenas_.push_back(Arena{static_cast<std::uint8_t*>(low), 0,
                          reinterpret_cast<std::uintptr_t>(low) + kArenaSize});
  if (!above4GiB) return;
  void* high = MapArenaAt(kHighArenaPreferredBase);
  if (high == nullptr) {
    high = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (high == MAP_FAILED || reinterpret_cast<std::uintptr_t>(high) < kFourGiB) {
    ReportMisuse("cannot map the pool arena above 4 GiB: " + std::string(std::strerror(errno)));
  }
  arenas_.push_back(Arena{static_cast<std::uint8_t*>(high), 0,
                          reinterpret_cast<std::uintptr_t>(high) + kArenaSize});
}

Pool::~Pool() {
  // The shadow outlives the mapping: leave it clean for whatever is mapped here next (only the
  // parts ever carved can be poisoned).
  for (const Arena& arena : arenas_) {
    SIM_UNPOISON(arena.base, arena.used);
    const auto end = reinterpret_cast<std::uintptr_t>(arena.base) + kArenaSize;
    SIM_UNPOISON(At(arena.pagesLow), end - arena.pagesLow);
    munmap(arena.base, kArenaSize);
  }
}

bool Pool::ValidPoolType(std::uint32_t type) {
  constexpr std::uint32_t kMaxMemoryType = 16;  // EfiMaxMemoryType
  constexpr std::uint32_t kOemRangeStart = 0x70000000;
  if (type >= kOemRangeStart) return true;  // OEM and OS-loader ranges
  if (type >= kMaxMemoryType) return false;
  // Pool can hold neither free memory nor persistent or unaccepted memory.
  return type != EfiConventionalMemory && type != 14 && type != 15;
}

void* Pool::Allocate(EFI_MEMORY_TYPE type, std::size_t size, std::string_view origin,
                     std::size_t callIndex, bool host) {
  if (size > kArenaSize) return nullptr;
  const std::size_t needed = kCallerOffset + size + BackGuardSize(size);
  const std::uintptr_t start = Carve(needed);
  if (start == 0) return nullptr;
  std::size_t span = needed;
  if (auto chunk = freeByStart_.find(start); chunk != freeByStart_.end()) {
    span = chunk->second;
    TakeFreeChunk(start);
    if (span - needed >= kSmallestSplit) {
      AddFreeChunk(start + needed, span - needed);
      span = needed;
    }
  }
  const std::size_t backGuard = span - kCallerOffset - size;  // a reused chunk's slack too
  SIM_UNPOISON(At(start), span);
  const std::uintptr_t address = start + kCallerOffset;

  const char* originName = origins_.emplace(origin).first->c_str();
  BlockHeader header{kBlockMagic, type, size, callIndex, originName};
  std::memcpy(At(start), &header, sizeof header);
  std::memset(At(start + sizeof header), kGuardByte, kFrontGuardSize);
  std::memset(At(address), kFreshByte, size);
  std::memset(At(address + size), kGuardByte, backGuard);
  SIM_POISON(At(start), kCallerOffset);
  SIM_POISON(At(address + size), backGuard);

  Block block{PoolBlock{address, size, type, std::string(origin), callIndex},
              start,
              span,
              host,
              false,
              false,
              {}};
  blocks_.emplace(address, std::move(block));
  return At(address);
}

std::uintptr_t Pool::Carve(std::size_t span) {
  if (auto fit = freeBySpan_.lower_bound(span); fit != freeBySpan_.end()) return fit->second;
  Arena& arena = PoolArena();
  const auto start = reinterpret_cast<std::uintptr_t>(arena.base + arena.used);
  if (span > arena.pagesLow - start) return 0;
  arena.used += span;
  // Carved here and handed over as a free chunk, so Allocate has one path.
  freeByStart_.emplace(start, span);
  freeBySpan_.emplace(span, start);
  return start;
}

void Pool::AddFreeChunk(std::uintptr_t start, std::size_t span) {
  if (auto after = freeByStart_.find(start + span); after != freeByStart_.end()) {
    span += after->second;
    TakeFreeChunk(after->first);
  }
  if (auto after = freeByStart_.lower_bound(start); after != freeByStart_.begin()) {
    auto before = std::prev(after);
    if (before->first + before->second == start) {
      start = before->first;
      span += before->second;
      TakeFreeChunk(start);
    }
  }
  freeByStart_.emplace(start, span);
  freeBySpan_.emplace(span, start);
}

void Pool::TakeFreeChunk(std::uintptr_t start) {
  auto chunk = freeByStart_.find(start);
  auto [first, last] = freeBySpan_.equal_range(chunk->second);
  for (auto it = first; it != last; ++it) {
    if (it->second == start) {
      freeBySpan_.erase(it);
      break;
    }
  }
  freeByStart_.erase(chunk);
}

void Pool::TrimQuarantine() {
  while (quarantine_.size() > kQuarantineBlocks || quarantineBytes_ > kQuarantineBytes) {
    auto oldest = blocks_.find(quarantine_.front());
    quarantine_.pop_front();
    quarantineBytes_ -= oldest->second.span;
    const std::uintptr_t start = oldest->second.start;
    const std::size_t span = oldest->second.span;
    blocks_.erase(oldest);
    AddFreeChunk(start, span);  // still poisoned: nobody may touch it until it is handed out
  }
}

std::string Pool::Describe(const Block& block) const {
  const std::string what = block.pages ? std::to_string(block.info.size / kPageSize) + "-page " +
                                             MemoryTypeName(block.info.type) + " allocation"
                                       : HexText(block.info.size) + "-byte " +
                                             MemoryTypeName(block.info.type) + " block";
  return "the " + what + " at " + HexText(block.info.address) + " made by " + block.info.origin +
         (block.host ? "" : " (trace #" + std::to_string(block.info.callIndex) + ")");
}

void Pool::CheckGuards(const Block& block, std::string_view service) const {
  const std::uintptr_t address = block.info.address;
  const std::size_t size = block.info.size;
  if (block.pages) {
    SIM_UNPOISON(At(address + size), kPageSize);
    std::string damage;
    for (std::size_t i = 0; damage.empty() && i < kPageSize; ++i) {
      if (At(address + size)[i] != kGuardByte) {
        damage = "overrun: the guard page byte at " + HexText(address + size + i) + " (offset " +
                 HexText(size + i) + ", past the end) was overwritten";
      }
    }
    SIM_POISON(At(address + size), kPageSize);
    if (!damage.empty()) {
      ReportMisuse(std::string(service) + ": " + Describe(block) + " was damaged, " + damage);
    }
    return;
  }
  const std::size_t backGuard = block.span - kCallerOffset - size;
  SIM_UNPOISON(At(block.start), kCallerOffset);
  SIM_UNPOISON(At(address + size), backGuard);

  std::string damage;
  BlockHeader header;
  std::memcpy(&header, At(block.start), sizeof header);
  if (header.magic != kBlockMagic || header.size != size) {
    damage = "its header before " + HexText(address) + " was overwritten";
  }
  for (std::size_t i = 0; damage.empty() && i < kFrontGuardSize; ++i) {
    if (At(block.start + sizeof header)[i] != kGuardByte) {
      damage = "underrun: the guard byte at " + HexText(block.start + sizeof header + i) + " (" +
               std::to_string(static_cast<long>(i) - static_cast<long>(kFrontGuardSize)) +
               " from the start) was overwritten";
    }
  }
  for (std::size_t i = 0; damage.empty() && i < backGuard; ++i) {
    if (At(address + size)[i] != kGuardByte) {
      damage = "overrun: the guard byte at " + HexText(address + size + i) + " (offset " +
               HexText(size + i) + ", past the end) was overwritten";
    }
  }
  SIM_POISON(At(block.start), kCallerOffset);
  SIM_POISON(At(address + size), backGuard);
  if (!damage.empty()) {
    ReportMisuse(std::string(service) + ": " + Describe(block) + " was damaged, " + damage);
  }
}

void Pool::Release(void* pointer, std::string_view service, std::size_t callIndex) {
  const auto address = reinterpret_cast<std::uintptr_t>(pointer);
  const std::string call = std::string(service) + "(" + PointerText(pointer) + ")";
  auto found = blocks_.find(address);
  if (found == blocks_.end()) {
    std::string where;
    auto after = blocks_.upper_bound(address);
    if (after != blocks_.begin()) {
      const Block& before = std::prev(after)->second;
      if (address >= before.start && address < before.start + before.span) {
        where =
            ": it lies inside " + Describe(before) + (before.released ? ", which is released" : "");
      }
    }
    if (where.empty() && Contains(address)) where = ": it lies in the arena but in no block";
    ReportMisuse(call + " releases an address the pool never handed out" + where);
  }
  Block& block = found->second;
  if (block.released) {
    ReportMisuse(call + " releases " + Describe(block) + " a second time; " + block.releasedBy +
                 " released it first");
  }
  if (block.pages) ReportMisuse(call + " releases " + Describe(block) + ", which FreePages frees");
  CheckGuards(block, call);

  block.released = true;
  block.releasedBy = std::string(service) + " (trace #" + std::to_string(callIndex) + ")";
  SIM_UNPOISON(At(block.start), block.span);
  std::memset(At(block.start), kReleasedByte, block.span);
  SIM_POISON(At(block.start), block.span);
  quarantine_.push_back(address);
  quarantineBytes_ += block.span;
  TrimQuarantine();
}

EFI_STATUS Pool::AllocatePages(EFI_MEMORY_TYPE type, std::size_t pages, std::uintptr_t highest,
                               std::size_t callIndex, std::uintptr_t* address) {
  bool below = false;
  // Top down, as firmware hands out pages: the highest arena whose free pages all lie below.
  for (auto arena = arenas_.rbegin(); arena != arenas_.rend(); ++arena) {
    if (arena->pagesLow - 1 > highest) continue;
    below = true;
    const auto floor = reinterpret_cast<std::uintptr_t>(arena->base) + arena->used;
    // One page more than asked for: the guard page above them.
    if (arena->pagesLow < floor || (arena->pagesLow - floor) / kPageSize < pages + 1) continue;
    const std::size_t size = pages * kPageSize;
    const std::uintptr_t start = arena->pagesLow - size - kPageSize;
    arena->pagesLow = start;
    SIM_UNPOISON(At(start), size + kPageSize);
    std::memset(At(start), kFreshByte, size);
    std::memset(At(start + size), kGuardByte, kPageSize);
    SIM_POISON(At(start + size), kPageSize);
    Block block{PoolBlock{start, size, type, "AllocatePages", callIndex},
                start,
                size + kPageSize,
                false,
                true,
                false,
                {}};
    blocks_.emplace(start, std::move(block));
    *address = start;
    return EFI_SUCCESS;
  }
  return below ? EFI_OUT_OF_RESOURCES : EFI_NOT_FOUND;
}

void Pool::ReleasePages(std::uintptr_t address, std::size_t pages, std::size_t callIndex) {
  const std::string call =
      "FreePages(" + HexText(address) + ", " + std::to_string(pages) + " page(s))";
  auto found = blocks_.find(address);
  if (found == blocks_.end() || !found->second.pages) {
    ReportMisuse(call + " frees memory AllocatePages never handed out" +
                 (found != blocks_.end() ? ": it is " + Describe(found->second) : ""));
  }
  Block& block = found->second;
  if (block.released) {
    ReportMisuse(call + " frees " + Describe(block) + " a second time; " + block.releasedBy +
                 " freed it first");
  }
  if (pages * kPageSize != block.info.size) {
    ReportMisuse(call + " frees " + std::to_string(pages) + " page(s) of " + Describe(block));
  }
  CheckGuards(block, call);
  block.released = true;
  block.releasedBy = "FreePages (trace #" + std::to_string(callIndex) + ")";
  SIM_UNPOISON(At(block.start), block.span);
  std::memset(At(block.start), kReleasedByte, block.span);
  SIM_POISON(At(block.start), block.span);
}

std::vector<PoolBlock> Pool::Outstanding() const {
  std::vector<PoolBlock> live;
  for (const auto& [address, block] : blocks_) {
    if (!block.released && !block.host) live.push_back(block.info);
  }
  return live;
}

std::optional<PoolBlock> Pool::BlockAt(std::uintptr_t address) const {
  auto after = blocks_.upper_bound(address);
  if (after == blocks_.begin()) return std::nullopt;
  const Block& block = std::prev(after)->second;
  const bool inside =
      address == block.info.address || address - block.info.address < block.info.size;
  if (block.released || !inside) return std::nullopt;
  return block.info;
}

void Pool::CheckLiveGuards() const {
  for (const auto& [address, block] : blocks_) {
    if (!block.released) CheckGuards(block, "at firmware shutdown");
  }
}

// ---- firmware_internal.h ------------------------------------------------------------------------

void* PoolAllocate(EFI_MEMORY_TYPE type, std::size_t size, std::string_view origin) {
  Firmware::Impl& impl = CurrentImpl();
  return impl.pool.Allocate(type, size, origin, impl.trace.CurrentIndex(), false);
}

// ---- Boot services ------------------------------------------------------------------------------

namespace services {

EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  Firmware::Impl& impl = CurrentImpl();
  CallScope call("AllocatePool", MemoryTypeName(PoolType) + ", size " + HexText(Size));
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  if (Buffer == nullptr || !Pool::ValidPoolType(PoolType)) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  void* block =
      impl.pool.Allocate(PoolType, Size, "AllocatePool", impl.trace.CurrentIndex(), false);
  if (block == nullptr) return call.Finish(EFI_OUT_OF_RESOURCES);
  *Buffer = block;
  return call.Finish(EFI_SUCCESS, "buffer " + PointerText(block));
}

EFI_STATUS FreePool(VOID* Buffer) {
  Firmware::Impl& impl = CurrentImpl();
  CallScope call("FreePool", PointerText(Buffer));
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  if (Buffer == nullptr) return call.Finish(EFI_INVALID_PARAMETER);
  impl.pool.Release(Buffer, "FreePool", impl.trace.CurrentIndex());
  return call.Finish(EFI_SUCCESS);
}

namespace {

std::string AllocateTypeName(EFI_ALLOCATE_TYPE type) {
  switch (type) {
    case AllocateAnyPages:
      return "AllocateAnyPages";
    case AllocateMaxAddress:
      return "AllocateMaxAddress";
    case AllocateAddress:
      return "AllocateAddress";
  }
  return HexText(type);
}

}  // namespace

EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                         EFI_PHYSICAL_ADDRESS* Memory) {
  Firmware::Impl& impl = CurrentImpl();
  std::string detail = AllocateTypeName(Type) + ", " + MemoryTypeName(MemoryType) + ", " +
                       std::to_string(Pages) + " page(s)";
  if (Type == AllocateMaxAddress && Memory != nullptr) detail += ", max " + HexText(*Memory);
  CallScope call("AllocatePages", detail);
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  if (Memory == nullptr || Pages == 0 || Type > AllocateAddress ||
      !Pool::ValidPoolType(MemoryType)) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // Pages at a fixed address are not handed out by this firmware: it has none set aside.
  if (Type == AllocateAddress) return call.Finish(EFI_NOT_FOUND);
  if (Pages > kArenaSize / kPageSize) return call.Finish(EFI_OUT_OF_RESOURCES);
  // AllocateMaxAddress: every byte of the pages at or below *Memory.
  const std::uintptr_t highest =
      Type == AllocateMaxAddress ? static_cast<std::uintptr_t>(*Memory) : UINTPTR_MAX;
  std::uintptr_t address = 0;
  const EFI_STATUS status =
      impl.pool.AllocatePages(MemoryType, Pages, highest, impl.trace.CurrentIndex(), &address);
  if (EFI_ERROR(status)) return call.Finish(status);
  *Memory = address;
  return call.Finish(EFI_SUCCESS, "memory " + HexText(address));
}

EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  Firmware::Impl& impl = CurrentImpl();
  CallScope call("FreePages",
                 "memory " + HexText(Memory) + ", " + std::to_string(Pages) + " page(s)");
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  if (Memory % kPageSize != 0 || Pages == 0) return call.Finish(EFI_INVALID_PARAMETER);
  impl.pool.ReleasePages(static_cast<std::uintptr_t>(Memory), Pages, impl.trace.CurrentIndex());
  return call.Finish(EFI_SUCCESS);
}

}  // namespace services

}  // namespace sim::internal

namespace sim {

std::vector<PoolBlock> Firmware::OutstandingBlocks() const {
  return impl_->pool.Outstanding();
}

std::vector<PoolBlock> Firmware::OutstandingBlocks(EFI_MEMORY_TYPE type) const {
  std::vector<PoolBlock> blocks;
  for (PoolBlock& block : impl_->pool.Outstanding()) {
    if (block.type == type) blocks.push_back(std::move(block));
  }
  return blocks;
}

std::optional<PoolBlock> Firmware::BlockAt(const void* address) const {
  return impl_->pool.BlockAt(reinterpret_cast<std::uintptr_t>(address));
}

void* Firmware::HostAllocate(std::size_t size, EFI_MEMORY_TYPE type) {
  void* block =
      impl_->pool.Allocate(type, size, "HostAllocate", impl_->trace.Entries().size(), true);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Firmware::HostFree(void* address) {
  impl_->pool.Release(address, "HostFree", impl_->trace.Entries().size());
}

}  // namespace sim

#include "bench/bench_firmware.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/core/table_state.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/kept_firmware.h"

namespace bench {
namespace {

// The pool lies below 4 GiB, as a firmware's pool that the 2.x entry point's 32-bit table
// address can name: a pool above would send every edit through pages below 4 GiB
// (docs/entry-points.md), which is not what these benchmarks measure. It is an arena of its own
// (MAP_32BIT), carved from the bottom, whose blocks carry their size in a 16-byte header and are
// reused by size, as a firmware pool reuses what it got back.
class LowPool {
 public:
  void* Allocate(std::size_t size) {
    const std::size_t rounded = (size + kHeader - 1) / kHeader * kHeader;
    auto& reusable = free_[rounded];
    std::uint8_t* block = nullptr;
    if (!reusable.empty()) {
      block = reusable.back();
      reusable.pop_back();
    } else {
      if (arena_ == nullptr) Map();
      if (rounded + kHeader > kArenaSize - used_) return nullptr;
      block = arena_ + used_ + kHeader;
      used_ += rounded + kHeader;
      std::memcpy(block - kHeader, &rounded, sizeof rounded);
    }
    return block;
  }
  void Release(void* buffer) {
    auto* block = static_cast<std::uint8_t*>(buffer);
    std::size_t rounded = 0;
    std::memcpy(&rounded, block - kHeader, sizeof rounded);
    free_[rounded].push_back(block);
  }

 private:
  static constexpr std::size_t kArenaSize = std::size_t{512} << 20;
  static constexpr std::size_t kHeader = 16;
  void Map() {
    void* mapped = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("cannot map the pool below 4 GiB");
    arena_ = static_cast<std::uint8_t*>(mapped);
  }
  std::uint8_t* arena_ = nullptr;
  std::size_t used_ = 0;
  std::unordered_map<std::size_t, std::vector<std::uint8_t*>> free_;
};

LowPool gPool;

EFI_STATUS EFIAPI LowPoolAllocate(EFI_MEMORY_TYPE /*type*/, UINTN size, VOID** buffer) {
  *buffer = gPool.Allocate(size == 0 ? 1 : size);
  return *buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID* buffer) {
  gPool.Release(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NoLock(EFI_LEGACY_REGION2_PROTOCOL* /*This*/, UINT32 /*Start*/, UINT32 /*Length*/,
                         UINT32* /*Granularity*/) {
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES gBootServices{};
EFI_LEGACY_REGION2_PROTOCOL gLegacyRegion{};

void InstallFirmware() {
  // A firmware pool hands out memory it already has: keep glibc from returning freed blocks to
  // the system (and faulting them back in during the next edit) or mapping large ones afresh.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  ResetDriverState();
  ResetKeptFirmware();
  gBootServices.AllocatePool = LowPoolAllocate;
  gBootServices.FreePool = FreePool;
  gLegacyRegion.Lock = NoLock;
  gLegacyRegion.UnLock = NoLock;
  gFirmware.BootServices = &gBootServices;
}

std::uint8_t* Allocate(std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(std::malloc(n));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

Bytes RealisticTable(std::size_t bytes) {
  const std::size_t limit = bytes < 0xFFFF - kEditRoom ? bytes : 0xFFFF - kEditRoom;
  // A PCIe slot (SMBIOS 2.6 layout, 0x11 bytes) and a DDR3 memory device (2.7 layout, 0x22
  // bytes), their string fields numbered as a board's image numbers them.
  const Bytes slotFields{0x01, 0xA5, 0x0D, 0x04, 0x03, 0x01, 0x00,
                         0x04, 0x01, 0x00, 0x00, 0x01, 0x00};
  Bytes deviceFields(0x22 - 4, 0x00);
  deviceFields[0x10 - 4] = 1;  // device locator
  deviceFields[0x11 - 4] = 2;  // bank locator
  deviceFields[0x17 - 4] = 3;  // manufacturer
  deviceFields[0x18 - 4] = 4;  // serial number
  support::Table table;
  Bytes out = table.Build();
  const std::size_t end = 6;
  for (std::uint16_t handle = 0;; ++handle) {
    std::string n = std::to_string(handle / 2);
    Bytes next = handle % 2 == 0
                     ? support::Structure(9, handle, slotFields, {"PCIE_SLOT_" + n, "J" + n})
                     : support::Structure(17, handle, deviceFields,
                                          {"DIMM_" + n, "BANK " + n, "Samsung", "0x" + n + "A1"});
    if (out.size() + next.size() + end > limit) break;
    table.AddRaw(next);
    out.insert(out.end(), next.begin(), next.end());
  }
  return table.End().Build();
}

Bytes MemoryDeviceRecord() {
  Bytes fields(0x22 - 4, 0x00);
  fields[0x10 - 4] = 1;
  fields[0x11 - 4] = 2;
  return support::Structure(17, 0, fields, {"DIMM_ADDED", "BANK 9"});
}

Bytes EmptyTable() {
  return support::Table().End().Build();
}

LiveTable::LiveTable(const Bytes& table, std::size_t freeSpace, bool legacy)
    : pristine_(table), area_(nullptr), capacity_(table.size() + freeSpace), startUp_(nullptr) {
  InstallFirmware();
  if (legacy) {
    if (capacity_ > 0xFFFF) throw std::invalid_argument("area larger than 65535 bytes");
    area_ = Allocate(capacity_);
    gFirmware.LegacyRegion = &gLegacyRegion;
  }
  Load();
  SeedProducers(nullptr);
}

LiveTable::~LiveTable() {
  Unload();
  std::free(area_);
  ResetDriverState();
  ResetKeptFirmware();
}

void LiveTable::Load() {
  image_ = pristine_;
  if (EFI_ERROR(CopyEntryPointTemplate()) ||
      EFI_ERROR(AdoptTableImage(image_.data(), static_cast<UINT16>(image_.size())))) {
    throw std::bad_alloc();
  }
  startUp_ = gDriver.Core.Table.Base;
  if (area_ != nullptr) {
    // As ready-to-boot leaves it: the bytes in the area, the pool buffer released.
    std::memcpy(area_, startUp_, image_.size());
    SettleTableInLegacyArea(area_, static_cast<UINT16>(capacity_));
    startUp_ = nullptr;
  }
  RefreshCurrentEntryPoints();
}

void LiveTable::Unload() {
  // What the driver holds besides the area: an edited buffer, the start-up buffer (which no
  // edit releases) and the entry point copy (AbandonLoadedImage releases it).
  UINT8* live = gDriver.Core.Table.Base;
  if (area_ == nullptr && live != startUp_) gPool.Release(live);
  if (startUp_ != nullptr) gPool.Release(startUp_);
  startUp_ = nullptr;
  AbandonLoadedImage();
}

void LiveTable::Reset() {
  Unload();
  Load();
}

}  // namespace bench

#include "sim/invariants.h"

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "driver/platform/uefi_guids.h"

namespace sim {

namespace {

constexpr std::size_t kEntryPointLength = 0x1F;
constexpr std::size_t kSmbios3EntryPointLength = 0x18;

std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << value;
  return out.str();
}

// Subtracting from the end, not adding to the address, keeps a large length from wrapping. The end
// address itself passes with length 0, and OwnedBytes then returns 0 for it.
bool InLegacyRegion(std::uintptr_t address, std::size_t length) {
  return address >= kLegacyRegionBase && address <= kLegacyRegionEnd &&
         length <= kLegacyRegionEnd - address;
}

// How many bytes from `address` belong to someone: the rest of the legacy region, or the rest of
// the live pool block holding it; 0 when the address is nobody's.
std::size_t OwnedBytes(const Firmware& fw, std::uintptr_t address) {
  if (InLegacyRegion(address, 0)) return kLegacyRegionEnd - address;
  const std::optional<PoolBlock> block = fw.BlockAt(reinterpret_cast<const void*>(address));
  if (!block) return 0;
  // Counts from address, not from the block's start: 0x1040 in a block of 0x100 bytes at 0x1000
  // leaves 0xC0.
  return block->address + block->size - address;
}

std::uint16_t U16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t U32(const std::uint8_t* p) {
  return U16(p) | static_cast<std::uint32_t>(U16(p + 2)) << 16;
}

// The SMBIOS 3 configuration table's entry point, when it is installed and someone owns its 24
// bytes; null otherwise.
const std::uint8_t* PublishedSmbios3EntryPoint(const Firmware& fw) {
  const auto* ep = static_cast<const std::uint8_t*>(fw.ConfigurationTable(kSmbios3TableGuid));
  if (ep == nullptr ||
      OwnedBytes(fw, reinterpret_cast<std::uintptr_t>(ep)) < kSmbios3EntryPointLength) {
    return nullptr;
  }
  return ep;
}

// The table as the SMBIOS configuration table's entry point names it; base null when there is
// no readable entry point.
DriverView PublishedView(const Firmware& fw) {
  DriverView view;
  view.fromDriverState = false;
  const auto* ep = static_cast<const std::uint8_t*>(fw.ConfigurationTable(kSmbiosTableGuid));
  if (ep == nullptr || OwnedBytes(fw, reinterpret_cast<std::uintptr_t>(ep)) < kEntryPointLength) {
    return view;
  }
  const std::uintptr_t table = U16(ep + 0x18) | static_cast<std::uintptr_t>(U16(ep + 0x1A)) << 16;
  view.base = reinterpret_cast<const std::uint8_t*>(table);
  view.bufferLength = U16(ep + 0x16);
  view.inLegacyRegion = InLegacyRegion(table, 0);
  view.entryPoint = ep;
  view.entryPoint3 = PublishedSmbios3EntryPoint(fw);
  return view;
}

// The published view of a driver that publishes no 2.x entry point: the table the SMBIOS 3
// entry point names, its maximum size taken as the buffer.
DriverView PublishedSmbios3View(const Firmware& fw) {
  DriverView view;
  view.fromDriverState = false;
  const std::uint8_t* ep = PublishedSmbios3EntryPoint(fw);
  if (ep == nullptr) return view;
  const std::uintptr_t table = U32(ep + 0x10) | static_cast<std::uintptr_t>(U32(ep + 0x14)) << 32;
  const std::uint32_t size = U32(ep + 0x0C);
  view.base = reinterpret_cast<const std::uint8_t*>(table);
  view.bufferLength = static_cast<std::uint16_t>(size > 0xFFFF ? 0xFFFF : size);
  view.inLegacyRegion = InLegacyRegion(table, 0);
  view.entryPoint3 = ep;
  return view;
}

// The SMBIOS 3 entry points to check: the one in use and the one the SMBIOS 3 configuration
// table names, when it is another; each only where someone owns its 24 bytes.
void AddSmbios3EntryPoints(const Firmware& fw, const DriverView& view,
                           std::vector<EntryPointToCheck>* entryPoints,
                           std::vector<std::string>* violations) {
  const auto owned = [&](const char* which, const std::uint8_t* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (OwnedBytes(fw, at) < kSmbios3EntryPointLength) {
      violations->push_back(std::string(which) + " at " + Hex(at) + " lies in memory nobody owns");
    } else {
      entryPoints->push_back({which, address, true});
    }
  };
  if (view.entryPoint3 != nullptr) owned("the SMBIOS 3 entry point in use", view.entryPoint3);
  if (void* published = fw.ConfigurationTable(kSmbios3TableGuid);
      published != nullptr && published != view.entryPoint3) {
    owned("the SMBIOS 3 configuration table's entry point",
          static_cast<const std::uint8_t*>(published));
  }
}

void CheckPool(const Firmware& fw, std::size_t allowed, std::vector<std::string>* violations) {
  const std::vector<PoolBlock> blocks = fw.OutstandingBlocks(EfiBootServicesData);
  // The allowance is only a number, so once it is exceeded the line lists every block, those held
  // on purpose included.
  if (blocks.size() <= allowed) return;
  std::string list;
  for (const PoolBlock& block : blocks) {
    list += (list.empty() ? "" : ", ") + Hex(block.size) + " bytes at " + Hex(block.address) +
            " from " + block.origin + " (trace #" + std::to_string(block.callIndex) + ")";
  }
  violations->push_back(std::to_string(blocks.size()) +
                        " boot-services pool blocks outstanding: " + list);
}

void CheckLocks(const Firmware& fw, std::vector<std::string>* violations) {
  std::string open;
  for (std::uintptr_t page = kLegacyRegionBase; page < kLegacyRegionEnd; page += kLegacyPageSize) {
    if (!fw.IsLocked(page)) open += (open.empty() ? "" : ", ") + Hex(page);
  }
  if (!open.empty()) violations->push_back("legacy region pages left unlocked: " + open);
}

}  // namespace

std::vector<std::string> CheckInvariants(const Firmware& fw, const InvariantOptions& options) {
  std::vector<std::string> violations;
  DriverView view = ReadDriverView();
  if (view.base == nullptr) view = PublishedView(fw);
  if (view.base == nullptr) view = PublishedSmbios3View(fw);
  if (view.base != nullptr) {
    const auto base = reinterpret_cast<std::uintptr_t>(view.base);
    std::size_t limit = view.bufferLength;
    if (view.inLegacyRegion) {
      if (!InLegacyRegion(base, view.bufferLength)) {
        violations.push_back("the legacy table's area " + Hex(base) + "+" + Hex(view.bufferLength) +
                             " leaves the legacy region");
        limit = InLegacyRegion(base, 0) ? kLegacyRegionEnd - base : 0;
      }
    } else {
      const std::optional<PoolBlock> block = fw.BlockAt(view.base);
      if (!block || block->address != base || block->type != EfiRuntimeServicesData) {
        violations.push_back("the table at " + Hex(base) +
                             " is not the start of a live runtime-services pool block");
      }
      const std::size_t owned = OwnedBytes(fw, base);
      if (owned < limit) {
        violations.push_back("the table's buffer of " + Hex(limit) + " bytes at " + Hex(base) +
                             " is larger than the " + Hex(owned) + " bytes its owner holds");
        limit = owned;
      }
    }
    // Entry points are checked only where someone owns all 31 bytes.
    std::vector<EntryPointToCheck> entryPoints;
    const auto owned = [&](const char* which, const std::uint8_t* address) {
      const auto at = reinterpret_cast<std::uintptr_t>(address);
      if (address == nullptr || OwnedBytes(fw, at) < kEntryPointLength) {
        violations.push_back(std::string(which) + " at " + Hex(at) + " lies in memory nobody owns");
      } else {
        entryPoints.push_back({which, address});
      }
    };
    if (view.entryPoint != nullptr) owned("the entry point in use", view.entryPoint);
    AddSmbios3EntryPoints(fw, view, &entryPoints, &violations);
    if (void* published = fw.ConfigurationTable(kSmbiosTableGuid);
        published != nullptr && published != view.entryPoint) {
      owned("the configuration table's entry point", static_cast<const std::uint8_t*>(published));
    }
    for (std::string& v :
         CheckTableState(view, limit, entryPoints, options.registryOnlyTableHandles)) {
      violations.push_back(std::move(v));
    }
  }
  CheckPool(fw, options.allowedBootBlocks, &violations);
  if (options.legacyRegionLocked) CheckLocks(fw, &violations);
  return violations;
}

}  // namespace sim

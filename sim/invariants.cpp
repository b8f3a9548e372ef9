#include "sim/invariants.h"

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "driver/core/driver_state.h"
#include "driver/platform/driver_settings.h"

namespace sim {

namespace {

constexpr std::size_t kEntryPointLength = 0x1F;
constexpr std::size_t kSmbios3EntryPointLength = 0x18;
constexpr std::uint64_t kFourGiB = 0x100000000;
constexpr std::uint16_t kEnumerationHandle = 0xFFFE;
// CheckRegistry also takes this value as the mark of an empty slot, so it can never count as a
// registered handle.
constexpr std::uint16_t kReservedHandle = 0xFFFF;
constexpr std::uint8_t kEndOfTableType = 127;

// The 64-bit parameter makes byte arguments print as numbers and not as characters: a length byte
// of 0x1E gives "0x1E".
std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << value;
  return out.str();
}

// Reads byte by byte, low byte first, because structures can start at odd addresses; bytes 34 12
// give 0x1234.
std::uint16_t U16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(U16(p) | static_cast<std::uint32_t>(U16(p + 2)) << 16);
}

// The sum wraps at 256, so bytes balanced by their checksum byte give 0: 0xF0 + 0x10 is 0x100,
// kept as 0x00.
std::uint8_t ByteSum(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return sum;
}

// The table as a walk within `limit` bytes finds it.
struct WalkResult {
  bool complete = false;    // reached an end-of-table structure inside the limit
  std::size_t used = 0;     // bytes through the end-of-table structure
  std::size_t count = 0;    // structures, the end-of-table structure included
  std::size_t largest = 0;  // largest span before the end-of-table structure
  // Means something only when complete is true, since 0 is also an ordinary handle.
  std::uint16_t endHandle = 0;
  std::vector<std::uint16_t> handles;
};

// Finds each next structure by measuring the current one, so it has to stop at the first break:
// the next start is then unknown. What was counted before the break stays in the result. base must
// be readable for limit bytes.
WalkResult WalkTable(const std::uint8_t* base, std::size_t limit,
                     std::vector<std::string>* violations) {
  WalkResult walk;
  std::size_t at = 0;
  for (;;) {
    // limit < 4 is tested first because limit - 4 is unsigned: a limit of 2 would wrap to a huge
    // value and let the header be read past the buffer.
    if (limit < 4 || at > limit - 4) {
      violations->push_back("the table runs past its " + Hex(limit) +
                            "-byte buffer without an end-of-table structure (structure at "
                            "offset " +
                            Hex(at) + ")");
      return walk;
    }
    const std::uint8_t* s = base + at;
    const std::uint8_t type = s[0];
    const std::uint8_t length = s[1];
    const std::uint16_t handle = U16(s + 2);
    if (length < 4) {
      violations->push_back("the structure at offset " + Hex(at) + " (type " +
                            std::to_string(type) + ") has Length " + std::to_string(length));
      return walk;
    }
    // The strings begin right after the Length bytes and end at two zero bytes in a row. A
    // structure with no strings has just the pair: Length 4 at offset 0, then 00 00, leaves p at 4
    // and gives a span of 6.
    std::size_t p = at + length;
    while (p + 1 < limit && !(base[p] == 0 && base[p + 1] == 0))
      ++p;
    // Also catches a Length that reaches beyond the buffer: with limit 64, offset 60 and Length
    // 10, p starts at 70 and the loop reads nothing.
    if (p + 1 >= limit) {
      violations->push_back("the string-set of the structure at offset " + Hex(at) + " (type " +
                            std::to_string(type) + ", handle " + Hex(handle) +
                            ") does not end inside the " + Hex(limit) + "-byte buffer");
      return walk;
    }
    const std::size_t span = p + 2 - at;
    walk.handles.push_back(handle);
    ++walk.count;
    // The end structure is already in handles and count here, but its span stays out of largest.
    if (type == kEndOfTableType) {
      walk.complete = true;
      walk.used = at + span;
      walk.endHandle = handle;
      return walk;
    }
    if (span > walk.largest) walk.largest = span;
    at += span;
  }
}

void CheckHandles(const WalkResult& walk, std::vector<std::string>* violations) {
  std::map<std::uint16_t, std::size_t> seen;
  for (std::uint16_t handle : walk.handles) {
    if (handle == kEnumerationHandle || handle == kReservedHandle) {
      violations->push_back("a structure holds the reserved handle " + Hex(handle));
    }
    // Testing for exactly 2 reports a shared handle once: three holders count 1, 2, 3 and give one
    // line.
    if (++seen[handle] == 2) {
      violations->push_back("handle " + Hex(handle) + " is held by more than one structure");
    }
  }
}

// The 31 bytes at `address` name the table at `base` as the walk found it.
void CheckEntryPoint(const char* which, const std::uint8_t* address, const std::uint8_t* base,
                     const WalkResult& walk, std::vector<std::string>* violations) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const std::string name = std::string(which) + " at " + Hex(at);
  const std::uint8_t* ep = address;
  if (std::memcmp(ep, "_SM_", 4) != 0 || std::memcmp(ep + 0x10, "_DMI_", 5) != 0) {
    violations->push_back(name + " lacks its anchors");
  }
  if (ep[0x05] != kEntryPointLength) {
    violations->push_back(name + " has length " + Hex(ep[0x05]));
  }
  // These 31 bytes include the 15 summed next, so a single changed byte from offset 0x10 on breaks
  // both sums.
  if (ByteSum(ep, kEntryPointLength) != 0) violations->push_back(name + ": checksum broken");
  if (ByteSum(ep + 0x10, 15) != 0) {
    violations->push_back(name + ": intermediate checksum broken");
  }
  // The entry point has 32 bits for the address, so the low 32 bits of base are what is compared.
  const auto tableAddress = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base));
  if (U32(ep + 0x18) != tableAddress) {
    violations->push_back(name + " names the table at " + Hex(U32(ep + 0x18)) + ", it is at " +
                          Hex(tableAddress));
  }
  // After a broken walk used is still 0, and count and largest cover only the part before the
  // break.
  if (!walk.complete) return;
  if (U16(ep + 0x16) != walk.used) {
    violations->push_back(name + " gives table length " + std::to_string(U16(ep + 0x16)) +
                          ", the table uses " + std::to_string(walk.used));
  }
  if (U16(ep + 0x1C) != walk.count) {
    violations->push_back(name + " counts " + std::to_string(U16(ep + 0x1C)) +
                          " structures, the table has " + std::to_string(walk.count));
  }
  if (U16(ep + 0x08) != walk.largest) {
    violations->push_back(name + " gives largest structure " + std::to_string(U16(ep + 0x08)) +
                          ", the largest is " + std::to_string(walk.largest));
  }
}

// A 2.x entry point's 32-bit table address is the table's whole address: the table lies wholly
// below 4 GiB, where an operating system reading that address finds it.
void CheckTableBelow4GiB(const char* which, const std::uint8_t* address, const std::uint8_t* base,
                         const WalkResult& walk, std::vector<std::string>* violations) {
  const auto table = reinterpret_cast<std::uintptr_t>(base);
  const std::uint64_t end = std::uint64_t{table} + (walk.complete ? walk.used : 1);
  if (end > kFourGiB) {
    violations->push_back(std::string(which) + " at " +
                          Hex(reinterpret_cast<std::uintptr_t>(address)) +
                          " names a table that lies at " + Hex(table) +
                          ", beyond the 4 GiB its 32-bit address reaches");
  }
}

// The 24 bytes at `address` are an SMBIOS 3 entry point naming the table at `base` as the walk
// found it: its whole address, and its length in use as the maximum size.
void CheckSmbios3EntryPoint(const char* which, const std::uint8_t* address,
                            const std::uint8_t* base, const WalkResult& walk,
                            std::vector<std::string>* violations) {
  const std::string name =
      std::string(which) + " at " + Hex(reinterpret_cast<std::uintptr_t>(address));
  const std::uint8_t* ep = address;
  if (std::memcmp(ep, "_SM3_", 5) != 0) violations->push_back(name + " lacks its anchor \"_SM3_\"");
  if (ep[0x06] != kSmbios3EntryPointLength) {
    violations->push_back(name + " has length " + Hex(ep[0x06]));
  }
  if (ByteSum(ep, kSmbios3EntryPointLength) != 0) violations->push_back(name + ": checksum broken");
  if (ep[0x07] != 3)
    violations->push_back(name + " gives SMBIOS major version " + std::to_string(ep[0x07]));
  if (ep[0x0A] != 1)
    violations->push_back(name + " has entry point revision " + std::to_string(ep[0x0A]));
  const std::uint64_t tableAddress = U32(ep + 0x10) | std::uint64_t{U32(ep + 0x14)} << 32;
  if (tableAddress != reinterpret_cast<std::uintptr_t>(base)) {
    violations->push_back(name + " names the table at " + Hex(tableAddress) + ", it is at " +
                          Hex(reinterpret_cast<std::uintptr_t>(base)));
  }
  if (walk.complete && U32(ep + 0x0C) != walk.used) {
    violations->push_back(name + " gives maximum size " + std::to_string(U32(ep + 0x0C)) +
                          ", the table uses " + std::to_string(walk.used));
  }
}

void CheckRegistry(const DriverView& view, const WalkResult& walk, bool onlyTableHandles,
                   std::vector<std::string>* violations) {
  const std::set<std::uint16_t> inTable(walk.handles.begin(), walk.handles.end());
  std::set<std::uint16_t> seen;
  bool runEnded = false;
  for (std::size_t slot = 0; slot < view.registry.size(); ++slot) {
    const std::uint16_t handle = view.registry[slot];
    // An empty slot is legal by itself; what breaks the rule is an occupied one after it. Slots
    // 0x1, 0xFFFF, 0x2 give one line, for slot 2.
    if (handle == kReservedHandle) {
      runEnded = true;
      continue;
    }
    if (runEnded) {
      violations->push_back("producer registry slot " + std::to_string(slot) + " holds " +
                            Hex(handle) + " after an empty slot");
    }
    if (!seen.insert(handle).second) {
      violations->push_back("the producer registry holds handle " + Hex(handle) + " twice");
    }
    // Without a complete walk, handles of structures beyond the break would look as if they were
    // missing.
    if (onlyTableHandles && walk.complete && inTable.count(handle) == 0) {
      violations->push_back("the producer registry holds handle " + Hex(handle) +
                            ", which no structure has");
    }
  }
}

}  // namespace

DriverView ReadDriverView() {
  DriverView view;
  const CoreState& core = gDriver.Core;
  view.base = core.Table.Base;
  view.bufferLength = core.Table.BufferLength;
  view.inLegacyRegion = core.Table.InLegacyRegion != 0;
  view.highestHandle = core.Table.HighestHandle;
  // The template of an entry point the build does not publish is nobody's entry point.
  const std::uint8_t published = Settings().EntryPoints;
  if (published != kEntryPointsSmbios3) view.entryPoint = core.CurrentEntryPoint;
  if (published != kEntryPointsSmbios2) view.entryPoint3 = core.CurrentSmbios3EntryPoint;
  for (const ProducerEntry& entry : core.Registry)
    view.registry.push_back(entry.Handle);
  return view;
}

std::vector<std::string> CheckTableState(const DriverView& view, std::size_t limit,
                                         const std::vector<EntryPointToCheck>& entryPoints,
                                         bool registryOnlyTableHandles) {
  std::vector<std::string> violations;
  const WalkResult walk = WalkTable(view.base, limit, &violations);
  if (view.fromDriverState && walk.complete && walk.endHandle != view.highestHandle) {
    violations.push_back("the end-of-table handle " + Hex(walk.endHandle) +
                         " is not HighestHandle " + Hex(view.highestHandle));
  }
  CheckHandles(walk, &violations);
  for (const EntryPointToCheck& ep : entryPoints) {
    if (ep.smbios3) {
      CheckSmbios3EntryPoint(ep.which, ep.address, view.base, walk, &violations);
    } else {
      CheckEntryPoint(ep.which, ep.address, view.base, walk, &violations);
      CheckTableBelow4GiB(ep.which, ep.address, view.base, walk, &violations);
    }
  }
  CheckRegistry(view, walk, registryOnlyTableHandles, &violations);
  return violations;
}

std::string FormatViolations(const std::vector<std::string>& violations) {
  std::string text;
  for (const std::string& violation : violations)
    text += violation + "\n";
  return text;
}

}  // namespace sim

// The inside of the simulated firmware core: one class per service, and Firmware::Impl that
// owns them. Private to the core's own files in sim/; the parties use firmware_internal.h.
//
// Ownership and order of construction (Impl members, destroyed in reverse):
//
//   trace         every call, the per-service call counts and the injected faults
//   memory        the legacy region 0xE0000-0xFFFFF at its real address and its page locks
//   pool          the arena below 4 GiB (and the one at 32 TiB, for memory above 4 GiB)
//   handles       the handle database
//   events        events, groups and the pending notifications
//   config        the configuration table, kept current in the system table
//   variables     the variable store
//   hobs          the HOB list
//   tables        EFI_SYSTEM_TABLE, EFI_BOOT_SERVICES, EFI_RUNTIME_SERVICES
//   image         the driver image, when one is started (unmapped at teardown)
//   parties       CSM16, legacy image service, board, firmware volumes (created last, after
//                 Firmware::Current() answers, because they trace and write legacy memory)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/firmware.h"
#include "sim/firmware_internal.h"
#include "sim/pe_loader.h"

namespace sim::internal {

// ---- Text of arguments, for trace details and reports -----------------------------------------
// "0x1000A030", "null"; under FirmwareOptions::namedHostPointers a pointer outside the arena
// and the legacy region reads as its name, or as "<kind>#N" in order of first appearance.
std::string PointerText(const void* pointer, std::string_view kind = "host");
// Names a host pointer unless it has a name already (namedHostPointers only).
void NameHostPointer(const void* pointer, const std::string& name);
std::string GuidArgText(const EFI_GUID* guid);   // GuidName, or "null"
std::string MemoryTypeName(std::uint32_t type);  // "EfiBootServicesData", or the value in hex
std::string TplName(EFI_TPL tpl);                // "TPL_CALLBACK", or the value in hex
std::string Utf16Text(const char16_t* text);     // "\"SLOTS DATA\"", or "null"
std::string Utf16Text(const std::u16string& text);

// The revision the system table and both service tables carry: UEFI 2.7.
inline constexpr UINT32 kUefiRevision = (2u << 16) | 70u;

// ---- Trace and faults -------------------------------------------------------------------------
class TraceLog {
 public:
  // Appends an entry for a call that starts now and returns its sequence number; *fault is set
  // when an injected failure is due for this call of the service.
  std::uint64_t Begin(std::string_view service, std::string detail,
                      std::optional<EFI_STATUS>* fault);
  // Stores the result of the call with that sequence number (nothing when the trace was cleared
  // since it began).
  void Finish(std::uint64_t sequence, EFI_STATUS status, std::string_view outDetail);

  const std::vector<TraceEntry>& Entries() const { return entries_; }
  // Index in Entries() of the most recent call (the one in progress inside a service).
  std::size_t CurrentIndex() const { return entries_.empty() ? 0 : entries_.size() - 1; }
  std::optional<std::size_t> LastIndexOf(std::string_view service) const;
  void Clear();

  void FailNth(std::string service, unsigned nth, EFI_STATUS status);
  void FailEvery(std::string service, EFI_STATUS status);
  void ClearFaults() { rules_.clear(); }

 private:
  struct FaultRule {
    std::string service;
    std::uint64_t callNumber;  // the service's call count at which it fails (every: unused)
    bool every;
    EFI_STATUS status;
  };
  std::vector<TraceEntry> entries_;
  std::uint64_t cleared_ = 0;  // entries dropped by Clear(): sequence = cleared_ + index
  std::map<std::string, std::uint64_t, std::less<>> callCounts_;  // never reset by Clear()
  std::vector<FaultRule> rules_;
};

// ---- Physical memory: the legacy region -------------------------------------------------------
class PhysicalMemory {
 public:
  static constexpr std::size_t kPages = (kLegacyRegionEnd - kLegacyRegionBase) / kLegacyPageSize;

  // Maps the region at its real address (aborts when the address is taken), installs the
  // SIGSEGV report and locks every page, as the region stands after shadowing.
  PhysicalMemory();
  // Restores the previous SIGSEGV handler and unmaps the region.
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  // Locks or unlocks every page the range touches; `lockedBy` is kept for the fault report.
  void SetLock(std::uintptr_t start, std::size_t length, bool locked, const std::string& lockedBy);
  // A LegacyWriteScope over the page begins or ends: the page is writable while any is open,
  // whatever its lock record says; the record itself stays.
  void BeginHostWrite(std::size_t page);
  void EndHostWrite(std::size_t page);
  bool IsLocked(std::uintptr_t address) const;
  bool AnyLocked(std::uintptr_t start, std::size_t length) const;

  static std::size_t PageOf(std::uintptr_t address) {
    return (address - kLegacyRegionBase) / kLegacyPageSize;
  }

 private:
  void ApplyProtection(std::size_t page);
  std::array<bool, kPages> locked_{};
  std::array<unsigned, kPages> hostWriters_{};
};

// ---- Pool -------------------------------------------------------------------------------------
//
// Memory comes from arenas: one below 4 GiB by default, and, for a board whose memory lies above
// 4 GiB, a second one at 32 TiB (far above AddressSanitizer's shadow, so every build can map it)
// that then serves the pool and AllocateAnyPages, while the one below 4 GiB serves only pages
// asked for below an address there (AllocateMaxAddress). Pool blocks are carved from the bottom
// of their arena, page allocations from the top down.
//
// Pool block layout (every block starts 16-byte aligned):
//
//   offset        size                  content
//   0x00          0x20                  BlockHeader (magic, type, size, call index, origin)
//   0x20          0x10                  front guard, 0xFD
//   0x30          size                  the caller's bytes, filled with 0xAF when made
//   0x30 + size   0x10 + pad to 16      back guard, 0xFD
//
// Page allocation layout (page aligned): the pages, filled with 0xAF when made, then one guard
// page of 0xFD. Released pages are never handed out again.
//
// The header and guards are poisoned for AddressSanitizer; a released block or page allocation
// is filled with 0xDF and poisoned whole.
class Pool {
 public:
  // The arena below 4 GiB; with `above4GiB` also the one at 32 TiB, which then serves the pool.
  explicit Pool(bool above4GiB = false);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Null when the arena cannot hold the block.
  void* Allocate(EFI_MEMORY_TYPE type, std::size_t size, std::string_view origin,
                 std::size_t callIndex, bool host);
  // Releases a block, or reports the misuse (double release, foreign address, pages, overrun)
  // and aborts. `service` names the releasing call in the report.
  void Release(void* address, std::string_view service, std::size_t callIndex);
  // `pages` pages whose last byte lies at or below `highest`, from the highest arena that can
  // hold them: EFI_SUCCESS with *address, EFI_NOT_FOUND when no arena lies below `highest`,
  // EFI_OUT_OF_RESOURCES when those that do are full.
  EFI_STATUS AllocatePages(EFI_MEMORY_TYPE type, std::size_t pages, std::uintptr_t highest,
                           std::size_t callIndex, std::uintptr_t* address);
  // Releases a page allocation whole, or reports the misuse (not one AllocatePages made, another
  // page count, a second release, an overrun into the guard page) and aborts.
  void ReleasePages(std::uintptr_t address, std::size_t pages, std::size_t callIndex);
  // Blocks and page allocations made by firmware services (not by HostAllocate), in address
  // order.
  std::vector<PoolBlock> Outstanding() const;
  std::optional<PoolBlock> BlockAt(std::uintptr_t address) const;
  // The address lies in an arena.
  bool Contains(std::uintptr_t address) const;
  // Reports an overrun of any live block (checked when the firmware goes away).
  void CheckLiveGuards() const;

  static bool ValidPoolType(std::uint32_t type);

  // A released block is reused only after this many later releases, or this many bytes of
  // later released blocks, whichever comes first.
  static constexpr std::size_t kQuarantineBlocks = kPoolQuarantineBlocks;
  static constexpr std::size_t kQuarantineBytes = kPoolQuarantineBytes;

 private:
  struct Arena {
    std::uint8_t* base = nullptr;
    std::size_t used = 0;         // pool blocks carved from the bottom
    std::uintptr_t pagesLow = 0;  // page allocations carved from the top down to here
  };
  struct Block {
    PoolBlock info;
    std::uintptr_t start;  // the header (a page allocation: its first page)
    std::size_t span;      // header to the end of the back guard (pages: with the guard page)
    bool host;
    bool pages = false;  // a page allocation (AllocatePages)
    bool released = false;
    std::string releasedBy;  // "FreePool (trace #12)"
  };
  void CheckGuards(const Block& block, std::string_view service) const;
  std::string Describe(const Block& block) const;
  // Where a block of `span` bytes starts: a free chunk that fits (split when much larger), or
  // the pool arena's unused end; 0 when neither can hold it.
  std::uintptr_t Carve(std::size_t span);
  // The oldest released blocks leave the quarantine while it holds more than its bounds.
  void TrimQuarantine();
  void AddFreeChunk(std::uintptr_t start, std::size_t span);
  void TakeFreeChunk(std::uintptr_t start);
  Arena& PoolArena() { return arenas_.back(); }

  std::vector<Arena> arenas_;  // lowest first; the last serves the pool
  std::map<std::uintptr_t, Block>
      blocks_;  // by caller address; released ones stay while quarantined
  std::deque<std::uintptr_t> quarantine_;  // released blocks by caller address, oldest first
  std::size_t quarantineBytes_ = 0;
  std::map<std::uintptr_t, std::size_t> freeByStart_;      // reusable chunks: start -> span
  std::multimap<std::size_t, std::uintptr_t> freeBySpan_;  // the same chunks: span -> start
  std::set<std::string, std::less<>> origins_;             // names the headers point at
};

// ---- Handle database --------------------------------------------------------------------------
class HandleDatabase {
 public:
  EFI_HANDLE Create();
  bool Exists(EFI_HANDLE handle) const;
  // False when the handle already carries the protocol.
  bool Install(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  // The interface on the handle; nullopt when the handle lacks the protocol.
  std::optional<void*> Find(EFI_HANDLE handle, const EFI_GUID& guid) const;
  // The interface of the first installed instance of the protocol.
  std::optional<void*> First(const EFI_GUID& guid) const;
  std::vector<EFI_HANDLE> With(const EFI_GUID& guid) const;  // installation order
  std::vector<EFI_HANDLE> All() const;                       // creation order
  std::string Name(EFI_HANDLE handle) const;                 // "handle#2", or the address

 private:
  struct HandleRecord {
    std::size_t ordinal;
  };
  struct Installation {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void* interface;
  };
  const HandleRecord* Record(EFI_HANDLE handle) const;

  std::vector<std::unique_ptr<HandleRecord>> handles_;
  std::vector<Installation> installations_;
};

// ---- Events -----------------------------------------------------------------------------------
class EventQueue {
 public:
  // Validates and creates an event; host events (watchers) are not counted as open events.
  EFI_STATUS Create(std::uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify,
                    const void* context, const EFI_GUID* group, EFI_EVENT* event, bool host);
  // Signals the event, or every event of its group, then runs what is due.
  EFI_STATUS Signal(EFI_EVENT event);
  void SignalGroup(const EFI_GUID& group);
  EFI_STATUS Close(EFI_EVENT event);
  bool IsOpen(EFI_EVENT event) const;
  std::size_t OpenCount() const;
  const std::vector<Notification>& Runs() const { return runs_; }
  std::string Name(EFI_EVENT event) const;  // "event#3", or the address

 private:
  struct Event {
    std::size_t ordinal;
    std::uint32_t type;
    EFI_TPL notifyTpl;
    EFI_EVENT_NOTIFY notify;
    void* context;
    std::optional<EFI_GUID> group;
    bool host;
    bool closed = false;  // CloseEvent has closed it; it stays listed so a stale use is caught
    bool pending = false;
  };
  Event* Lookup(EFI_EVENT event) const;  // open events only
  void Queue(Event& event);
  // Runs queued notifications whose TPL is above the current one, highest TPL first, in queue
  // order within a TPL, each at its own TPL.
  void Dispatch();

  std::vector<std::unique_ptr<Event>> events_;  // closed ones stay, so a stale event is caught
  std::deque<Event*> pending_;
  EFI_TPL currentTpl_ = TPL_APPLICATION;
  std::vector<Notification> runs_;
};

// ---- Configuration table ----------------------------------------------------------------------
class ConfigurationTableStore {
 public:
  explicit ConfigurationTableStore(EFI_SYSTEM_TABLE& systemTable) : systemTable_(systemTable) {}
  // Adds, replaces (same GUID) or, with a null table, deletes an entry; EFI_NOT_FOUND when a
  // deletion finds no entry.
  EFI_STATUS Install(const EFI_GUID& guid, void* table);
  void* Find(const EFI_GUID& guid) const;

 private:
  void Publish();
  EFI_SYSTEM_TABLE& systemTable_;
  std::vector<EFI_CONFIGURATION_TABLE> entries_;
};

// ---- Variable store ---------------------------------------------------------------------------
class VariableStore {
 public:
  struct Variable {
    Bytes data;
    std::uint32_t attributes;
  };
  void Set(const std::u16string& name, const EFI_GUID& vendor, Bytes data,
           std::uint32_t attributes);
  void Delete(const std::u16string& name, const EFI_GUID& vendor);
  const Variable* Find(const std::u16string& name, const EFI_GUID& vendor) const;

 private:
  using Key = std::pair<std::u16string, std::array<std::uint8_t, sizeof(EFI_GUID)>>;
  static Key MakeKey(const std::u16string& name, const EFI_GUID& vendor);
  std::map<Key, Variable> variables_;
};

// ---- HOB list ---------------------------------------------------------------------------------
class HobList {
 public:
  HobList();
  void AddGuidHob(const EFI_GUID& name, const Bytes& data);
  void AddRaw(const Bytes& hob);
  const std::uint8_t* Data() const { return reinterpret_cast<const std::uint8_t*>(image_.data()); }

 private:
  void Rebuild();
  std::vector<Bytes> hobs_;           // the HOBs between the handoff HOB and the end
  std::vector<std::uint64_t> image_;  // the list in memory, 8-byte aligned
};

// ---- Service bodies (installed in the tables behind the service boundary, as Efi<Body>) ------
namespace services {
EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
EFI_STATUS FreePool(VOID* Buffer);
EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                         EFI_PHYSICAL_ADDRESS* Memory);
EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                       VOID* NotifyContext, EFI_EVENT* Event);
EFI_STATUS CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                         const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
EFI_STATUS SignalEvent(EFI_EVENT Event);
EFI_STATUS CloseEvent(EFI_EVENT Event);
EFI_STATUS InstallProtocolInterface(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                    EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
EFI_STATUS HandleProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface);
EFI_STATUS InstallConfigurationTable(EFI_GUID* Guid, VOID* Table);
EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                              VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
EFI_STATUS LocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
VOID CopyMem(VOID* Destination, VOID* Source, UINTN Length);
VOID SetMem(VOID* Buffer, UINTN Size, UINT8 Value);
EFI_STATUS GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                       UINTN* DataSize, VOID* Data);
}  // namespace services

// Fills the tables: implemented services and, in every other slot, a stub of its own that
// reports the call as a misuse naming the member.
void FillBootServices(EFI_BOOT_SERVICES& table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES& table);

}  // namespace sim::internal

namespace sim {

struct Firmware::Impl {
  explicit Impl(FirmwareOptions firmwareOptions);
  // Creates the parties and installs their protocols (needs Firmware::Current()).
  void CreateParties();
  void InstallHostProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  void PublishHobList();

  FirmwareOptions options;
  internal::TraceLog trace;
  internal::PhysicalMemory memory;
  internal::Pool pool{options.memoryAbove4GiB};
  internal::HandleDatabase handles;
  internal::EventQueue events;
  EFI_SYSTEM_TABLE systemTable{};
  EFI_BOOT_SERVICES bootServices{};
  EFI_RUNTIME_SERVICES runtimeServices{};
  internal::ConfigurationTableStore config{systemTable};
  internal::VariableStore variables;
  internal::HobList hobs;
  EFI_HANDLE imageHandle = nullptr;
  // Names of host pointers for trace details (FirmwareOptions::namedHostPointers), and how many
  // of each kind were numbered.
  std::map<std::uintptr_t, std::string> pointerNames;
  std::map<std::string, unsigned, std::less<>> pointerKindCounts;

  // Host observers of event groups.
  struct Watcher {
    std::shared_ptr<std::size_t> runs;
  };
  std::vector<std::unique_ptr<Watcher>> watchers;

  // The driver image StartDriverImage mapped (null for the linked driver) and the
  // EFI_LOADED_IMAGE_PROTOCOL record installed for it.
  std::unique_ptr<MappedImage> image;
  EFI_LOADED_IMAGE_PROTOCOL* loadedImage = nullptr;
  bool imageStartable = false;  // loaded, described, and its entry point not yet run

  std::unique_ptr<internal::Csm16Party> csm;
  std::unique_ptr<internal::LegacyImageParty> legacyImage;
  std::unique_ptr<internal::BoardParty> board;
  bool boardInstalled = false;  // BoardInfoProtocol is on a handle (at once, or dispatched late)
  std::vector<std::unique_ptr<internal::FirmwareVolumeParty>> volumes;
};

namespace internal {
// The live firmware's inside; ReportMisuse when there is none.
Firmware::Impl& CurrentImpl();
Firmware::Impl* CurrentImplOrNull();
void SetCurrentImpl(Firmware::Impl* impl);
}  // namespace internal

}  // namespace sim

// The simulated UEFI firmware: one Firmware object plays every party the driver talks to.
//
// It maps the legacy region 0xE0000-0xFFFFF at its real address and a pool arena below 4 GiB (or
// above it, FirmwareOptions::memoryAbove4GiB), builds EFI_SYSTEM_TABLE / EFI_BOOT_SERVICES /
// EFI_RUNTIME_SERVICES whose EFIAPI members forward to it, records every call the driver makes,
// fails calls on request, and hands the driver everything only through those tables and the
// protocols it installs.
//
// Only one Firmware exists at a time (the legacy region has one address); the EFIAPI thunks
// reach it through Firmware::Current().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "driver/platform/board_info.h"
#include "driver/platform/driver_settings.h"
#include "driver/platform/firmware_volume2.h"
#include "driver/platform/legacy_bios.h"
#include "driver/platform/legacy_image.h"
#include "driver/platform/legacy_region2.h"
#include "driver/platform/system_table.h"
#include "driver/platform/uefi_guids.h"
#include "sim/pe_loader.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uintptr_t kLegacyRegionBase = 0xE0000;
inline constexpr std::uintptr_t kLegacyRegionEnd = 0x100000;
inline constexpr std::size_t kLegacyPageSize = 0x1000;  // lock granularity

// The UEFI name of a status ("EFI_SUCCESS", "EFI_NOT_FOUND", ...), or its value in hex.
std::string StatusName(EFI_STATUS status);
// Registry-format text of a GUID ("03583FF6-CB36-4940-947E-B9B39F4AFAF7").
std::string GuidText(const EFI_GUID& guid);
// The name of a GUID this system knows ("EFI_SMBIOS_PROTOCOL", "SMBIOS_TABLE_GUID",
// "EFI_EVENT_GROUP_READY_TO_BOOT", ...), otherwise its GuidText. Trace details use it.
std::string GuidName(const EFI_GUID& guid);
bool operator==(const EFI_GUID& a, const EFI_GUID& b);

// One firmware call made by the driver (or by the host through a traced path).
struct TraceEntry {
  std::string service;  // member name: "AllocatePool", "UnLock", "FarCall86", "StartHookA", ...
  std::string detail;   // key arguments and out values, human readable
  EFI_STATUS status;    // result (0 for calls without a status)
};

// A released pool block stays poisoned and unusable until this many later releases (or 32 MiB
// of later released blocks) have pushed it out of the quarantine; then its memory is reused.
inline constexpr std::size_t kPoolQuarantineBlocks = 4096;
inline constexpr std::size_t kPoolQuarantineBytes = 32u << 20;

// One live pool allocation, or one page allocation (origin "AllocatePages").
struct PoolBlock {
  std::uintptr_t address;
  std::size_t size;
  EFI_MEMORY_TYPE type;
  std::string origin;     // service that made it: "AllocatePool", "ReadSection", ...
  std::size_t callIndex;  // index in the trace of the call that made it
};

// One run of an event notification function.
struct Notification {
  EFI_GUID group;  // the event's group (all zero for an event without group)
  EFI_TPL tpl;     // priority it ran at
};

// Which parties exist. Everything is present by default.
struct FirmwareOptions {
  bool legacyRegion = true;  // EFI_LEGACY_REGION2_PROTOCOL installed
  bool legacyBios = true;    // EFI_LEGACY_BIOS_PROTOCOL with the CSM16 model
  bool legacyImage = true;   // LegacyImageProtocol
  bool boardInfo = true;     // BoardInfoProtocol
  // With boardInfo: the board driver is dispatched after this driver. The record exists (and
  // can be set up) from the start, but BoardInfoProtocol is installed only once the driver's
  // entry point has returned (DispatchLateBoardDriver), so start-up does not find it and
  // ready-to-boot does.
  bool boardInfoAfterDriver = false;
  bool hobList = true;  // HOB list configuration table entry
  // EFI_VARIABLE_ARCH_PROTOCOL installed, as the variable service does once GetVariable answers
  // (the variable store itself answers either way); the driver file's dependency expression
  // names it.
  bool variableArch = true;
  // Where the CSM16 compatibility table ("$EFI") stands; 16-byte aligned, 0xE0000-0xFFFF0.
  std::uintptr_t compatibilityTableAddress = 0xFE000;
  // Trace details show pointers outside the firmware's own memory (the pool arena, the legacy
  // region) by what they are rather than by address: an installed interface as
  // "EFI_SMBIOS_PROTOCOL record", a pointer named with NamePointer by its name, any other by its
  // kind and order of first appearance ("function#1", "host#2"). Two runs then trace alike.
  bool namedHostPointers = false;
  // The board's memory lies above 4 GiB: the pool and AllocateAnyPages take it from an arena at
  // 32 TiB, so that every address they hand out needs more than 32 bits; AllocatePages with
  // AllocateMaxAddress below 4 GiB is served from an arena below 4 GiB, as firmware keeps some
  // memory there. Off: one arena below 4 GiB serves everything.
  bool memoryAbove4GiB = false;
  // The build settings the host-linked driver runs with (LoadDriver sets them after the reset).
  // A driver image carries its own, fixed when it was built (ImageDriverSettings).
  DriverSettings driverSettings = BuildDriverSettings();
};

// The legacy BIOS image's data below 1 MiB and the CSM16 model behind FarCall86.
class Csm16 {
 public:
  virtual ~Csm16() = default;
  // Moves the compatibility table (rewrites legacy memory, keeps the F-segment block pointing
  // at it when it lies in the F segment).
  virtual void SetCompatibilityTableAddress(std::uintptr_t address) = 0;
  // Writes the 32-bit signature value at an arbitrary address (e.g. a misaligned decoy).
  virtual void PlaceSignatureAt(std::uintptr_t address) = 0;
  // Clears the signature where the F-segment block's offset 0x18 points.
  virtual void BreakBlockCompatibilityPointer() = 0;
  // Makes function 6 return this AX (non-zero: failure) instead of allocating; 0 restores.
  virtual void SetAllocationError(std::uint16_t ax) = 0;
  // The E-segment heap function 6 allocates from.
  virtual void SetHeap(std::uintptr_t start, std::size_t size) = 0;
  // Function 6 has already handed out the first `bytes` of its F-segment heap (to other tables,
  // as a legacy BIOS does), so its next F-segment area lies past them; at most the heap's size.
  virtual void SetFSegmentHeapTaken(std::size_t bytes) = 0;
  // The F-segment heap's next free byte.
  virtual std::uintptr_t FSegmentHeapNext() const = 0;
  // Registers on entry to and return from the last FarCall86.
  virtual EFI_IA32_REGISTER_SET LastCallRegisters() const = 0;
  virtual EFI_IA32_REGISTER_SET LastReturnRegisters() const = 0;
  // Registers on entry to and return from every FarCall86 that reached the CSM16, in order.
  struct FarCall {
    EFI_IA32_REGISTER_SET call;
    EFI_IA32_REGISTER_SET back;
  };
  virtual std::vector<FarCall> Calls() const = 0;
  // Addresses of the F-segment data block and of the fields it names.
  virtual std::uintptr_t FSegmentBlockAddress() const = 0;
  virtual std::uintptr_t EntryPointAreaAddress() const = 0;  // 0xF0000 + block[0x1A]
  virtual std::uintptr_t ModuleCellAddress() const = 0;      // 0xF0000 + block[0x10]
  // What the legacy BIOS image keeps in the legacy region, for maps of it: the data block
  // pointer, the F-segment data block, the module cell, the entry point area, the CSM16 entry,
  // the function 6 F-segment heap, the compatibility table and the function 6 heap, in that
  // order.
  struct Area {
    std::uintptr_t start;
    std::size_t size;
    std::string name;  // "CSM16 function 6 heap"
  };
  virtual std::vector<Area> Areas() const = 0;
};

// The legacy-support driver's LegacyImageProtocol.
class LegacyImageService {
 public:
  virtual ~LegacyImageService() = default;
  virtual void SetModule(Bytes image) = 0;
  // PlaceInLegacyRegion returns 0 (no room) while set.
  virtual void SetPlacementFails(bool fails) = 0;
  // Address where the module was last placed, 0 if never, and the size of the module image.
  virtual std::uintptr_t PlacedAddress() const = 0;
  virtual std::size_t ModuleSize() const = 0;
  virtual bool WindowOpen() const = 0;
};

// The board-specific driver's BoardInfoProtocol.
class Board {
 public:
  virtual ~Board() = default;
  // The installed record: counts, gates and DevicesPerArray may be changed at any time (the
  // hook members are the simulator's own traced functions).
  virtual BoardInfoProtocol& Record() = 0;
  // SPD image of the module answering at an SMBus address.
  virtual void SetSpd(std::uint64_t smbusAddress, Bytes spd) = 0;
  // Fails ReadSpdByte of one offset (or of every offset, when offset is nullopt) of a module.
  virtual void FailSpdRead(std::uint64_t smbusAddress, std::optional<std::uint64_t> offset,
                           EFI_STATUS status) = 0;
  // Runs during a hook (after it is traced), e.g. to edit the table from a hook.
  virtual void SetHookAction(std::string hookName, std::function<void()> action) = 0;
};

class Firmware {
 public:
  explicit Firmware(FirmwareOptions options = {});
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  static Firmware& Current();

  // ---- The firmware tables and the boot ---------------------------------------------------
  EFI_SYSTEM_TABLE* SystemTable();
  EFI_HANDLE ImageHandle() const;
  // Resets the driver's state, gives it FirmwareOptions::driverSettings and calls its entry
  // point with ImageHandle() and SystemTable().
  EFI_STATUS LoadDriver();
  // Loads and starts a PE32+ driver image as the DXE dispatcher starts a boot-service driver:
  // LoadDriverImage, then StartLoadedImage. The linked driver's state is not involved (the
  // image has its own). Returns the entry point's status, or the installation's error. Throws
  // ImageRefused when the image cannot be loaded and ImageFaulted when its code faults. One
  // driver per Firmware; the image stays mapped until the Firmware is destroyed.
  EFI_STATUS StartDriverImage(std::span<const std::uint8_t> image, const std::string& file,
                              DriverImageInfo* info = nullptr);
  // The two steps, as the boot services' LoadImage and StartImage: validate, map, relocate and
  // protect the image and install its EFI_LOADED_IMAGE_PROTOCOL on ImageHandle() (through
  // InstallProtocolInterface, so it is traced; its status is returned, and an image whose
  // record could not be installed is not startable); then call the entry point with
  // (ImageHandle(), SystemTable()) under the fault guard.
  EFI_STATUS LoadDriverImage(std::span<const std::uint8_t> image, const std::string& file,
                             DriverImageInfo* info = nullptr);
  EFI_STATUS StartLoadedImage();
  // Whether the driver that runs is a loaded image (StartDriverImage succeeded in mapping it).
  bool DriverIsImage() const;
  // The board driver dispatched after this one (FirmwareOptions::boardInfoAfterDriver): installs
  // BoardInfoProtocol on a handle of its own, the first time it is called; otherwise nothing.
  // LoadDriver and StartLoadedImage call it once the driver's entry point has returned, whatever
  // it returned, as a dispatcher goes on to the next driver. Host-side: not traced.
  void DispatchLateBoardDriver();
  // Runs host code that calls into the driver (the ready-to-boot notification, protocol
  // members on the interface record). When the driver is an image the call runs under the
  // same fault guard as its entry point, so a fault in image code after start-up throws
  // ImageFaulted; for the linked driver it is a plain call. Returns what `call` returns.
  template <typename Call>
  decltype(auto) RunGuarded(Call&& call);

  // Signals the ready-to-boot event group, as the boot manager does.
  void SignalReadyToBoot();
  void SignalEventGroup(const EFI_GUID& group);

  // ---- Trace ----------------------------------------------------------------------------
  const std::vector<TraceEntry>& Trace() const;
  std::vector<std::string> TraceServices() const;  // service names in call order
  std::size_t CallCount(std::string_view service) const;
  void ClearTrace();
  std::string FormatTrace() const;

  // ---- Faults ---------------------------------------------------------------------------
  // Fails the nth call (1 = the next one) of the service counted from now with the status.
  // Service names are those of the trace. The failed call does nothing but return the status
  // (out pointers are left as the firmware would on failure).
  void FailNthCall(std::string service, unsigned nth, EFI_STATUS status);
  void FailEveryCall(std::string service, EFI_STATUS status);
  void ClearFaults();

  // ---- Pool -----------------------------------------------------------------------------
  // Live blocks made through the firmware's services (AllocatePool, and the parties' buffers
  // such as ReadSection's and LocateHandleBuffer's), in allocation order; HostAllocate blocks
  // are not listed. BlockAt finds any live block, host ones included, containing the address.
  std::vector<PoolBlock> OutstandingBlocks() const;
  std::vector<PoolBlock> OutstandingBlocks(EFI_MEMORY_TYPE type) const;
  std::optional<PoolBlock> BlockAt(const void* address) const;
  // Host-side allocation in the arena (untraced), e.g. for a caller's record below 4 GiB.
  void* HostAllocate(std::size_t size, EFI_MEMORY_TYPE type = EfiBootServicesData);
  // The name trace details give a host pointer under FirmwareOptions::namedHostPointers
  // ("ReadyToBootPublish").
  void NamePointer(const void* pointer, std::string name);
  void HostFree(void* address);

  // ---- Physical memory ------------------------------------------------------------------
  // Reads and writes legacy memory bypassing the locks (as the host, not the driver).
  Bytes ReadPhysical(std::uintptr_t address, std::size_t length) const;
  void WritePhysical(std::uintptr_t address, const Bytes& bytes);
  bool IsLocked(std::uintptr_t address) const;
  // The 1 MiB below 0x100000: zeros below 0xE0000, the legacy region as it stands.
  Bytes LowMemoryImage() const;

  // ---- Handle database ------------------------------------------------------------------
  EFI_HANDLE CreateHandle();
  void InstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  void* FindProtocol(EFI_HANDLE handle, const EFI_GUID& guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) const;  // installation order

  // ---- Events ---------------------------------------------------------------------------
  // Every notification function run, in order.
  const std::vector<Notification>& Notifications() const;
  // Creates a host-side notify-signal event in the group; returns a counter of its runs.
  std::shared_ptr<std::size_t> WatchEventGroup(const EFI_GUID& group);
  std::size_t OpenEventCount() const;  // events created and not closed

  // ---- Configuration table --------------------------------------------------------------
  void* ConfigurationTable(const EFI_GUID& guid) const;
  void AddConfigurationTable(const EFI_GUID& guid, void* table);  // host-side, untraced

  // ---- Variable store -------------------------------------------------------------------
  void SetVariable(const std::u16string& name, const EFI_GUID& vendor, Bytes data,
                   std::uint32_t attributes = 0x7);
  void DeleteVariable(const std::u16string& name, const EFI_GUID& vendor);

  // ---- HOB list -------------------------------------------------------------------------
  // Appends a GUID-extension HOB (header, name, data) before the end-of-list HOB.
  void AddGuidHob(const EFI_GUID& name, const Bytes& data);
  // Appends a raw HOB of any type and length (for malformed-list tests).
  void AddRawHob(const Bytes& hob);
  const std::uint8_t* HobList() const;

  // ---- Firmware volumes -----------------------------------------------------------------
  // Installs a handle carrying EFI_FIRMWARE_VOLUME2_PROTOCOL over the volume image. The image
  // must be a well-formed volume (see firmware_volume.h); a malformed one is a test error.
  EFI_HANDLE AddFirmwareVolume(Bytes image);

  // ---- Parties --------------------------------------------------------------------------
  Csm16& Csm();
  LegacyImageService& LegacyImage();
  Board& BoardInfo();
  EFI_LEGACY_REGION2_PROTOCOL* LegacyRegionInterface();  // null when absent
  EFI_LEGACY_BIOS_PROTOCOL* LegacyBiosInterface();       // null when absent

  struct Impl;

 private:
  // Runs `body` under the image fault guard (or plainly for the linked driver).
  void RunGuardedBody(void (*body)(void*), void* context);

  std::unique_ptr<Impl> impl_;
};

template <typename Call>
decltype(auto) Firmware::RunGuarded(Call&& call) {
  using Callable = std::remove_reference_t<Call>;
  using Result = decltype(call());
  static_assert(!std::is_reference_v<Result>, "RunGuarded returns values, not references");
  if constexpr (std::is_void_v<Result>) {
    RunGuardedBody([](void* context) { (*static_cast<Callable*>(context))(); },
                   const_cast<void*>(static_cast<const void*>(&call)));
  } else {
    struct Context {
      Callable* call;
      std::optional<Result> result;
    } context{&call, std::nullopt};
    RunGuardedBody(
        [](void* raw) {
          auto* c = static_cast<Context*>(raw);
          c->result.emplace((*c->call)());
        },
        &context);
    Result result = std::move(*context.result);
    return result;
  }
}

}  // namespace sim

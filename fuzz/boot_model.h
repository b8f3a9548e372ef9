// A model of one boot of the driver on the simulated firmware, written from the start-up and
// ready-to-boot rules rather than from the driver: every firmware call the driver must make,
// in order (with the injected faults applied as the firmware applies them), what start-up
// decides about the table image, the table it leaves, where ready-to-boot places the table and
// its entry point, what it publishes, and what an edit after it must do.
//
// Start-up, in order: the entry point copies of the build (runtime pool: the 2.x one of 31
// bytes, then the SMBIOS 3 one of 24; without them start-up gives up), the board record
// (LocateProtocol; none found: the updates have nothing to work from), the table image section
// (LocateHandleBuffer of the volumes, HandleProtocol and ReadSection per volume, the handle buffer
// released), the image's verdict (image_validator.h; refused: EFI_VOLUME_CORRUPTED), the runtime
// table (its failed allocation is start-up's status; a buffer the pool gives above 4 GiB while
// a 2.x entry point must name the table is given back for pages below 4 GiB, whose failure is
// EFI_OUT_OF_RESOURCES), the section released, the scratch area (its failure is no failure), the
// three start hooks and the update pass (update_model.h) when there is a board (without one the
// pass waits for ready-to-boot), the ready-to-boot event, the interface. A start-up that gives up
// releases what it holds: the section, then the entry point copies. An edit outside the legacy
// region takes its new buffer as start-up does (pool, or pages below 4 GiB), and releases the
// previous edit's buffer (FreePool, or FreePages for pages), never start-up's.
//
// Ready-to-boot, in order: the event closed, the language structure (language_model.h) built
// from the two variables (each read into the routine's own buffer first, into a grown pool
// buffer when longer) and put into the table in place of its first type-13 structure or at its
// end, the board record looked for again when start-up found none (and then the update pass,
// without the start hooks), the board's ready-to-boot hook, the Legacy Region2 and Legacy BIOS
// interfaces located on their first handles, the table moved into the area the CSM16 gives (when
// the first aligned
// "$EFI" signature starts a compatibility table whose length and checksum hold, the E and F
// segments open, the CSM16 answers AX = 0 and the area opens), the entry point copied to the
// F-segment place the legacy BIOS data block names (when the block names the signature there
// and the segment opens), the 16-bit module placed and its offset written into the block's
// cell, the entry point refreshed, the configuration table installed, and the two groups
// announced. A build with the SMBIOS 3 entry point places it after the 2.x one (a 3-only build
// places no 2.x one): the E and F segments opened, the CSM16's function 6 asked for 24 bytes of
// the F segment on a 16-byte boundary (BX = 1), the segments locked, and the point copied there
// between an UnLock and a Lock of the F segment; it stays in runtime pool otherwise. The final
// refresh opens the F segment once when either point lies there, and the SMBIOS 3
// configuration table is installed right after the 2.x one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/call_model.h"
#include "fuzz/image_validator.h"
#include "fuzz/platform_model.h"

namespace fuzz::model {

// The legacy side at the moment ready-to-boot is signalled.
struct LegacySide {
  bool region2 = true;
  bool bios = true;
  bool imageService = true;
  Bytes memory;                       // 0xE0000-0xFFFFF as it stands
  std::uint16_t allocationError = 0;  // the AX the CSM16's function 6 returns (0: it allocates)
  std::uintptr_t heapStart = 0xE8000;
  std::size_t heapSize = 0x8000;
  std::uintptr_t fSegmentHeapNext = 0xF8100;  // the F-segment heap's next free byte
  bool placementFails = false;     // the legacy image service finds no room for the module
  std::size_t moduleSize = 0x200;  // the 16-bit module the legacy image service hands out
};

inline constexpr std::uintptr_t kLegacyStart = 0xE0000;
inline constexpr std::uintptr_t kLegacyEnd = 0x100000;
inline constexpr std::uintptr_t kFSegment = 0xF0000;
// Where the CSM16's function 6 hands out F-segment areas: its F-segment heap.
inline constexpr std::uintptr_t kFSegmentHeap = 0xF8100;
inline constexpr std::size_t kFSegmentHeapSize = 0x100;
inline constexpr std::uint64_t kFourGiB = std::uint64_t{1} << 32;

class BootModel {
 public:
  explicit BootModel(PlatformModel platform);

  // DriverEntry, with these faults counted from its first call, then the host's LocateProtocol
  // of the interface record (whose fault also counts).
  void StartUp(const std::vector<FaultRule>& faults);
  // The faults for what follows, counted from now (the rules given before are dropped).
  void SetFaults(const std::vector<FaultRule>& faults) { calls_.SetFaults(faults); }
  void ReadyToBoot(const LegacySide& legacy);
  // Add of `record` with an automatic handle after ready-to-boot, with no fault: its status,
  // and the table afterwards.
  EFI_STATUS AddAfterReadyToBoot(const Bytes& record);

  const CallModel& Calls() const { return calls_; }

  // ---- What start-up does ----
  const ImageVerdict& Verdict() const { return verdict_; }
  EFI_STATUS StartStatus() const { return startStatus_; }
  const TableState& Table() const { return table_; }
  bool ScratchArea() const { return scratch_; }
  bool InterfaceLocated() const { return located_; }  // by the host, after start-up

  // ---- What ready-to-boot does ----
  bool UpdatedAtReadyToBoot() const { return updatedAtReadyToBoot_; }   // the pending pass ran
  std::optional<Bytes> LanguageStructure() const { return language_; }  // as placed
  bool PublishesSmbios2() const { return platform_.settings.Smbios2(); }
  bool PublishesSmbios3() const { return platform_.settings.Smbios3(); }
  // The table lies where the pool put it, above 4 GiB: no 2.x entry point names it.
  bool TableAbove4GiB() const {
    return platform_.memoryAbove4GiB && !PublishesSmbios2() && !table_.inLegacyRegion;
  }
  bool EntryPointInFSegment() const { return entryPointAt_ != 0; }
  std::uintptr_t EntryPointAddress() const { return entryPointAt_; }
  bool EntryPoint3InFSegment() const { return entryPoint3At_ != 0; }
  std::uintptr_t EntryPoint3Address() const { return entryPoint3At_; }
  bool ConfigurationTableInstalled() const { return configurationTable_; }
  bool ConfigurationTable3Installed() const { return configurationTable3_; }
  // The table as the table model holds it, with the build's SMBIOS 3 version: the entry points
  // that describe it.
  sim::TableModel TableView() const;
  unsigned Group1Runs() const { return group1_; }
  unsigned Group2Runs() const { return group2_; }
  bool ModuleCellWritten() const { return moduleCell_ != 0; }
  std::uintptr_t ModuleCellAddress() const { return moduleCell_; }
  // Whether the bytes after the table in its buffer are known (no edit has rebuilt it).
  bool SpareBytesKnown() const { return spareKnown_; }

  // Pool blocks the firmware must hold for the driver at the end: those it allocated and did
  // not release (a release that was made to fail counts as not released).
  int OutstandingBootBlocks() const { return calls_.BootBlocks(); }
  int OutstandingRuntimeBlocks() const { return calls_.RuntimeBlocks(); }

 private:
  void RunUpdatePass();
  void BuildLanguageStructure();
  void PlaceLanguageStructure(const Bytes& structure);
  bool CommitEdit(const sim::TableModel& edited);
  bool TableBuffer(std::size_t size, bool* pages);
  void ReleaseTableBuffer(bool pages);
  void LocateLegacyInterfaces(const LegacySide& legacy);
  bool Csm16Answers() const;
  void PlaceTable(const LegacySide& legacy);
  void PlaceEntryPoint();
  void PlaceEntryPoint3(const LegacySide& legacy);
  void PlaceModule(const LegacySide& legacy);
  void Announce(unsigned* runs);
  std::optional<std::uintptr_t> BlockTarget(std::size_t field, std::size_t width) const;
  std::uint64_t Memory(std::uintptr_t address, std::size_t width) const;

  PlatformModel platform_;
  CallModel calls_;
  ImageVerdict verdict_;
  EFI_STATUS startStatus_ = 0;
  TableState table_;
  bool board_ = false;
  bool pending_ = true;
  bool scratch_ = false;
  bool joined_ = false;
  bool installed_ = false;
  bool located_ = false;
  bool published_ = false;
  bool updatedAtReadyToBoot_ = false;
  bool spareKnown_ = true;
  bool tablePages_ = false;  // the table's buffer is pages below 4 GiB (FreePages releases it)
  std::optional<Bytes> language_;
  bool legacyRegion_ = false;
  bool legacyBios_ = false;
  Bytes memory_;  // the legacy region as the model follows it
  std::uintptr_t entryPointAt_ = 0;
  std::uintptr_t entryPoint3At_ = 0;
  bool configurationTable_ = false;
  bool configurationTable3_ = false;
  unsigned group1_ = 0;
  unsigned group2_ = 0;
  std::uintptr_t moduleCell_ = 0;
};

}  // namespace fuzz::model

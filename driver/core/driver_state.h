// The driver-wide variables above the platform, in one place, grouped by the subsystem that
// owns them: core owns the table, the current entry point, the producer registry and the
// scratch area and is their only writer (table_state.h names every change); dynamic owns the
// board record, the update flag and the memory type code; lifecycle owns the publication flag.
// The kept firmware pointers are the platform's own (driver/platform/kept_firmware.h).
//
// The driver has no constructors: gDriver starts with a constant value, and ResetDriverState()
// puts that value back, so the host can load the driver afresh for every simulated boot.
#pragma once

#include "driver/platform/board_info.h"
#include "driver/platform/uefi_types.h"

// The single live structure table.
struct StructureTable {
  UINT8* Base;           // first structure
  UINT16 BufferLength;   // bytes of the buffer; the capacity once in the legacy region
  UINT8 InLegacyRegion;  // 1 once the table lives in the legacy region; never cleared
  UINT8 Reallocated;     // 1 once an edit replaced the start-up buffer
  UINT16 HighestHandle;  // end-of-table handle, and the next automatic handle
  UINT8 InPages;         // 1 while the buffer is pages below 4 GiB (AllocatePages), not pool
};

// One producer registry slot. Empty: {0xFFFF, null}.
struct ProducerEntry {
  UINT16 Handle;
  EFI_HANDLE Producer;
};

inline constexpr UINTN kProducerSlots = 200;
inline constexpr UINT16 kEmptyProducerHandle = 0xFFFF;

struct CoreState {
  StructureTable Table;
  UINT8* CurrentEntryPoint;  // the entry point in use: template, runtime copy or F-segment copy
  // The SMBIOS 3 entry point in use, as the 2.x one: template, runtime copy or F-segment copy.
  // Only a build that publishes it (driver_settings.h) ever leaves the template.
  UINT8* CurrentSmbios3EntryPoint;
  ProducerEntry Registry[kProducerSlots];
  VOID* ScratchArea;  // handed out by QueryScratchArea; never read or written by the driver
};

struct DynamicState {
  BoardInfoProtocol* BoardInfo;  // null when no board driver produced it
  UINT8 DynamicUpdatePending;    // 1 until the update pass has run
  UINT8 MemoryTypeCode;          // 0 none, 1 DDR2, 2 DDR3, 3 DDR4, 4 DDR5: the module last decoded
};

struct LifecycleState {
  UINT8 Published;  // 1 once ReadyToBootPublish has run: a later signal finds nothing to do
};

struct DriverState {
  CoreState Core;
  DynamicState Dynamic;
  LifecycleState Lifecycle;
};

extern DriverState gDriver;

// Puts every variable of gDriver back to its load value (the kept firmware pointers are reset
// apart, by ResetKeptFirmware).
void ResetDriverState();

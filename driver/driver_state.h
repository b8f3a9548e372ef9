// Every driver-wide variable, in one place, grouped by the subsystem that owns it.
//
// The driver has no constructors: gDriver starts with a constant value, and ResetDriverState()
// puts that value back, so the host can load the driver afresh for every simulated boot.
#pragma once

#include "driver/platform/board_info.h"
#include "driver/platform/legacy_bios.h"
#include "driver/platform/legacy_region2.h"
#include "driver/platform/system_table.h"

// The single live structure table.
struct StructureTable {
  UINT8* Base;           // first structure
  UINT16 BufferLength;   // bytes of the buffer; the capacity once in the legacy region
  UINT8 InLegacyRegion;  // 1 once the table lives in the legacy region; never cleared
  UINT8 Reallocated;     // 1 once an edit replaced the start-up buffer
  UINT16 HighestHandle;  // end-of-table handle, and the next automatic handle
};

// One producer registry slot. Empty: {0xFFFF, null}.
struct ProducerEntry {
  UINT16 Handle;
  EFI_HANDLE Producer;
};

inline constexpr UINTN kProducerSlots = 200;
inline constexpr UINT16 kEmptyProducerHandle = 0xFFFF;

// Kept by RecordSystemTable at start-up, and by ReadyToBootPublish.
struct PlatformState {
  EFI_HANDLE ImageHandle;                     // the driver's own image: SmbiosInterface's handle
  EFI_SYSTEM_TABLE* SystemTable;              // as DriverEntry received it
  EFI_BOOT_SERVICES* BootServices;            // SystemTable->BootServices
  EFI_RUNTIME_SERVICES* RuntimeServices;      // SystemTable->RuntimeServices
  EFI_LEGACY_REGION2_PROTOCOL* LegacyRegion;  // null until ready-to-boot finds one
  EFI_LEGACY_BIOS_PROTOCOL* LegacyBios;       // null until ready-to-boot finds one
};

struct CoreState {
  StructureTable Table;
  UINT8* CurrentEntryPoint;  // the entry point in use: template, runtime copy or F-segment copy
  ProducerEntry Registry[kProducerSlots];
};

struct ProtocolState {
  VOID* ScratchArea;  // handed out by QueryScratchArea; never read or written by the driver
};

struct DynamicState {
  BoardInfoProtocol* BoardInfo;  // null when no board driver produced it
  UINT8 DynamicUpdatePending;    // 1 until the update pass has run
  UINT8 MemoryTypeCode;          // 0 none, 1 DDR2, 2 DDR3: the module last decoded
};

struct LifecycleState {
  UINT8 Published;  // 1 once ReadyToBootPublish has run: a later signal finds nothing to do
};

struct DriverState {
  PlatformState Platform;
  CoreState Core;
  ProtocolState Protocol;
  DynamicState Dynamic;
  LifecycleState Lifecycle;
};

extern DriverState gDriver;

// Puts every driver-wide variable back to its load value.
void ResetDriverState();

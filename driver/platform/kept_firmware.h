// The firmware pointers and interfaces the driver keeps, private to the platform folder. Every
// other layer reaches the firmware through the routines of firmware_services.h and never sees
// these pointers; the platform's own tests read them.
#pragma once

#include "driver/platform/legacy_bios.h"
#include "driver/platform/legacy_region2.h"
#include "driver/platform/system_table.h"

// Kept by RecordSystemTable at start-up, and by KeepLegacyInterfaces at ready-to-boot.
struct KeptFirmware {
  EFI_HANDLE ImageHandle;                     // the driver's own image: SmbiosInterface's handle
  EFI_SYSTEM_TABLE* SystemTable;              // as DriverEntry received it
  EFI_BOOT_SERVICES* BootServices;            // SystemTable->BootServices
  EFI_RUNTIME_SERVICES* RuntimeServices;      // SystemTable->RuntimeServices
  EFI_LEGACY_REGION2_PROTOCOL* LegacyRegion;  // null until ready-to-boot finds one
  EFI_LEGACY_BIOS_PROTOCOL* LegacyBios;       // null until ready-to-boot finds one
};

extern KeptFirmware gFirmware;

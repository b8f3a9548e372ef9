// The board's build choices that change what the driver publishes, in one record. Each choice
// is off by default, and with all of them off the driver publishes exactly what a driver without
// settings publishes: the same calls in the same order, the same table, the same entry point.
//
// The driver image fixes the record when it is built: a board's firmware build gives the
// SMBIOS_SETTING_* definitions below, as it gives any platform setting, and gets an image for
// that board. The record lies in the image's data behind a signature, so a tool holding only the
// image can say what it was built with. The host-linked driver is built once for every board and
// takes its record from SetDriverSettings, which the host calls after ResetDriver and before
// each simulated boot.
//
// Code that depends on a setting reads Settings() where its behaviour branches, in the module
// that owns the behaviour.
#pragma once

#include "driver/platform/uefi_types.h"

// Which SMBIOS entry points the driver publishes (DriverSettings::EntryPoints).
inline constexpr UINT8 kEntryPointsSmbios2 = 0;      // the 2.x entry point only (the default)
inline constexpr UINT8 kEntryPointsSmbios2And3 = 1;  // the 2.x and the 64-bit SMBIOS 3 one
inline constexpr UINT8 kEntryPointsSmbios3 = 2;      // the 64-bit SMBIOS 3 entry point only

struct DriverSettings {
  UINT8 EntryPoints;     // kEntryPointsSmbios2, kEntryPointsSmbios2And3 or kEntryPointsSmbios3
  UINT8 Smbios3Major;    // the version the SMBIOS 3 entry point names for the table's content:
  UINT8 Smbios3Minor;    //   Major.Minor.Docrev, 3.0.0 unless the build names another
  UINT8 Smbios3Docrev;   //
  UINT8 DecodeDdr4Ddr5;  // 1: DDR4 and DDR5 modules are decoded into their memory devices
  UINT8 Reserved[3];     // zero

  friend bool operator==(const DriverSettings&, const DriverSettings&) = default;
};
static_assert(sizeof(DriverSettings) == 8);
static_assert(offsetof(DriverSettings, EntryPoints) == 0);
static_assert(offsetof(DriverSettings, Smbios3Major) == 1);
static_assert(offsetof(DriverSettings, Smbios3Minor) == 2);
static_assert(offsetof(DriverSettings, Smbios3Docrev) == 3);
static_assert(offsetof(DriverSettings, DecodeDdr4Ddr5) == 4);

// The record as an image carries it:
//
//   offset  size  field
//   0x00    8     Signature "$SMBSET\0"
//   0x08    2     Revision (1)
//   0x0A    2     Length of Settings (8)
//   0x0C    4     reserved, zero
//   0x10    8     Settings
struct DriverSettingsRecord {
  UINT8 Signature[8];
  UINT16 Revision;
  UINT16 SettingsLength;
  UINT32 Reserved;
  DriverSettings Settings;
};
static_assert(sizeof(DriverSettingsRecord) == 24);
static_assert(offsetof(DriverSettingsRecord, Revision) == 8);
static_assert(offsetof(DriverSettingsRecord, SettingsLength) == 10);
static_assert(offsetof(DriverSettingsRecord, Settings) == 16);

inline constexpr UINT8 kDriverSettingsSignature[8] = {'$', 'S', 'M', 'B', 'S', 'E', 'T', 0};
inline constexpr UINT16 kDriverSettingsRevision = 1;

// The settings the build gives (all off unless SMBIOS_SETTING_* definitions say otherwise).
DriverSettings BuildDriverSettings();

// The settings the driver runs with.
const DriverSettings& Settings();

// The host-linked driver's settings for the next boot. The host calls it after ResetDriver,
// which puts the build's settings back.
void SetDriverSettings(const DriverSettings& settings);

// Puts the build's settings back (ResetDriver calls it).
void ResetDriverSettings();

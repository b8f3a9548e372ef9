#include "driver/platform/driver_settings.h"

// A board's firmware build names its choices with these definitions; each is off by default.
//   SMBIOS_SETTING_ENTRY_POINTS   0: the 2.x entry point, 1: 2.x and SMBIOS 3, 2: SMBIOS 3 only
//   SMBIOS_SETTING_SMBIOS3_VERSION  the SMBIOS 3 entry point's version as 0xMMmmdd (0x030000)
//   SMBIOS_SETTING_DDR4_DDR5      1: decode DDR4 and DDR5 modules
#ifndef SMBIOS_SETTING_ENTRY_POINTS
#define SMBIOS_SETTING_ENTRY_POINTS 0
#endif
#ifndef SMBIOS_SETTING_SMBIOS3_VERSION
#define SMBIOS_SETTING_SMBIOS3_VERSION 0x030000
#endif
#ifndef SMBIOS_SETTING_DDR4_DDR5
#define SMBIOS_SETTING_DDR4_DDR5 0
#endif

static_assert(SMBIOS_SETTING_ENTRY_POINTS >= 0 && SMBIOS_SETTING_ENTRY_POINTS <= 2,
              "SMBIOS_SETTING_ENTRY_POINTS is 0, 1 or 2");
static_assert((SMBIOS_SETTING_SMBIOS3_VERSION >> 16) == 3,
              "SMBIOS_SETTING_SMBIOS3_VERSION names a version 3.x as 0x03mmdd");
static_assert(SMBIOS_SETTING_DDR4_DDR5 == 0 || SMBIOS_SETTING_DDR4_DDR5 == 1,
              "SMBIOS_SETTING_DDR4_DDR5 is 0 or 1");

namespace {

constexpr DriverSettings kBuildSettings = {
    static_cast<UINT8>(SMBIOS_SETTING_ENTRY_POINTS),
    static_cast<UINT8>((SMBIOS_SETTING_SMBIOS3_VERSION >> 16) & 0xFF),
    static_cast<UINT8>((SMBIOS_SETTING_SMBIOS3_VERSION >> 8) & 0xFF),
    static_cast<UINT8>(SMBIOS_SETTING_SMBIOS3_VERSION & 0xFF),
    static_cast<UINT8>(SMBIOS_SETTING_DDR4_DDR5),
    {0, 0, 0}};

constexpr DriverSettingsRecord kBuildRecord = {{'$', 'S', 'M', 'B', 'S', 'E', 'T', 0},
                                               kDriverSettingsRevision,
                                               sizeof(DriverSettings),
                                               0,
                                               kBuildSettings};

}  // namespace

// Written only by SetDriverSettings and ResetDriverSettings; in an image it keeps the build's
// value, where a tool reading the image finds it. Kept even where nothing reads it by name.
[[gnu::used]] constinit DriverSettingsRecord gDriverSettingsRecord = kBuildRecord;

DriverSettings BuildDriverSettings() {
  return kBuildSettings;
}

const DriverSettings& Settings() {
  return gDriverSettingsRecord.Settings;
}

void SetDriverSettings(const DriverSettings& settings) {
  gDriverSettingsRecord.Settings = settings;
}

void ResetDriverSettings() {
  gDriverSettingsRecord.Settings = kBuildSettings;
}

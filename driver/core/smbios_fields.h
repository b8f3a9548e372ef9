// The SMBIOS structure types and formatted-area fields the driver writes, each defined once and
// named as SMBIOS names it. Offsets count from the start of the structure (the 4-byte header is
// 0x00-0x03, structure_table.h). A field exists only in a structure whose Length reaches past
// it; the writers check that at every write.
//
// kWrittenFields lists every field below with its width, so that a host test can hold the
// driver's offsets and the tools' structure layouts together.
#pragma once

#include "driver/platform/uefi_types.h"

// System Slots (type 9).
inline constexpr UINT8 kSystemSlotsType = 9;
inline constexpr UINTN kSlotCurrentUsageOffset = 0x07;  // u8
inline constexpr UINTN kSlotBusNumberOffset = 0x0F;     // u8

// On Board Devices Information (type 10): from offset 4, one {Device Type, Description string}
// pair per device.
inline constexpr UINT8 kOnboardDevicesType = 10;
inline constexpr UINTN kOnboardDeviceEntriesOffset = 0x04;  // u8 Device Type of device 1
inline constexpr UINTN kOnboardDeviceEntrySize = 2;

// BIOS Language Information (type 13), built whole by the driver.
inline constexpr UINT8 kBiosLanguageType = 13;
inline constexpr UINT8 kBiosLanguageLength = 0x16;
inline constexpr UINTN kInstallableLanguagesOffset = 0x04;  // u8
inline constexpr UINTN kBiosLanguageFlagsOffset = 0x05;     // u8
inline constexpr UINTN kBiosLanguageReservedOffset = 0x06;  // 15 bytes
inline constexpr UINTN kBiosLanguageReservedSize = 15;
inline constexpr UINTN kCurrentLanguageOffset = 0x15;  // u8

// Physical Memory Array (type 16).
inline constexpr UINT8 kPhysicalMemoryArrayType = 16;
inline constexpr UINTN kArrayErrorCorrectionOffset = 0x06;          // u8
inline constexpr UINTN kArrayMaximumCapacityOffset = 0x07;          // u32
inline constexpr UINTN kArrayExtendedMaximumCapacityOffset = 0x0F;  // u64

// Memory Device (type 17).
inline constexpr UINT8 kMemoryDeviceType = 17;
inline constexpr UINTN kDeviceTotalWidthOffset = 0x08;            // u16
inline constexpr UINTN kDeviceDataWidthOffset = 0x0A;             // u16
inline constexpr UINTN kDeviceSizeOffset = 0x0C;                  // u16
inline constexpr UINTN kDeviceSetOffset = 0x0F;                   // u8
inline constexpr UINTN kDeviceMemoryTypeOffset = 0x12;            // u8
inline constexpr UINTN kDeviceTypeDetailOffset = 0x13;            // u16
inline constexpr UINTN kDeviceSpeedOffset = 0x15;                 // u16
inline constexpr UINTN kDeviceAttributesOffset = 0x1B;            // u8
inline constexpr UINTN kDeviceExtendedSizeOffset = 0x1C;          // u32
inline constexpr UINTN kDeviceConfiguredClockSpeedOffset = 0x20;  // u16
// SMBIOS 3.2 fields, in structures whose Length reaches them.
inline constexpr UINTN kDeviceMemoryTechnologyOffset = 0x28;      // u8
inline constexpr UINTN kDeviceModuleManufacturerIdOffset = 0x2C;  // u16

// Memory Array Mapped Address (type 19).
inline constexpr UINT8 kMemoryArrayMappedAddressType = 19;
inline constexpr UINTN kMappedStartingAddressOffset = 0x04;          // u32
inline constexpr UINTN kMappedEndingAddressOffset = 0x08;            // u32
inline constexpr UINTN kMappedPartitionWidthOffset = 0x0E;           // u8
inline constexpr UINTN kMappedExtendedStartingAddressOffset = 0x0F;  // u64
inline constexpr UINTN kMappedExtendedEndingAddressOffset = 0x17;    // u64

// Onboard Devices Extended Information (type 41).
inline constexpr UINT8 kOnboardDevicesExtendedType = 41;
inline constexpr UINTN kExtendedDeviceTypeOffset = 0x05;  // u8
inline constexpr UINTN kExtendedBusNumberOffset = 0x09;   // u8

// One written field: its structure type, offset, width in bytes and SMBIOS name.
struct WrittenField {
  UINT8 Type;
  UINTN Offset;
  UINTN Width;
  const CHAR8* Name;
};

inline constexpr WrittenField kWrittenFields[] = {
    {kSystemSlotsType, kSlotCurrentUsageOffset, 1, "Current Usage"},
    {kSystemSlotsType, kSlotBusNumberOffset, 1, "Bus Number"},
    {kOnboardDevicesType, kOnboardDeviceEntriesOffset, 1, "Device 1 Type"},
    {kOnboardDevicesType, kOnboardDeviceEntriesOffset + kOnboardDeviceEntrySize, 1,
     "Device 2 Type"},
    {kOnboardDevicesType, kOnboardDeviceEntriesOffset + 2 * kOnboardDeviceEntrySize, 1,
     "Device 3 Type"},
    {kBiosLanguageType, kInstallableLanguagesOffset, 1, "Installable Languages"},
    {kBiosLanguageType, kBiosLanguageFlagsOffset, 1, "Flags"},
    {kBiosLanguageType, kBiosLanguageReservedOffset, kBiosLanguageReservedSize, "Reserved"},
    {kBiosLanguageType, kCurrentLanguageOffset, 1, "Current Language"},
    {kPhysicalMemoryArrayType, kArrayErrorCorrectionOffset, 1, "Memory Error Correction"},
    {kPhysicalMemoryArrayType, kArrayMaximumCapacityOffset, 4, "Maximum Capacity"},
    {kPhysicalMemoryArrayType, kArrayExtendedMaximumCapacityOffset, 8, "Extended Maximum Capacity"},
    {kMemoryDeviceType, kDeviceTotalWidthOffset, 2, "Total Width"},
    {kMemoryDeviceType, kDeviceDataWidthOffset, 2, "Data Width"},
    {kMemoryDeviceType, kDeviceSizeOffset, 2, "Size"},
    {kMemoryDeviceType, kDeviceSetOffset, 1, "Device Set"},
    {kMemoryDeviceType, kDeviceMemoryTypeOffset, 1, "Memory Type"},
    {kMemoryDeviceType, kDeviceTypeDetailOffset, 2, "Type Detail"},
    {kMemoryDeviceType, kDeviceSpeedOffset, 2, "Speed"},
    {kMemoryDeviceType, kDeviceAttributesOffset, 1, "Attributes"},
    {kMemoryDeviceType, kDeviceExtendedSizeOffset, 4, "Extended Size"},
    {kMemoryDeviceType, kDeviceConfiguredClockSpeedOffset, 2, "Configured Memory Clock Speed"},
    {kMemoryDeviceType, kDeviceMemoryTechnologyOffset, 1, "Memory Technology"},
    {kMemoryDeviceType, kDeviceModuleManufacturerIdOffset, 2, "Module Manufacturer ID"},
    {kMemoryArrayMappedAddressType, kMappedStartingAddressOffset, 4, "Starting Address"},
    {kMemoryArrayMappedAddressType, kMappedEndingAddressOffset, 4, "Ending Address"},
    {kMemoryArrayMappedAddressType, kMappedPartitionWidthOffset, 1, "Partition Width"},
    {kMemoryArrayMappedAddressType, kMappedExtendedStartingAddressOffset, 8,
     "Extended Starting Address"},
    {kMemoryArrayMappedAddressType, kMappedExtendedEndingAddressOffset, 8,
     "Extended Ending Address"},
    {kOnboardDevicesExtendedType, kExtendedDeviceTypeOffset, 1, "Device Type"},
    {kOnboardDevicesExtendedType, kExtendedBusNumberOffset, 1, "Bus Number"},
};

// Slot usage and bus numbers (System Slots, type 9), onboard device status (Onboard Devices
// Information, type 10) and extended onboard device status and bus numbers (Onboard Devices
// Extended Information, type 41), from three variables of PlatformDataVariableGuid.
//
// "SLOTS DATA" (6 bytes)                  "ONBOARD DEV EXTENDED DATA" (6 bytes)
//   offset  meaning                         offset  meaning
//   0..2    Current Usage of slot i         0..2    status byte of extended device i
//   3..5    Bus Number of slot i            3..5    Bus Number of extended device i
//
// "ONBOARD DEV DATA" (3 bytes)
//   0..2    status byte of device i of the first type-10 structure
//
// Entry i of a slot or extended variable goes to the i-th structure of the type in table order.
// Only bytes the variable returned are applied, and only to fields inside the structure's
// Length. The routines patch bytes in place: no length, handle or string changes.
#include "driver/core/smbios_fields.h"
#include "driver/core/structure_table.h"
#include "driver/dynamic/dynamic.h"
#include "driver/dynamic/dynamic_internal.h"

namespace {

constexpr CHAR16 kSlotsDataName[] = u"SLOTS DATA";
constexpr CHAR16 kOnboardDevDataName[] = u"ONBOARD DEV DATA";
constexpr CHAR16 kOnboardDevExtendedDataName[] = u"ONBOARD DEV EXTENDED DATA";

constexpr UINTN kSlotsDataSize = 6;
constexpr UINTN kOnboardDevDataSize = 3;
constexpr UINTN kOnboardDevExtendedDataSize = 6;

// Each variable describes three entries; the second half of a 6-byte variable holds the bus
// numbers of the same three entries.
constexpr UINTN kVariableEntries = 3;
constexpr UINTN kBusNumberBytes = 3;

// The structures' fields: smbios_fields.h.

// Device Type: bit 7 Device Status (1 enabled), bits 0-6 the type of device.
constexpr UINT8 kDeviceTypeKeepMask = 0x7F;

bool HasByte(const VariableBytes& bytes, UINTN index) {
  return index < bytes.size;
}

// The status byte is merged whole: bits 0-6 set in it join the type of device.
void MergeDeviceStatus(UINT8* structure, UINTN offset, UINT8 status) {
  if (FieldInside(structure, offset, 1)) {
    structure[offset] = static_cast<UINT8>((structure[offset] & kDeviceTypeKeepMask) | status);
  }
}

UINTN OnboardDeviceEntries(const UINT8* structure) {
  UINT8 length = structure[kStructureLengthOffset];
  if (length < kOnboardDeviceEntriesOffset) return 0;
  return (length - kOnboardDeviceEntriesOffset) / kOnboardDeviceEntrySize;
}

void ApplySlotsData(UINT8* table, const VariableBytes& bytes) {
  UINT8* cursor = table;
  for (UINTN i = 0; i < Board()->SlotCount && i < kVariableEntries; ++i) {
    UINT8* slot = nullptr;
    // A miss leaves the cursor where it is, so every later search misses too.
    if (!LocateByType(&cursor, &slot, kSystemSlotsType, 1)) continue;
    if (HasByte(bytes, i)) WriteFieldU8(slot, kSlotCurrentUsageOffset, bytes.data[i]);
    if (HasByte(bytes, i + kBusNumberBytes)) {
      WriteFieldU8(slot, kSlotBusNumberOffset, bytes.data[i + kBusNumberBytes]);
    }
  }
}

void ApplyOnboardDevData(UINT8* table, const VariableBytes& bytes) {
  UINT8* cursor = table;
  UINT8* devices = nullptr;
  // Only the first type-10 structure of the table carries these devices.
  if (!LocateByType(&cursor, &devices, kOnboardDevicesType, 1)) return;
  for (UINTN i = 0;
       i < Board()->OnboardDeviceCount && HasByte(bytes, i) && i < OnboardDeviceEntries(devices);
       ++i) {
    MergeDeviceStatus(devices, kOnboardDeviceEntriesOffset + kOnboardDeviceEntrySize * i,
                      bytes.data[i]);
  }
}

void ApplyOnboardDevExtendedData(UINT8* table, const VariableBytes& bytes) {
  UINT8* cursor = table;
  for (UINTN i = 0; i < Board()->OnboardExtCount && i < kVariableEntries; ++i) {
    UINT8* device = nullptr;
    if (!LocateByType(&cursor, &device, kOnboardDevicesExtendedType, 1)) continue;
    if (HasByte(bytes, i)) MergeDeviceStatus(device, kExtendedDeviceTypeOffset, bytes.data[i]);
    if (HasByte(bytes, i + kBusNumberBytes)) {
      WriteFieldU8(device, kExtendedBusNumberOffset, bytes.data[i + kBusNumberBytes]);
    }
  }
}

}  // namespace

EFI_STATUS UpdateSlots(UINT8* table) {
  return ReadAndApplyPlatformData(kSlotsDataName, kSlotsDataSize, table, ApplySlotsData);
}

EFI_STATUS UpdateOnboardDevices(UINT8* table) {
  return ReadAndApplyPlatformData(kOnboardDevDataName, kOnboardDevDataSize, table,
                                  ApplyOnboardDevData);
}

EFI_STATUS UpdateOnboardDevicesExt(UINT8* table) {
  return ReadAndApplyPlatformData(kOnboardDevExtendedDataName, kOnboardDevExtendedDataSize, table,
                                  ApplyOnboardDevExtendedData);
}

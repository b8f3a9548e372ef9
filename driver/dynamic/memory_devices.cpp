// Memory arrays and modules: Physical Memory Array (type 16), Memory Array Mapped Address
// (type 19) and Memory Device (type 17) structures, from "MEMORY DATA" and the modules' SPD
// data (the SPD HOB's records where the HOB exists, the modules themselves otherwise).
//
// "MEMORY DATA": one 218-byte MemoryArrayData record per array, array i at i * 218:
//   offset       size  content
//   0            4     Maximum Capacity
//   21           4     Starting Address
//   25           4     Ending Address
//   29           1     Partition Width
//   30           8     Extended Starting Address
//   38           8     Extended Ending Address
//   48 + 33*j    16    device slot j (j = 0..3), below
//   178 + 8*j    8     SMBus address of the module in slot j
//   210          8     Extended Maximum Capacity
//
// Device slot fields:
//   +0 u16 Total Width   +2 u16 Size (0: empty)   +4 u8 Device Set   +5 u8 Memory Type
//   +6 u16 Speed         +8 u32 Extended Size     +12 u16 Configured Memory Clock Speed
//   +14 u16 Type Detail (0 keeps the structure's value)
//
// SPD HOB: GUID-extension HOB whose data (HOB + 24) is a run of 63-byte DimmSpdRecords, one per
// socket the board declares, array by array:
//   offset  SPD byte                  offset  SPD byte
//   0       2   memory type           5       DDR2 11  configuration type (ECC)
//   1       DDR2 5   ranks            8       DDR2 14  error-checking width
//   2       DDR2 6   module width     9..62   identification bytes (module_strings.cpp)
//   3       DDR3 7   organization
//   4       DDR3 8   bus width
//
// One cursor serves the three structure types: for each array its type 16, then its type 19,
// then one type 17 per socket. Every field is written only when it lies inside the structure's
// Length, and only data that was really returned or read reaches the table.
//
// DDR4 and DDR5 modules (a driver built with DriverSettings::DecodeDdr4Ddr5): the SPD bytes
// decoded are
//   DDR4   13 bus width (DDR3 byte 8's layout)    12 module organization (DDR3 byte 7's)
//   DDR5   235 bus width per sub-channel:          234 module organization: bits 5:3 package
//              bits 2:0 primary width code,            ranks per channel - 1
//              bits 4:3 extension (1: 4, 2: 8 bits),
//              bits 6:5 sub-channels - 1
// A DimmSpdRecord holds DDR2 and DDR3 bytes only, so a record whose type byte says DDR4 or DDR5
// sends the driver to the module itself, read through ReadSpdByte at the socket's SMBus address
// exactly as without a HOB. Where the structure's Length reaches the SMBIOS 3.2 fields, such a
// module also gets Memory Technology (DRAM) and Module Manufacturer ID.
#include "driver/core/smbios_fields.h"
#include "driver/core/structure_table.h"
#include "driver/dynamic/dynamic.h"
#include "driver/dynamic/dynamic_internal.h"
#include "driver/platform/driver_settings.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/hob.h"
#include "driver/platform/uefi_guids.h"

namespace {

constexpr CHAR16 kMemoryDataName[] = u"MEMORY DATA";

// MemoryArrayData.
constexpr UINTN kMemoryArrayDataSize = 218;
constexpr UINTN kArrayMaximumCapacity = 0;
constexpr UINTN kArrayStartingAddress = 21;
constexpr UINTN kArrayEndingAddress = 25;
constexpr UINTN kArrayPartitionWidth = 29;
constexpr UINTN kArrayExtendedStartingAddress = 30;
constexpr UINTN kArrayExtendedEndingAddress = 38;
constexpr UINTN kArrayDeviceSlots = 48;
constexpr UINTN kArrayDeviceSlotStride = 33;
constexpr UINTN kArraySmbusAddresses = 178;
constexpr UINTN kArraySmbusAddressStride = 8;
constexpr UINTN kArrayExtendedMaximumCapacity = 210;
constexpr UINTN kArrayDeviceSlotCount = 4;  // the record has room for four sockets

// Device slot fields of MemoryArrayData.
constexpr UINTN kSlotTotalWidth = 0;
constexpr UINTN kSlotSize = 2;
constexpr UINTN kSlotDeviceSet = 4;
constexpr UINTN kSlotMemoryType = 5;
constexpr UINTN kSlotSpeed = 6;
constexpr UINTN kSlotExtendedSize = 8;
constexpr UINTN kSlotConfiguredClockSpeed = 12;
constexpr UINTN kSlotTypeDetail = 14;

// DimmSpdRecord.
constexpr UINTN kRecordMemoryType = 0;
constexpr UINTN kRecordDdr2Ranks = 1;
constexpr UINTN kRecordDdr2ModuleWidth = 2;
constexpr UINTN kRecordDdr3Organization = 3;
constexpr UINTN kRecordDdr3BusWidth = 4;
constexpr UINTN kRecordDdr2ConfigurationType = 5;
constexpr UINTN kRecordDdr2ErrorCheckingWidth = 8;

// SPD bytes read from the module in SPD read mode.
constexpr UINT64 kDdr2SpdRanks = 5;
constexpr UINT64 kDdr2SpdModuleWidth = 6;
constexpr UINT64 kDdr2SpdConfigurationType = 11;
constexpr UINT64 kDdr2SpdErrorCheckingWidth = 14;
constexpr UINT64 kDdr3SpdOrganization = 7;
constexpr UINT64 kDdr3SpdBusWidth = 8;
constexpr UINT64 kDdr4SpdOrganization = 12;
constexpr UINT64 kDdr4SpdBusWidth = 13;
constexpr UINT64 kDdr5SpdOrganization = 234;
constexpr UINT64 kDdr5SpdBusWidth = 235;

// Field values written (the fields themselves: smbios_fields.h). Physical Memory Array (type
// 16) Memory Error Correction:
constexpr UINT8 kErrorCorrectionNone = 3;
constexpr UINT8 kErrorCorrectionMultiBitEcc = 6;
// Memory Device (type 17) Memory Type:
constexpr UINT8 kDeviceMemoryTypeUnknown = 2;  // written for an empty socket
// Memory Device (type 17) Memory Technology:
constexpr UINT8 kDeviceMemoryTechnologyDram = 3;

// DDR2 byte 11: 2 is "ECC".
constexpr UINT8 kDdr2ConfigurationEcc = 2;
// DDR3 byte 8: bits 2:0 primary bus width code, bits 4:3 bus width extension.
constexpr UINT8 kDdr3BusWidthCodeMask = 0x07;
constexpr UINT8 kDdr3BusWidthExtensionMask = 0x18;
constexpr UINT16 kDdr3BusWidthExtensionBits = 8;
// JEDEC primary bus width codes 0 to 3; codes 4 to 7 are reserved.
constexpr UINT8 kDdr3BusWidths[] = {8, 16, 32, 64};
constexpr UINTN kDdr3BusWidthCodes = sizeof(kDdr3BusWidths);
constexpr UINT8 kRankCountMask = 0x07;
constexpr UINT8 kDdr3RankCountShift = 3;  // DDR3 byte 7, DDR4 byte 12, DDR5 byte 234
// DDR5 byte 235: the widths of one sub-channel, and how many sub-channels the module has.
constexpr UINT8 kDdr5BusWidthCodeMask = 0x07;
constexpr UINT8 kDdr5ExtensionShift = 3;
constexpr UINT8 kDdr5ExtensionMask = 0x03;
constexpr UINT8 kDdr5SubChannelShift = 5;
constexpr UINT8 kDdr5SubChannelMask = 0x03;
constexpr UINT8 kDdr5ExtensionBits[] = {0, 4, 8};  // code 3 is reserved
constexpr UINTN kDdr5ExtensionCodes = sizeof(kDdr5ExtensionBits);
constexpr UINTN kDdr5SubChannelCodes = 2;  // 1 or 2 sub-channels; codes 2 and 3 are reserved

// One SPD byte as this update obtained it. A byte whose read failed is absent, and the fields
// that depend on it keep their values.
struct SpdByte {
  UINT8 value;
  bool present;
};

struct Ddr2Spd {
  SpdByte moduleWidth;         // byte 6
  SpdByte errorCheckingWidth;  // byte 14
  SpdByte ranks;               // byte 5
  SpdByte configurationType;   // byte 11
};

// DDR3 bytes 8 and 7, or DDR4 bytes 13 and 12, which have their layout.
struct Ddr3Spd {
  SpdByte busWidth;      // DDR3 byte 8, DDR4 byte 13
  SpdByte organization;  // DDR3 byte 7, DDR4 byte 12
};

struct Ddr5Spd {
  SpdByte busWidth;      // byte 235
  SpdByte organization;  // byte 234
};

SpdByte RecordByte(const UINT8* record, UINTN offset) {
  return SpdByte{record[offset], true};
}

SpdByte ModuleByte(UINT64 smbusAddress, UINT64 spdOffset) {
  UINT8 value = 0;
  bool present = !EFI_ERROR(ReadModuleSpdByte(smbusAddress, spdOffset, &value));
  return SpdByte{present ? value : static_cast<UINT8>(0), present};
}

// Attributes: the package ranks of a DDR3 byte 7, DDR4 byte 12 or DDR5 byte 234 (bits 5:3,
// ranks - 1).
void WriteRanks(UINT8* device, SpdByte organization) {
  if (!organization.present) return;
  WriteFieldU8(
      device, kDeviceAttributesOffset,
      static_cast<UINT8>(((organization.value >> kDdr3RankCountShift) & kRankCountMask) + 1));
}

void ApplyDdr2(UINT8* device, const Ddr2Spd& spd, UINT8* errorCorrection) {
  if (spd.moduleWidth.present) {
    UINT16 totalWidth = spd.moduleWidth.value;
    WriteFieldU16(device, kDeviceTotalWidthOffset, totalWidth);
    if (spd.errorCheckingWidth.present) {
      WriteFieldU16(device, kDeviceDataWidthOffset,
                    static_cast<UINT16>(totalWidth - spd.errorCheckingWidth.value));
    }
  }
  if (spd.ranks.present) {
    WriteFieldU8(device, kDeviceAttributesOffset,
                 static_cast<UINT8>((spd.ranks.value & kRankCountMask) + 1));
  }
  if (spd.configurationType.present && spd.configurationType.value != kDdr2ConfigurationEcc) {
    *errorCorrection = kErrorCorrectionNone;
  }
}

void ApplyDdr3(UINT8* device, const Ddr3Spd& spd, UINT8* errorCorrection) {
  if (spd.busWidth.present) {
    UINT8 code = spd.busWidth.value & kDdr3BusWidthCodeMask;
    UINT16 extension =
        (spd.busWidth.value & kDdr3BusWidthExtensionMask) != 0 ? kDdr3BusWidthExtensionBits : 0;
    if (extension == 0) *errorCorrection = kErrorCorrectionNone;
    // A reserved width code says nothing about the widths: they keep their values.
    if (code < kDdr3BusWidthCodes) {
      UINT16 dataWidth = kDdr3BusWidths[code];
      WriteFieldU16(device, kDeviceDataWidthOffset, dataWidth);
      WriteFieldU16(device, kDeviceTotalWidthOffset, static_cast<UINT16>(dataWidth + extension));
    }
  }
  WriteRanks(device, spd.organization);
}

// The widths are those of one sub-channel times the sub-channels: two 32-bit sub-channels with
// 4-bit extensions are a Data Width of 64 and a Total Width of 72.
void ApplyDdr5(UINT8* device, const Ddr5Spd& spd, UINT8* errorCorrection) {
  if (spd.busWidth.present) {
    UINT8 code = spd.busWidth.value & kDdr5BusWidthCodeMask;
    UINT8 extension = (spd.busWidth.value >> kDdr5ExtensionShift) & kDdr5ExtensionMask;
    UINT8 subChannels = (spd.busWidth.value >> kDdr5SubChannelShift) & kDdr5SubChannelMask;
    if (extension == 0) *errorCorrection = kErrorCorrectionNone;
    // A reserved code says nothing about the widths: they keep their values.
    if (code < kDdr3BusWidthCodes && extension < kDdr5ExtensionCodes &&
        subChannels < kDdr5SubChannelCodes) {
      UINT16 count = static_cast<UINT16>(subChannels + 1);
      UINT16 dataWidth = static_cast<UINT16>(kDdr3BusWidths[code] * count);
      WriteFieldU16(device, kDeviceDataWidthOffset, dataWidth);
      WriteFieldU16(device, kDeviceTotalWidthOffset,
                    static_cast<UINT16>(dataWidth + kDdr5ExtensionBits[extension] * count));
    }
  }
  WriteRanks(device, spd.organization);
}

// The SMBIOS 3.2 fields of a DDR4 or DDR5 module, where the structure's Length reaches them:
// Memory Technology is DRAM, and Module Manufacturer ID the module maker's JEP106 bytes, read
// only for a structure that has the field and written only when both bytes were read.
void WriteModuleTechnology(UINT8* device, UINT64 smbusAddress) {
  WriteFieldU8(device, kDeviceMemoryTechnologyOffset, kDeviceMemoryTechnologyDram);
  if (!FieldInside(device, kDeviceModuleManufacturerIdOffset, 2)) return;
  UINT16 id = 0;
  if (!EFI_ERROR(ReadModuleManufacturerId(smbusAddress, &id))) {
    WriteFieldU16(device, kDeviceModuleManufacturerIdOffset, id);
  }
}

void WriteModuleStrings(UINT8* device, UINT64 smbusAddress, const UINT8* record) {
  IgnoreStatus(WriteModuleManufacturer(device, smbusAddress, record));
  IgnoreStatus(WriteModuleSerialNumber(device, smbusAddress, record));
  IgnoreStatus(WriteModulePartNumber(device, smbusAddress, record));
}

// SPD read mode: the bytes are read from the module, in the order 6, 14, 5, 11 (DDR2), 8, 7
// (DDR3), 13, 12 (DDR4) or 235, 234 (DDR5); for DDR4 and DDR5 then 320, 321 or 512, 513 when the
// structure has a Module Manufacturer ID. The memory type is probed again before the strings
// are written.
void DecodeFromModule(UINT8* device, UINT64 smbusAddress, UINT8* errorCorrection) {
  UINT8 code = DetectMemoryType(smbusAddress);
  if (code == kMemoryTypeCodeDdr2) {
    SpdByte moduleWidth = ModuleByte(smbusAddress, kDdr2SpdModuleWidth);
    SpdByte errorCheckingWidth = ModuleByte(smbusAddress, kDdr2SpdErrorCheckingWidth);
    SpdByte ranks = ModuleByte(smbusAddress, kDdr2SpdRanks);
    SpdByte configurationType = ModuleByte(smbusAddress, kDdr2SpdConfigurationType);
    ApplyDdr2(device, Ddr2Spd{moduleWidth, errorCheckingWidth, ranks, configurationType},
              errorCorrection);
  } else if (code == kMemoryTypeCodeDdr3) {
    SpdByte busWidth = ModuleByte(smbusAddress, kDdr3SpdBusWidth);
    SpdByte organization = ModuleByte(smbusAddress, kDdr3SpdOrganization);
    ApplyDdr3(device, Ddr3Spd{busWidth, organization}, errorCorrection);
  } else if (code == kMemoryTypeCodeDdr4) {
    SpdByte busWidth = ModuleByte(smbusAddress, kDdr4SpdBusWidth);
    SpdByte organization = ModuleByte(smbusAddress, kDdr4SpdOrganization);
    ApplyDdr3(device, Ddr3Spd{busWidth, organization}, errorCorrection);
    WriteModuleTechnology(device, smbusAddress);
  } else if (code == kMemoryTypeCodeDdr5) {
    SpdByte busWidth = ModuleByte(smbusAddress, kDdr5SpdBusWidth);
    SpdByte organization = ModuleByte(smbusAddress, kDdr5SpdOrganization);
    ApplyDdr5(device, Ddr5Spd{busWidth, organization}, errorCorrection);
    WriteModuleTechnology(device, smbusAddress);
  }
  if (DetectMemoryType(smbusAddress) != kMemoryTypeCodeNone) {
    WriteModuleStrings(device, smbusAddress, nullptr);
  }
}

// Whether a record's type byte names a module whose bytes the record does not hold.
bool RecordSendsToModule(UINT8 memoryType) {
  return Settings().DecodeDdr4Ddr5 != 0 &&
         (memoryType == kSpdMemoryTypeDdr4 || memoryType == kSpdMemoryTypeDdr5);
}

// Record mode: the module's SPD bytes come from its DimmSpdRecord; for DDR4 and DDR5, from the
// module (the record holds none of their bytes).
void DecodeFromRecord(UINT8* device, UINT64 smbusAddress, const UINT8* record,
                      UINT8* errorCorrection) {
  gDriver.Dynamic.MemoryTypeCode = kMemoryTypeCodeNone;
  UINT8 memoryType = record[kRecordMemoryType];
  if (memoryType == kSpdMemoryTypeDdr2) {
    gDriver.Dynamic.MemoryTypeCode = kMemoryTypeCodeDdr2;
    ApplyDdr2(device,
              Ddr2Spd{RecordByte(record, kRecordDdr2ModuleWidth),
                      RecordByte(record, kRecordDdr2ErrorCheckingWidth),
                      RecordByte(record, kRecordDdr2Ranks),
                      RecordByte(record, kRecordDdr2ConfigurationType)},
              errorCorrection);
  } else if (memoryType == kSpdMemoryTypeDdr3) {
    gDriver.Dynamic.MemoryTypeCode = kMemoryTypeCodeDdr3;
    ApplyDdr3(device,
              Ddr3Spd{RecordByte(record, kRecordDdr3BusWidth),
                      RecordByte(record, kRecordDdr3Organization)},
              errorCorrection);
  } else if (RecordSendsToModule(memoryType)) {
    DecodeFromModule(device, smbusAddress, errorCorrection);
    return;
  } else {
    return;
  }
  WriteModuleStrings(device, smbusAddress, record);
}

// Where SPD data comes from for the whole call. In record mode `records` is the SPD HOB's data
// and `recordBytes` its length inside the HOB; the socket index k picks record k.
struct SpdSource {
  const UINT8* records;  // null: SPD read mode
  UINTN recordBytes;
};

SpdSource FindSpdSource() {
  const UINT8* hob = static_cast<const UINT8*>(FindKeptConfigurationTable(&kHobListGuid));
  if (hob == nullptr || EFI_ERROR(SeekGuidHob(&kSpdHobGuid, &hob))) return SpdSource{nullptr, 0};
  UINT16 hobLength = ReadU16(hob + kHobLengthOffset);
  UINTN dataBytes = hobLength > kGuidHobDataOffset ? hobLength - kGuidHobDataOffset : 0;
  return SpdSource{hob + kGuidHobDataOffset, dataBytes};
}

// Record k, or null when the HOB does not hold the whole of it.
const UINT8* SpdRecord(const SpdSource& source, UINTN k) {
  if ((k + 1) * kDimmSpdRecordSize > source.recordBytes) return nullptr;
  return source.records + k * kDimmSpdRecordSize;
}

void WriteDeviceFromSlot(UINT8* device, const UINT8* slot) {
  WriteFieldU16(device, kDeviceSizeOffset, ReadU16(slot + kSlotSize));
  WriteFieldU32(device, kDeviceExtendedSizeOffset, ReadU32(slot + kSlotExtendedSize));
  WriteFieldU16(device, kDeviceConfiguredClockSpeedOffset,
                ReadU16(slot + kSlotConfiguredClockSpeed));
  WriteFieldU16(device, kDeviceTotalWidthOffset, ReadU16(slot + kSlotTotalWidth));
  WriteFieldU8(device, kDeviceSetOffset, slot[kSlotDeviceSet]);
  UINT16 typeDetail = ReadU16(slot + kSlotTypeDetail);
  if (typeDetail != 0) WriteFieldU16(device, kDeviceTypeDetailOffset, typeDetail);
}

// Socket j of the array record; `socketIndex` counts every socket declared so far.
void UpdateSocket(UINT8** cursor, const UINT8* arrayRecord, UINTN j, const SpdSource& source,
                  UINTN socketIndex, UINT8* errorCorrection) {
  UINT8* device = nullptr;
  if (!LocateByType(cursor, &device, kMemoryDeviceType, 1)) return;
  const UINT8* slot = arrayRecord + kArrayDeviceSlots + kArrayDeviceSlotStride * j;
  WriteDeviceFromSlot(device, slot);
  if (ReadU16(slot + kSlotSize) == 0) {
    // Empty socket: nothing to read and no module strings.
    WriteFieldU8(device, kDeviceMemoryTypeOffset, kDeviceMemoryTypeUnknown);
    WriteFieldU16(device, kDeviceSpeedOffset, 0);
    WriteFieldU8(device, kDeviceAttributesOffset, 0);
    return;
  }
  WriteFieldU8(device, kDeviceMemoryTypeOffset, slot[kSlotMemoryType]);
  WriteFieldU16(device, kDeviceSpeedOffset, ReadU16(slot + kSlotSpeed));
  UINT64 smbusAddress = ReadU64(arrayRecord + kArraySmbusAddresses + kArraySmbusAddressStride * j);
  if (source.records == nullptr) {
    DecodeFromModule(device, smbusAddress, errorCorrection);
    return;
  }
  // A socket whose record the HOB does not hold whole gets no SPD decoding.
  const UINT8* record = SpdRecord(source, socketIndex);
  if (record != nullptr) DecodeFromRecord(device, smbusAddress, record, errorCorrection);
}

void UpdateArrays(UINT8* table, const UINT8* data, UINTN arraysReturned) {
  SpdSource source = FindSpdSource();
  UINTN socketIndex = 0;  // record k belongs to the k-th socket declared
  UINT8* cursor = table;
  for (UINTN i = 0; i < Board()->MemoryArrayCount && i < arraysReturned; ++i) {
    const UINT8* arrayRecord = data + i * kMemoryArrayDataSize;
    UINT8* memoryArray = nullptr;
    // A miss leaves the cursor in place: every later array misses too.
    if (!LocateByType(&cursor, &memoryArray, kPhysicalMemoryArrayType, 1)) continue;
    WriteFieldU32(memoryArray, kArrayMaximumCapacityOffset,
                  ReadU32(arrayRecord + kArrayMaximumCapacity));
    WriteFieldU64(memoryArray, kArrayExtendedMaximumCapacityOffset,
                  ReadU64(arrayRecord + kArrayExtendedMaximumCapacity));
    UINT8 errorCorrection = kErrorCorrectionMultiBitEcc;
    UINT8* mapped = nullptr;
    if (LocateByType(&cursor, &mapped, kMemoryArrayMappedAddressType, 1)) {
      WriteFieldU32(mapped, kMappedStartingAddressOffset,
                    ReadU32(arrayRecord + kArrayStartingAddress));
      WriteFieldU32(mapped, kMappedEndingAddressOffset, ReadU32(arrayRecord + kArrayEndingAddress));
      WriteFieldU8(mapped, kMappedPartitionWidthOffset, arrayRecord[kArrayPartitionWidth]);
      WriteFieldU64(mapped, kMappedExtendedStartingAddressOffset,
                    ReadU64(arrayRecord + kArrayExtendedStartingAddress));
      WriteFieldU64(mapped, kMappedExtendedEndingAddressOffset,
                    ReadU64(arrayRecord + kArrayExtendedEndingAddress));
    }
    for (UINTN j = 0; j < Board()->DevicesPerArray[i]; ++j, ++socketIndex) {
      // The array record describes four sockets; a board that declares more still has an SPD
      // record for each of them, so the record index moves on regardless.
      if (j < kArrayDeviceSlotCount) {
        UpdateSocket(&cursor, arrayRecord, j, source, socketIndex, &errorCorrection);
      }
    }
    WriteFieldU8(memoryArray, kArrayErrorCorrectionOffset, errorCorrection);
  }
}

// Only arrays whose whole record came back are applied.
void ApplyMemoryData(UINT8* table, const VariableBytes& bytes) {
  UpdateArrays(table, bytes.data, bytes.size / kMemoryArrayDataSize);
}

}  // namespace

EFI_STATUS UpdateMemoryDevices(UINT8* table) {
  if (Board() == nullptr) return EFI_NOT_READY;
  const UINTN size = static_cast<UINTN>(Board()->MemoryArrayCount) * kMemoryArrayDataSize;
  return ReadAndApplyPlatformData(kMemoryDataName, size, table, ApplyMemoryData);
}

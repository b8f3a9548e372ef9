// Memory module identification: the module's memory type, and the Manufacturer, Serial Number
// and Part Number strings of its Memory Device (type 17) structure, decoded from SPD data.
//
// SPD bytes used, and where a DimmSpdRecord holds the same bytes:
//   item             DDR2 SPD   record   DDR3 SPD            record
//   memory type      2          0        2                   0
//   manufacturer     64-71      9-16     117 (bank), 118     39, 40
//   serial number    95-98      35-38    122-125             41-44
//   part number      73-90      17-34    128-145             45-62
//
// A driver built with DriverSettings::DecodeDdr4Ddr5 also knows DDR4 (byte 2 = 0x0C) and DDR5
// (0x12) modules. A record holds none of their bytes, so they are always read from the module:
//   item             DDR4 SPD                  DDR5 SPD
//   manufacturer     320 (bank), 321           512 (bank), 513
//   serial number    325-328                   517-520
//   part number      329-348 (20 characters)   521-550 (30 characters)
// and its vendor table knows today's module makers besides those of the DDR2/DDR3 years.
//
// The strings are found by position in the string-set (3rd, 4th and 6th string) and rewritten
// in place: the text overwrites the existing characters, the rest up to the string's NUL
// becomes blanks, and the NUL never moves, so the structure keeps its length. A text longer
// than the existing string keeps what fitted and reports EFI_BUFFER_TOO_SMALL.
#include "driver/dynamic/dynamic.h"
#include "driver/dynamic/dynamic_internal.h"
#include "driver/platform/driver_settings.h"

namespace {

// String positions in a type-17 string-set, as the table image numbers them.
constexpr UINTN kManufacturerString = 3;
constexpr UINTN kSerialNumberString = 4;
constexpr UINTN kPartNumberString = 6;

constexpr UINTN kSerialNumberBytes = 4;
constexpr UINTN kManufacturerIdBytes = 8;  // continuation codes, then the code
constexpr UINT8 kJedecContinuationCode = 0x7F;
constexpr UINT8 kContinuationCountMask = 0x7F;  // the bank byte's bit 7 is parity

constexpr UINT8 kBlank = 0x20;
constexpr UINT8 kLastPrintable = 0x7E;

// Where one run of bytes lies in the module's SPD and in a DimmSpdRecord.
struct SpdField {
  UINT16 spd;
  UINT8 record;
};

struct IdentificationLayout {
  bool inRecord;              // a DimmSpdRecord holds these bytes (DDR2, DDR3)
  bool bankByte;              // the first manufacturer byte counts the continuation codes
  SpdField manufacturer;      // first manufacturer byte
  SpdField manufacturerCode;  // with a bank byte: the code after it
  SpdField serialNumber;
  SpdField partNumber;
  UINTN partNumberBytes;
};

constexpr IdentificationLayout kDdr2Layout = {true, false, {64, 9}, {0, 0}, {95, 35}, {73, 17}, 18};
constexpr IdentificationLayout kDdr3Layout = {true,      true,      {117, 39}, {118, 40},
                                              {122, 41}, {128, 45}, 18};
constexpr IdentificationLayout kDdr4Layout = {false,    true,     {320, 0}, {321, 0},
                                              {325, 0}, {329, 0}, 20};
constexpr IdentificationLayout kDdr5Layout = {false,    true,     {512, 0}, {513, 0},
                                              {517, 0}, {521, 0}, 30};

// JEDEC JEP106 manufacturers: one list per identification bank, codes with their parity bit.
// Every list ends with code 0xFF "Undefined". Lookup takes the first matching row, so the
// repeated codes of bank 1 (0x89, 0xA4, and 0xAD as "Hyundai") are never chosen.
struct JedecVendorEntry {
  UINT8 Code;
  const CHAR8* Name;
};

constexpr UINT8 kJedecListEnd = 0xFF;
constexpr UINTN kJedecBankCount = 8;

constexpr JedecVendorEntry kJedecBank1[] = {
    {0x04, "Fujitsu"},
    {0x07, "Hitachi"},
    {0x89, "Intel"},
    {0x10, "NEC"},
    {0x1C, "Mitsubishi"},
    {0x1F, "Atmel"},
    {0x20, "SGS/Thomson"},
    {0xA4, "IBM"},
    {0x2C, "Micron"},
    {0xAD, "Hynix Semiconductor"},
    {0xB0, "Sharp"},
    {0xBF, "SST"},
    {0x40, "Mosel Vitelic"},
    {0x3E, "Sun Micro"},
    {0x62, "Sanyo"},
    {0x89, "Intel"},
    {0x97, "Texas Instrume"},
    {0x98, "Toshiba"},
    {0xA4, "IBM"},
    {0xAD, "Hyundai"},
    {0xB3, "IDT"},
    {0xC1, "Infineon"},
    {0xC2, "Macronix"},
    {0x45, "SanDisk"},
    {0xCE, "Samsung"},
    {0xDA, "Winbond"},
    {0xE0, "LG Semi"},
    {kJedecListEnd, "Undefined"},
};
constexpr JedecVendorEntry kJedecBank2[] = {
    {0x7A, "Apacer"},
    {0x4F, "Transcend"},
    {0x98, "Kingston"},
    {kJedecListEnd, "Undefined"},
};
constexpr JedecVendorEntry kJedecBank3[] = {
    {0x9E, "Corsair"},
    {0xFE, "Elpida"},
    {kJedecListEnd, "Undefined"},
};
constexpr JedecVendorEntry kJedecBank4[] = {
    {0x0B, "Nanya"},
    {0x25, "Kingmax"},
    {kJedecListEnd, "Undefined"},
};
constexpr JedecVendorEntry kJedecBank5[] = {
    {0xCB, "A-DATA"},
    {kJedecListEnd, "Undefined"},
};
constexpr JedecVendorEntry kJedecBank6[] = {
    {0x51, "Qimonda"},
    {0x57, "AENEON"},
    {kJedecListEnd, "Undefined"},
};
constexpr JedecVendorEntry kJedecBank7[] = {
    {kJedecListEnd, "Undefined"},
};
constexpr JedecVendorEntry kJedecBank8[] = {
    {kJedecListEnd, "Undefined"},
};

constexpr const JedecVendorEntry* JedecVendorTable[kJedecBankCount] = {
    kJedecBank1, kJedecBank2, kJedecBank3, kJedecBank4,
    kJedecBank5, kJedecBank6, kJedecBank7, kJedecBank8,
};

// Today's module makers, which a driver built with DriverSettings::DecodeDdr4Ddr5 knows besides
// the rows above: one list per bank, each ending with code 0xFF. None of their codes stands in
// the same bank above, so they name only what would otherwise be "Undefined". Bank 8 stands for
// every bank from 8 on, so it gets no row a later bank's code could be taken for.
constexpr JedecVendorEntry kNoTodaysMakers[] = {
    {kJedecListEnd, "Undefined"},
};
constexpr JedecVendorEntry kTodaysMakersBank2[] = {
    {0x94, "Smart Modular"},
    {kJedecListEnd, "Undefined"},
};
constexpr JedecVendorEntry kTodaysMakersBank5[] = {
    {0xCD, "G.Skill"},
    {0xEF, "Team Group"},
    {0x43, "Ramaxel Technology"},
    {kJedecListEnd, "Undefined"},
};
constexpr JedecVendorEntry kTodaysMakersBank6[] = {
    {0x9B, "Crucial Technology"},
    {0x02, "Patriot Memory"},
    {kJedecListEnd, "Undefined"},
};

constexpr const JedecVendorEntry* kTodaysMakers[kJedecBankCount] = {
    kNoTodaysMakers,    kTodaysMakersBank2, kNoTodaysMakers, kNoTodaysMakers,
    kTodaysMakersBank5, kTodaysMakersBank6, kNoTodaysMakers, kNoTodaysMakers,
};

// The first row of a list whose code matches, or the list's final row.
const JedecVendorEntry* ScanBank(const JedecVendorEntry* row, UINT8 code) {
  while (row->Code != code && row->Code != kJedecListEnd)
    ++row;
  return row;
}

// bankIndex 0 is bank 1. An unlisted code stops at the list's final row, "Undefined"; with
// today's makers, only after their list for the bank was scanned too.
const CHAR8* LookupVendor(UINTN bankIndex, UINT8 code) {
  const JedecVendorEntry* row = ScanBank(JedecVendorTable[bankIndex], code);
  if (row->Code == kJedecListEnd && Settings().DecodeDdr4Ddr5 != 0) {
    row = ScanBank(kTodaysMakers[bankIndex], code);
  }
  return row->Name;
}

// The existing string being overwritten: characters from `next` up to its NUL at `end`.
// A string that does not exist is an empty run (next == end == null).
struct StringWriter {
  UINT8* next;
  UINT8* end;
};

// The string at `position` (from 1) of the structure's string-set, counted as every string
// routine of the core counts them: an empty string that opens the set is a string too. A
// position beyond the last string is a string with no room; nothing past the set is walked.
StringWriter FindString(UINT8* structure, UINTN position) {
  if (position > CountStrings(structure)) return StringWriter{nullptr, nullptr};
  UINT8* p = StringAt(structure, static_cast<UINT8>(position));
  UINT8* end = p;
  while (*end != 0)
    ++end;
  return StringWriter{p, end};
}

// Writes one character over the existing string; false when its NUL has been reached. A
// character outside 0x20-0x7E becomes a blank.
bool PutCharacter(StringWriter* writer, UINT8 c) {
  if (writer->next == writer->end) return false;
  *writer->next++ = (c >= kBlank && c <= kLastPrintable) ? c : kBlank;
  return true;
}

void FillWithBlanks(StringWriter* writer) {
  while (writer->next != writer->end)
    *writer->next++ = kBlank;
}

// The layout for MemoryTypeCode, or null while no module of a known type is being decoded.
// (Codes 3 and 4 arise only in a driver built to decode DDR4 and DDR5.)
const IdentificationLayout* CurrentLayout() {
  switch (gDriver.Dynamic.MemoryTypeCode) {
    case kMemoryTypeCodeDdr2:
      return &kDdr2Layout;
    case kMemoryTypeCodeDdr3:
      return &kDdr3Layout;
    case kMemoryTypeCodeDdr4:
      return &kDdr4Layout;
    case kMemoryTypeCodeDdr5:
      return &kDdr5Layout;
    default:
      return nullptr;
  }
}

// Byte i of a field: from the record when there is one that holds the layout's bytes, otherwise
// from the module.
EFI_STATUS FetchByte(UINT64 smbusAddress, const UINT8* record, const IdentificationLayout& layout,
                     SpdField field, UINTN i, UINT8* byte) {
  if (record != nullptr && layout.inRecord) {
    *byte = record[field.record + i];
    return EFI_SUCCESS;
  }
  return ReadModuleSpdByte(smbusAddress, UINT64{field.spd} + i, byte);
}

CHAR8 HexDigit(UINT8 nibble) {
  return static_cast<CHAR8>(nibble < 10 ? '0' + nibble : 'A' + (nibble - 10));
}

// Reads the manufacturer identification: DDR2 gives the bank as the number of continuation
// codes before the code; DDR3, DDR4 and DDR5 give it in a bank byte and the code in the next.
EFI_STATUS FetchManufacturer(UINT64 smbusAddress, const UINT8* record,
                             const IdentificationLayout& layout, UINTN* bankIndex, UINT8* code) {
  UINT8 byte = 0;
  UINTN continuations = 0;
  for (UINTN i = 0; i < kManufacturerIdBytes; ++i) {
    EFI_STATUS status = FetchByte(smbusAddress, record, layout, layout.manufacturer, i, &byte);
    if (EFI_ERROR(status)) return status;
    if (byte != kJedecContinuationCode) break;
    ++continuations;
  }
  if (layout.bankByte) {
    *bankIndex = byte & kContinuationCountMask;
    EFI_STATUS status = FetchByte(smbusAddress, record, layout, layout.manufacturerCode, 0, code);
    if (EFI_ERROR(status)) return status;
  } else {
    *bankIndex = continuations;
    *code = byte;
  }
  // Beyond bank 8 there are no lists; bank 8's stands for all of them.
  if (*bankIndex > kJedecBankCount - 1) *bankIndex = kJedecBankCount - 1;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReadModuleSpdByte(UINT64 smbusAddress, UINT64 spdOffset, UINT8* byte) {
  if (Board() == nullptr || Board()->ReadSpdByte == nullptr) return EFI_NOT_READY;
  UINT8 value = 0;
  EFI_STATUS status = Board()->ReadSpdByte(smbusAddress, spdOffset, &value);
  if (!EFI_ERROR(status)) *byte = value;
  return status;
}

UINT8 DetectMemoryType(UINT64 smbusAddress) {
  gDriver.Dynamic.MemoryTypeCode = kMemoryTypeCodeNone;
  UINT8 memoryType = 0;
  if (EFI_ERROR(ReadModuleSpdByte(smbusAddress, kSpdMemoryTypeByte, &memoryType))) {
    return kMemoryTypeCodeNone;
  }
  if (memoryType == kSpdMemoryTypeDdr2) {
    gDriver.Dynamic.MemoryTypeCode = kMemoryTypeCodeDdr2;
  } else if (memoryType == kSpdMemoryTypeDdr3) {
    gDriver.Dynamic.MemoryTypeCode = kMemoryTypeCodeDdr3;
  } else if (Settings().DecodeDdr4Ddr5 != 0 && memoryType == kSpdMemoryTypeDdr4) {
    gDriver.Dynamic.MemoryTypeCode = kMemoryTypeCodeDdr4;
  } else if (Settings().DecodeDdr4Ddr5 != 0 && memoryType == kSpdMemoryTypeDdr5) {
    gDriver.Dynamic.MemoryTypeCode = kMemoryTypeCodeDdr5;
  }
  return gDriver.Dynamic.MemoryTypeCode;
}

EFI_STATUS ReadModuleManufacturerId(UINT64 smbusAddress, UINT16* id) {
  const IdentificationLayout* layout = CurrentLayout();
  if (layout == nullptr || layout->inRecord) return EFI_UNSUPPORTED;
  UINT8 bank = 0;
  UINT8 code = 0;
  EFI_STATUS status = FetchByte(smbusAddress, nullptr, *layout, layout->manufacturer, 0, &bank);
  if (EFI_ERROR(status)) return status;
  status = FetchByte(smbusAddress, nullptr, *layout, layout->manufacturerCode, 0, &code);
  if (EFI_ERROR(status)) return status;
  *id = static_cast<UINT16>(bank | (code << 8));
  return EFI_SUCCESS;
}

EFI_STATUS WriteModuleManufacturer(UINT8* structure, UINT64 smbusAddress, const UINT8* record) {
  StringWriter writer = FindString(structure, kManufacturerString);
  const IdentificationLayout* layout = CurrentLayout();
  if (layout == nullptr) return EFI_UNSUPPORTED;
  UINTN bankIndex = 0;
  UINT8 code = 0;
  EFI_STATUS status = FetchManufacturer(smbusAddress, record, *layout, &bankIndex, &code);
  if (EFI_ERROR(status)) return status;
  for (const CHAR8* name = LookupVendor(bankIndex, code); *name != '\0'; ++name) {
    if (!PutCharacter(&writer, static_cast<UINT8>(*name))) return EFI_BUFFER_TOO_SMALL;
  }
  FillWithBlanks(&writer);
  return EFI_SUCCESS;
}

EFI_STATUS WriteModuleSerialNumber(UINT8* structure, UINT64 smbusAddress, const UINT8* record) {
  StringWriter writer = FindString(structure, kSerialNumberString);
  const IdentificationLayout* layout = CurrentLayout();
  if (layout == nullptr) return EFI_UNSUPPORTED;
  // Each byte gives two upper-case hexadecimal digits, high nibble first.
  for (UINTN i = 0; i < kSerialNumberBytes; ++i) {
    UINT8 byte = 0;
    EFI_STATUS status = FetchByte(smbusAddress, record, *layout, layout->serialNumber, i, &byte);
    if (EFI_ERROR(status)) return status;
    if (!PutCharacter(&writer, HexDigit(byte >> 4))) return EFI_BUFFER_TOO_SMALL;
    if (!PutCharacter(&writer, HexDigit(byte & 0x0F))) return EFI_BUFFER_TOO_SMALL;
  }
  FillWithBlanks(&writer);
  return EFI_SUCCESS;
}

EFI_STATUS WriteModulePartNumber(UINT8* structure, UINT64 smbusAddress, const UINT8* record) {
  StringWriter writer = FindString(structure, kPartNumberString);
  const IdentificationLayout* layout = CurrentLayout();
  if (layout == nullptr) return EFI_UNSUPPORTED;
  // The module's own padding, NULs and control bytes all become blanks.
  for (UINTN i = 0; i < layout->partNumberBytes; ++i) {
    UINT8 byte = 0;
    EFI_STATUS status = FetchByte(smbusAddress, record, *layout, layout->partNumber, i, &byte);
    if (EFI_ERROR(status)) return status;
    if (!PutCharacter(&writer, byte)) return EFI_BUFFER_TOO_SMALL;
  }
  FillWithBlanks(&writer);
  return EFI_SUCCESS;
}

// BIOS Language Information (type 13), built from the UEFI variables "PlatformLangCodes" (the
// languages the platform offers) and "PlatformLang" (the one chosen).
//
//   offset  size  field
//   0x00    1     Type 13
//   0x01    1     Length 0x16
//   0x02    2     Handle: that of the type-13 structure replaced, or assigned on insertion
//   0x04    1     Installable Languages: number of strings
//   0x05    1     Flags 0: long-format language names
//   0x06    15    Reserved, 0
//   0x15    1     Current Language: string number of the chosen language, 0 when none
//   0x16    ...   one language string per listed code that has a name, then a closing NUL
//
// "PlatformLangCodes" is read as 6-byte cells, code i in bytes 6i to 6i + 4. A code without a
// row in LanguageCodeTable gets no string and no number, so the count and Current Language
// always agree with the strings present. The structure goes into the table through the table
// edits (not through Add), so the producer registry does not change.
#include "driver/core/smbios_fields.h"
#include "driver/core/structure_table.h"
#include "driver/core/table_edits.h"
#include "driver/dynamic/dynamic.h"
#include "driver/dynamic/dynamic_internal.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/uefi_guids.h"

namespace {

constexpr CHAR16 kPlatformLangCodesName[] = u"PlatformLangCodes";
constexpr CHAR16 kPlatformLangName[] = u"PlatformLang";

constexpr UINTN kLangCodesBufferSize = 256;  // 42 cells
constexpr UINTN kLangBufferSize = 6;
constexpr UINTN kLanguageCodeCellSize = 6;
constexpr UINTN kLanguageCodeLength = 5;
constexpr UINTN kStructureBufferSize = 1024;

// BIOS Language Information (type 13) Flags: long-format language names.
constexpr UINT8 kLongFormatNames = 0;

// Platform language codes and their SMBIOS long-format names, tried in order. Some rows name a
// different region on each side ("nb-NO", "pt-BR", "sv-FI"); they are kept as the platform
// firmware has always published them.
struct LanguageCodeEntry {
  CHAR8 Code[kLanguageCodeLength + 1];
  const CHAR8* Name;
};

constexpr LanguageCodeEntry LanguageCodeTable[] = {
    {"en-US", "en|US|iso8859-1"}, {"fr-FR", "fr|FR|iso8859-1"}, {"es-ES", "es|ES|iso8859-1"},
    {"de-DE", "de|DE|iso8859-1"}, {"ru-RU", "ru|RU|iso8859-5"}, {"zh-ch", "zh|CN|unicode"},
    {"ko-KR", "ko|KR|unicode"},   {"ja-JP", "ja|JP|unicode"},   {"it-IT", "it|IT|iso8859-1"},
    {"da-DK", "da|DK|iso8859-1"}, {"fi-FI", "fi|FI|iso8859-1"}, {"nl-NL", "nl|NL|iso8859-1"},
    {"nb-NO", "no|NO|iso8859-1"}, {"pt-BR", "pt|PT|iso8859-1"}, {"sv-FI", "sv|SE|iso8859-1"},
};

// The SMBIOS name of a 5-byte code (letter case counts), or null when the table has none.
const CHAR8* LookupLanguage(const UINT8* code) {
  for (const LanguageCodeEntry& entry : LanguageCodeTable) {
    if (CompareBytes(entry.Code, code, kLanguageCodeLength) == 0) return entry.Name;
  }
  return nullptr;
}

// One variable read through GetVariableIntoPool, starting in a buffer of the routine's own.
// A value longer than that comes back in a pool buffer, which is released after use; the
// routine's own buffer never goes to FreePool.
struct LanguageVariable {
  UINT8* start;
  VOID* buffer;
  UINTN size;
};

EFI_STATUS ReadLanguageVariable(const CHAR16* name, LanguageVariable* variable) {
  return GetVariableIntoPool(name, &kGlobalVariableGuid, nullptr, &variable->size,
                             &variable->buffer);
}

void ReleaseLanguageVariable(const LanguageVariable& variable) {
  if (variable.buffer != nullptr && variable.buffer != variable.start) {
    ReleasePool(variable.buffer);
  }
}

// Writes the language strings from offset 0x16 and the closing NUL; sets Installable
// Languages and Current Language. Codes are taken in list order while their string and the
// closing NUL still fit the buffer.
void WriteLanguageStrings(UINT8* structure, const UINT8* codes, UINTN codesSize,
                          const UINT8* selected) {
  UINTN position = kBiosLanguageLength;
  UINT8 strings = 0;
  for (UINTN i = 0; i < codesSize / kLanguageCodeCellSize; ++i) {
    const UINT8* code = codes + kLanguageCodeCellSize * i;
    const CHAR8* name = LookupLanguage(code);
    if (name == nullptr) continue;
    UINTN length = StringLength(name);
    if (position + length + 2 > kStructureBufferSize) break;
    CopyBytes(structure + position, name, length);
    structure[position + length] = 0;
    position += length + 1;
    ++strings;
    // The later of two equal codes wins.
    if (CompareBytes(code, selected, kLanguageCodeLength) == 0) {
      structure[kCurrentLanguageOffset] = strings;
    }
  }
  structure[position++] = 0;
  // Without strings the string-set is the two NULs of a structure that has none.
  if (strings == 0) structure[position] = 0;
  structure[kInstallableLanguagesOffset] = strings;
}

// Replaces the table's first type-13 structure under its handle, or inserts the new one with
// an automatic handle. The edits' statuses are not examined: the boot goes on either way.
void PlaceInTable(UINT8* structure) {
  UINT16 size = StructureSpan(structure);
  UINT8* cursor = gDriver.Core.Table.Base;
  if (cursor == nullptr) return;
  UINT8* existing = nullptr;
  if (LocateByType(&cursor, &existing, kBiosLanguageType, 1)) {
    WriteU16(structure + kStructureHandleOffset, HandleOf(existing));
    IgnoreStatus(TableReplace(existing, structure, size));
  } else {
    IgnoreStatus(TableInsert(structure, size, kAutomaticHandle));
  }
}

void BuildFromVariables(const LanguageVariable& codes, const LanguageVariable& selected) {
  UINT8* structure = static_cast<UINT8*>(AllocateBootDataPool(kStructureBufferSize));
  if (structure == nullptr) return;
  structure[kStructureTypeOffset] = kBiosLanguageType;
  structure[kStructureLengthOffset] = kBiosLanguageLength;
  WriteU16(structure + kStructureHandleOffset, kAutomaticHandle);
  structure[kInstallableLanguagesOffset] = 0;
  structure[kBiosLanguageFlagsOffset] = kLongFormatNames;
  FirmwareFill(structure + kBiosLanguageReservedOffset, kBiosLanguageReservedSize, 0);
  structure[kCurrentLanguageOffset] = 0;
  WriteLanguageStrings(structure, static_cast<const UINT8*>(codes.buffer), codes.size,
                       static_cast<const UINT8*>(selected.buffer));
  PlaceInTable(structure);
  ReleasePool(structure);
}

}  // namespace

void BuildBiosLanguageStructure() {
  // Zero-filled, so that a value shorter than its buffer leaves nothing undefined behind it.
  UINT8 codesStart[kLangCodesBufferSize] = {};
  UINT8 selectedStart[kLangBufferSize] = {};
  LanguageVariable codes{codesStart, codesStart, kLangCodesBufferSize};
  if (!EFI_ERROR(ReadLanguageVariable(kPlatformLangCodesName, &codes))) {
    LanguageVariable selected{selectedStart, selectedStart, kLangBufferSize};
    if (!EFI_ERROR(ReadLanguageVariable(kPlatformLangName, &selected))) {
      BuildFromVariables(codes, selected);
    }
    ReleaseLanguageVariable(selected);
  }
  ReleaseLanguageVariable(codes);
}

// The EFI_SMBIOS_PROTOCOL members of the interface record: Add, UpdateString, Remove, GetNext.
// Each takes the interface as This and ignores it. Besides the table edits they keep the
// producer registry (Add records, Remove forgets) and refresh the entry point after a success;
// a failure refreshes nothing.
//
// Handles with a meaning of their own: 0 and 0xFFFE (SMBIOS_HANDLE_PI_RESERVED) ask Add for an
// automatic handle; 0xFFFE also starts a GetNext enumeration and is what GetNext hands back when
// there is nothing more; 0xFFFF is the core's automatic-handle value, which Add refuses. Neither
// 0xFFFE nor 0xFFFF is ever given to a structure.
#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "driver/platform/byte_routines.h"
#include "driver/platform/firmware_services.h"
#include "driver/protocol/protocol_operations.h"

namespace {

constexpr UINTN kHighestStringNumber = 255;  // a string field holds an 8-bit string number

// Length of a NUL-terminated string, reading no further than limit characters: a result of
// limit means "limit or more".
UINTN BoundedStringLength(const CHAR8* s, UINTN limit) {
  UINTN n = 0;
  while (n < limit && s[n] != '\0')
    ++n;
  return n;
}

// Span of the structure once its string n has been replaced by one of newLength characters.
UINTN SpanAfterReplacement(UINT8* structure, UINT8 n, UINTN newLength) {
  const UINT8* oldString = StringAt(structure, n);  // n is a string the structure has
  return StructureSpan(structure) - StringLength(reinterpret_cast<const CHAR8*>(oldString)) +
         newLength;
}

// Where a GetNext search begins: the first structure for 0xFFFE, otherwise the structure after
// the one with the handle; null when the handle is not in the table or is the end-of-table
// structure's, which nothing follows.
UINT8* EnumerationStart(EFI_SMBIOS_HANDLE handle) {
  UINT8* cursor = gDriver.Core.Table.Base;
  if (handle == kEnumerationHandle) return cursor;
  if (!LocateByHandle(&cursor, handle)) return nullptr;
  if (IsEndOfTable(cursor)) return nullptr;
  return cursor + StructureSpan(cursor);
}

}  // namespace

// A given handle is used unchanged; 0, and 0xFFFE as drivers built for the current PI interface
// pass it, get an automatic one, written back to *SmbiosHandle. Either way the caller's record
// has its Handle field overwritten with the structure's handle, unless the record is a structure
// of the live table (table_edits.h); the handle comes from the insertion itself, never from the
// record.
EFI_STATUS EFIAPI SmbiosAdd(const SmbiosInterface* /*This*/, EFI_HANDLE ProducerHandle,
                            EFI_SMBIOS_HANDLE* SmbiosHandle, EFI_SMBIOS_TABLE_HEADER* Record) {
  if (SmbiosHandle == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* record = reinterpret_cast<UINT8*>(Record);
  EFI_SMBIOS_HANDLE requested = *SmbiosHandle;
  // The table is unchanged between the insertion's refresh and this operation's own: the
  // figures the insertion measured stand for a second walk.
  TableFigures figures{};
  if (requested == kAddAutomaticHandle || requested == SMBIOS_HANDLE_PI_RESERVED) {
    // The caller passes no size: the record is measured.
    UINT16 assigned = kAutomaticHandle;
    if (EFI_ERROR(
            TableInsert(record, StructureSpan(record), kAutomaticHandle, &assigned, &figures))) {
      return EFI_OUT_OF_RESOURCES;
    }
    *SmbiosHandle = assigned;
  } else {
    // 0xFFFF would be taken as a request for an automatic handle, which the caller could not
    // learn, while its producer would be recorded under 0xFFFF: it is no handle a structure may
    // have.
    if (requested == kAutomaticHandle) return EFI_ALREADY_STARTED;
    if (EFI_ERROR(TableInsert(record, StructureSpan(record), requested, nullptr, &figures))) {
      return EFI_ALREADY_STARTED;
    }
  }
  RecordProducer(*SmbiosHandle, ProducerHandle);
  RefreshCurrentEntryPointsWith(figures);
  return EFI_SUCCESS;
}

// Replaces string *StringNumber of the structure by String. The structure keeps its handle and
// its registry slot; it is re-inserted as an explicit-handle insertion, so the end-of-table
// handle rises by one. The replacement is one edit: when it fails, the old structure is still
// in its place, byte for byte.
EFI_STATUS EFIAPI SmbiosUpdateString(const SmbiosInterface* /*This*/,
                                     EFI_SMBIOS_HANDLE* SmbiosHandle, UINTN* StringNumber,
                                     CHAR8* String) {
  if (SmbiosHandle == nullptr || StringNumber == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // String number 0 is answered before the handle is looked up.
  if (*StringNumber == 0) return EFI_NOT_FOUND;
  // One walk finds the structure (as LocateByHandle from Base) and surveys the table for the
  // replacement.
  EditSurvey survey = SurveyForHandle(*SmbiosHandle);
  if (!survey.Found) return EFI_INVALID_PARAMETER;
  UINT8* structure = gDriver.Core.Table.Base + survey.Skipped;
  if (*StringNumber > kHighestStringNumber || *StringNumber > CountStrings(structure)) {
    return EFI_NOT_FOUND;
  }
  UINT8 n = static_cast<UINT8>(*StringNumber);
  // An empty string would put two NULs inside the string-set and end the structure early.
  UINTN length = BoundedStringLength(String, kLongestReplacementString + 1);
  if (length == 0 || length > kLongestReplacementString) return EFI_UNSUPPORTED;

  UINT16 span = StructureSpan(structure);
  UINT8* copy = static_cast<UINT8*>(AllocateBootDataPool(span + length + 1));
  if (copy == nullptr) return EFI_UNSUPPORTED;
  UINTN newSpan = SpanAfterReplacement(structure, n, length);
  CopyBytes(copy, structure, span);
  SetStringAt(copy, n, String);
  // A structure grown beyond 16 bits could not be measured by the table's byte counts.
  TableFigures figures{};
  EFI_STATUS status = newSpan > 0xFFFF
                          ? EFI_OUT_OF_RESOURCES
                          : TableReplaceFound(survey, copy, static_cast<UINT16>(newSpan), &figures);
  ReleasePool(copy);
  if (EFI_ERROR(status)) return EFI_ALREADY_STARTED;
  // The table is as the replacement's refresh measured it.
  RefreshCurrentEntryPointsWith(figures);
  return EFI_SUCCESS;
}

// A failed erase (handle not in the table, the end-of-table structure, no memory) is reported as
// EFI_INVALID_PARAMETER, and the registry is left alone.
EFI_STATUS EFIAPI SmbiosRemove(const SmbiosInterface* /*This*/, EFI_SMBIOS_HANDLE SmbiosHandle) {
  TableFigures figures{};
  if (EFI_ERROR(EraseHandle(SmbiosHandle, &figures))) return EFI_INVALID_PARAMETER;
  ForgetProducer(SmbiosHandle);
  // The table is as the deletion's refresh measured it.
  RefreshCurrentEntryPointsWith(figures);
  return EFI_SUCCESS;
}

// Starting from 0xFFFE and passing each returned handle back in visits every structure in table
// order (of the type, with a filter), the end-of-table structure last, then ends with
// EFI_NOT_FOUND and 0xFFFE. The address handed back points into the live table and is valid
// until the next edit.
EFI_STATUS EFIAPI SmbiosGetNext(const SmbiosInterface* /*This*/, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                EFI_SMBIOS_TYPE* Type, EFI_SMBIOS_TABLE_HEADER** Record,
                                EFI_HANDLE* ProducerHandle) {
  if (SmbiosHandle == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* result = EnumerationStart(*SmbiosHandle);
  if (result != nullptr && Type != nullptr) {
    UINT8* cursor = result;
    if (!LocateByType(&cursor, &result, *Type, 1)) result = nullptr;
  }
  if (result == nullptr) {
    *SmbiosHandle = kEnumerationHandle;
    return EFI_NOT_FOUND;
  }
  if (ProducerHandle != nullptr) LookupProducer(HandleOf(result), ProducerHandle);
  *SmbiosHandle = HandleOf(result);
  *Record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(result);
  return EFI_SUCCESS;
}

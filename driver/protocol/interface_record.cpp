// The interface record installed under EFI_SMBIOS_PROTOCOL: the PI head, SMBIOS version 2.6,
// then the extended operations at the offsets smbios_interface.h fixes.
#include "driver/protocol/smbios_interface.h"

#include "driver/protocol/protocol_operations.h"

constinit const SmbiosInterface gSmbiosInterface = {
    .Add = SmbiosAdd,
    .UpdateString = SmbiosUpdateString,
    .Remove = SmbiosRemove,
    .GetNext = SmbiosGetNext,
    .MajorVersion = 2,
    .MinorVersion = 6,
    .Zero = {0, 0, 0, 0, 0, 0},
    .QueryEntryPoint = QueryEntryPoint,
    .QueryScratchArea = QueryScratchArea,
    .QueryTableSize = QueryTableSize,
    .FindFreeHandle = SmbiosFindFreeHandle,
    .InsertAutoHandle = InsertAutoHandle,
    .InsertWithHandle = InsertWithHandle,
    .EraseByHandle = EraseByHandle,
    .CopyOutByHandle = CopyOutByHandle,
    .CopyOutByType = CopyOutByType,
    .ReplaceByHandle = ReplaceByHandle,
    .RefreshEntryPoint = SmbiosRefreshEntryPoint,
};

// Keeping the entry points in step with the live table: the SMBIOS 2.x one ("_SM_" / "_DMI_")
// and, when the build publishes it, the SMBIOS 3 one ("_SM3_"). Their layouts and templates are
// entry_point_template.h's.
#pragma once

#include "driver/core/entry_point_template.h"
#include "driver/core/structure_table.h"
#include "driver/platform/uefi_types.h"

// Which entry points the build publishes (Settings().EntryPoints): the 2.x one unless the build
// asks for SMBIOS 3 alone, the SMBIOS 3 one when the build asks for it.
bool PublishesSmbios2EntryPoint();
bool PublishesSmbios3EntryPoint();

// Makes the entry point at ep writable: UnLock of the whole F segment when ep lies there and the
// legacy region protocol is known (EFI_SUCCESS, and no call, otherwise). On failure the segment
// stays as it is and must not be written or closed.
EFI_STATUS OpenEntryPoint(const UINT8* ep);
// Lock of the F segment after a successful OpenEntryPoint that unlocked it.
void CloseEntryPoint(const UINT8* ep);
// Recomputes the table fields and both checksums of the 2.x entry point at ep from the live
// table (one walk); the caller has opened it.
void WriteEntryPoint(UINT8* ep);
// WriteEntryPoint with the table's figures already known: an edit that has just measured the
// table it built passes them, and the same bytes are written without walking the table again.
// The figures must be MeasureTable(Base).
void WriteEntryPointWith(UINT8* ep, const TableFigures& figures);
// The same for the SMBIOS 3 entry point at ep: the maximum size (the length in use), the 64-bit
// address of Base and the checksum.
void WriteSmbios3EntryPointWith(UINT8* ep, const TableFigures& figures);

// Open, write, close of one 2.x entry point. An F-segment entry point whose UnLock fails is left
// as it stands, and not locked.
void RefreshEntryPoint(UINT8* ep);
// The same for one SMBIOS 3 entry point.
void RefreshSmbios3EntryPoint(UINT8* ep);

// Every entry point the build publishes, as one: the current 2.x one and the current SMBIOS 3
// one, opened with one UnLock of the F segment when any of them lies there (and locked again
// with one Lock), so that they always describe the same table. OpenCurrentEntryPoints fails as
// OpenEntryPoint does, with nothing opened.
EFI_STATUS OpenCurrentEntryPoints();
void CloseCurrentEntryPoints();
void WriteCurrentEntryPointsWith(const TableFigures& figures);

// Open, write (one walk), close of every entry point the build publishes. When the F segment
// cannot be opened, none of them is written.
void RefreshCurrentEntryPoints();
// The same with the table's figures already known (see WriteEntryPointWith): the same firmware
// calls, the same bytes, no walk.
void RefreshCurrentEntryPointsWith(const TableFigures& figures);

// The entry point the extended operation QueryEntryPoint hands out: the current 2.x one, or the
// current SMBIOS 3 one when the build publishes no other.
UINT8* QueriedEntryPoint();

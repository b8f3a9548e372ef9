// Every change of the table's state, as a named routine. Core is the only writer of the live
// table (gDriver.Core.Table), the current entry point and the scratch area; lifecycle, the fuzz
// targets and the test fixtures change them only through these routines and the edits of
// table_edits.h.
//
// The live table:
//
//                 AdoptTableImage
//     +--------+ ----------------> +-----------------+  MoveTableToLegacyArea  +-------------+
//     | absent |                   | start-up buffer | ----------------------> | legacy area |
//     | Base 0 |                   | runtime pool,   |                         | InLegacy-   |
//     +--------+                   | Reallocated 0   |            +----------> | Region 1,   |
//       |    ^                     +-----------------+            |            | capacity    |
//       +----+                             |                      |            | Buffer-     |
//     AbandonLoadedImage                   | CommitEditedBuffer   |            | Length      |
//     (a start-up that gives up,           v                      |            +-------------+
//     a failed AdoptTableImage     +-----------------+            |              |       ^
//     included)                    | edited buffer   | -----------+              +-------+
//                                  | runtime pool,   |  MoveTableToLegacyArea    edits in
//                                  | Reallocated 1   |                           place
//                                  +-----------------+
//                                      |       ^
//                                      +-------+ CommitEditedBuffer (the old one released)
//
// The current entry points (the 2.x one, and the SMBIOS 3 one alike, with
// MoveSmbios3EntryPointTo; each only when the build publishes it):
//
//     +----------+  CopyEntryPointTemplate  +--------------+  MoveEntryPointTo  +-------------+
//     | template | -----------------------> | runtime copy | -----------------> | F-segment   |
//     |          | <----------------------- |              |                    | copy        |
//     +----------+   AbandonLoadedImage     +--------------+                    +-------------+
//
// The table's buffer outside the legacy region (AllocateTableBuffer): runtime-services pool; but
// while a 2.x entry point is published, whose table address is 32 bits, a pool buffer that does
// not lie wholly below 4 GiB is given back and pages below 4 GiB are taken instead
// (InPages 1), released with FreePages where a pool buffer is released with FreePool.
//
// Invariants:
//   1. The legacy area is never left: no routine moves a table out of it.
//   2. Only a buffer an edit allocated (Reallocated 1) is released by a later commit; the
//      start-up buffer is released only when the table moves into the legacy area.
//   3. The routines that write the legacy region (MoveTableToLegacyArea, MoveEntryPointTo,
//      MoveSmbios3EntryPointTo) are called with the range opened by the caller; none of them
//      opens or closes a range.
//   4. While a 2.x entry point is published, the table's buffer lies wholly below 4 GiB.
#pragma once

#include "driver/platform/uefi_types.h"

// Start-up: the runtime-pool copy of each entry point template the build publishes becomes the
// current entry point of its kind (the 2.x one first, then the SMBIOS 3 one, which takes the
// version the build's settings name). EFI_OUT_OF_RESOURCES, with every copy released and the
// templates current, when the pool has no room.
EFI_STATUS CopyEntryPointTemplate();

// A runtime-services buffer of `length` bytes for the table: AllocatePool(EfiRuntimeServicesData)
// and, while a 2.x entry point is published and that buffer does not lie wholly below 4 GiB,
// FreePool of it and AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, the pages of
// `length`, 0xFFFFFFFF) in its place (*inPages 1). The AllocatePool status when the pool has no
// room, EFI_OUT_OF_RESOURCES when no pages below 4 GiB can be had; *buffer is then not set.
EFI_STATUS AllocateTableBuffer(UINT16 length, UINT8** buffer, UINT8* inPages);
// Gives back a buffer of AllocateTableBuffer: FreePages for pages, FreePool otherwise.
void ReleaseTableBuffer(UINT8* buffer, UINT16 length, UINT8 inPages);

// Start-up: the `length` bytes at `image` (a table TableImageIsSound accepts) are sealed in
// place (SealEndOfTable) and copied into a new EfiRuntimeServicesData buffer
// (AllocateTableBuffer), which becomes the live table (Reallocated 0). The AllocatePool status
// when it fails, EFI_OUT_OF_RESOURCES when no pages below 4 GiB replace a pool buffer above;
// the caller then abandons the image.
EFI_STATUS AdoptTableImage(UINT8* image, UINT16 length);

// A start-up that gives up: the entry point copy goes back to the pool, the template is current
// again and the table is absent, so nothing the driver holds points at released memory.
void AbandonLoadedImage();

// Start-up: the scratch area, a runtime-pool buffer of `length` bytes (null when the pool has
// none) that the driver never reads or writes.
void SetAsideScratchArea(UINT16 length);

// An edit's new buffer of `length` bytes (AllocateTableBuffer, `inPages` as it said) becomes
// the live table. The buffer it replaces is released when an earlier edit allocated it, never
// when start-up did.
void CommitEditedBuffer(UINT8* buffer, UINT16 length, UINT8 inPages);

// Ready-to-boot: the BufferLength bytes of the live buffer are copied to `area` (opened by the
// caller, at least BufferLength bytes) and the table settles there (SettleTableInLegacyArea,
// with its BufferLength as the capacity).
void MoveTableToLegacyArea(UINT8* area);
// The table's bytes already stand at `area`, a legacy area of `capacity` bytes: the buffer is
// released (ReleaseTableBuffer), Base becomes the area, BufferLength its capacity, and
// InLegacyRegion 1.
void SettleTableInLegacyArea(UINT8* area, UINT16 capacity);

// Ready-to-boot: the current entry point is refreshed where it stands (in pool, so without a
// bracket of its own), copied to `target` (opened by the caller) and the copy becomes current.
void MoveEntryPointTo(UINT8* target);
// The entry point at `copy` (31 bytes, already describing the table) becomes current.
void UseEntryPointAt(UINT8* copy);

// Ready-to-boot: the same for the SMBIOS 3 entry point (24 bytes).
void MoveSmbios3EntryPointTo(UINT8* target);
void UseSmbios3EntryPointAt(UINT8* copy);

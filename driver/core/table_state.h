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
// The current entry point:
//
//     +----------+  CopyEntryPointTemplate  +--------------+  MoveEntryPointTo  +-------------+
//     | template | -----------------------> | runtime copy | -----------------> | F-segment   |
//     |          | <----------------------- |              |                    | copy        |
//     +----------+   AbandonLoadedImage     +--------------+                    +-------------+
//
// Invariants:
//   1. The legacy area is never left: no routine moves a table out of it.
//   2. Only a buffer an edit allocated (Reallocated 1) is released by a later commit; the
//      start-up buffer is released only when the table moves into the legacy area.
//   3. The routines that write the legacy region (MoveTableToLegacyArea, MoveEntryPointTo) are
//      called with the range opened by the caller; none of them opens or closes a range.
#pragma once

#include "driver/platform/uefi_types.h"

// Start-up: the runtime-pool copy of the entry point template becomes the current entry point.
// EFI_OUT_OF_RESOURCES, and the template stays current, when the pool has no room.
EFI_STATUS CopyEntryPointTemplate();

// Start-up: the `length` bytes at `image` (a table TableImageIsSound accepts) are sealed in
// place (SealEndOfTable) and copied into a new EfiRuntimeServicesData buffer, which becomes the
// live table (Reallocated 0). The AllocatePool status when it fails; the caller then abandons
// the image.
EFI_STATUS AdoptTableImage(UINT8* image, UINT16 length);

// A start-up that gives up: the entry point copy goes back to the pool, the template is current
// again and the table is absent, so nothing the driver holds points at released memory.
void AbandonLoadedImage();

// Start-up: the scratch area, a runtime-pool buffer of `length` bytes (null when the pool has
// none) that the driver never reads or writes.
void SetAsideScratchArea(UINT16 length);

// An edit's new runtime-pool buffer of `length` bytes becomes the live table. The buffer it
// replaces is released when an earlier edit allocated it, never when start-up did.
void CommitEditedBuffer(UINT8* buffer, UINT16 length);

// Ready-to-boot: the BufferLength bytes of the live buffer are copied to `area` (opened by the
// caller, at least BufferLength bytes) and the table settles there (SettleTableInLegacyArea,
// with its BufferLength as the capacity).
void MoveTableToLegacyArea(UINT8* area);
// The table's bytes already stand at `area`, a legacy area of `capacity` bytes: the pool buffer
// is released, Base becomes the area, BufferLength its capacity, and InLegacyRegion 1.
void SettleTableInLegacyArea(UINT8* area, UINT16 capacity);

// Ready-to-boot: the current entry point is refreshed where it stands (in pool, so without a
// bracket of its own), copied to `target` (opened by the caller) and the copy becomes current.
void MoveEntryPointTo(UINT8* target);
// The entry point at `copy` (31 bytes, already describing the table) becomes current.
void UseEntryPointAt(UINT8* copy);

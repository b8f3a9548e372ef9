// What the update routines of driver/dynamic share: the board record as it stands now, field
// writes that stay inside a structure's formatted area, the frame that reads a platform-data
// variable, and the module's SPD reader.
#pragma once

#include "driver/core/driver_state.h"
#include "driver/core/structure_table.h"
#include "driver/platform/byte_access.h"
#include "driver/platform/firmware_services.h"

// The board-information record kept at start-up, or null when no board driver produced one.
// Its counts, gates and DevicesPerArray belong to the producer and may change between uses,
// so callers read each member through this pointer at the moment they need it.
inline BoardInfoProtocol* Board() {
  return gDriver.Dynamic.BoardInfo;
}

// A field exists only when it lies wholly inside the structure's formatted area (its Length);
// structures of older SMBIOS versions simply end before the later fields.
inline bool FieldInside(const UINT8* structure, UINTN offset, UINTN width) {
  return offset + width <= structure[kStructureLengthOffset];
}

inline void WriteFieldU8(UINT8* structure, UINTN offset, UINT8 value) {
  if (FieldInside(structure, offset, 1)) structure[offset] = value;
}
inline void WriteFieldU16(UINT8* structure, UINTN offset, UINT16 value) {
  if (FieldInside(structure, offset, 2)) WriteU16(structure + offset, value);
}
inline void WriteFieldU32(UINT8* structure, UINTN offset, UINT32 value) {
  if (FieldInside(structure, offset, 4)) WriteU32(structure + offset, value);
}
inline void WriteFieldU64(UINT8* structure, UINTN offset, UINT64 value) {
  if (FieldInside(structure, offset, 8)) WriteU64(structure + offset, value);
}

// Calls one of the six hooks, whose result does not matter to the driver. A member the producer
// left empty has nothing to do at that point.
inline void CallBoardHook(BOARD_INFO_HOOK hook) {
  if (hook != nullptr) IgnoreStatus(hook());
}

// SPD byte 2, the memory type of every SDRAM module generation.
inline constexpr UINT64 kSpdMemoryTypeByte = 2;
inline constexpr UINT8 kSpdMemoryTypeDdr2 = 0x08;
inline constexpr UINT8 kSpdMemoryTypeDdr3 = 0x0B;
inline constexpr UINT8 kSpdMemoryTypeDdr4 = 0x0C;
inline constexpr UINT8 kSpdMemoryTypeDdr5 = 0x12;

// MemoryTypeCode values. DDR4 and DDR5 are known only to a driver built with
// DriverSettings::DecodeDdr4Ddr5; without it such a module is code 0, as any other.
inline constexpr UINT8 kMemoryTypeCodeNone = 0;
inline constexpr UINT8 kMemoryTypeCodeDdr2 = 1;
inline constexpr UINT8 kMemoryTypeCodeDdr3 = 2;
inline constexpr UINT8 kMemoryTypeCodeDdr4 = 3;
inline constexpr UINT8 kMemoryTypeCodeDdr5 = 4;

// The module maker's JEP106 identification as the SMBIOS Module Manufacturer ID field holds it:
// the continuation-count byte (with its parity bit) in the low byte, the code in the high byte.
// Read from the module (through ReadSpdByte) for the module MemoryTypeCode names; only DDR4 and
// DDR5 modules give it in that form here. EFI_UNSUPPORTED, and nothing read, for other codes;
// a failed read's status, with *id unwritten.
EFI_STATUS ReadModuleManufacturerId(UINT64 smbusAddress, UINT16* id);

// A variable's bytes as GetVariable returned them: size may be less than was asked for.
struct VariableBytes {
  const UINT8* data;
  UINTN size;
};

// Applies the bytes of a platform-data variable to the table.
using PlatformDataApply = void (*)(UINT8* table, const VariableBytes& bytes);

// The frame of the slot, onboard-device and memory updates: AllocatePool(EfiBootServicesData,
// size), GetVariable(name, PlatformDataVariableGuid, size), then FreePool on every path. When
// the read succeeds, `apply` gets the bytes that came back (at most `size`; the rest of the pool
// buffer is never looked at) and the result is EFI_SUCCESS. An absent variable is EFI_SUCCESS
// with nothing applied; any other read error is returned with nothing applied. Without the
// buffer the result is EFI_OUT_OF_RESOURCES and nothing is read; EFI_INVALID_PARAMETER for a
// null table, EFI_NOT_READY without a board record.
EFI_STATUS ReadAndApplyPlatformData(const CHAR16* name, UINTN size, UINT8* table,
                                    PlatformDataApply apply);

// ReadSpdByte of the board record. EFI_NOT_READY, and nothing read, when there is no board
// record or it offers no reader. *byte is written only on success.
EFI_STATUS ReadModuleSpdByte(UINT64 smbusAddress, UINT64 spdOffset, UINT8* byte);

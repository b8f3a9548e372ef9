// CSM EFI_LEGACY_BIOS_PROTOCOL and the EFI_IA32_REGISTER_SET passed to FarCall86.
//
// EFI_IA32_REGISTER_SET is a union of three views of one 48-byte block; the driver uses the
// 16-bit view (AX, BX, CX, DX and DS):
//
//   offset  word view     dword view
//   0x00    AX            EAX
//   0x04    BX            EBX
//   0x08    CX            ECX
//   0x0C    DX            EDX
//   0x10    SI            ESI
//   0x14    DI            EDI
//   0x18    Flags         EFlags
//   0x1C    ES            ES
//   0x1E    CS            CS
//   0x20    SS            SS
//   0x22    DS            DS
//   0x24    FS            FS
//   0x26    GS            GS
//   0x28    BP            EBP
//   0x2C    SP            ESP
#pragma once

#include "driver/platform/uefi_types.h"

struct EFI_DWORD_REGS {
  UINT32 EAX;
  UINT32 EBX;
  UINT32 ECX;
  UINT32 EDX;
  UINT32 ESI;
  UINT32 EDI;
  UINT32 EFlags;
  UINT16 ES;
  UINT16 CS;
  UINT16 SS;
  UINT16 DS;
  UINT16 FS;
  UINT16 GS;
  UINT32 EBP;
  UINT32 ESP;
};

struct EFI_WORD_REGS {
  UINT16 AX;
  UINT16 ReservedAX;
  UINT16 BX;
  UINT16 ReservedBX;
  UINT16 CX;
  UINT16 ReservedCX;
  UINT16 DX;
  UINT16 ReservedDX;
  UINT16 SI;
  UINT16 ReservedSI;
  UINT16 DI;
  UINT16 ReservedDI;
  UINT16 Flags;
  UINT16 ReservedFlags;
  UINT16 ES;
  UINT16 CS;
  UINT16 SS;
  UINT16 DS;
  UINT16 FS;
  UINT16 GS;
  UINT16 BP;
  UINT16 ReservedBP;
  UINT16 SP;
  UINT16 ReservedSP;
};

struct EFI_BYTE_REGS {
  UINT8 AL, AH;
  UINT16 ReservedAX;
  UINT8 BL, BH;
  UINT16 ReservedBX;
  UINT8 CL, CH;
  UINT16 ReservedCX;
  UINT8 DL, DH;
  UINT16 ReservedDX;
};

union EFI_IA32_REGISTER_SET {
  EFI_DWORD_REGS E;
  EFI_WORD_REGS X;
  EFI_BYTE_REGS H;
};
static_assert(sizeof(EFI_IA32_REGISTER_SET) == 48);
static_assert(offsetof(EFI_WORD_REGS, BX) == 0x04);
static_assert(offsetof(EFI_WORD_REGS, CX) == 0x08);
static_assert(offsetof(EFI_WORD_REGS, DX) == 0x0C);
static_assert(offsetof(EFI_WORD_REGS, DS) == 0x22);
static_assert(offsetof(EFI_DWORD_REGS, DS) == 0x22);
static_assert(offsetof(EFI_DWORD_REGS, EBP) == 0x28);

struct EFI_LEGACY_BIOS_PROTOCOL;

using EFI_LEGACY_BIOS_FARCALL86 = BOOLEAN(EFIAPI*)(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16 Segment,
                                                   UINT16 Offset, EFI_IA32_REGISTER_SET* Regs,
                                                   VOID* Stack, UINTN StackSize);

struct EFI_LEGACY_BIOS_PROTOCOL {
  VOID* Int86;
  EFI_LEGACY_BIOS_FARCALL86 FarCall86;
  VOID* CheckPciRom;
  VOID* InstallPciRom;
  VOID* LegacyBoot;
  VOID* UpdateKeyboardLedStatus;
  VOID* GetBbsInfo;
  VOID* ShadowAllLegacyOproms;
  VOID* PrepareToBootEfi;
  VOID* GetLegacyRegion;
  VOID* CopyLegacyRegion;
  VOID* BootUnconventionalDevice;
};
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, FarCall86) == 0x08);
static_assert(sizeof(EFI_LEGACY_BIOS_PROTOCOL) == 0x60);

// CSM16 function number of Compatibility16GetTableAddress, passed in AX.
inline constexpr UINT16 kCompatibility16GetTableAddress = 0x0006;

// EFI_COMPATIBILITY16_TABLE fields the driver reads ("$EFI" signature, 16-bit entry).
inline constexpr UINT32 kCompatibility16TableSignature = 0x24454649;
inline constexpr UINTN kCompatibility16TableLengthOffset = 0x05;
inline constexpr UINTN kCompatibility16CallSegmentOffset = 0x0C;
inline constexpr UINTN kCompatibility16CallOffsetOffset = 0x0E;

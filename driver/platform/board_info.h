// BoardInfoProtocol: the board-specific driver's record of counts, gates, hooks and the SPD
// reader. Its layout is shared with the producing driver; only these members are used:
//
//   offset  width     member
//   0x05    u8        OnboardDeviceUpdate   nonzero: run the onboard-device update
//   0x08    u8        OnboardExtUpdate      nonzero: run the onboard-device-extended update
//   0x0B    u8        SlotCount
//   0x0C    u8        OnboardDeviceCount
//   0x0D    u8        MemoryArrayCount
//   0x0F    u8        OnboardExtCount
//   0x28    function  StartHookA
//   0x30    function  StartHookB
//   0x40    function  StartHookC
//   0x48    function  BeforeMemoryHook
//   0x50    function  AfterMemoryHook
//   0x58    function  ReadSpdByte
//   0x60    function  ReadyToBootHook
//   0x68    u8 each   DevicesPerArray[array]
//
// The counts and gates belong to the producer and may change between uses, so the driver reads
// them from the record every time it needs them.
#pragma once

#include "driver/platform/uefi_types.h"

using BOARD_INFO_HOOK = EFI_STATUS(EFIAPI*)();
using BOARD_INFO_READ_SPD_BYTE = EFI_STATUS(EFIAPI*)(UINT64 SmbusAddress, UINT64 SpdOffset,
                                                     UINT8* Byte);

// A producer declares one DevicesPerArray entry per memory array; the record reserves one for
// every value MemoryArrayCount can take.
inline constexpr UINTN kBoardInfoMaxArrays = 256;

struct BoardInfoProtocol {
  UINT8 Reserved00[5];
  UINT8 OnboardDeviceUpdate;
  UINT8 Reserved06[2];
  UINT8 OnboardExtUpdate;
  UINT8 Reserved09[2];
  UINT8 SlotCount;
  UINT8 OnboardDeviceCount;
  UINT8 MemoryArrayCount;
  UINT8 Reserved0E;
  UINT8 OnboardExtCount;
  VOID* Reserved10[3];
  BOARD_INFO_HOOK StartHookA;
  BOARD_INFO_HOOK StartHookB;
  VOID* Reserved38;
  BOARD_INFO_HOOK StartHookC;
  BOARD_INFO_HOOK BeforeMemoryHook;
  BOARD_INFO_HOOK AfterMemoryHook;
  BOARD_INFO_READ_SPD_BYTE ReadSpdByte;
  BOARD_INFO_HOOK ReadyToBootHook;
  UINT8 DevicesPerArray[kBoardInfoMaxArrays];
};
static_assert(offsetof(BoardInfoProtocol, OnboardDeviceUpdate) == 0x05);
static_assert(offsetof(BoardInfoProtocol, OnboardExtUpdate) == 0x08);
static_assert(offsetof(BoardInfoProtocol, SlotCount) == 0x0B);
static_assert(offsetof(BoardInfoProtocol, OnboardDeviceCount) == 0x0C);
static_assert(offsetof(BoardInfoProtocol, MemoryArrayCount) == 0x0D);
static_assert(offsetof(BoardInfoProtocol, OnboardExtCount) == 0x0F);
static_assert(offsetof(BoardInfoProtocol, StartHookA) == 0x28);
static_assert(offsetof(BoardInfoProtocol, StartHookB) == 0x30);
static_assert(offsetof(BoardInfoProtocol, StartHookC) == 0x40);
static_assert(offsetof(BoardInfoProtocol, BeforeMemoryHook) == 0x48);
static_assert(offsetof(BoardInfoProtocol, AfterMemoryHook) == 0x50);
static_assert(offsetof(BoardInfoProtocol, ReadSpdByte) == 0x58);
static_assert(offsetof(BoardInfoProtocol, ReadyToBootHook) == 0x60);
static_assert(offsetof(BoardInfoProtocol, DevicesPerArray) == 0x68);

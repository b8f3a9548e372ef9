// The SMBIOS driver as a board's firmware volume carries it: a DXE driver file (type 0x07) named
// by the driver's own file GUID, holding, in this order,
//
//   section  type  content
//   PE32     0x10  the PE32+ boot-service driver image
//   DXE_DEPEX 0x13 PUSH EFI_FIRMWARE_VOLUME2_PROTOCOL, PUSH EFI_VARIABLE_ARCH_PROTOCOL, AND, END
//   UI       0x15  "SmbiosTableDriver", UCS-2, NUL-terminated
//
// The dependency expression names what the driver cannot start without: a firmware volume to
// read the table image file from, and the variable service, whose platform-data variables the
// first dynamic update pass reads during start-up. The board-information protocol is optional at
// entry (the driver starts without a board) and the legacy protocols are located only at
// ready-to-boot, so neither may hold dispatch back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/platform/uefi_types.h"
#include "sim/firmware_volume.h"

namespace sim {

// The driver file's name: 18E3E9DC-9603-4544-861F-92C99776E6B8.
inline constexpr EFI_GUID kSmbiosDriverFileGuid = {
    0x18E3E9DC, 0x9603, 0x4544, {0x86, 0x1F, 0x92, 0xC9, 0x97, 0x76, 0xE6, 0xB8}};
// The driver's name in its user-interface section.
inline constexpr char16_t kSmbiosDriverName[] = u"SmbiosTableDriver";

// EFI_VARIABLE_ARCH_PROTOCOL 1E5668E2-8481-11D4-BCF1-0080C73C8881: installed (with no
// interface) by the variable service once GetVariable answers.
inline constexpr EFI_GUID kVariableArchProtocolGuid = {
    0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// DXE dependency-expression opcodes. An expression is postfix: operands are pushed, operators
// pop theirs and push the result, END ends it with one truth value on the stack.
inline constexpr std::uint8_t kDepexBefore = 0x00;  // followed by a GUID; only as the whole
inline constexpr std::uint8_t kDepexAfter = 0x01;   // followed by a GUID; only as the whole
inline constexpr std::uint8_t kDepexPush = 0x02;    // followed by a protocol GUID
inline constexpr std::uint8_t kDepexAnd = 0x03;
inline constexpr std::uint8_t kDepexOr = 0x04;
inline constexpr std::uint8_t kDepexNot = 0x05;
inline constexpr std::uint8_t kDepexTrue = 0x06;
inline constexpr std::uint8_t kDepexFalse = 0x07;
inline constexpr std::uint8_t kDepexEnd = 0x08;
inline constexpr std::uint8_t kDepexSor = 0x09;  // schedule on request; only first

// The driver's dependency expression (drawn above).
Bytes SmbiosDriverDepex();

// An expression that needs every protocol of the list: PUSH g1, PUSH g2, AND, ..., END. An
// empty list gives TRUE, END.
Bytes DepexRequiringAll(const std::vector<EFI_GUID>& protocols);

// The text of a user-interface section's body: UCS-2 up to its NUL (or the end), characters
// outside ASCII shown as '?'.
std::string UserInterfaceText(const Bytes& body);

// The driver file holding the image, the driver's dependency expression and its name.
FvFile SmbiosDriverFile(const Bytes& pe32Image);

}  // namespace sim

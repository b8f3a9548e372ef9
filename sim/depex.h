// DXE dependency expressions: the evaluator the dispatcher uses. An expression is postfix:
// PUSH (0x02) + a 16-byte protocol GUID pushes whether the protocol is installed, AND (0x03),
// OR (0x04) and NOT (0x05) pop their operands and push the result, TRUE (0x06) and FALSE (0x07)
// push themselves, END (0x08) ends the expression with exactly one value on the stack. The
// opcodes are in driver_file.h.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "driver/platform/uefi_types.h"

namespace sim {

// What a dependency expression says now.
struct DepexVerdict {
  enum class Kind {
    Satisfied,    // it evaluates to TRUE
    Unsatisfied,  // it evaluates to FALSE
    Refused,      // it cannot be evaluated: malformed, or an opcode this dispatcher refuses
  };
  Kind kind = Kind::Refused;
  // Unsatisfied: the protocols it names that are not installed ("needs EFI_..._PROTOCOL, which is
  // not installed"), or that it is false as written; Refused: what is wrong and at which offset.
  std::string reason;
};

// Evaluates the expression (PUSH, AND, OR, NOT, TRUE, FALSE, END). BEFORE, AFTER and SOR are
// refused as unsupported; so is anything malformed: an unknown opcode, a GUID cut short, an
// operator without its operands, no END, bytes after END, or END with other than one value.
DepexVerdict EvaluateDepex(std::span<const std::uint8_t> depex,
                           const std::function<bool(const EFI_GUID&)>& installed);

}  // namespace sim

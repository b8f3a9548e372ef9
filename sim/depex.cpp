// The dependency-expression evaluator (see depex.h). Every byte it reads is checked to lie
// inside the expression first; the stack is a vector, so no expression can overrun it.
#include "sim/depex.h"

#include <vector>

#include "driver/platform/byte_access.h"
#include "sim/driver_file.h"
#include "sim/firmware.h"
#include "sim/firmware_internal.h"

namespace sim {
namespace {

using internal::HexText;

constexpr std::size_t kGuidSize = 16;

// The caller must have checked that 16 bytes lie at `p`, since nothing here knows the length. The
// fields are read one by one because an operand starts right after its opcode, at any alignment.
EFI_GUID GuidAt(const std::uint8_t* p) {
  EFI_GUID guid{ReadU32(p), ReadU16(p + 4), ReadU16(p + 6), {}};
  for (int i = 0; i < 8; ++i)
    guid.Data4[i] = p[8 + i];
  return guid;
}

// `offset` is that of the opcode at fault, or the expression's size when the bytes run out before
// an END.
DepexVerdict Refuse(std::size_t offset, const std::string& what) {
  return {DepexVerdict::Kind::Refused,
          "dependency expression at offset " + HexText(offset) + ": " + what};
}

}  // namespace

DepexVerdict EvaluateDepex(std::span<const std::uint8_t> depex,
                           const std::function<bool(const EFI_GUID&)>& installed) {
  std::vector<bool> stack;
  // GUIDs found absent, in push order; one pushed twice while absent is listed twice.
  std::vector<std::string> missing;
  // Pops one operand of the operator at `at`; false when there is none.
  auto pop = [&stack](bool* value) {
    if (stack.empty()) return false;
    *value = stack.back();
    stack.pop_back();
    return true;
  };
  // The header has no increment: PUSH moves `at` by 17 itself and continues, while the one-byte
  // opcodes break out of the switch and reach the `++at` below.
  for (std::size_t at = 0; at < depex.size();) {
    const std::uint8_t op = depex[at];
    bool a = false;
    bool b = false;
    switch (op) {
      case kDepexBefore:
      case kDepexAfter:
      case kDepexSor:
        return Refuse(at, std::string(op == kDepexBefore  ? "BEFORE"
                                      : op == kDepexAfter ? "AFTER"
                                                          : "SOR") +
                              " (" + HexText(op) + ") is not supported by this dispatcher");
      case kDepexPush: {
        // `at` is below the size here, so the subtraction cannot wrap. A PUSH at offset 0 of a
        // 10-byte expression has 9 bytes left and is refused; with 17 bytes it has exactly 16 and
        // passes.
        if (depex.size() - at - 1 < kGuidSize) {
          return Refuse(at, "PUSH needs a 16-byte GUID, only " + HexText(depex.size() - at - 1) +
                                " bytes remain");
        }
        const EFI_GUID guid = GuidAt(depex.data() + at + 1);
        const bool present = installed(guid);
        if (!present) missing.push_back(GuidName(guid));
        stack.push_back(present);
        at += 1 + kGuidSize;
        continue;
      }
      case kDepexAnd:
      case kDepexOr:
        // With a single value on the stack the first pop succeeds and the second one refuses. The
        // operands come off in reverse order, which does not matter to AND or OR.
        if (!pop(&a) || !pop(&b)) {
          return Refuse(
              at, std::string(op == kDepexAnd ? "AND" : "OR") + " needs two operands on the stack");
        }
        stack.push_back(op == kDepexAnd ? (a && b) : (a || b));
        break;
      case kDepexNot:
        if (!pop(&a)) return Refuse(at, "NOT needs an operand on the stack");
        stack.push_back(!a);
        break;
      case kDepexTrue:
      case kDepexFalse:
        stack.push_back(op == kDepexTrue);
        break;
      case kDepexEnd: {
        if (at + 1 != depex.size()) {
          return Refuse(at, "END is followed by " + HexText(depex.size() - at - 1) + " more bytes");
        }
        // PUSH g1, PUSH g2, END arrives here with two values, and a lone END with none.
        if (stack.size() != 1) {
          return Refuse(
              at, "END finds " + std::to_string(stack.size()) + " values on the stack, not one");
        }
        // The result decides, not `missing`: PUSH g, NOT, END holds while g is absent, though g is
        // listed there.
        if (stack.back()) return {DepexVerdict::Kind::Satisfied, ""};
        // FALSE, END gets here, as does NOT applied to an installed protocol: no absent protocol
        // can be named as the cause.
        if (missing.empty()) return {DepexVerdict::Kind::Unsatisfied, "it evaluates to FALSE"};
        std::string reason = "needs ";
        for (std::size_t i = 0; i < missing.size(); ++i)
          reason += (i == 0 ? "" : ", ") + missing[i];
        return {DepexVerdict::Kind::Unsatisfied,
                reason + (missing.size() == 1 ? ", which is not installed"
                                              : ", which are not installed")};
      }
      default:
        return Refuse(at, "unknown opcode " + HexText(op));
    }
    ++at;
  }
  return Refuse(depex.size(), depex.empty() ? "it is empty" : "it has no END");
}

}  // namespace sim

// The image fault guard (see image_guard.h).
//
// Only async-signal-safe work happens in the handler: it stores the signal, the code, the data
// address and the instruction address, then jumps. The message is built after the jump, in
// ordinary host context.
#include "sim/image_guard.h"

#include <signal.h>
#include <ucontext.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "sim/firmware_internal.h"
#include "sim/pe_loader.h"

namespace sim::internal {

namespace {

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE};
constexpr std::size_t kAlternateStackSize = 64 * 1024;

struct GuardFrame {
  sigjmp_buf jump;
  GuardFrame* outer;
};

struct FaultRecord {
  int signal;
  int code;
  std::uintptr_t address;      // si_addr
  std::uintptr_t instruction;  // RIP
};

// Read by the handler.
GuardFrame* volatile gInnermost = nullptr;
volatile std::uintptr_t gImageStart = 0;
volatile std::uintptr_t gImageEnd = 0;
FaultRecord gFault;
struct sigaction gPrevious[sizeof kGuardedSignals / sizeof kGuardedSignals[0]];
stack_t gPreviousStack;
alignas(16) char gAlternateStack[kAlternateStackSize];

void OnImageFault(int signal, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto rip = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  GuardFrame* frame = gInnermost;
  if (frame != nullptr && rip >= gImageStart && rip < gImageEnd) {
    // A breakpoint reports the address after its one-byte instruction.
    const std::uintptr_t at = signal == SIGTRAP && info->si_code == SI_KERNEL ? rip - 1 : rip;
    gFault =
        FaultRecord{signal, info->si_code, reinterpret_cast<std::uintptr_t>(info->si_addr), at};
    siglongjmp(frame->jump, 1);
  }
  // Not the image's fault: the action from before the guard takes it. Returning re-runs the
  // faulting instruction under that action; a trap has already moved past its instruction and
  // a signal sent by kill or raise has none, so those are raised again (delivered once this
  // handler returns).
  for (std::size_t i = 0; i < std::size(kGuardedSignals); ++i) {
    if (kGuardedSignals[i] == signal) sigaction(signal, &gPrevious[i], nullptr);
  }
  if (signal == SIGTRAP || info->si_code <= 0) raise(signal);
}

void InstallHandlers() {
  stack_t stack{};
  stack.ss_sp = gAlternateStack;
  stack.ss_size = sizeof gAlternateStack;
  stack.ss_flags = 0;
  if (sigaltstack(&stack, &gPreviousStack) != 0) {
    ReportMisuse(std::string("sigaltstack failed: ") + std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_sigaction = OnImageFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kGuardedSignals); ++i) {
    if (sigaction(kGuardedSignals[i], &action, &gPrevious[i]) != 0) {
      ReportMisuse(std::string("sigaction failed: ") + std::strerror(errno));
    }
  }
}

void RestoreHandlers() {
  for (std::size_t i = 0; i < std::size(kGuardedSignals); ++i)
    sigaction(kGuardedSignals[i], &gPrevious[i], nullptr);
  sigaltstack(&gPreviousStack, nullptr);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "signal";
  }
}

std::string FaultText(const FaultRecord& fault) {
  const std::string signal = SignalName(fault.signal);
  switch (fault.signal) {
    case SIGSEGV: {
      std::string locked = LockedPageFaultText(fault.address);
      if (!locked.empty()) return locked + " (" + signal + ")";
      return signal + " (access to " + HexText(fault.address) +
             (fault.code == SEGV_ACCERR ? ", not permitted" : ", not mapped") + ")";
    }
    case SIGBUS:
      return signal + " (bus error at " + HexText(fault.address) + ")";
    case SIGILL:
      return signal + " (invalid instruction)";
    case SIGTRAP:
      return signal + (fault.code == SI_KERNEL ? " (breakpoint)" : " (trap)");
    case SIGFPE:
      return signal + (fault.code == FPE_INTDIV   ? " (integer divide by zero)"
                       : fault.code == FPE_INTOVF ? " (integer overflow)"
                                                  : " (arithmetic fault)");
    default:
      return signal;
  }
}

}  // namespace

bool InImageCall() {
  return gInnermost != nullptr;
}

void RunUnderImageGuard(const MappedImage& image, void (*body)(void*), void* context) {
  GuardFrame frame;
  frame.outer = gInnermost;
  const bool outermost = frame.outer == nullptr;
  if (outermost) {
    gImageStart = image.Base();
    gImageEnd = image.Base() + image.Size();
    InstallHandlers();
  }
  auto leave = [&] {
    gInnermost = frame.outer;
    if (outermost) RestoreHandlers();
  };
  if (sigsetjmp(frame.jump, 1) != 0) {
    leave();
    const FaultRecord fault = gFault;
    throw ImageFaulted(image.Name() + ": " + FaultText(fault) + " at " +
                       image.Describe(fault.instruction));
  }
  gInnermost = &frame;
  try {
    body(context);
  } catch (...) {
    leave();
    throw;
  }
  leave();
}

}  // namespace sim::internal

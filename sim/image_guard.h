// The fault guard around every call into a loaded image's code.
//
// While a guarded call runs, SIGSEGV, SIGBUS, SIGILL, SIGTRAP and SIGFPE go to a handler on an
// alternate stack. A fault whose instruction lies inside the image jumps back (siglongjmp) to
// the innermost guard, which throws ImageFaulted from host frames; the image's frames are
// abandoned, never unwound. A fault elsewhere is a host bug: the handler puts back the action
// that was in force before the guard (the legacy-page reporter, AddressSanitizer's, or the
// default) and lets the signal take it. The handlers are installed only while guarded calls
// run, so the linked driver's faults behave as they always did.
//
// Guards nest (a notification run inside a service the image called runs under a guard of its
// own), so a fault returns to the nearest host frame, and the host frames in between are left
// by an ordinary exception.
#pragma once

#include <string>

namespace sim {
class MappedImage;
}

namespace sim::internal {

// Runs body(context) with faults in `image` turned into ImageFaulted; the message is
// "FILE: <what faulted> at RVA 0x... (symbol)". `describeAddress` adds what the sim knows about
// a faulting data address (a locked legacy page) to the message.
void RunUnderImageGuard(const MappedImage& image, void (*body)(void*), void* context);

// Whether a guarded call into an image is running (a service the image called is inside one).
bool InImageCall();

// What the firmware knows about a data address an image faulted on: "write to locked legacy
// memory at 0xF1234 (page 0xF1000, last locked by ...)" for a locked legacy page, otherwise
// empty.
std::string LockedPageFaultText(std::uintptr_t address);

}  // namespace sim::internal

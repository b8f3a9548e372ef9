// The legacy region 0xE0000-0xFFFFF, mapped at its real address so that every address the
// driver computes or publishes is the true one, with page locks done by mprotect.
//
// A locked page is read-only. A write into it raises SIGSEGV; the handler below reports the
// faulting address and the call that last locked the page, then aborts. Any other SIGSEGV is
// handed on to the handler that was installed before (AddressSanitizer's, in sanitized builds),
// so this one has to be installed after it, which it is: the firmware maps memory at run time.
//
// The handler may only use async-signal-safe calls, so the report of each page is kept
// preformatted in static storage whenever the page is locked.
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include "sim/firmware_impl.h"
#include "sim/image_guard.h"

namespace sim::internal {

namespace {

// Holds up to 239 characters plus the terminator. The fixed text and two five-digit addresses of
// the handler's report take about 93 more, so the whole line fits its 512-byte buffer.
constexpr std::size_t kLockerTextSize = 240;

// Read by the signal handler.
char gLockedBy[PhysicalMemory::kPages][kLockerTextSize];
// Static copy of locked_, since the signal handler has no object to ask. SetLock writes both, and
// they must stay equal or a fault is reported for the wrong page.
volatile bool gPageLocked[PhysicalMemory::kPages];
volatile bool gRegionMapped = false;
// Filled when the constructor installs the handler, consulted for faults that are not ours, and
// put back by the destructor.
struct sigaction gPreviousAction;

std::uint8_t* RegionAddress(std::uintptr_t address) {
  return reinterpret_cast<std::uint8_t*>(address);
}

// Cuts the text off when the buffer is full. *used counts characters without the terminator and
// must start below capacity; the loop stops one short, so the terminator has room.
void AppendText(char* buffer, std::size_t* used, std::size_t capacity, const char* text) {
  while (*text != '\0' && *used + 1 < capacity)
    buffer[(*used)++] = *text++;
  buffer[*used] = '\0';
}

void AppendHex(char* buffer, std::size_t* used, std::size_t capacity, std::uintptr_t value) {
  // Digits come out lowest first and are reversed below: 0xE0010 is collected as "0100E" and
  // becomes "0xE0010". The do-while gives zero one digit, "0x0".
  char digits[2 + 2 * sizeof value + 1];
  std::size_t n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  char text[sizeof digits + 2] = {'0', 'x'};
  for (std::size_t i = 0; i < n; ++i)
    text[2 + i] = digits[n - 1 - i];
  text[2 + n] = '\0';
  AppendText(buffer, used, capacity, text);
}

void OnSegmentationFault(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (gRegionMapped && address >= kLegacyRegionBase && address < kLegacyRegionEnd) {
    const std::size_t page = PhysicalMemory::PageOf(address);
    // Reads of a locked page are permitted and raise nothing, so a fault on one is taken to be a
    // write.
    if (gPageLocked[page]) {
      char report[512];
      std::size_t used = 0;
      AppendText(report, &used, sizeof report,
                 "simulated firmware: write to locked legacy memory at ");
      AppendHex(report, &used, sizeof report, address);
      AppendText(report, &used, sizeof report, " (page ");
      AppendHex(report, &used, sizeof report, kLegacyRegionBase + page * kLegacyPageSize);
      AppendText(report, &used, sizeof report, ", last locked by ");
      AppendText(report, &used, sizeof report, gLockedBy[page]);
      AppendText(report, &used, sizeof report, ")\n");
      ssize_t ignored = write(STDERR_FILENO, report, used);
      (void)ignored;
      // With the default action restored, abort() ends the process without running a SIGABRT
      // handler installed by someone else.
      std::signal(SIGABRT, SIG_DFL);
      std::abort();
    }
  }
  // Not a write into a locked page: whoever handled SIGSEGV before decides.
  if (gPreviousAction.sa_handler == SIG_DFL || gPreviousAction.sa_handler == SIG_IGN) {
    // Returning re-executes the faulting access, which now takes the default action.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &fallback, nullptr);
    return;
  }
  // sa_handler and sa_sigaction may share storage; this flag tells which of the two signatures the
  // earlier handler has.
  if ((gPreviousAction.sa_flags & SA_SIGINFO) != 0) {
    gPreviousAction.sa_sigaction(signal, info, context);
  } else {
    gPreviousAction.sa_handler(signal);
  }
}

}  // namespace

PhysicalMemory::PhysicalMemory() {
  void* wanted = RegionAddress(kLegacyRegionBase);
  const std::size_t length = kLegacyRegionEnd - kLegacyRegionBase;
  // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. Kernels that do not know
  // the flag treat the address as a hint, so the result is compared with the wanted address and
  // not just with MAP_FAILED.
  void* mapped = mmap(wanted, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (mapped != wanted) {
    // Saved at once, because later calls may change errno.
    const int error = errno;
    if (mapped != MAP_FAILED) munmap(mapped, length);
    ReportMisuse("cannot map the legacy region at 0xE0000-0xFFFFF: " +
                 std::string(mapped == MAP_FAILED ? std::strerror(error)
                                                  : "the kernel placed it elsewhere") +
                 " (is another Firmware alive, or the address taken?)");
  }
  gRegionMapped = true;

  struct sigaction action {};
  action.sa_sigaction = OnSegmentationFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &gPreviousAction) != 0) {
    ReportMisuse("cannot install the SIGSEGV handler: " + std::string(std::strerror(errno)));
  }

  // Comes after the handler is installed, so that a write into a page locked here is already
  // reported. The whole region starts out locked.
  SetLock(kLegacyRegionBase, length, true, "the shadowing of the legacy BIOS at firmware start");
}

PhysicalMemory::~PhysicalMemory() {
  sigaction(SIGSEGV, &gPreviousAction, nullptr);
  gRegionMapped = false;
  for (std::size_t page = 0; page < kPages; ++page)
    gPageLocked[page] = false;
  munmap(RegionAddress(kLegacyRegionBase), kLegacyRegionEnd - kLegacyRegionBase);
}

// The protection follows from two states: a page is read-only when it is locked and has no host
// writer. With two writers open on a locked page, it stays writable until the second one ends.
void PhysicalMemory::ApplyProtection(std::size_t page) {
  const int protection =
      locked_[page] && hostWriters_[page] == 0 ? PROT_READ : PROT_READ | PROT_WRITE;
  if (mprotect(RegionAddress(kLegacyRegionBase + page * kLegacyPageSize), kLegacyPageSize,
               protection) != 0) {
    ReportMisuse("mprotect of legacy page " + HexText(kLegacyRegionBase + page * kLegacyPageSize) +
                 " failed: " + std::strerror(errno));
  }
}

// Locks whole pages, even those the range only touches. The range must lie in the legacy region,
// because the page indexes are not checked here.
void PhysicalMemory::SetLock(std::uintptr_t start, std::size_t length, bool locked,
                             const std::string& lockedBy) {
  if (length == 0) return;
  // The last byte decides the last page: for the whole region 0xE0000 + 0x20000 - 1 is 0xFFFFF.
  // Without the -1 the loop would run one page past the arrays.
  for (std::size_t page = PageOf(start); page <= PageOf(start + length - 1); ++page) {
    locked_[page] = locked;
    if (locked) {
      std::size_t used = 0;
      gLockedBy[page][0] = '\0';
      AppendText(gLockedBy[page], &used, kLockerTextSize, lockedBy.c_str());
    }
    // Text and flag are set before the page becomes read-only, so the first write that faults
    // finds both.
    gPageLocked[page] = locked;
    ApplyProtection(page);
  }
}

// Leaves locked_ alone: the page still counts as locked while the host writes. Each call needs a
// matching EndHostWrite, or the page stays writable.
void PhysicalMemory::BeginHostWrite(std::size_t page) {
  ++hostWriters_[page];
  ApplyProtection(page);
}

void PhysicalMemory::EndHostWrite(std::size_t page) {
  --hostWriters_[page];
  ApplyProtection(page);
}

// Answers from the lock state and not from the current protection. The range test comes first
// because it guards the array index.
bool PhysicalMemory::IsLocked(std::uintptr_t address) const {
  return address >= kLegacyRegionBase && address < kLegacyRegionEnd && locked_[PageOf(address)];
}

bool PhysicalMemory::AnyLocked(std::uintptr_t start, std::size_t length) const {
  // An empty range, or one that is not wholly inside the region, counts as not locked.
  if (length == 0 || !RangeInLegacyRegion(start, length)) return false;
  for (std::size_t page = PageOf(start); page <= PageOf(start + length - 1); ++page) {
    if (locked_[page]) return true;
  }
  return false;
}

// ---- firmware_internal.h ------------------------------------------------------------------------

std::string LockedPageFaultText(std::uintptr_t address) {
  // Gives the handler's message as a std::string, which may allocate and so does not suit a signal
  // handler. An empty result means the address is not in a locked page.
  if (!gRegionMapped || address < kLegacyRegionBase || address >= kLegacyRegionEnd) return {};
  const std::size_t page = PhysicalMemory::PageOf(address);
  if (!gPageLocked[page]) return {};
  return "write to locked legacy memory at " + HexText(address) + " (page " +
         HexText(kLegacyRegionBase + page * kLegacyPageSize) + ", last locked by " +
         gLockedBy[page] + ")";
}

// Compares length with the room left instead of adding, so a huge length cannot wrap. From
// 0xFFFF0, length 0x10 fits and 0x11 does not; length 0 passes if start is inside.
bool RangeInLegacyRegion(std::uintptr_t start, std::size_t length) {
  return start >= kLegacyRegionBase && start < kLegacyRegionEnd &&
         length <= kLegacyRegionEnd - start;
}

void SetLegacyLock(std::uintptr_t start, std::size_t length, bool locked,
                   std::string_view service) {
  Firmware::Impl& impl = CurrentImpl();
  if (!RangeInLegacyRegion(start, length)) {
    ReportMisuse(std::string(service) + " locks " + HexText(start) + "+" + HexText(length) +
                 ", outside the legacy region");
  }
  std::string lockedBy(service);
  // Uses the latest trace entry of this service, so a later fault report can point to the call and
  // its detail.
  if (std::optional<std::size_t> index = impl.trace.LastIndexOf(service)) {
    lockedBy +=
        " (trace #" + std::to_string(*index) + ": " + impl.trace.Entries()[*index].detail + ")";
  }
  impl.memory.SetLock(start, length, locked, lockedBy);
}

bool AnyLegacyPageLocked(std::uintptr_t start, std::size_t length) {
  return CurrentImpl().memory.AnyLocked(start, length);
}

LegacyWriteScope::LegacyWriteScope(std::uintptr_t start, std::size_t length) {
  if (!RangeInLegacyRegion(start, length)) {
    ReportMisuse("a legacy write of " + HexText(length) + " bytes at " + HexText(start) +
                 " lies outside the legacy region");
  }
  if (length == 0) return;
  firstPage_ = PhysicalMemory::PageOf(start);
  // Both ends are inclusive, hence the +1: a range within one page gives 1.
  pages_ = PhysicalMemory::PageOf(start + length - 1) - firstPage_ + 1;
  PhysicalMemory& memory = CurrentImpl().memory;
  for (std::size_t i = 0; i < pages_; ++i)
    memory.BeginHostWrite(firstPage_ + i);
}

LegacyWriteScope::~LegacyWriteScope() {
  Firmware::Impl* impl = CurrentImplOrNull();
  // Without a current firmware there are no writer counts left to lower.
  if (impl == nullptr) return;
  for (std::size_t i = 0; i < pages_; ++i)
    impl->memory.EndHostWrite(firstPage_ + i);
}

}  // namespace sim::internal

namespace sim {

bool Firmware::IsLocked(std::uintptr_t address) const {
  return impl_->memory.IsLocked(address);
}

Bytes Firmware::ReadPhysical(std::uintptr_t address, std::size_t length) const {
  if (internal::RangeInLegacyRegion(address, length)) {
    const std::uint8_t* from = reinterpret_cast<const std::uint8_t*>(address);
    return Bytes(from, from + length);
  }
  // A range may end exactly at the region: 0xDFFF0 with length 0x10 reads as zeros. With 0x11 it
  // straddles the border, matches no case and throws.
  if (address <= kLegacyRegionBase && length <= kLegacyRegionBase - address) {
    return Bytes(length, 0);  // conventional memory below the legacy region holds nothing here
  }
  // BlockAt returns only an unreleased block that holds the address, so the subtraction cannot
  // wrap.
  if (std::optional<PoolBlock> block = impl_->pool.BlockAt(address);
      block && length <= block->address + block->size - address) {
    const std::uint8_t* from = reinterpret_cast<const std::uint8_t*>(address);
    return Bytes(from, from + length);
  }
  throw std::out_of_range("ReadPhysical: " + internal::HexText(address) + "+" +
                          internal::HexText(length) +
                          " is neither low memory nor inside one live pool block");
}

void Firmware::WritePhysical(std::uintptr_t address, const Bytes& bytes) {
  if (!internal::RangeInLegacyRegion(address, bytes.size())) {
    throw std::out_of_range("WritePhysical: " + internal::HexText(address) + "+" +
                            internal::HexText(bytes.size()) + " lies outside the legacy region");
  }
  // Must outlive the memcpy: it makes locked pages writable for the copy, and its destructor
  // restores their protection.
  internal::LegacyWriteScope scope(address, bytes.size());
  std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
}

// The index into the image is the physical address. Everything below 0xE0000 is zero, as in
// ReadPhysical, and locked pages can be copied directly because they stay readable.
Bytes Firmware::LowMemoryImage() const {
  Bytes image(kLegacyRegionEnd, 0);
  std::memcpy(image.data() + kLegacyRegionBase, reinterpret_cast<const void*>(kLegacyRegionBase),
              kLegacyRegionEnd - kLegacyRegionBase);
  return image;
}

}  // namespace sim

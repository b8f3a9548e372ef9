// The call trace, fault injection and misuse reports.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/firmware_impl.h"
#include "sim/image_guard.h"

namespace sim {
namespace internal {

// ---- TraceLog -----------------------------------------------------------------------------------

std::uint64_t TraceLog::Begin(std::string_view service, std::string detail,
                              std::optional<EFI_STATUS>* fault) {
  // Counts are kept per service and start at 0, so the first call is number 1, the numbering
  // FailNth uses. Clear leaves them alone.
  auto count = callCounts_.find(service);
  if (count == callCounts_.end()) count = callCounts_.emplace(std::string(service), 0).first;
  const std::uint64_t callNumber = ++count->second;

  // Rules are tried in the order they were added and the first match wins, so an earlier FailEvery
  // rule hides a later FailNth rule for the same service.
  fault->reset();
  for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
    if (rule->service != service) continue;
    if (rule->every) {
      *fault = rule->status;
      break;
    }
    if (rule->callNumber == callNumber) {
      *fault = rule->status;
      // A numbered rule is used up by its one match. The erase invalidates the iterator, so the
      // loop has to stop here.
      rules_.erase(rule);
      break;
    }
  }

  // The status reads EFI_SUCCESS until Finish replaces it.
  entries_.push_back(TraceEntry{std::string(service), std::move(detail), EFI_SUCCESS});
  // Sequence numbers keep rising across Clear: with 5 entries cleared and 2 now held, the newest
  // is 5 + 2 - 1 = 6.
  return cleared_ + entries_.size() - 1;
}

void TraceLog::Finish(std::uint64_t sequence, EFI_STATUS status, std::string_view outDetail) {
  // A call that began before a Clear may finish after it. Its entry is gone, so the result is
  // dropped instead of landing on a newer entry. With cleared_ at 5, sequence 3 is ignored and
  // sequence 6 is entry 1.
  if (sequence < cleared_ || sequence - cleared_ >= entries_.size()) return;
  TraceEntry& entry = entries_[sequence - cleared_];
  entry.status = status;
  if (!outDetail.empty()) {
    if (!entry.detail.empty()) entry.detail += " => ";
    entry.detail += outDetail;
  }
}

std::optional<std::size_t> TraceLog::LastIndexOf(std::string_view service) const {
  // The test comes before the decrement, so entry 0 is visited and an empty trace ends at once
  // without wrapping.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].service == service) return i;
  }
  return std::nullopt;
}

void TraceLog::Clear() {
  // The size must be added before the entries go, or later sequence numbers would repeat old ones.
  cleared_ += entries_.size();
  entries_.clear();
}

void TraceLog::FailNth(std::string service, unsigned nth, EFI_STATUS status) {
  // Zero would name a call already made, and such a rule could never match.
  if (nth == 0) throw std::invalid_argument("FailNthCall: calls are counted from 1");
  auto count = callCounts_.find(service);
  // The rule stores an absolute call number: after 3 calls, nth = 2 fails call 5. Clearing the
  // trace between arming and calling does not shift it.
  const std::uint64_t made = count == callCounts_.end() ? 0 : count->second;
  rules_.push_back(FaultRule{std::move(service), made + nth, false, status});
}

void TraceLog::FailEvery(std::string service, EFI_STATUS status) {
  rules_.push_back(FaultRule{std::move(service), 0, true, status});
}

// ---- CallScope ----------------------------------------------------------------------------------

CallScope::CallScope(std::string_view service, std::string detail) : index_(0) {
  // fault_ exists only once the initialisers have run, so the entry is made here.
  index_ = static_cast<std::size_t>(CurrentImpl().trace.Begin(service, std::move(detail), &fault_));
}

EFI_STATUS CallScope::Finish(EFI_STATUS status, std::string_view outDetail) {
  // Does nothing to the trace when no firmware is current, and hands the status back so a service
  // can end with `return call.Finish(...)`.
  if (Firmware::Impl* impl = CurrentImplOrNull()) impl->trace.Finish(index_, status, outDetail);
  return status;
}

[[noreturn]] void ReportNotOffered(const char* member) {
  ReportMisuse(std::string("the driver called ") + member + ", which this firmware does not offer");
}

// Leaves by one of two ways: an exception while a loaded image's call is in progress, otherwise a
// message and an abort. Both quote the newest trace entry, if there is one.
[[noreturn]] void ReportMisuse(const std::string& message) {
  Firmware::Impl* impl = CurrentImplOrNull();
  const TraceEntry* last =
      impl != nullptr && !impl->trace.Entries().empty() ? &impl->trace.Entries().back() : nullptr;
  if (impl != nullptr && impl->image && InImageCall()) {
    // The image's frames cannot be unwound, so the service boundary catches this and the host
    // raises it once the image returns.
    throw ImageMisused(impl->image->Name() + ": simulated firmware: " + message +
                       (last != nullptr ? " (last call: " + last->service + " " + last->detail + ")"
                                        : std::string()));
  }
  std::string text = "simulated firmware: " + message + "\n";
  if (last != nullptr) {
    text += "simulated firmware: last call: " + last->service + " " + last->detail + "\n";
  }
  std::fputs(text.c_str(), stderr);
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal

// ---- Firmware: trace and faults -----------------------------------------------------------------

const std::vector<TraceEntry>& Firmware::Trace() const {
  // This is the live vector: later service calls append to it and ClearTrace empties it, so copy
  // what must be kept.
  return impl_->trace.Entries();
}

std::vector<std::string> Firmware::TraceServices() const {
  std::vector<std::string> services;
  for (const TraceEntry& entry : impl_->trace.Entries())
    services.push_back(entry.service);
  return services;
}

std::size_t Firmware::CallCount(std::string_view service) const {
  std::size_t count = 0;
  // Counts only entries since the last ClearTrace, unlike the running counts that fault rules use.
  for (const TraceEntry& entry : impl_->trace.Entries())
    count += entry.service == service;
  return count;
}

void Firmware::ClearTrace() {
  impl_->trace.Clear();
}

std::string Firmware::FormatTrace() const {
  std::string text;
  const auto& entries = impl_->trace.Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    char index[32];
    // Room for any 64-bit index: 20 digits, a space and the terminator take 22 bytes.
    std::snprintf(index, sizeof index, "%4zu ", i);
    text += index;
    text += entries[i].service;
    if (!entries[i].detail.empty()) text += " " + entries[i].detail;
    text += " : " + StatusName(entries[i].status) + "\n";
  }
  return text;
}

void Firmware::FailNthCall(std::string service, unsigned nth, EFI_STATUS status) {
  impl_->trace.FailNth(std::move(service), nth, status);
}

void Firmware::FailEveryCall(std::string service, EFI_STATUS status) {
  impl_->trace.FailEvery(std::move(service), status);
}

void Firmware::ClearFaults() {
  impl_->trace.ClearFaults();
}

}  // namespace sim

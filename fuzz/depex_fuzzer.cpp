// Feeds arbitrary dependency expressions to the dispatcher's evaluator: every input is either
// evaluated or refused with a reason, without reading outside it, and the same input against the
// same protocols gives the same verdict.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sim/depex.h"

namespace {

// Half the protocols are installed, chosen by a bit of their GUID.
bool Installed(const EFI_GUID& guid) {
  return (guid.Data4[7] & 1) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> depex(data, size);
  const sim::DepexVerdict first = sim::EvaluateDepex(depex, Installed);
  if (first.kind == sim::DepexVerdict::Kind::Refused && first.reason.empty()) std::abort();
  const sim::DepexVerdict second = sim::EvaluateDepex(depex, Installed);
  if (second.kind != first.kind || second.reason != first.reason) std::abort();
  return 0;
}

#include "fuzz/model_checks.h"

#include <cstdio>
#include <cstdlib>

#include "sim/invariants.h"

namespace fuzz {

namespace {

// As fuzz::Fail (fuzz_checks.h), which the table-edit target, built without the simulated
// firmware, does not link.
[[noreturn]] void Abort(const std::string& message) {
  std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
  std::abort();
}

std::string StatusText(EFI_STATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(status));
  return text;
}

}  // namespace

void CheckAgainstModel(const sim::TableModel& model, const std::string& when) {
  const std::vector<std::string> differences = sim::CompareWithModel(model, sim::ReadDriverView());
  if (!differences.empty()) {
    Abort(when + ": the driver's state is not the model's:\n" + sim::FormatViolations(differences));
  }
}

void CheckStatus(const char* operation, EFI_STATUS status, EFI_STATUS expected) {
  if (status != expected) {
    Abort(std::string(operation) + " returned " + StatusText(status) + ", the model says " +
          StatusText(expected));
  }
}

}  // namespace fuzz

#include "fuzz/call_model.h"

#include <algorithm>

namespace fuzz::model {

void CallModel::SetFaults(const std::vector<FaultRule>& rules) {
  rules_.clear();
  for (const FaultRule& rule : rules) {
    const auto count = counts_.find(rule.service);
    const std::uint64_t made = count == counts_.end() ? 0 : count->second;
    rules_.push_back(
        Rule{rule.service, rule.nth == 0 ? 0 : made + rule.nth, rule.nth == 0, rule.status});
  }
}

std::optional<EFI_STATUS> CallModel::Call(std::string_view service, std::string detail) {
  calls_.emplace_back(service);
  details_.push_back(std::move(detail));
  auto count = counts_.find(service);
  if (count == counts_.end()) count = counts_.emplace(std::string(service), 0).first;
  const std::uint64_t number = ++count->second;
  for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
    if (rule->service != service) continue;
    if (rule->every) return rule->status;
    if (rule->callNumber == number) {
      const EFI_STATUS status = rule->status;
      rules_.erase(rule);
      return status;
    }
  }
  return std::nullopt;
}

bool CallModel::Allocate(bool runtime, std::string detail) {
  if (Call("AllocatePool", std::move(detail))) return false;
  Received(runtime);
  return true;
}

void CallModel::Release(bool runtime, std::string detail) {
  if (!Call("FreePool", std::move(detail))) --(runtime ? runtimeBlocks_ : bootBlocks_);
}

std::string CompareTraces(const std::vector<std::string>& expected,
                          const std::vector<std::string>& actual) {
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
    ++at;
  if (at == expected.size() && at == actual.size()) return "";
  auto window = [&](const std::vector<std::string>& calls) {
    std::string text;
    const std::size_t from = at < 4 ? 0 : at - 4;
    for (std::size_t i = from; i < std::min(calls.size(), at + 4); ++i)
      text += (i == at ? " [" : " ") + calls[i] + (i == at ? "]" : "");
    return text.empty() ? std::string(" (nothing)") : text;
  };
  return "the calls part at call " + std::to_string(at) + "\n  the model:" + window(expected) +
         "\n  the driver:" + window(actual);
}

}  // namespace fuzz::model

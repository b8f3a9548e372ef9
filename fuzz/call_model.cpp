#include "fuzz/call_model.h"

#include <cstdio>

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

std::optional<EFI_STATUS> CallModel::Call(std::string_view service, std::string arguments) {
  calls_.emplace_back(service);
  arguments_.push_back(std::move(arguments));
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

bool CallModel::Allocate(bool runtime, std::size_t size) {
  const char* type = runtime ? "EfiRuntimeServicesData" : "EfiBootServicesData";
  if (Call("AllocatePool", std::string(type) + ", size " + HexText(size))) return false;
  Received(runtime);
  return true;
}

void CallModel::Release(bool runtime) {
  if (!Call("FreePool")) --(runtime ? runtimeBlocks_ : bootBlocks_);
}

bool CallModel::AllocatePagesBelow4GiB(std::size_t size) {
  const std::size_t pages = (size + 4095) / 4096;
  if (Call("AllocatePages", "AllocateMaxAddress, EfiRuntimeServicesData, " + std::to_string(pages) +
                                " page(s), max 0xFFFFFFFF")) {
    return false;
  }
  Received(true);
  return true;
}

void CallModel::ReleasePages(bool runtime) {
  if (!Call("FreePages")) --(runtime ? runtimeBlocks_ : bootBlocks_);
}

std::string HexText(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace fuzz::model

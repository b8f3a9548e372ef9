// The models' record of the firmware calls the driver must make, and of which of them the
// simulated firmware is told to fail. A model calls Call(service) at every firmware call the
// driver has to make at that point, in order; the answer is the status an injected fault gives
// that call, if one is due, by the rules of sim::Firmware::FailNthCall and FailEveryCall
// (calls of a service counted from the moment the faults are set; the first rule that matches
// decides; an nth-call rule is used up). The calls made are the trace the driver must leave,
// service by service.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/uefi_types.h"

namespace fuzz::model {

struct FaultRule {
  std::string service;
  unsigned nth = 0;  // 0: every call
  EFI_STATUS status = 0;
};

class CallModel {
 public:
  // The rules apply from the next call on; the rules given before are dropped.
  void SetFaults(const std::vector<FaultRule>& rules);
  void ClearFaults() { rules_.clear(); }
  // One call of the service: the injected status, when this call fails by a rule. `detail`
  // says what the call was for, in failure reports.
  std::optional<EFI_STATUS> Call(std::string_view service, std::string detail = "");
  // AllocatePool and FreePool of a boot-services or runtime block, keeping count of the blocks
  // the driver holds: false when the allocation fails. A release that fails leaves its block.
  bool Allocate(bool runtime, std::string detail = "");
  void Release(bool runtime, std::string detail = "");
  // A buffer a service hands over (a section, a handle buffer), to be released with FreePool.
  void Received(bool runtime) { ++(runtime ? runtimeBlocks_ : bootBlocks_); }
  // A block released where the calls are not followed (an edit after the modelled phases).
  void Returned(bool runtime) { --(runtime ? runtimeBlocks_ : bootBlocks_); }
  int BootBlocks() const { return bootBlocks_; }
  int RuntimeBlocks() const { return runtimeBlocks_; }
  // Services called so far, in order, and what each was for.
  const std::vector<std::string>& Calls() const { return calls_; }
  const std::vector<std::string>& Details() const { return details_; }

 private:
  struct Rule {
    std::string service;
    std::uint64_t callNumber;  // 0 with every
    bool every;
    EFI_STATUS status;
  };
  std::vector<std::string> calls_;
  std::vector<std::string> details_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
  std::vector<Rule> rules_;
  int bootBlocks_ = 0;
  int runtimeBlocks_ = 0;
};

// The first place where two traces of service names part, as a message showing both around it;
// empty when they are the same.
std::string CompareTraces(const std::vector<std::string>& expected,
                          const std::vector<std::string>& actual);

}  // namespace fuzz::model

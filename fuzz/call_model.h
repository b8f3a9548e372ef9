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
  // One call of the service: the injected status, when this call fails by a rule. `arguments`
  // is what the firmware's record of the call must begin with: the key arguments the driver
  // must pass, as the simulated firmware's trace writes them (empty: not compared).
  std::optional<EFI_STATUS> Call(std::string_view service, std::string arguments = "");
  // AllocatePool of `size` bytes of boot-services or runtime pool and FreePool, keeping count
  // of the blocks the driver holds: false when the allocation fails. A release that fails
  // leaves its block.
  bool Allocate(bool runtime, std::size_t size);
  void Release(bool runtime);
  // AllocatePages of the pages `size` bytes take, every byte below 4 GiB, for runtime-services
  // data, and FreePages: counted with the runtime blocks.
  bool AllocatePagesBelow4GiB(std::size_t size);
  void ReleasePages(bool runtime);
  // A buffer a service hands over (a section, a handle buffer), to be released with FreePool.
  void Received(bool runtime) { ++(runtime ? runtimeBlocks_ : bootBlocks_); }
  // A block released where the calls are not followed (an edit after the modelled phases).
  void Returned(bool runtime) { --(runtime ? runtimeBlocks_ : bootBlocks_); }
  int BootBlocks() const { return bootBlocks_; }
  int RuntimeBlocks() const { return runtimeBlocks_; }
  // Services called so far, in order, and the arguments each must show.
  const std::vector<std::string>& Calls() const { return calls_; }
  const std::vector<std::string>& Arguments() const { return arguments_; }

 private:
  struct Rule {
    std::string service;
    std::uint64_t callNumber;  // 0 with every
    bool every;
    EFI_STATUS status;
  };
  std::vector<std::string> calls_;
  std::vector<std::string> arguments_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
  std::vector<Rule> rules_;
  int bootBlocks_ = 0;
  int runtimeBlocks_ = 0;
};

// A number as the simulated firmware's trace writes it: "0x1F".
std::string HexText(std::uint64_t value);

}  // namespace fuzz::model

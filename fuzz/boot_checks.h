// One boot of the driver checked against the boot model (boot_model.h), phase by phase, for
// the start-up and ready-to-boot targets. Each phase runs the simulated boot and the model side
// by side and aborts (fuzz::Fail) at the first difference, saying what the driver did and what
// the model says it must do:
//   - start-up: its status, and the image's verdict behind it; the firmware calls, in order;
//     the pool blocks it holds; then, once started, the table to the byte (the whole buffer:
//     the image, sealed, with the updates' writes, and nothing else changed), HighestHandle,
//     each entry point of the build to the byte and where it lies (and none other in use),
//     the 2.x table below 4 GiB, without a 2.x entry point a table the pool put above 4 GiB
//     left there, QueryEntryPoint, the scratch area, and every structure's producer; with no
//     board data the table is the image but for the sealed handle;
//   - ready-to-boot: the calls, the table's bytes in use (start-up's plus the language
//     structure), where the table and each entry point landed, the entry points to the byte,
//     the SMBIOS and SMBIOS 3 configuration tables, the module cell, the two groups, the pool
//     blocks;
//   - an Add after ready-to-boot (no fault): its status, handle and the table afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/boot_model.h"
#include "tools/boot_session.h"

namespace fuzz {

// The model's form of a platform's service faults.
std::vector<model::FaultRule> FaultRules(const std::vector<tools::Fault>& faults);

class CheckedBoot {
 public:
  CheckedBoot(tools::BootSession& session, const tools::PlatformDescription& d);

  // Start-up with the description's faults (the session set them), checked; true when it
  // started.
  bool StartUp();
  // Ready-to-boot with the legacy side as it stands, and faults counted from the signal when
  // `faults` is given (otherwise start-up's go on), checked.
  void ReadyToBoot(const model::LegacySide& legacy,
                   const std::vector<model::FaultRule>* faults = nullptr);
  // An Add after ready-to-boot with every fault cleared, checked; `requested` is the handle it
  // passes, 0 or 0xFFFE (both ask for an automatic handle).
  void AddAfterReadyToBoot(std::uint16_t requested = 0);

  const model::BootModel& Model() const { return model_; }

 private:
  void CheckCalls(std::size_t from, std::size_t modelFrom, const char* phase) const;
  void CheckBlocks(const char* phase) const;
  void CheckTable(const char* phase) const;
  void CheckEntryPoint(const char* phase) const;
  void CheckProducers() const;

  tools::BootSession& session_;
  const tools::PlatformDescription& d_;
  model::BootModel model_;
  std::size_t bootBlocksBefore_ = 0;
  std::size_t runtimeBlocksBefore_ = 0;
};

// The legacy side of a session as the model needs it; the CSM16 heap, allocation error and
// placement failure as the target set them.
model::LegacySide LegacySideOf(const tools::PlatformDescription& d, const sim::Firmware& fw);

}  // namespace fuzz

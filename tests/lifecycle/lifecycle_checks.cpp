#include "tests/lifecycle/lifecycle_checks.h"

#include <algorithm>
#include <cstdio>

namespace lifecycle_test {

namespace {

std::string Describe(const sim::TraceEntry& entry) {
  return entry.detail.empty() ? entry.service : entry.service + " " + entry.detail;
}

std::string Hex(std::uint64_t value) {
  // The longest result is 0x, 16 digits and the NUL, 19 bytes in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

std::vector<std::string> Calls(const sim::Firmware& fw,
                               std::initializer_list<std::string_view> services) {
  std::vector<std::string> calls;
  for (const sim::TraceEntry& entry : fw.Trace()) {
    // Service names are compared whole, so asking for "Lock" does not bring in "UnLock".
    if (std::find(services.begin(), services.end(), entry.service) != services.end()) {
      calls.push_back(Describe(entry));
    }
  }
  return calls;
}

std::vector<std::string> AllCalls(const sim::Firmware& fw) {
  std::vector<std::string> calls;
  for (const sim::TraceEntry& entry : fw.Trace())
    calls.push_back(Describe(entry));
  return calls;
}

testing::AssertionResult MatchesInOrder(const std::vector<std::string>& calls,
                                        const std::vector<std::string>& expected) {
  bool same = calls.size() == expected.size();
  // Lists of different length never enter the loop, which keeps expected[i] in range.
  for (std::size_t i = 0; same && i < calls.size(); ++i) {
    same = calls[i].rfind(expected[i], 0) == 0;
  }
  if (same) return testing::AssertionSuccess();
  testing::AssertionResult failure = testing::AssertionFailure();
  failure << "calls:\n";
  for (const std::string& call : calls)
    failure << "  " << call << "\n";
  failure << "expected:\n";
  for (const std::string& call : expected)
    failure << "  " << call << "\n";
  return failure;
}

void BootSample(support::BootFixture& boot) {
  boot.AddTableVolume(support::SampleTable());
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  // Not reached when the boot fails, so the start-up trace is then kept.
  boot.Fw().ClearTrace();
}

long FirstCall(const sim::Firmware& fw, std::string_view text) {
  const auto& trace = fw.Trace();
  for (std::size_t i = 0; i < trace.size(); ++i) {
    // The result indexes the full trace, so two results can be compared for order. Rule out -1
    // first, because it sorts before every real call.
    if (Describe(trace[i]).rfind(text, 0) == 0) return static_cast<long>(i);
  }
  return -1;
}

testing::AssertionResult NothingLeftBehind(support::BootFixture& boot) {
  sim::Firmware& fw = boot.Fw();
  if (!fw.OutstandingBlocks().empty()) {
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << "pool blocks left:";
    for (const sim::PoolBlock& block : fw.OutstandingBlocks()) {
      failure << " [" << block.origin << " #" << block.callIndex << ", " << block.size << " bytes]";
    }
    return failure;
  }
  if (fw.OpenEventCount() != 0) {
    return testing::AssertionFailure() << fw.OpenEventCount() << " events left open";
  }
  if (fw.FindProtocol(fw.ImageHandle(), kSmbiosProtocolGuid) != nullptr) {
    return testing::AssertionFailure() << "an interface is installed on the image handle";
  }
  boot.ReadyToBoot();
  if (fw.ConfigurationTable(kSmbiosTableGuid) != nullptr || boot.FromFSegment() ||
      fw.ConfigurationTable(kSmbios3TableGuid) != nullptr || boot.FromFSegment3()) {
    return testing::AssertionFailure() << "ready-to-boot still published a table";
  }
  return testing::AssertionSuccess();
}

// The format has to agree with the range constants in the header: UnLock, 0xE0000 and 0x20000 give
// exactly kUnlockEF.
std::string RangeCall(const char* service, std::uintptr_t start, std::size_t length) {
  return std::string(service) + " start " + Hex(start) + ", length " + Hex(length);
}

Bytes OemRecordOfSize(std::size_t size) {
  // Header, Count, one string and its NUL, the closing NUL: 7 bytes besides the characters.
  return support::Structure(11, 0, {1}, {std::string(size - 7, 'x')});
}

std::uint16_t AddRecord(const SmbiosInterface* smbios, Bytes record, EFI_STATUS* status) {
  // Zero is also a valid handle, so callers must judge success by *status and not by the returned
  // value.
  EFI_SMBIOS_HANDLE handle = 0;
  *status = smbios->Add(smbios, nullptr, &handle,
                        reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record.data()));
  return handle;
}

}  // namespace lifecycle_test

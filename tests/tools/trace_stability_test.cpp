// Two boots of one platform, in two processes, trace alike: host pointers (the driver's
// functions, the interface records, the driver's own buffers) are shown by what they are, so
// traces of two runs or two builds can be compared line by line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/tool_run.h"

namespace {

TEST(Trace, TwoBootsGiveTheSameTrace) {
  // The dispatched image (its functions named by RVA and symbol) and the linked driver.
  const std::vector<std::vector<std::string>> kRuns = {
      {"--no-dmidecode", "--trace"},
      {"--no-dmidecode", "--trace", "--json"},
      {"--no-dmidecode", "--trace", "--linked-driver"},
      {e2e::Source("examples/bare.yaml"), "--no-dmidecode", "--trace", "--script",
       e2e::Source("examples/protocol-calls.jsonl")},
  };
  for (const auto& arguments : kRuns) {
    const e2e::Run first = e2e::RunTool("smbios-boot", arguments);
    const e2e::Run second = e2e::RunTool("smbios-boot", arguments);
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(first.out, second.out) << arguments.back();
    EXPECT_NE(first.out.find("ReadyToBootPublish"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("notify 0x"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("interface EFI_SMBIOS_PROTOCOL record"), std::string::npos);
  }
}

}  // namespace

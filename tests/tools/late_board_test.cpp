// smbios-boot on the example board with its board driver dispatched after the SMBIOS driver, and
// with none: the published table, and what the report and --json say of the board's data.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tools/tool_run.h"

namespace {

using nlohmann::json;

TEST(LateBoardDriver, ReportSaysWhenTheBoardsDataWasApplied) {
  const e2e::ScratchDir scratch;
  std::filesystem::create_directory_symlink(std::filesystem::absolute(e2e::Source("examples/spd")),
                                            scratch.Path("spd"));
  const std::string example = e2e::ReadText(e2e::Source("examples/platform.yaml"));
  const struct {
    const char* name;
    std::string description;
    const char* applied;
    const char* atReadyToBoot;
    json readyToBootHooks;
    std::vector<std::string> lines;  // of the text report
  } kCases[] = {
      {"first",
       e2e::Source("examples/platform.yaml"),
       "start_up",
       "not located",
       json{"ReadyToBootHook"},
       {}},
      {"after",
       scratch.Write("after.yaml", e2e::Replace(example, "\nboard:\n",
                                                "\nboard:\n  dispatched_after_driver: true\n")),
       "ready_to_boot",
       "EFI_SUCCESS",
       json{"BeforeMemoryHook", "AfterMemoryHook", "ReadyToBootHook"},
       {"  board data: not applied at start-up: LocateProtocol BoardInfoProtocol EFI_NOT_FOUND\n",
        "== Ready-to-boot\n  board data: applied at ready-to-boot: BoardInfoProtocol was not found "
        "at start-up (EFI_NOT_FOUND), and was located now (EFI_SUCCESS)\n  variables read: "
        "\"SLOTS DATA\" EFI_SUCCESS;",
        "  board hooks: BeforeMemoryHook AfterMemoryHook ReadyToBootHook\n"}},
      {"none",
       scratch.Write("none.yaml",
                     e2e::Replace(example, "\nboard:\n", "\nboard:\n  present: false\n")),
       "not_applied",
       "EFI_NOT_FOUND",
       json::array(),
       {"  board data: not applied at start-up: LocateProtocol BoardInfoProtocol EFI_NOT_FOUND\n",
        "== Ready-to-boot\n  board data: not applied: BoardInfoProtocol was found neither at "
        "start-up (EFI_NOT_FOUND) nor at ready-to-boot (EFI_NOT_FOUND)\n"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dump = scratch.Path(std::string(c.name) + ".bin");
    const e2e::Run text =
        e2e::RunTool("smbios-boot", {c.description, "--no-dmidecode", "--dump-bin", dump});
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    for (const std::string& line : c.lines)
      EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    if (c.lines.empty()) {
      EXPECT_EQ(text.out.find("board data:"), std::string::npos);
    }

    const e2e::Run run = e2e::RunTool("smbios-boot", {c.description, "--no-dmidecode", "--json"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const json report = json::parse(run.out);
    EXPECT_EQ(report["board_data"]["applied"], c.applied);
    EXPECT_EQ(report["board_data"]["located_at_start_up"],
              c.applied == std::string("start_up") ? "EFI_SUCCESS" : "EFI_NOT_FOUND");
    EXPECT_EQ(report["board_data"]["located_at_ready_to_boot"], c.atReadyToBoot);
    EXPECT_EQ(report["ready_to_boot"]["dynamic_updates"]["board_hooks"], c.readyToBootHooks);
  }
  // The board driver dispatched after this one: the table a board driver dispatched first gives.
  EXPECT_EQ(e2e::ReadBytes(scratch.Path("after.bin")), e2e::ReadBytes(scratch.Path("first.bin")));
}

}  // namespace

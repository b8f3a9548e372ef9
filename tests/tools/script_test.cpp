// A script of protocol calls on the bare example board, replayed through the installed
// interface record: its results are the protocol's documented answers.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tools/tool_run.h"

namespace {

using nlohmann::json;

// The script's results file holds one JSON object per line, in call order. A line that is not JSON
// throws out of the parse and fails the test. A missing file reads as empty text and gives an
// empty vector, which the callers' size assertions catch.
std::vector<json> Results(const std::string& path) {
  std::vector<json> results;
  std::istringstream lines(e2e::ReadText(path));
  for (std::string line; std::getline(lines, line);)
    results.push_back(json::parse(line));
  return results;
}

TEST(Script, ResultsFollowTheProtocol) {
  // The bare board's table: handles 0x0000 to 0x0013, the end-of-table structure at 0x0014.
  const struct {
    std::string line;
    json expected;  // the result's members that must match
  } kCalls[] = {
      {R"({"call": "GetNext", "handle": 65534})",
       {{"status", "EFI_SUCCESS"}, {"handle", 0}, {"producer", "image"}}},
      {R"({"call": "GetNext"})", {{"status", "EFI_SUCCESS"}, {"handle", 1}}},
      // Automatic handle: the end-of-table handle, written into the caller's record.
      {R"({"call": "Add", "producer": 4096, "record": "0B 05 00 00 01 46 61 62 00 00"})",
       {{"status", "EFI_SUCCESS"}, {"handle", 20}, {"smbios_handle", 20}}},
      {R"({"call": "GetNext", "handle": 65534, "type": 11})",
       {{"status", "EFI_SUCCESS"},
        {"handle", 20},
        {"producer", 4096},
        {"record", "0B051400014661620000"}}},
      // 0xFFFE, as drivers built for the current PI interface ask: an automatic handle as well,
      // its producer recorded; GetNext and FindFreeHandle go on as before.
      {R"({"call": "Add", "handle": 65534, "producer": 8192, "record": "0B 05 00 00 01 58 00 00"})",
       {{"status", "EFI_SUCCESS"}, {"handle", 21}, {"smbios_handle", 21}}},
      {R"({"call": "GetNext", "handle": 20, "type": 11})",
       {{"status", "EFI_SUCCESS"},
        {"handle", 21},
        {"producer", 8192},
        {"record",
         "0B0515000158"
         "0000"}}},
      {R"({"call": "GetNext", "handle": 21})", {{"status", "EFI_SUCCESS"}, {"handle", 22}}},
      {R"({"call": "FindFreeHandle"})", {{"handle", 23}}},
      {R"({"call": "Remove", "handle": 21})", {{"status", "EFI_SUCCESS"}}},
      {R"({"call": "UpdateString", "handle": 20, "string": 1, "text": "Fabrikam"})",
       {{"status", "EFI_SUCCESS"}}},
      {R"({"call": "CopyOutByHandle", "handle": 20})",
       {{"status", "EFI_SUCCESS"}, {"size", 15}, {"record", "0B0514000146616272696B616D0000"}}},
      // Handles as reports write them.
      {R"({"call": "CopyOutByHandle", "handle": "0x14"})",
       {{"status", "EFI_SUCCESS"}, {"size", 15}}},
      {R"({"call": "Remove", "handle": 20})", {{"status", "EFI_SUCCESS"}}},
      // Refusals.
      {R"({"call": "Remove", "handle": 20})", {{"status", "EFI_INVALID_PARAMETER"}}},
      {R"({"call": "GetNext", "handle": 20})", {{"status", "EFI_NOT_FOUND"}, {"handle", 65534}}},
      {R"({"call": "UpdateString", "handle": 999, "string": 0, "text": "x"})",
       {{"status", "EFI_NOT_FOUND"}}},
      {R"({"call": "Add", "handle": 3, "record": "0B 05 00 00 01 58 00 00"})",
       {{"status", "EFI_ALREADY_STARTED"}}},
      {R"({"call": "CopyOutByType", "type": 11, "instance": 1})",
       {{"status", "EFI_INVALID_PARAMETER"}, {"size", 0}, {"address", 0}}},
      {R"({"call": "ReadyToBoot"})", {{"published", true}}},
      {R"({"call": "Table"})", {{"in_legacy_region", true}}},
  };
  std::string script = "# calls of another driver\n\n";
  for (const auto& c : kCalls)
    script += c.line + "\n";
  const e2e::ScratchDir scratch;
  const e2e::Run boot =
      e2e::RunTool("smbios-boot", {e2e::Source("examples/bare.yaml"), "--script",
                                   scratch.Write("calls.jsonl", script), "--results",
                                   scratch.Path("results.jsonl"), "--quiet"});
  ASSERT_EQ(boot.exitStatus, 0) << boot.err;
  const std::vector<json> results = Results(scratch.Path("results.jsonl"));
  ASSERT_EQ(results.size(), std::size(kCalls));
  for (std::size_t i = 0; i < results.size(); ++i) {
    for (const auto& [key, value] : kCalls[i].expected.items()) {
      EXPECT_EQ(results[i].value(key, json()), value) << kCalls[i].line << "\n"
                                                      << results[i].dump();
    }
  }
}

// The first call starts the walk with handle 65534 (0xFFFE); the others name no handle and go on
// from where the previous call arrived.
TEST(Script, GetNextWalksEveryStructureThenEnds) {
  // 22 calls: the 20 structures, the end-of-table structure, then EFI_NOT_FOUND with 0xFFFE.
  std::string script = "{\"call\": \"GetNext\", \"handle\": 65534}\n";
  for (int i = 0; i < 21; ++i)
    script += "{\"call\": \"GetNext\"}\n";
  const e2e::ScratchDir scratch;
  const e2e::Run boot =
      e2e::RunTool("smbios-boot", {e2e::Source("examples/bare.yaml"), "--script",
                                   scratch.Write("walk.jsonl", script), "--results",
                                   scratch.Path("results.jsonl"), "--quiet"});
  ASSERT_EQ(boot.exitStatus, 0) << boot.err;
  const std::vector<json> results = Results(scratch.Path("results.jsonl"));
  // Entries 20 and 21 are read by index below, so a short list has to stop the test here.
  ASSERT_EQ(results.size(), 22u);
  // The handles run without gaps from 0, so the position in the walk is also the expected handle.
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(results[i]["status"], "EFI_SUCCESS") << i;
    EXPECT_EQ(results[i]["handle"], i) << i;
  }
  // The first two hex digits are the type byte: 0x7F is 127, the end-of-table structure.
  EXPECT_EQ(results[20]["record"].get<std::string>().substr(0, 2), "7F");
  EXPECT_EQ(results[21]["status"], "EFI_NOT_FOUND");
  EXPECT_EQ(results[21]["handle"], 0xFFFE);
}

}  // namespace

// The JSON report and the results lines follow docs/json-output.md: a schema version, numbers
// for addresses, handles and values, names for places.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tools/tool_run.h"

namespace {

using nlohmann::json;

TEST(JsonOutput, ReportHasVersionNumbersAndPlaceNames) {
  const e2e::Run run = e2e::RunTool("smbios-boot", {"--no-dmidecode", "--json"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const json report = json::parse(run.out);
  EXPECT_EQ(report["schema_version"], 2);
  const json& rtb = report["ready_to_boot"];
  EXPECT_EQ(rtb["table_place"], "e_segment");
  EXPECT_EQ(rtb["entry_point_place"], "f_segment");
  EXPECT_TRUE(rtb["table_address"].is_number());
  // The first slot's Current Usage: Available (3) -> In use (4).
  const json& usage = report["dynamic_updates"]["changes"][0]["changes"][0];
  EXPECT_EQ(usage["field"], "Current Usage");
  EXPECT_EQ(usage["old_value"], 3);
  EXPECT_EQ(usage["new_value"], 4);
  EXPECT_EQ(usage["new"], "0x04 (In use)");

  // The legacy region map covers 0xE0000-0xFFFFF in runs, the table and entry point among them.
  const json& map = report["legacy_map"];
  ASSERT_FALSE(map.empty());
  EXPECT_EQ(map.front()["start"], 0xE0000);
  EXPECT_EQ(map.back()["end"], 0xFFFFF);
  std::uint64_t next = 0xE0000;
  bool table = false, entryPoint = false, module = false;
  for (const json& run : map) {
    EXPECT_EQ(run["start"], next);
    next = run["end"].get<std::uint64_t>() + 1;
    table |= run["what"] == "SMBIOS table" && run["start"] == rtb["table_address"];
    entryPoint |= run["what"] == "SMBIOS entry point" && run["start"] == rtb["entry_point_address"];
    module |= run["what"] == "legacy module";
  }
  EXPECT_TRUE(table && entryPoint && module) << map.dump(1);
}

// Every key of the report, at the top and one level down, is described in docs/json-output.md.
TEST(JsonOutput, TheDocsNameEveryKey) {
  const e2e::Run run = e2e::RunTool("smbios-boot", {e2e::Source("examples/bare.yaml"), "--script",
                                                    e2e::Source("examples/protocol-calls.jsonl"),
                                                    "--no-dmidecode", "--json", "--trace"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string docs = e2e::ReadText(e2e::Source("docs/json-output.md"));
  const json report = json::parse(run.out);
  for (const auto& [key, value] : report.items()) {
    EXPECT_NE(docs.find("`" + key + "`"), std::string::npos) << key;
    if (!value.is_object()) continue;
    for (const auto& [inner, ignored] : value.items())
      EXPECT_NE(docs.find("`" + inner + "`"), std::string::npos) << key << "." << inner;
  }
}

TEST(JsonOutput, EveryResultsLineCarriesTheVersion) {
  const e2e::Run run = e2e::RunTool(
      "smbios-boot", {e2e::Source("examples/bare.yaml"), "--script",
                      e2e::Source("examples/protocol-calls.jsonl"), "--results", "-", "--quiet"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  std::size_t start = 0;
  for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const json line = json::parse(run.out.substr(start, end - start));
    EXPECT_EQ(line["schema_version"], 2) << line.dump();
    EXPECT_TRUE(line["line"].is_number()) << line.dump();
  }
  EXPECT_GT(start, 0u);
}

}  // namespace

namespace {

// Each memory array and socket the update reaches: where the driver took the module's SPD bytes
// from (a DDR4 module's HOB record sends it to the module), and the decoded fields as numbers
// and texts.
TEST(JsonOutput, MemoryModulesSayWhereTheirSpdCameFrom) {
  struct Case {
    const char* description;
    std::size_t array, socket;
    const char* source;
    const char* spdType;
    std::uint64_t totalWidth;
    const char* manufacturer;
  };
  const Case cases[] = {
      {"examples/platform.yaml", 0, 0, "spd_hob_record", "DDR3", 64, "Kingston"},
      {"examples/platform.yaml", 1, 1, "none", nullptr, 0, nullptr},
      {"examples/ddr4.yaml", 1, 2, "read_spd_byte", "DDR4", 72, "Samsung"},
      {"examples/ddr5.yaml", 0, 3, "read_spd_byte", "DDR5", 64, "Team Group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.description) + " array " + std::to_string(c.array) + " socket " +
                 std::to_string(c.socket));
    const e2e::Run run =
        e2e::RunTool("smbios-boot", {e2e::Source(c.description), "--no-dmidecode", "--json"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const json arrays = json::parse(run.out)["dynamic_updates"]["memory_arrays"];
    ASSERT_GT(arrays.size(), c.array);
    const json& socket = arrays[c.array]["sockets"].at(c.socket);
    EXPECT_EQ(socket["spd_source"], c.source) << socket.dump(1);
    EXPECT_TRUE(socket["handle"].is_number());
    EXPECT_TRUE(socket["smbus_address"].is_number());
    if (c.spdType == nullptr) {
      EXPECT_EQ(socket["populated"], false);
      EXPECT_FALSE(socket.contains("fields"));
      continue;
    }
    EXPECT_EQ(socket["module"]["spd_type"], c.spdType);
    EXPECT_EQ(std::string(c.source) == "read_spd_byte", socket["spd_reads"].get<int>() > 0);
    std::map<std::string, json> fields;
    for (const json& f : socket["fields"])
      fields[f["field"]] = f;
    EXPECT_EQ(fields["Total Width"]["value"], c.totalWidth);
    EXPECT_NE(fields["Total Width"]["text"].get<std::string>().find(
                  "(" + std::to_string(c.totalWidth) + " bits)"),
              std::string::npos);
    EXPECT_EQ(fields["Manufacturer"]["value"], c.manufacturer);
    EXPECT_EQ(fields.count("Memory Technology"), std::string(c.spdType) == "DDR3" ? 0u : 1u);
  }
}

}  // namespace

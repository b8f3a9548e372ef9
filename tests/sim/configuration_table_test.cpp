// InstallConfigurationTable: add, replace, delete, with the system table kept current.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/firmware.h"
#include "tests/sim/sim_test_helpers.h"

namespace {

using sim::operator==;
using simtest::kProtocolX;
using simtest::kProtocolY;

// Runs a chain of InstallConfigurationTable calls against one firmware, where each step starts
// from the entries the step before left, so the order of the rows matters. After each step the
// system table's count and entries are compared in order. A null table pointer means delete, a
// replaced entry keeps its place, and deleting X moves Y to index 0. Refused calls must leave the
// entries alone.
TEST(ConfigurationTableTest, AddReplaceAndDelete) {
  sim::FirmwareOptions options;
  // Switched off so that the table starts empty, which the counts in the steps rely on.
  options.hobList = false;
  sim::Firmware fw(options);
  EFI_SYSTEM_TABLE* st = fw.SystemTable();
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  // Only the addresses are used, to tell the tables apart.
  int tables[3] = {};

  struct Step {
    const char* name;
    const EFI_GUID* guid;
    void* table;
    EFI_STATUS expected;
    std::vector<std::pair<const EFI_GUID*, void*>> after;  // the entries, in order
  };
  const Step steps[] = {
      {"add X", &kProtocolX, &tables[0], EFI_SUCCESS, {{&kProtocolX, &tables[0]}}},
      {"add Y",
       &kProtocolY,
       &tables[1],
       EFI_SUCCESS,
       {{&kProtocolX, &tables[0]}, {&kProtocolY, &tables[1]}}},
      {"replace X in place",
       &kProtocolX,
       &tables[2],
       EFI_SUCCESS,
       {{&kProtocolX, &tables[2]}, {&kProtocolY, &tables[1]}}},
      {"delete X", &kProtocolX, nullptr, EFI_SUCCESS, {{&kProtocolY, &tables[1]}}},
      {"delete X again", &kProtocolX, nullptr, EFI_NOT_FOUND, {{&kProtocolY, &tables[1]}}},
      {"null GUID", nullptr, &tables[0], EFI_INVALID_PARAMETER, {{&kProtocolY, &tables[1]}}},
      {"delete Y", &kProtocolY, nullptr, EFI_SUCCESS, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(
        st->BootServices->InstallConfigurationTable(const_cast<EFI_GUID*>(step.guid), step.table),
        step.expected);
    // Fatal, since the loop below indexes the table by the expected count.
    ASSERT_EQ(st->NumberOfTableEntries, step.after.size());
    for (std::size_t i = 0; i < step.after.size(); ++i) {
      EXPECT_TRUE(st->ConfigurationTable[i].VendorGuid == *step.after[i].first) << i;
      EXPECT_EQ(st->ConfigurationTable[i].VendorTable, step.after[i].second) << i;
    }
  }
  EXPECT_EQ(fw.ConfigurationTable(kProtocolY), nullptr);
  // Entries 2 and 3 are the third and fourth steps, so this depends on the steps being the first
  // traced calls.
  EXPECT_THAT(fw.Trace().at(2).detail, ::testing::EndsWith(" => replaced"));
  EXPECT_THAT(fw.Trace().at(3).detail, ::testing::EndsWith("table null => deleted"));
}

}  // namespace

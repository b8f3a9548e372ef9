/*
 * Boots the sample table, signals ready-to-boot twice and prints each stage's firmware trace,
 * checking in between that both published entry points describe the real table.
 */
#include <gtest/gtest.h>
#include <iostream>
#include "tests/support/boot_fixture.h"
using namespace support;
TEST(Explore, Trace) {
  BootFixture boot;
  boot.AddTableVolume(SampleTable());
  EXPECT_EQ(boot.Boot(), EFI_SUCCESS);
  std::cout << boot.Fw().FormatTrace() << "\n-----\n";
  boot.Fw().ClearTrace();
  boot.ReadyToBoot();
  std::cout << boot.Fw().FormatTrace() << "\n-----\n";
  auto ct = boot.FromConfigurationTable();
  ASSERT_TRUE(ct);
  EXPECT_TRUE(DescribesRealTable(*ct));
  auto fs = boot.FromFSegment();
  ASSERT_TRUE(fs);
  EXPECT_TRUE(DescribesRealTable(*fs));
  // std::hex stays set on std::cout, so integer block sizes below print in hex too: 64 shows as
  // 40.
  std::cout << std::hex << ct->entryPointAddress << " " << ct->tableAddress << "\n";
  boot.Fw().ClearTrace();
  boot.ReadyToBoot();
  std::cout << boot.Fw().FormatTrace() << "\n-----\n";
  for (auto& b : boot.Fw().OutstandingBlocks()) std::cout << b.origin << " " << b.size << " " << b.type << "\n";
}

// The description writer: a description read, written back and read again is the same
// platform, for the bundled descriptions and for what fields cannot say (a table whose strings
// are not printable goes into a volume file, variables of other sizes into hex).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver/platform/uefi_guids.h"
#include "tools/description_writer.h"
#include "tools/platform_description.h"
#include "tools/table_image.h"

namespace {

namespace fs = std::filesystem;

class DescriptionWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("smbios-writer-test-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Writes the description into the scratch folder and reads it back.
  tools::PlatformDescription RoundTrip(const tools::PlatformDescription& d, std::string* text) {
    const fs::path file = folder_ / "again.yaml";
    tools::WritePlatformDescription(d, file);
    std::ifstream in(file);
    std::stringstream written;
    written << in.rdbuf();
    *text = written.str();
    return tools::LoadPlatformDescription(file);
  }

  fs::path folder_;
};

TEST_F(DescriptionWriterTest, BundledDescriptionsRoundTrip) {
  for (const char* name :
       {"examples/platform.yaml", "examples/bare.yaml", "tests/lifecycle/data/full-board.yaml",
        "fuzz/seeds/platform_reader_fuzzer/server-ddr2.yaml"}) {
    SCOPED_TRACE(name);
    const tools::PlatformDescription d =
        tools::LoadPlatformDescription(fs::path(SMBIOS_SOURCE_TREE) / name);
    std::string text;
    std::string difference;
    EXPECT_TRUE(tools::SamePlatform(d, RoundTrip(d, &text), &difference)) << difference;
    // Their tables are printable structures: written inline, not as a volume.
    EXPECT_NE(text.find("structures:"), std::string::npos);
  }
}

TEST_F(DescriptionWriterTest, WhatFieldsCannotSayIsWrittenAsAVolumeAndHex) {
  tools::PlatformDescription d =
      tools::LoadPlatformDescription(fs::path(SMBIOS_SOURCE_TREE) / "examples/bare.yaml");
  // A string with a control character, and a byte after the end-of-table structure.
  const std::uint8_t odd[] = {11, 5, 0x40, 0, 1, 'a', 0x07, 0, 0};
  d.table.table.insert(d.table.table.begin(), std::begin(odd), std::end(odd));
  d.table.table.push_back(0x5A);
  d.table.volume = tools::BuildTableVolume(d.table.table, d.table.subtype);
  d.variables.push_back({"SLOTS DATA", kPlatformDataVariableGuid, {1, 2, 3, 4, 5, 6, 7}});
  d.variables.push_back({"PlatformLang", kGlobalVariableGuid, {'e', 'n', 0, 'x'}});
  tools::Fault fault;
  fault.kind = tools::Fault::Kind::SpdRead;
  fault.service = "ReadSpdByte";
  fault.status = EFI_DEVICE_ERROR;
  fault.smbusAddress = 0xA2;
  fault.offset = 118;
  d.faults.push_back(fault);
  std::string text;
  std::string difference;
  const tools::PlatformDescription again = RoundTrip(d, &text);
  EXPECT_TRUE(tools::SamePlatform(d, again, &difference)) << difference;
  EXPECT_NE(text.find("volume: again.table.fv"), std::string::npos) << text;
  EXPECT_NE(text.find("slots:\n    hex:"), std::string::npos) << text;
  // And the comparison notices a difference.
  tools::PlatformDescription other = again;
  other.variables.back().data.push_back(0);
  EXPECT_FALSE(tools::SamePlatform(d, other, &difference));
  EXPECT_EQ(difference, "variables");
}

}  // namespace

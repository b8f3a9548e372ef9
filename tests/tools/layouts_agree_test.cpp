// The driver's offsets of the SMBIOS fields it writes and the tools' structure layouts describe
// the same fields: a report of what the driver changed names the field the driver wrote.
#include <gtest/gtest.h>

#include <string>

#include "driver/core/smbios_fields.h"
#include "tools/smbios_layouts.h"

namespace {

TEST(WrittenFields, StandWhereTheToolsLayoutsPutThem) {
  for (const WrittenField& field : kWrittenFields) {
    SCOPED_TRACE(std::to_string(field.Type) + " " + field.Name);
    // Type 10's layout depends on its number of devices; the driver writes three.
    const auto layout = tools::LayoutOf(field.Type, {}, 3);
    ASSERT_TRUE(layout.has_value());
    const tools::FieldLayout* known = tools::FieldAt(*layout, field.Offset);
    ASSERT_NE(known, nullptr) << "no field at offset " << field.Offset;
    EXPECT_EQ(known->offset, field.Offset);
    EXPECT_EQ(known->width, field.Width);
    EXPECT_EQ(known->name, field.Name);
  }
}

TEST(WrittenFields, BiosLanguageLengthIsTheStandardOne) {
  const auto layout = tools::LayoutOf(kBiosLanguageType);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->standardLength, kBiosLanguageLength);
}

}  // namespace

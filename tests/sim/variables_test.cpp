// GetVariable's size semantics, called through the runtime services table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/firmware.h"

namespace {

// Each case makes one call and checks everything it may have changed: the status, the size, the
// attributes, every buffer byte and the trace entry.
TEST(VariablesTest, SizeSemantics) {
  sim::Firmware fw;
  // Byte i holds i + 1, which the comparison in the loop relies on. The two variables carry
  // different attributes, so the value returned shows which one was read.
  fw.SetVariable(u"SLOTS DATA", kPlatformDataVariableGuid, {1, 2, 3, 4, 5}, 0x3);
  fw.SetVariable(u"EMPTY", kPlatformDataVariableGuid, {}, 0x7);
  EFI_GET_VARIABLE getVariable = fw.SystemTable()->RuntimeServices->GetVariable;

  // passSize and passData choose between a real pointer and null; when no size is passed,
  // sizeAfter is not checked.
  struct Case {
    const char* name;
    const char16_t* variable;
    const EFI_GUID* vendor;
    bool passSize;
    UINTN size;  // in
    bool passData;
    EFI_STATUS expected;
    UINTN sizeAfter;
    std::size_t bytesCopied;
    UINT32 attributesAfter;
  };
  // The value is 5 bytes long. A size of 12 comes back as 5 with 5 bytes copied; a size of 4 also
  // comes back as 5, but nothing is copied and the attributes stay 0. Null data is accepted with a
  // size of 0, as a query, but refused with 12, where the value would fit. The not-found and
  // invalid-parameter cases leave the size as passed.
  const Case cases[] = {
      {"exact buffer", u"SLOTS DATA", &kPlatformDataVariableGuid, true, 5, true, EFI_SUCCESS, 5, 5,
       0x3},
      {"larger buffer", u"SLOTS DATA", &kPlatformDataVariableGuid, true, 12, true, EFI_SUCCESS, 5,
       5, 0x3},
      {"one byte short", u"SLOTS DATA", &kPlatformDataVariableGuid, true, 4, true,
       EFI_BUFFER_TOO_SMALL, 5, 0, 0},
      {"size query", u"SLOTS DATA", &kPlatformDataVariableGuid, true, 0, false,
       EFI_BUFFER_TOO_SMALL, 5, 0, 0},
      {"empty value", u"EMPTY", &kPlatformDataVariableGuid, true, 0, false, EFI_SUCCESS, 0, 0, 0x7},
      {"absent name", u"MEMORY DATA", &kPlatformDataVariableGuid, true, 12, true, EFI_NOT_FOUND, 12,
       0, 0},
      {"other vendor", u"SLOTS DATA", &kGlobalVariableGuid, true, 12, true, EFI_NOT_FOUND, 12, 0,
       0},
      {"null name", nullptr, &kPlatformDataVariableGuid, true, 12, true, EFI_INVALID_PARAMETER, 12,
       0, 0},
      {"null vendor", u"SLOTS DATA", nullptr, true, 12, true, EFI_INVALID_PARAMETER, 12, 0, 0},
      {"null size", u"SLOTS DATA", &kPlatformDataVariableGuid, false, 0, true,
       EFI_INVALID_PARAMETER, 0, 0, 0},
      {"null data with a size", u"SLOTS DATA", &kPlatformDataVariableGuid, true, 12, false,
       EFI_INVALID_PARAMETER, 12, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is larger than the largest size passed, 12, so bytes written past the value show
    // up as something other than 0xEE.
    sim::Bytes buffer(16, 0xEE);
    UINTN size = c.size;
    // Starts at 0, so a failing call that must leave it alone is expected to show 0.
    UINT32 attributes = 0;
    const EFI_STATUS status =
        getVariable(const_cast<CHAR16*>(c.variable), const_cast<EFI_GUID*>(c.vendor), &attributes,
                    c.passSize ? &size : nullptr, c.passData ? buffer.data() : nullptr);
    EXPECT_EQ(status, c.expected) << sim::StatusName(status);
    if (c.passSize) {
      EXPECT_EQ(size, c.sizeAfter);
    }
    EXPECT_EQ(attributes, c.attributesAfter);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      // For the exact buffer this expects 1 to 5 and then eleven bytes of 0xEE; for a failing
      // call, sixteen bytes of 0xEE.
      EXPECT_EQ(buffer[i], i < c.bytesCopied ? i + 1 : 0xEE) << "byte " << i;
    }
    EXPECT_EQ(fw.Trace().back().status, c.expected);
  }

  // Attributes are optional, and a deleted variable is gone.
  UINTN size = 5;
  // Matches the size of 5 set above. The successful read leaves size at 5, so the second call can
  // reuse it and its trace shows size 0x5.
  sim::Bytes buffer(5);
  EXPECT_EQ(
      getVariable(const_cast<CHAR16*>(u"SLOTS DATA"),
                  const_cast<EFI_GUID*>(&kPlatformDataVariableGuid), nullptr, &size, buffer.data()),
      EFI_SUCCESS);
  fw.DeleteVariable(u"SLOTS DATA", kPlatformDataVariableGuid);
  EXPECT_EQ(
      getVariable(const_cast<CHAR16*>(u"SLOTS DATA"),
                  const_cast<EFI_GUID*>(&kPlatformDataVariableGuid), nullptr, &size, buffer.data()),
      EFI_NOT_FOUND);
  EXPECT_THAT(fw.Trace().back().detail,
              ::testing::StartsWith("\"SLOTS DATA\", PlatformDataVariableGuid, size 0x5, data 0x"));
}

}  // namespace

// The routines built on the firmware's services: variable reads that grow their buffer, the
// legacy-range bracket, the configuration table and the HOB list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/byte_access.h"
#include "driver/platform/firmware_services.h"
#include "driver/platform/hob.h"
#include "driver/platform/kept_firmware.h"
#include "tests/support/driver_fixture.h"

namespace {

using support::Bytes;
using support::DriverFixture;

// kName goes to the routine under test and kNameText seeds the simulated firmware. The two must
// spell the same text, or the reads would look for a variable that was never set.
const CHAR16 kName[] = u"MEMORY DATA";
const std::u16string kNameText = u"MEMORY DATA";

TEST(RecordSystemTable, KeepsTheFirstTablesOnly) {
  DriverFixture d;  // records Fw()'s tables
  EFI_SYSTEM_TABLE other{};
  // The second system table is zeroed, so its service pointers are null. If this call took effect,
  // all four checks below would show it.
  RecordSystemTable(reinterpret_cast<EFI_HANDLE>(0x99), &other);
  EXPECT_EQ(gFirmware.SystemTable, d.Fw().SystemTable());
  EXPECT_EQ(gFirmware.ImageHandle, d.Fw().ImageHandle());
  EXPECT_EQ(gFirmware.BootServices, d.Fw().SystemTable()->BootServices);
  EXPECT_EQ(gFirmware.RuntimeServices, d.Fw().SystemTable()->RuntimeServices);
}

TEST(AllocateBootDataPool, NullWhenThePoolFails) {
  DriverFixture d;
  // Only the first AllocatePool is made to fail. The second request, below, therefore shows that
  // the null came from the failure and that the helper works again afterwards.
  d.Fw().FailNthCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AllocateBootDataPool(16), nullptr);
  VOID* block = AllocateBootDataPool(16);
  ASSERT_NE(block, nullptr);
  // Callers release this memory with FreePool, and the type decides whether it outlives boot
  // services. Both the type and the exact requested size are therefore pinned.
  EXPECT_EQ(d.Fw().BlockAt(block)->type, EfiBootServicesData);
  EXPECT_EQ(d.Fw().BlockAt(block)->size, 16u);
  IgnoreStatus(gFirmware.BootServices->FreePool(block));
}

// The one bracket around writes to the legacy region: UnLock, the write, Lock; a range whose
// UnLock fails is neither written nor locked, and without the interface nothing is called.
TEST(WithLegacyRangeOpen, WritesOnlyAnOpenedRangeAndClosesWhatItOpened) {
  constexpr UINT32 kStart = 0xE8000;
  constexpr UINT32 kLength = 0x1000;
  struct Case {
    const char* name;
    bool interfaceKept;
    bool unlockFails;
    // Where the write must not run, this is EFI_SUCCESS while the expected status is an error. A
    // bracket that took its result from the write would be caught.
    EFI_STATUS written;  // what the write reports
    EFI_STATUS status;
    bool wrote;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"opened, written, closed", true, false, EFI_SUCCESS, EFI_SUCCESS, true, {"UnLock", "Lock"}},
      {"the write's failure is the result",
       true,
       false,
       EFI_NOT_FOUND,
       EFI_NOT_FOUND,
       true,
       {"UnLock", "Lock"}},
      {"UnLock fails: not written, not locked",
       true,
       true,
       EFI_SUCCESS,
       EFI_DEVICE_ERROR,
       false,
       {"UnLock"}},
      {"no interface: no call", false, false, EFI_SUCCESS, EFI_NOT_READY, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverFixture d;
    if (c.interfaceKept) d.KeepLegacyRegionInterface();
    if (c.unlockFails) d.Fw().FailNthCall("UnLock", 1, EFI_DEVICE_ERROR);
    // Clears what the setup above may have traced, so the list compared below holds the bracket's
    // own calls.
    d.Fw().ClearTrace();
    bool wrote = false;
    EFI_STATUS status = WithLegacyRangeOpen(kStart, kLength, [&] {
      // Checked from inside the callback, because this is the only moment the range should be
      // open. By the time the bracket returns it is locked again.
      EXPECT_FALSE(d.Fw().IsLocked(kStart));
      PhysicalAddress(kStart)[0] = 0xA5;
      wrote = true;
      return c.written;
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(wrote, c.wrote);
    EXPECT_EQ(d.Fw().TraceServices(), c.calls);
    // Holds for each case: an opened range has been closed again, and a range whose UnLock failed
    // or was never called has stayed locked.
    EXPECT_TRUE(d.Fw().IsLocked(kStart));
  }
}

TEST(GetVariableIntoPool, SizeAndOwnership) {
  // The caller sizes in the cases are chosen around these 40 bytes: 8 is too small, 40 just fits
  // and 64 leaves room to spare.
  const Bytes value(40, 0x5A);
  struct Case {
    const char* name;
    bool exists;
    int callerSize;    // -1: no caller buffer (null)
    const char* fail;  // "" or the failing call: "AllocatePool", "GetVariable#2"
    EFI_STATUS status;
    std::vector<std::string> calls;
    bool grown;  // *buffer replaced by a new pool buffer
  };
  const std::vector<Case> cases = {
      {"null buffer: size 0, then grown",
       true,
       -1,
       "",
       EFI_SUCCESS,
       {"GetVariable", "AllocatePool", "GetVariable"},
       true},
      {"caller buffer large enough", true, 64, "", EFI_SUCCESS, {"GetVariable"}, false},
      {"caller buffer exactly large enough", true, 40, "", EFI_SUCCESS, {"GetVariable"}, false},
      {"caller buffer too small: grown, the caller's kept",
       true,
       8,
       "",
       EFI_SUCCESS,
       {"GetVariable", "AllocatePool", "GetVariable"},
       true},
      {"absent variable, null buffer", false, -1, "", EFI_NOT_FOUND, {"GetVariable"}, false},
      {"absent variable, caller buffer", false, 8, "", EFI_NOT_FOUND, {"GetVariable"}, false},
      {"allocation fails: null buffer address",
       true,
       8,
       "AllocatePool",
       EFI_OUT_OF_RESOURCES,
       {"GetVariable", "AllocatePool"},
       false},
      {"second read fails: the grown buffer is the caller's",
       true,
       -1,
       "GetVariable#2",
       EFI_DEVICE_ERROR,
       {"GetVariable", "AllocatePool", "GetVariable"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverFixture d;
    if (c.exists) d.Fw().SetVariable(kNameText, kPlatformDataVariableGuid, value);
    // Held as a std::string so that the comparisons below compare text. Comparing the const char*
    // with a literal would compare addresses.
    std::string fail = c.fail;
    if (fail == "AllocatePool") d.Fw().FailNthCall("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    // The first read only learns the size. The second one fills the new pool buffer, so failing it
    // leaves a buffer that is allocated but has no valid contents.
    if (fail == "GetVariable#2") d.Fw().FailNthCall("GetVariable", 2, EFI_DEVICE_ERROR);

    // The 0xEE filler differs from the value's 0x5A, so a write into the caller's buffer is
    // visible afterwards.
    Bytes caller(c.callerSize < 0 ? 0 : static_cast<std::size_t>(c.callerSize), 0xEE);
    VOID* callerBuffer = c.callerSize < 0 ? nullptr : caller.data();
    // The routine may replace this pointer, so callerBuffer keeps the original address for
    // comparison.
    VOID* buffer = callerBuffer;
    UINTN size = c.callerSize < 0 ? 999 : caller.size();  // ignored for a null buffer
    UINT32 attributes = 0;

    EXPECT_EQ(GetVariableIntoPool(kName, &kPlatformDataVariableGuid, &attributes, &size, &buffer),
              c.status);

    std::vector<std::string> services = d.Fw().TraceServices();
    EXPECT_EQ(services, c.calls) << "and so the caller's buffer is never released here";
    if (fail == "AllocatePool") {
      // Here the caller passed a valid 8-byte buffer and still gets null back. A caller that owns
      // its first buffer must keep its own pointer to it, or the memory is lost.
      EXPECT_EQ(buffer, nullptr);
    } else if (c.grown) {
      ASSERT_NE(buffer, nullptr);
      EXPECT_NE(buffer, callerBuffer);
      std::optional<sim::PoolBlock> block = d.Fw().BlockAt(buffer);
      ASSERT_TRUE(block.has_value()) << "the grown buffer is outstanding, owned by the caller";
      EXPECT_EQ(block->type, EfiBootServicesData);
      EXPECT_EQ(block->size, value.size()) << "the size the firmware asked for";
      // After a failed second read the block exists but its contents mean nothing, so the bytes
      // are compared only on success.
      if (c.status == EFI_SUCCESS) {
        const auto* data = static_cast<const UINT8*>(buffer);
        EXPECT_EQ(Bytes(data, data + value.size()), value);
      }
      // The grown buffer belongs to the caller even when the status is an error. Without this
      // release the count of outstanding blocks at the end of the loop would not be zero.
      IgnoreStatus(gFirmware.BootServices->FreePool(buffer));
    } else {
      EXPECT_EQ(buffer, callerBuffer) << "the buffer address is left alone";
    }
    if (c.status == EFI_SUCCESS) {
      // On success the size is that of the variable, not of the buffer: the 64-byte caller buffer
      // comes back with size 40.
      EXPECT_EQ(size, value.size());
      EXPECT_EQ(attributes, 0x7u);
      // The value was read straight into the caller's buffer. Only the first 40 bytes are
      // compared, since the rest of a 64-byte buffer still holds filler.
      if (!c.grown) {
        EXPECT_EQ(Bytes(caller.begin(), caller.begin() + 40), value);
      }
    }
    if (c.grown && c.callerSize > 0) {
      EXPECT_EQ(caller, Bytes(caller.size(), 0xEE)) << "the caller's buffer is untouched";
    }
    // The check for an empty call list guards the access to the first trace entry below.
    if (c.callerSize < 0 && !c.calls.empty()) {
      // A null buffer starts the read with size 0, whatever the caller's size said.
      EXPECT_NE(d.Fw().Trace()[0].detail.find("size 0x0, data null"), std::string::npos)
          << d.Fw().Trace()[0].detail;
    }
    // Nothing may be left allocated: a grown buffer was released above, and the other cases must
    // not leave a block behind.
    EXPECT_EQ(d.Fw().OutstandingBlocks(EfiBootServicesData).size(), 0u);
  }
}

TEST(FindConfigurationTable, FirstEntryWithTheGuidInTableOrder) {
  int a = 0, b = 0, c = 0;
  // The SMBIOS GUID stands twice, with different table addresses, so a search that went on to the
  // last match would return &c instead of &b. The integers serve only as distinct addresses.
  EFI_CONFIGURATION_TABLE entries[] = {
      {kHobListGuid, &a}, {kSmbiosTableGuid, &b}, {kSmbiosTableGuid, &c}};
  EFI_SYSTEM_TABLE systemTable{};
  systemTable.ConfigurationTable = entries;
  systemTable.NumberOfTableEntries = 3;
  EXPECT_EQ(FindConfigurationTable(&systemTable, &kSmbiosTableGuid), &b);
  EXPECT_EQ(FindConfigurationTable(&systemTable, &kHobListGuid), &a);
  EXPECT_EQ(FindConfigurationTable(&systemTable, &kSpdHobGuid), nullptr);
  // The entries are still in the array, and the HOB list GUID was found a moment ago. Only the
  // count changes, which shows that the count bounds the search.
  systemTable.NumberOfTableEntries = 0;
  EXPECT_EQ(FindConfigurationTable(&systemTable, &kHobListGuid), nullptr);
}

// A HOB list built by hand: each HOB's header, a GUID-extension HOB's name, its data.
class HobList {
 public:
  // Appends one HOB and records its offset. The resize zero-fills the header, then the type and
  // the total length, header included, are written: a 4-byte body after the 8-byte header gives
  // HobLength 12.
  HobList& Add(std::uint16_t type, const Bytes& body = {}) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + kHobHeaderSize);
    WriteU16(bytes_.data() + at + kHobTypeOffset, type);
    WriteU16(bytes_.data() + at + kHobLengthOffset,
             static_cast<std::uint16_t>(kHobHeaderSize + body.size()));
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    offsets_.push_back(at);
    return *this;
  }
  // The name comes first in the body, directly after the header, and the data follows it. With the
  // default data the HOB is 8 + 16 + 2 = 26 bytes long.
  HobList& Guid(const EFI_GUID& name, const Bytes& data = {0x11, 0x22}) {
    Bytes body(sizeof(EFI_GUID));
    std::memcpy(body.data(), &name, sizeof name);
    body.insert(body.end(), data.begin(), data.end());
    return Add(EFI_HOB_TYPE_GUID_EXTENSION, body);
  }
  HobList& End() { return Add(EFI_HOB_TYPE_END_OF_HOB_LIST); }
  // A bare header whose HobLength says `length`, whatever follows it.
  HobList& Header(std::uint16_t type, std::uint16_t length) {
    Add(type);
    // Overwrites the length Add has just stored. The recorded offsets follow the bytes really laid
    // out, so At still finds later HOBs when this length is wrong.
    WriteU16(bytes_.data() + offsets_.back() + kHobLengthOffset, length);
    return *this;
  }
  // The pointer goes into the vector's storage and is invalid once another HOB makes it grow.
  // Finish the list before taking a cursor from it.
  const UINT8* At(std::size_t index) const { return bytes_.data() + offsets_[index]; }

 private:
  Bytes bytes_;
  // Offsets rather than pointers, because bytes_ may move each time a HOB is appended.
  std::vector<std::size_t> offsets_;
};

TEST(SeekHobType, SearchesAfterTheCursor) {
  HobList list;
  list.Add(EFI_HOB_TYPE_HANDOFF, Bytes(8, 0))  // 0
      .Guid(kSpdHobGuid)                       // 1
      .Add(3, Bytes(4, 0))                     // 2
      .Guid(kHobListGuid)                      // 3
      .End();                                  // 4
  struct Case {
    const char* name;
    std::size_t start;
    std::uint16_t type;
    EFI_STATUS status;
    std::size_t at;  // the cursor afterwards
  };
  const std::vector<Case> cases = {
      {"next HOB of the type", 0, EFI_HOB_TYPE_GUID_EXTENSION, EFI_SUCCESS, 1},
      {"the HOB under the cursor is never a match", 1, EFI_HOB_TYPE_GUID_EXTENSION, EFI_SUCCESS, 3},
      {"another type", 0, 3, EFI_SUCCESS, 2},
      {"no further HOB of the type: the cursor stays", 3, EFI_HOB_TYPE_GUID_EXTENSION,
       EFI_NOT_FOUND, 3},
      {"a type that never occurs", 0, 9, EFI_NOT_FOUND, 0},
      {"on the end-of-list HOB", 4, EFI_HOB_TYPE_GUID_EXTENSION, EFI_NOT_FOUND, 4},
      {"the end-of-list HOB is found by its type", 0, EFI_HOB_TYPE_END_OF_HOB_LIST, EFI_SUCCESS, 4},
  };
  for (const Case& c : cases) {
    const UINT8* cursor = list.At(c.start);
    EXPECT_EQ(SeekHobType(c.type, &cursor), c.status) << c.name;
    // On success the cursor stands on the match, so the same call can be repeated to go on: from
    // HOB 0 it reaches 1, and from 1 it reaches 3. On failure it must not have moved.
    EXPECT_EQ(cursor, list.At(c.at)) << c.name;
  }
  EXPECT_EQ(SeekHobType(EFI_HOB_TYPE_GUID_EXTENSION, nullptr), EFI_INVALID_PARAMETER);
}

TEST(SeekHobType, StopsAtAHobShorterThanItsHeader) {
  // A HobLength below the header would keep the walk in place, or step into the header itself.
  for (std::uint16_t length : {0, 1, 7}) {
    HobList list;
    list.Add(EFI_HOB_TYPE_HANDOFF, Bytes(8, 0))  // 0
        .Header(3, length)                       // 1
        .Guid(kSpdHobGuid)                       // 2
        .End();                                  // 3
    const UINT8* cursor = list.At(0);
    // HOB 2 would match and lies right behind the malformed HOB, so finding it would mean the walk
    // had ignored the bad length. Length 7 is the largest value still below the 8-byte header.
    EXPECT_EQ(SeekHobType(EFI_HOB_TYPE_GUID_EXTENSION, &cursor), EFI_NOT_FOUND) << length;
    EXPECT_EQ(cursor, list.At(0)) << length;
  }
}

TEST(SeekGuidHob, SearchesAfterTheCursorForTheName) {
  // The SPD GUID also stands in a HOB of another type at the name offset: only
  // GUID-extension HOBs are compared.
  Bytes decoy(sizeof(EFI_GUID));
  std::memcpy(decoy.data(), &kSpdHobGuid, sizeof(EFI_GUID));
  HobList list;
  list.Guid(kSpdHobGuid)   // 0
      .Add(3, decoy)       // 1
      .Guid(kHobListGuid)  // 2
      .Guid(kSpdHobGuid)   // 3
      .End();              // 4
  struct Case {
    const char* name;
    std::size_t start;
    const EFI_GUID* guid;
    EFI_STATUS status;
    std::size_t at;
  };
  const std::vector<Case> cases = {
      {"the HOB under the cursor does not match, even with the name", 0, &kSpdHobGuid, EFI_SUCCESS,
       3},
      {"other names and other types are skipped", 1, &kSpdHobGuid, EFI_SUCCESS, 3},
      {"another name", 0, &kHobListGuid, EFI_SUCCESS, 2},
      {"no further HOB with the name: the cursor stays", 3, &kSpdHobGuid, EFI_NOT_FOUND, 3},
      {"a name that never occurs", 0, &kSmbiosTableGuid, EFI_NOT_FOUND, 0},
      {"null name", 0, nullptr, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    const UINT8* cursor = list.At(c.start);
    EXPECT_EQ(SeekGuidHob(c.guid, &cursor), c.status) << c.name;
    // Start and end are both list indices. From HOB 0 the walk passes the decoy at 1 and the other
    // name at 2 before it stops at 3.
    EXPECT_EQ(cursor, list.At(c.at)) << c.name;
  }
  EXPECT_EQ(SeekGuidHob(&kSpdHobGuid, nullptr), EFI_INVALID_PARAMETER);
}

TEST(SeekGuidHob, AGuidHobTooShortForItsNameNeverMatches) {
  // HOB 1 is a GUID-extension HOB that is only a header; where its name would stand lie the
  // 16 bytes of HOB 2 (03 00 10 00 00 00 00 00 01 .. 08), which the name sought spells.
  const EFI_GUID lookalike = {0x00100003, 0x0000, 0x0000, {1, 2, 3, 4, 5, 6, 7, 8}};
  HobList list;
  list.Add(EFI_HOB_TYPE_HANDOFF, Bytes(8, 0))               // 0
      .Header(EFI_HOB_TYPE_GUID_EXTENSION, kHobHeaderSize)  // 1
      .Add(3, {1, 2, 3, 4, 5, 6, 7, 8})                     // 2
      .Guid(lookalike)                                      // 3
      .End();                                               // 4
  const UINT8* cursor = list.At(0);
  EXPECT_EQ(SeekGuidHob(&lookalike, &cursor), EFI_SUCCESS);
  // HOB 1 has length 8, which is a valid step, so the walk goes on past it. A comparison that
  // ignored the length would stop at HOB 1, and the cursor would show that.
  EXPECT_EQ(cursor, list.At(3));
}

}  // namespace

// Edits through the installed interface after the table has been published in the legacy
// region: made in place, inside the area's unlock/lock bracket, with the published entry point
// refreshed where it lies, and refused when the area has no room.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/lifecycle/lifecycle_checks.h"

namespace lifecycle_test {
namespace {

using support::BootFixture;

constexpr std::size_t kFreeSpace = 0x40;  // zero bytes after the image's end-of-table structure

class AfterPublication : public testing::Test {
 protected:
  void SetUp() override {
    Bytes image = support::SampleTable();
    inUse_ = image.size();
    image.resize(image.size() + kFreeSpace, 0);
    boot_.AddTableVolume(image);
    ASSERT_EQ(boot_.Boot(), EFI_SUCCESS);
    smbios_ = boot_.Protocol();
    ASSERT_NE(smbios_, nullptr);
    boot_.ReadyToBoot();
    const auto published = boot_.FromConfigurationTable();
    ASSERT_TRUE(published.has_value());
    ASSERT_TRUE(support::DescribesRealTable(*published));
    area_ = published->tableAddress;
    capacity_ = smbios_->QueryTableSize();
    ASSERT_EQ(capacity_, inUse_ + kFreeSpace);
    ASSERT_TRUE(InLegacyRegion(area_));
    boot_.Fw().ClearTrace();
  }

  // The published table, as an operating system reads it after the edit: still at the area,
  // described by the same entry point in the F segment, the capacity unchanged and the area
  // locked again.
  support::PublishedTable CheckPublishedInPlace() {
    const auto published = boot_.FromConfigurationTable();
    EXPECT_TRUE(published.has_value());
    if (!published) return {};
    EXPECT_TRUE(support::DescribesRealTable(*published));
    EXPECT_EQ(published->tableAddress, area_);
    EXPECT_EQ(published->entryPointAddress, boot_.Fw().Csm().EntryPointAreaAddress());
    EXPECT_EQ(smbios_->QueryTableSize(), capacity_);
    EXPECT_TRUE(boot_.Fw().IsLocked(area_));
    EXPECT_TRUE(boot_.Fw().IsLocked(published->entryPointAddress));
    EXPECT_TRUE(boot_.Fw().OutstandingBlocks(EfiBootServicesData).empty());
    return *published;
  }

  // The edit opened the area and then the F segment before changing anything, and closed them
  // in the reverse order; the operation's closing refresh follows it.
  void CheckBracket() {
    const std::string unlockArea = RangeCall("UnLock", area_, capacity_);
    const std::string lockArea = RangeCall("Lock", area_, capacity_);
    EXPECT_TRUE(MatchesInOrder(Calls(boot_.Fw(), {"UnLock", "Lock"}),
                               {unlockArea, kUnlockF, kLockF, lockArea, kUnlockF, kLockF}));
    EXPECT_EQ(boot_.Fw().CallCount("AllocatePool"), boot_.Fw().CallCount("FreePool"));
  }

  BootFixture boot_;
  const SmbiosInterface* smbios_ = nullptr;
  std::size_t inUse_ = 0;
  std::uint32_t area_ = 0;
  std::uint16_t capacity_ = 0;
};

bool HasHandle(const support::PublishedTable& published, std::uint16_t handle) {
  for (const support::WalkedStructure& s : support::Structures(published)) {
    if (s.handle == handle) return true;
  }
  return false;
}

TEST_F(AfterPublication, AddUpdateStringAndRemoveWorkInPlace) {
  EFI_STATUS status = EFI_SUCCESS;
  const std::uint16_t handle =
      AddRecord(smbios_, support::Structure(11, 0, {1}, {"first"}), &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  CheckBracket();
  EXPECT_TRUE(HasHandle(CheckPublishedInPlace(), handle));

  boot_.Fw().ClearTrace();
  EFI_SMBIOS_HANDLE updated = handle;
  UINTN number = 1;
  char text[] = "a longer replacement";
  ASSERT_EQ(smbios_->UpdateString(smbios_, &updated, &number, text), EFI_SUCCESS);
  CheckBracket();
  const auto afterUpdate = CheckPublishedInPlace();
  bool found = false;
  for (const support::WalkedStructure& s : support::Structures(afterUpdate)) {
    if (s.type != 11) continue;
    found = true;
    EXPECT_EQ(s.strings, std::vector<std::string>{"a longer replacement"});
  }
  EXPECT_TRUE(found);

  boot_.Fw().ClearTrace();
  ASSERT_EQ(smbios_->Remove(smbios_, handle), EFI_SUCCESS);
  CheckBracket();
  EXPECT_FALSE(HasHandle(CheckPublishedInPlace(), handle));
}

// An edit after ready-to-boot opens the table's area and the F segment before it changes
// anything. With each UnLock it makes failed in turn, it either fails with the table, the entry
// point and the locks as they were, or succeeds with an entry point that describes the table.
TEST(AfterPublicationUnlockFailure, AnEditNeverLeavesAStaleEntryPoint) {
  struct Edit {
    const char* name;
    std::function<EFI_STATUS(const SmbiosInterface*)> run;
  };
  const std::vector<Edit> edits = {
      {"Add",
       [](const SmbiosInterface* smbios) {
         EFI_STATUS status = EFI_SUCCESS;
         AddRecord(smbios, support::Structure(11, 0, {1}, {"added"}), &status);
         return status;
       }},
      {"UpdateString",
       [](const SmbiosInterface* smbios) {
         EFI_SMBIOS_HANDLE handle = 0x0000;
         UINTN number = 1;
         char text[] = "a longer vendor name";
         return smbios->UpdateString(smbios, &handle, &number, text);
       }},
      {"Remove", [](const SmbiosInterface* smbios) { return smbios->Remove(smbios, 0x0001); }},
  };
  for (const Edit& edit : edits) {
    // The edit's own UnLocks (area, F segment), then the closing refresh's.
    for (unsigned nth = 1; nth <= 3; ++nth) {
      SCOPED_TRACE(std::string(edit.name) + ", UnLock " + std::to_string(nth) + " fails");
      BootFixture boot;
      Bytes image = support::SampleTable();
      image.resize(image.size() + 0x40, 0);
      boot.AddTableVolume(image);
      ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
      const SmbiosInterface* smbios = boot.Protocol();
      ASSERT_NE(smbios, nullptr);
      boot.ReadyToBoot();
      const auto before = boot.FromConfigurationTable();
      ASSERT_TRUE(before.has_value());
      const std::uint16_t capacity = smbios->QueryTableSize();
      const Bytes areaBefore = boot.Fw().ReadPhysical(before->tableAddress, capacity);
      boot.Fw().FailNthCall("UnLock", nth, EFI_DEVICE_ERROR);

      const EFI_STATUS status = edit.run(smbios);

      const auto after = boot.FromConfigurationTable();
      ASSERT_TRUE(after.has_value());
      EXPECT_TRUE(support::DescribesRealTable(*after));
      EXPECT_TRUE(boot.Fw().IsLocked(before->tableAddress));
      EXPECT_TRUE(boot.Fw().IsLocked(before->entryPointAddress));
      if (nth <= 2) {
        EXPECT_TRUE(EFI_ERROR(status));
        EXPECT_EQ(support::Hex(after->entryPoint), support::Hex(before->entryPoint));
        EXPECT_EQ(support::Hex(boot.Fw().ReadPhysical(before->tableAddress, capacity)),
                  support::Hex(areaBefore));
      } else {
        // The entry point already describes the edited table when the closing refresh finds
        // the F segment locked.
        EXPECT_EQ(status, EFI_SUCCESS);
      }
      EXPECT_TRUE(boot.Fw().OutstandingBlocks(EfiBootServicesData).empty());
    }
  }
}

TEST_F(AfterPublication, InsertionFitsTheFreeSpaceExactlyAndNotOneByteMore) {
  const auto before = boot_.FromConfigurationTable();
  ASSERT_TRUE(before.has_value());
  const std::size_t free = capacity_ - before->tableLength;
  ASSERT_EQ(free, kFreeSpace);

  // One byte more than the free space: refused, nothing changed.
  const Bytes areaBefore = boot_.Fw().ReadPhysical(area_, capacity_);
  EFI_STATUS status = EFI_SUCCESS;
  AddRecord(smbios_, OemRecordOfSize(free + 1), &status);
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(boot_.Fw().ReadPhysical(area_, capacity_), areaBefore);
  EXPECT_EQ(CheckPublishedInPlace().entryPoint, before->entryPoint);
  EXPECT_TRUE(boot_.Fw().IsLocked(area_));

  // Exactly the free space: the area is full.
  const std::uint16_t handle = AddRecord(smbios_, OemRecordOfSize(free), &status);
  ASSERT_EQ(status, EFI_SUCCESS);
  const auto full = CheckPublishedInPlace();
  EXPECT_EQ(full.tableLength, capacity_);
  EXPECT_TRUE(HasHandle(full, handle));
}

}  // namespace
}  // namespace lifecycle_test

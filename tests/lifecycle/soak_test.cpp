// One simulated boot, then a long seeded run of random protocol operations through the
// installed interface (the first half before ready-to-boot, the second in the legacy region),
// with loops of UpdateString on one structure among them. A model of the table (handle ->
// structure bytes) follows every success; every failure must leave the table's bytes as they
// were. Every thousand operations and at the end: the invariant checker, the table equal to
// the model, and no more pool blocks outstanding than after the boot.
//
// Each UpdateString re-inserts its structure and raises the end-of-table handle, so after about
// 65,500 of them no handle is left below 0xFFFE: from then on every insertion is refused with
// EFI_OUT_OF_RESOURCES (UpdateString with EFI_ALREADY_STARTED) and nothing is lost. The run
// checks that too. SMBIOS_SOAK_OPERATIONS sets the length (default 5,000; `make soak` runs a
// million).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "sim/invariants.h"
#include "tests/lifecycle/lifecycle_checks.h"

namespace lifecycle_test {
namespace {

using support::BootFixture;

constexpr std::size_t kCheckEvery = 1000;
constexpr std::size_t kMostStructures = 48;  // the run removes more than it adds beyond this

std::size_t SoakOperations() {
  const char* text = std::getenv("SMBIOS_SOAK_OPERATIONS");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 5000;
}

// The strings of a structure's string-set.
std::vector<std::string> StringsOf(const Bytes& s) {
  std::vector<std::string> strings;
  std::size_t at = s[1];
  while (at < s.size() && s[at] != 0) {
    std::string text(reinterpret_cast<const char*>(s.data() + at));
    at += text.size() + 1;
    strings.push_back(text);
  }
  return strings;
}

Bytes WithHandle(Bytes s, std::uint16_t handle) {
  s[2] = static_cast<std::uint8_t>(handle);
  s[3] = static_cast<std::uint8_t>(handle >> 8);
  return s;
}

Bytes WithString(const Bytes& s, std::size_t n, const std::string& text) {
  std::vector<std::string> strings = StringsOf(s);
  strings[n - 1] = text;
  Bytes out(s.begin(), s.begin() + s[1]);
  for (const std::string& string : strings) {
    out.insert(out.end(), string.begin(), string.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

class Soak {
 public:
  Soak() {
    Bytes image = support::SampleTable();
    image.resize(image.size() + 0x200, 0);  // room for edits once in the legacy region
    boot_.AddTableVolume(image);
    boot_.SetLanguages({"en-US", "fr-FR"}, "en-US");
    EXPECT_EQ(boot_.Boot(), EFI_SUCCESS);
    smbios_ = boot_.Protocol();
    for (const Bytes& s : LiveStructures())
      model_[HandleOf(s.data())] = s;
    boot_.Fw().ClearTrace();
    // The buffer start-up allocated is kept when the first edit replaces it (it is never
    // released by an edit); beyond that, nothing may accumulate.
    blocksAfterBoot_ = boot_.Fw().OutstandingBlocks().size() + 1;
  }

  void Run(std::size_t operations) {
    std::size_t i = 1;
    for (; i <= operations && !testing::Test::HasFatalFailure(); ++i) {
      if (i == operations / 2) Publish();
      Step();
      if (i % kCheckEvery == 0 || i == operations) Check(i);
    }
    operations = i - 1;
    std::printf(
        "soak: %zu operations, %zu succeeded, %zu refused, %zu UpdateStrings; handles "
        "ran out after %zu UpdateStrings (0: they did not)\n",
        operations, succeeded_, refused_, updates_, updatesWhenExhausted_);
  }

  // Handles run out: from then on every insertion is refused cleanly.
  void ExpectExhaustedHandlesRefusedCleanly() {
    if (updatesWhenExhausted_ == 0) return;
    const Bytes before = LiveBytes();
    EFI_STATUS status = EFI_SUCCESS;
    AddRecord(smbios_, support::Structure(11, 0, {1}, {"late"}), &status);
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    Bytes record = support::Structure(11, 0, {1}, {"late"});
    EXPECT_EQ(smbios_->InsertAutoHandle(record.data(), static_cast<UINT16>(record.size())),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(LiveBytes(), before);
    Check(0);
  }

 private:
  std::vector<Bytes> LiveStructures() const {
    std::vector<Bytes> all;
    const UINT8* s = gDriver.Core.Table.Base;
    for (;; s += StructureSpan(s)) {
      if (s[0] == 127) break;
      all.emplace_back(s, s + StructureSpan(s));
    }
    return all;
  }
  Bytes LiveBytes() const {
    const UINT8* base = gDriver.Core.Table.Base;
    return Bytes(base, base + TableSpan(base));
  }

  void Publish() {
    boot_.ReadyToBoot();
    // The language structure was built: take the table as it now stands.
    model_.clear();
    for (const Bytes& s : LiveStructures())
      model_[HandleOf(s.data())] = s;
    Check(0);
  }

  std::uint16_t AnyHandle() {
    // Now and then a handle no structure has; kept low, so that handles run out through the
    // end-of-table handle's steady rise and not through one far-off explicit handle.
    if (model_.empty() || random_() % 8 == 0) return static_cast<std::uint16_t>(random_() % 0x200);
    auto it = model_.begin();
    std::advance(it, random_() % model_.size());
    return it->first;
  }

  Bytes RandomRecord() {
    std::vector<std::string> strings(random_() % 4);
    for (std::string& s : strings)
      s = std::string(1 + random_() % 24, static_cast<char>('a' + random_() % 26));
    Bytes fields(1 + random_() % 12);
    for (std::uint8_t& b : fields)
      b = static_cast<std::uint8_t>(random_());
    fields[0] = static_cast<std::uint8_t>(strings.size());
    return support::Structure(static_cast<std::uint8_t>(0x80 + random_() % 8), 0, fields, strings);
  }

  void Step() {
    const Bytes before = LiveBytes();
    const bool crowded = model_.size() > kMostStructures;
    EFI_STATUS status = EFI_SUCCESS;
    bool edit = true;
    std::uint16_t handle = AnyHandle();
    switch (random_() % (crowded ? 10 : 12)) {
      case 0:
      case 1: {  // an UpdateString loop on one structure
        if (model_.empty()) return;
        auto it = model_.begin();
        std::advance(it, random_() % model_.size());
        const std::size_t count = StringsOf(it->second).size();
        if (count == 0) return;
        for (int round = static_cast<int>(random_() % 16); round >= 0; --round) {
          const std::string text(1 + random_() % 40, static_cast<char>('A' + random_() % 26));
          EFI_SMBIOS_HANDLE h = it->first;
          UINTN n = 1 + random_() % count;
          ++updates_;
          const Bytes was = LiveBytes();
          status = smbios_->UpdateString(smbios_, &h, &n, const_cast<CHAR8*>(text.c_str()));
          Count(status);
          if (status == EFI_SUCCESS) {
            it->second = WithString(it->second, n, text);
          } else {
            ASSERT_EQ(LiveBytes(), was) << "a failed UpdateString changed the table";
            if (updatesWhenExhausted_ == 0 && gDriver.Core.Table.HighestHandle >= 0xFFFC) {
              updatesWhenExhausted_ = updates_;
            }
          }
        }
        return;
      }
      case 2: {  // GetNext over the whole table
        edit = false;
        EFI_SMBIOS_HANDLE h = 0xFFFE;
        EFI_SMBIOS_TABLE_HEADER* record = nullptr;
        std::size_t seen = 0;
        while (smbios_->GetNext(smbios_, &h, nullptr, &record, nullptr) == EFI_SUCCESS)
          ++seen;
        ASSERT_EQ(seen, model_.size() + 1);
        return;
      }
      case 3: {
        edit = false;
        VOID* copy = nullptr;
        UINT16 size = 0;
        status = smbios_->CopyOutByHandle(handle, &copy, &size);
        if (status == EFI_SUCCESS) {
          const Bytes& expected = model_.at(handle);
          ASSERT_EQ(Bytes(static_cast<UINT8*>(copy), static_cast<UINT8*>(copy) + size), expected);
          boot_.Fw().SystemTable()->BootServices->FreePool(copy);
        }
        return;
      }
      case 4:
      case 5: {
        Bytes record = RandomRecord();
        EFI_SMBIOS_HANDLE h = random_() % 2 ? 0 : handle;
        status = smbios_->Add(smbios_, nullptr, &h,
                              reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record.data()));
        if (status == EFI_SUCCESS) model_[h] = WithHandle(record, h);
        break;
      }
      case 6: {
        Bytes record = RandomRecord();
        status = smbios_->InsertAutoHandle(record.data(), static_cast<UINT16>(record.size()));
        if (status == EFI_SUCCESS) model_[HandleOf(record.data())] = record;
        break;
      }
      case 7: {
        Bytes record = RandomRecord();
        status =
            smbios_->ReplaceByHandle(handle, record.data(), static_cast<UINT16>(record.size()));
        if (status == EFI_SUCCESS) model_[handle] = WithHandle(record, handle);
        break;
      }
      case 8:
      case 9:
        status = random_() % 2 ? smbios_->Remove(smbios_, handle) : smbios_->EraseByHandle(handle);
        if (status == EFI_SUCCESS) model_.erase(handle);
        break;
      default: {
        Bytes record = RandomRecord();
        const std::uint16_t free = smbios_->FindFreeHandle();
        status = smbios_->InsertWithHandle(free, record.data(), static_cast<UINT16>(record.size()));
        if (status == EFI_SUCCESS) model_[free] = WithHandle(record, free);
        break;
      }
    }
    if (edit) {
      Count(status);
      if (status != EFI_SUCCESS) {
        ASSERT_EQ(LiveBytes(), before) << "a failed edit changed the table";
      }
    }
  }

  void Count(EFI_STATUS status) { ++(status == EFI_SUCCESS ? succeeded_ : refused_); }

  void Check(std::size_t operation) {
    const std::string where = "after operation " + std::to_string(operation);
    const auto violations = sim::CheckInvariants(boot_.Fw());
    ASSERT_TRUE(violations.empty()) << where << "\n" << sim::FormatViolations(violations);
    std::map<std::uint16_t, Bytes> live;
    for (const Bytes& s : LiveStructures())
      live[HandleOf(s.data())] = s;
    ASSERT_EQ(live, model_) << where << ": the table is not what the operations made";
    ASSERT_LE(boot_.Fw().OutstandingBlocks().size(), blocksAfterBoot_) << where;
    boot_.Fw().ClearTrace();
  }

  BootFixture boot_;
  const SmbiosInterface* smbios_ = nullptr;
  std::mt19937 random_{20261223};
  std::map<std::uint16_t, Bytes> model_;
  std::size_t blocksAfterBoot_ = 0;
  std::size_t succeeded_ = 0;
  std::size_t refused_ = 0;
  std::size_t updates_ = 0;
  std::size_t updatesWhenExhausted_ = 0;
};

// UpdateString on one structure until the handles run out: the count is the table's limit, and
// what follows is a clean refusal with the table as it was.
TEST(Soak, UpdateStringsRunTheHandlesOutCleanly) {
  BootFixture boot;
  boot.AddTableVolume(support::SampleTable());
  ASSERT_EQ(boot.Boot(), EFI_SUCCESS);
  const SmbiosInterface* smbios = boot.Protocol();
  std::size_t updates = 0;
  EFI_STATUS status = EFI_SUCCESS;
  char text[] = "Rev A";
  for (; status == EFI_SUCCESS; ++updates) {
    EFI_SMBIOS_HANDLE handle = 0x0001;
    UINTN number = 3;
    text[4] = static_cast<char>('A' + updates % 26);
    status = smbios->UpdateString(smbios, &handle, &number, text);
    if (updates % 4096 == 0) boot.Fw().ClearTrace();
  }
  --updates;  // the refused one
  std::printf("soak: handles ran out after %zu UpdateStrings; then %s\n", updates,
              sim::StatusName(status).c_str());
  EXPECT_EQ(status, EFI_ALREADY_STARTED);
  EXPECT_GT(updates, 65000u);
  const Bytes before(gDriver.Core.Table.Base,
                     gDriver.Core.Table.Base + TableSpan(gDriver.Core.Table.Base));
  EFI_STATUS added = EFI_SUCCESS;
  AddRecord(smbios, support::Structure(11, 0, {1}, {"late"}), &added);
  EXPECT_EQ(added, EFI_OUT_OF_RESOURCES);
  Bytes record = support::Structure(11, 0, {1}, {"late"});
  EXPECT_EQ(smbios->InsertAutoHandle(record.data(), static_cast<UINT16>(record.size())),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(
      Bytes(gDriver.Core.Table.Base, gDriver.Core.Table.Base + TableSpan(gDriver.Core.Table.Base)),
      before);
  const auto violations = sim::CheckInvariants(boot.Fw());
  EXPECT_TRUE(violations.empty()) << sim::FormatViolations(violations);
}

TEST(Soak, RandomOperationsKeepTheTableSoundAndLoseNothing) {
  Soak soak;
  soak.Run(SoakOperations());
  soak.ExpectExhaustedHandlesRefusedCleanly();
}

}  // namespace
}  // namespace lifecycle_test

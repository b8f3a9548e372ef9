// One simulated boot, then a long seeded run of random protocol operations through the
// installed interface (the first half before ready-to-boot, the second in the legacy region),
// with loops of UpdateString on one structure among them, beside the model of the table
// (sim/table_model.h): every operation's status and results (GetNext's structure and producer,
// a copy's bytes, FindFreeHandle's handle) are the model's, and after every operation the
// table, its buffer length, HighestHandle, the registry and the entry point are. Every thousand
// operations and at the end: the invariant checker, and no more pool blocks outstanding than
// after the boot. The same run goes over the sample board's table and over a dual-socket
// server's (tests/support/server_table.h).
//
// Each UpdateString re-inserts its structure and raises the end-of-table handle, so after about
// 65,500 of them no handle is left below 0xFFFE: from then on every insertion is refused with
// EFI_OUT_OF_RESOURCES (UpdateString with EFI_ALREADY_STARTED) and nothing is lost. The run
// checks that too. SMBIOS_SOAK_OPERATIONS sets the length (default 5,000; `make soak` runs a
// million).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/core/core.h"
#include "driver/core/driver_state.h"
#include "sim/invariants.h"
#include "sim/table_model.h"
#include "tests/lifecycle/lifecycle_checks.h"
#include "tests/support/server_table.h"

namespace lifecycle_test {
namespace {

using support::BootFixture;

constexpr std::size_t kCheckEvery = 1000;

std::size_t SoakOperations() {
  const char* text = std::getenv("SMBIOS_SOAK_OPERATIONS");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 5000;
}

// The language structure ready-to-boot builds from "en-US;fr-FR" with "en-US" chosen.
Bytes LanguageStructure() {
  Bytes fields(0x16 - 4, 0);
  fields[0] = 2;     // installable languages
  fields[0x11] = 1;  // the current one: the first
  return support::Structure(13, 0, fields, {"en|US|iso8859-1", "fr|FR|iso8859-1"});
}

testing::AssertionResult MatchesModel(const sim::TableModel& model) {
  const std::vector<std::string> differences = sim::CompareWithModel(model, sim::ReadDriverView());
  if (differences.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << sim::FormatViolations(differences);
}

class Soak {
 public:
  // The table image booted with 0x200 spare bytes after it, which give the edits room once in
  // the legacy region. Beyond `most` structures the run no longer inserts under
  // FindFreeHandle's handle.
  Soak(Bytes image, std::size_t most) : most_(most) {
    image.resize(image.size() + 0x200, 0);
    boot_.AddTableVolume(image);
    boot_.SetLanguages({"en-US", "fr-FR"}, "en-US");
    EXPECT_EQ(boot_.Boot(), EFI_SUCCESS);
    smbios_ = boot_.Protocol();
    const sim::ImageModel verdict = sim::ReadTableImage(image.data(), image.size());
    EXPECT_TRUE(verdict.acceptable) << verdict.reason;
    model_.emplace(verdict, boot_.Fw().ImageHandle());
    EXPECT_TRUE(MatchesModel(*model_)) << "after start-up";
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
      if (!testing::Test::HasFatalFailure()) {
        ASSERT_TRUE(MatchesModel(*model_)) << "after operation " << i;
      }
      if (i % kCheckEvery == 0 || i == operations) Check(i);
    }
    operations = i - 1;
    std::printf(
        "soak: %zu operations on %zu structures, %zu succeeded, %zu refused, %zu UpdateStrings; "
        "handles ran out after %zu UpdateStrings (0: they did not)\n",
        operations, model_->Structures().size(), succeeded_, refused_, updates_,
        updatesWhenExhausted_);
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
  Bytes LiveBytes() const {
    const UINT8* base = gDriver.Core.Table.Base;
    return Bytes(base, base + TableSpan(base));
  }

  void Publish() {
    sim::FaultPlan none;
    model_->PutLanguageStructure(LanguageStructure(), none);
    boot_.ReadyToBoot();
    const sim::DriverView view = sim::ReadDriverView();
    ASSERT_TRUE(view.inLegacyRegion) << "the table did not move into the legacy region";
    model_->MoveToLegacyArea(model_->BufferLength());
    model_->SetLegacyRegionKnown(true);
    model_->SetEntryPointInFSegment(reinterpret_cast<std::uintptr_t>(view.entryPoint) >= 0xF0000);
    ASSERT_TRUE(MatchesModel(*model_)) << "after ready-to-boot";
    Check(0);
  }

  std::uint16_t AnyHandle() {
    // Now and then a handle no structure has; kept low, so that handles run out through the
    // end-of-table handle's steady rise and not through one far-off explicit handle.
    const auto& all = model_->Structures();
    if (random_() % 8 == 0) return static_cast<std::uint16_t>(random_() % 0x200);
    return sim::ModelHandle(all[random_() % all.size()]);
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

  EFI_HANDLE AnyProducer() { return reinterpret_cast<EFI_HANDLE>(std::uintptr_t{random_() % 4}); }

  // The handle written into a caller's record outside the table.
  static std::uint16_t RecordHandle(const Bytes& record) {
    return static_cast<std::uint16_t>(record[2] | record[3] << 8);
  }

  void Step() {
    const Bytes before = LiveBytes();
    const bool crowded = model_->Structures().size() > most_;
    sim::FaultPlan none;
    sim::TableModel& model = *model_;
    EFI_STATUS status = EFI_SUCCESS;
    EFI_STATUS expected = EFI_SUCCESS;
    std::uint16_t handle = AnyHandle();
    switch (random_() % (crowded ? 10 : 12)) {
      case 0:
      case 1: {  // an UpdateString loop on one structure, now and then a number it lacks
        const auto& all = model.Structures();
        const std::uint16_t target = sim::ModelHandle(all[random_() % all.size()]);
        for (int round = static_cast<int>(random_() % 16); round >= 0; --round) {
          const std::optional<std::size_t> at = model.Find(target);
          const std::size_t count = at ? sim::ModelStringCount(model.Structures()[*at]) : 0;
          const std::string text(1 + random_() % 40, static_cast<char>('A' + random_() % 26));
          EFI_SMBIOS_HANDLE h = target;
          UINTN n = random_() % 16 == 0 ? random_() % 300 : 1 + random_() % (count + 1);
          ++updates_;
          const Bytes was = LiveBytes();
          expected = model.UpdateString(target, n, text, none);
          status = smbios_->UpdateString(smbios_, &h, &n, const_cast<CHAR8*>(text.c_str()));
          Count(status);
          ASSERT_EQ(status, expected) << "UpdateString " << n << " of " << target;
          if (status != EFI_SUCCESS) {
            ASSERT_EQ(LiveBytes(), was) << "a failed UpdateString changed the table";
            if (updatesWhenExhausted_ == 0 && gDriver.Core.Table.HighestHandle >= 0xFFFC) {
              updatesWhenExhausted_ = updates_;
            }
          }
        }
        return;
      }
      case 2: {  // GetNext over the whole table, or over one type
        const std::uint8_t type = model.Structures()[random_() % model.Structures().size()][0];
        const bool filtered = random_() % 2 == 0;
        EFI_SMBIOS_HANDLE h = 0xFFFE;
        for (std::size_t seen = 0; seen <= model.Structures().size(); ++seen) {
          EFI_SMBIOS_TABLE_HEADER* record = nullptr;
          EFI_HANDLE producer = nullptr;
          EFI_SMBIOS_TYPE filter = type;
          const sim::TableModel::Found result = model.GetNext(h, filtered ? &type : nullptr);
          status = smbios_->GetNext(smbios_, &h, filtered ? &filter : nullptr, &record, &producer);
          ASSERT_EQ(status, result.status);
          ASSERT_EQ(h, result.handle);
          if (status != EFI_SUCCESS) return;
          ASSERT_EQ(reinterpret_cast<UINT8*>(record),
                    gDriver.Core.Table.Base + model.OffsetOf(*result.index));
          ASSERT_EQ(producer, result.producer);
        }
        FAIL() << "GetNext did not end";
      }
      case 3: {
        VOID* copy = nullptr;
        UINT16 size = 0;
        const sim::TableModel::Copy result = model.CopyOutByHandle(handle, none);
        status = smbios_->CopyOutByHandle(handle, &copy, &size);
        ASSERT_EQ(status, result.status);
        if (status == EFI_SUCCESS) {
          ASSERT_EQ(Bytes(static_cast<UINT8*>(copy), static_cast<UINT8*>(copy) + size),
                    model.Structures()[*result.index]);
          boot_.Fw().SystemTable()->BootServices->FreePool(copy);
        }
        return;
      }
      case 4:
      case 5: {
        Bytes record = RandomRecord();
        EFI_SMBIOS_HANDLE h = random_() % 2 ? 0 : handle;
        std::uint16_t modelHandle = h;
        const EFI_HANDLE producer = AnyProducer();
        expected = model.Add(producer, &modelHandle, record, false, none);
        status = smbios_->Add(smbios_, producer, &h,
                              reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record.data()));
        ASSERT_EQ(h, modelHandle);
        break;
      }
      case 6: {
        Bytes record = RandomRecord();
        std::uint16_t assigned = 0;
        expected = model.Insert({record, false}, 0xFFFF, none, &assigned);
        status = smbios_->InsertAutoHandle(record.data(), static_cast<UINT16>(record.size()));
        if (status == EFI_SUCCESS) {
          ASSERT_EQ(RecordHandle(record), assigned);
        }
        break;
      }
      case 7: {
        Bytes record = RandomRecord();
        expected = model.ReplaceByHandle(handle, {record, false}, none);
        status =
            smbios_->ReplaceByHandle(handle, record.data(), static_cast<UINT16>(record.size()));
        break;
      }
      case 8:
      case 9:
        if (random_() % 2) {
          expected = model.Remove(handle, none);
          status = smbios_->Remove(smbios_, handle);
        } else {
          expected = model.EraseByHandle(handle, none);
          status = smbios_->EraseByHandle(handle);
        }
        break;
      default: {
        Bytes record = RandomRecord();
        const std::uint16_t free = smbios_->FindFreeHandle();
        ASSERT_EQ(free, model.FindFreeHandle());
        expected = model.Insert({record, false}, free, none);
        status = smbios_->InsertWithHandle(free, record.data(), static_cast<UINT16>(record.size()));
        break;
      }
    }
    Count(status);
    ASSERT_EQ(status, expected);
    if (status != EFI_SUCCESS) {
      ASSERT_EQ(LiveBytes(), before) << "a failed edit changed the table";
    }
  }

  void Count(EFI_STATUS status) { ++(status == EFI_SUCCESS ? succeeded_ : refused_); }

  void Check(std::size_t operation) {
    const std::string where = "after operation " + std::to_string(operation);
    const auto violations = sim::CheckInvariants(boot_.Fw());
    ASSERT_TRUE(violations.empty()) << where << "\n" << sim::FormatViolations(violations);
    ASSERT_LE(boot_.Fw().OutstandingBlocks().size(), blocksAfterBoot_) << where;
    boot_.Fw().ClearTrace();
  }

  BootFixture boot_;
  const SmbiosInterface* smbios_ = nullptr;
  std::size_t most_;
  std::mt19937 random_{20261223};
  std::optional<sim::TableModel> model_;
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
  Soak soak(support::SampleTable(), 48);
  soak.Run(SoakOperations());
  soak.ExpectExhaustedHandlesRefusedCleanly();
}

// The same over a dual-socket server's table: over a hundred structures in handle ranges out of
// order, so that insertions land far from the end and the end-of-table handle steps over
// handles the table holds.
TEST(Soak, RandomOperationsOnAServerTable) {
  Soak soak(support::ServerTable(), support::kServerStructures + 24);
  soak.Run(std::min<std::size_t>(SoakOperations(), 3000));
}

}  // namespace
}  // namespace lifecycle_test

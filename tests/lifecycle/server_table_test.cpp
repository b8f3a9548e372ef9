// A dual-socket server's table (tests/support/server_table.h: 115 structures in 6.2 KiB,
// handle ranges out of order) booted and edited through the interface, before ready-to-boot and
// in place in the legacy region after it, every result checked against the model of the table
// (sim/table_model.h). The driver is read only through what another driver sees (the
// interface, the entry point it gives), so the suite runs against the image as well.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/invariants.h"
#include "sim/table_model.h"
#include "tests/lifecycle/lifecycle_checks.h"
#include "tests/support/server_table.h"

namespace lifecycle_test {
namespace {

using support::BootFixture;

constexpr std::size_t kSpare = 0x200;

// The language structure ready-to-boot builds from "en-US;fr-FR" with "fr-FR" chosen.
Bytes FrenchLanguageStructure() {
  Bytes fields(0x16 - 4, 0);
  fields[0] = 2;     // installable languages
  fields[0x11] = 2;  // the current one: the second
  return support::Structure(13, 0, fields, {"en|US|iso8859-1", "fr|FR|iso8859-1"});
}

// What another driver sees of the table: the entry point QueryEntryPoint gives, the table it
// names and QueryTableSize.
sim::DriverView ThroughInterface(const SmbiosInterface* smbios) {
  sim::DriverView view;
  view.fromDriverState = false;
  view.entryPoint = static_cast<const std::uint8_t*>(smbios->QueryEntryPoint());
  std::uint32_t address = 0;
  std::memcpy(&address, view.entryPoint + 0x18, sizeof address);
  view.base = reinterpret_cast<const std::uint8_t*>(std::uintptr_t{address});
  view.bufferLength = smbios->QueryTableSize();
  view.inLegacyRegion = InLegacyRegion(address);
  return view;
}

testing::AssertionResult MatchesModel(const sim::TableModel& model, const SmbiosInterface* smbios) {
  const std::vector<std::string> differences =
      sim::CompareWithModel(model, ThroughInterface(smbios));
  if (differences.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << sim::FormatViolations(differences);
}

// One operation, made on the model and through the interface, and the status both must give.
struct Step {
  const char* name;
  EFI_STATUS status;
  std::function<EFI_STATUS(sim::TableModel&)> model;
  std::function<EFI_STATUS(const SmbiosInterface*)> driver;
};

Bytes Memory(std::uint16_t handle, const std::string& locator) {
  Bytes fields(0x28 - 4, 0);
  fields[0x10 - 4] = 1;
  fields[0x11 - 4] = 2;
  return support::Structure(17, handle, fields, {locator, "NODE 1"});
}

Bytes Slot(const std::string& designation) {
  Bytes fields(0x11 - 4, 0);
  fields[0] = 1;
  return support::Structure(9, 0, fields, {designation});
}

// The operations, each with the handles of the server table it aims at; `offset` moves the
// handles of the insertion, the removal and the erasure so that the run after ready-to-boot
// aims at others of the same kind.
std::vector<Step> Steps(std::uint16_t offset) {
  const auto handle = [offset](unsigned h) { return static_cast<std::uint16_t>(h + offset); };
  return {
      {"Add a memory device with an automatic handle", EFI_SUCCESS,
       [](sim::TableModel& m) {
         std::uint16_t h = 0;
         sim::FaultPlan f;
         return m.Add(nullptr, &h, Memory(0, "CPU1_DIMM_X1"), false, f);
       },
       [](const SmbiosInterface* s) {
         Bytes record = Memory(0, "CPU1_DIMM_X1");
         EFI_SMBIOS_HANDLE h = 0;
         return s->Add(s, nullptr, &h, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record.data()));
       }},
      {"InsertWithHandle between the memory devices and the slots", EFI_SUCCESS,
       [handle](sim::TableModel& m) {
         sim::FaultPlan f;
         return m.Insert({Memory(0, "CPU0_DIMM_X2"), false}, handle(0x0120), f);
       },
       [handle](const SmbiosInterface* s) {
         Bytes record = Memory(0, "CPU0_DIMM_X2");
         return s->InsertWithHandle(handle(0x0120), record.data(),
                                    static_cast<UINT16>(record.size()));
       }},
      {"UpdateString the serial number of a memory device", EFI_SUCCESS,
       [](sim::TableModel& m) {
         sim::FaultPlan f;
         return m.UpdateString(0x0110, 4, "S3RIAL-0110-REPLACED", f);
       },
       [](const SmbiosInterface* s) {
         EFI_SMBIOS_HANDLE h = 0x0110;
         UINTN n = 4;
         return s->UpdateString(s, &h, &n, const_cast<CHAR8*>("S3RIAL-0110-REPLACED"));
       }},
      {"UpdateString number 256", EFI_NOT_FOUND,
       [](sim::TableModel& m) {
         sim::FaultPlan f;
         return m.UpdateString(0x0110, 256, "X", f);
       },
       [](const SmbiosInterface* s) {
         EFI_SMBIOS_HANDLE h = 0x0110;
         UINTN n = 256;
         return s->UpdateString(s, &h, &n, const_cast<CHAR8*>("X"));
       }},
      {"ReplaceByHandle a slot", EFI_SUCCESS,
       [](sim::TableModel& m) {
         sim::FaultPlan f;
         return m.ReplaceByHandle(0x0205, {Slot("PCIE_SLOT6 RISER"), false}, f);
       },
       [](const SmbiosInterface* s) {
         Bytes record = Slot("PCIE_SLOT6 RISER");
         return s->ReplaceByHandle(0x0205, record.data(), static_cast<UINT16>(record.size()));
       }},
      {"Add under a handle a slot holds", EFI_ALREADY_STARTED,
       [](sim::TableModel& m) {
         std::uint16_t h = 0x0200;
         sim::FaultPlan f;
         return m.Add(nullptr, &h, Slot("PCIE_SLOT1 AGAIN"), false, f);
       },
       [](const SmbiosInterface* s) {
         Bytes record = Slot("PCIE_SLOT1 AGAIN");
         EFI_SMBIOS_HANDLE h = 0x0200;
         return s->Add(s, nullptr, &h, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(record.data()));
       }},
      {"Remove an empty memory socket", EFI_SUCCESS,
       [handle](sim::TableModel& m) {
         sim::FaultPlan f;
         return m.Remove(handle(0x0101), f);
       },
       [handle](const SmbiosInterface* s) { return s->Remove(s, handle(0x0101)); }},
      {"EraseByHandle an OEM structure", EFI_SUCCESS,
       [handle](sim::TableModel& m) {
         sim::FaultPlan f;
         return m.EraseByHandle(handle(0x0FA3), f);
       },
       [handle](const SmbiosInterface* s) { return s->EraseByHandle(handle(0x0FA3)); }},
      {"EraseByHandle the end-of-table structure", EFI_INVALID_PARAMETER,
       [](sim::TableModel& m) {
         sim::FaultPlan f;
         return m.EraseByHandle(m.EndHandle(), f);
       },
       [](const SmbiosInterface* s) {
         // The end-of-table structure is the last one GetNext visits.
         EFI_SMBIOS_HANDLE h = 0xFFFE;
         EFI_SMBIOS_TYPE end = 127;
         EFI_SMBIOS_TABLE_HEADER* record = nullptr;
         s->GetNext(s, &h, &end, &record, nullptr);
         return s->EraseByHandle(h);
       }},
      {"InsertWithHandle of the handle FindFreeHandle gives", EFI_SUCCESS,
       [](sim::TableModel& m) {
         sim::FaultPlan f;
         return m.Insert({Slot("PCIE_SLOT13"), false}, m.FindFreeHandle(), f);
       },
       [](const SmbiosInterface* s) {
         Bytes record = Slot("PCIE_SLOT13");
         return s->InsertWithHandle(s->FindFreeHandle(), record.data(),
                                    static_cast<UINT16>(record.size()));
       }},
  };
}

class ServerTable : public testing::Test {
 protected:
  void SetUp() override {
    image_ = support::ServerTable();
    image_.resize(image_.size() + kSpare, 0);
    boot_.AddTableVolume(image_);
    boot_.SetLanguages({"en-US", "fr-FR"}, "fr-FR");
    ASSERT_EQ(boot_.Boot(), EFI_SUCCESS);
    smbios_ = boot_.Protocol();
    ASSERT_NE(smbios_, nullptr);
    const sim::ImageModel verdict = sim::ReadTableImage(image_.data(), image_.size());
    ASSERT_TRUE(verdict.acceptable) << verdict.reason;
    model_.emplace(verdict, boot_.Fw().ImageHandle());
  }

  void Publish() {
    sim::FaultPlan none;
    ASSERT_EQ(model_->PutLanguageStructure(FrenchLanguageStructure(), none), EFI_SUCCESS);
    boot_.ReadyToBoot();
    const sim::DriverView view = ThroughInterface(smbios_);
    ASSERT_TRUE(view.inLegacyRegion) << "the server's table did not move into the legacy region";
    model_->MoveToLegacyArea(model_->BufferLength());
    model_->SetLegacyRegionKnown(true);
    model_->SetEntryPointInFSegment(reinterpret_cast<std::uintptr_t>(view.entryPoint) >= 0xF0000);
  }

  // Every structure in table order, as GetNext visits them, with their producers.
  void ExpectEnumeration() {
    EFI_SMBIOS_HANDLE h = 0xFFFE;
    for (std::size_t i = 0; i <= model_->Structures().size(); ++i) {
      const sim::TableModel::Found expected = model_->GetNext(h, nullptr);
      EFI_SMBIOS_TABLE_HEADER* record = nullptr;
      EFI_HANDLE producer = nullptr;
      ASSERT_EQ(smbios_->GetNext(smbios_, &h, nullptr, &record, &producer), expected.status);
      ASSERT_EQ(h, expected.handle);
      if (!expected.index) return;
      EXPECT_EQ(producer, expected.producer) << "structure " << *expected.index;
    }
    FAIL() << "GetNext did not end";
  }

  void RunSteps(std::uint16_t offset) {
    for (const Step& step : Steps(offset)) {
      SCOPED_TRACE(step.name);
      ASSERT_EQ(step.model(*model_), step.status);
      EXPECT_EQ(step.driver(smbios_), step.status);
      ASSERT_TRUE(MatchesModel(*model_, smbios_));
      const auto violations = sim::CheckInvariants(boot_.Fw());
      ASSERT_TRUE(violations.empty()) << sim::FormatViolations(violations);
    }
    ExpectEnumeration();
  }

  BootFixture boot_;
  Bytes image_;
  const SmbiosInterface* smbios_ = nullptr;
  std::optional<sim::TableModel> model_;
};

TEST_F(ServerTable, BootsToTheModelsTable) {
  ASSERT_GT(model_->Structures().size(), support::kServerStructures);
  const std::size_t bytes = model_->Used();
  EXPECT_GE(bytes, 5u * 1024);
  EXPECT_LE(bytes, 7u * 1024);
  std::size_t memoryDevices = 0;
  std::size_t slots = 0;
  std::size_t descending = 0;
  for (std::size_t i = 0; i < model_->Structures().size(); ++i) {
    const Bytes& s = model_->Structures()[i];
    memoryDevices += s[0] == 17;
    slots += s[0] == 9;
    if (i > 0 && sim::ModelHandle(s) < sim::ModelHandle(model_->Structures()[i - 1])) ++descending;
  }
  EXPECT_EQ(memoryDevices, support::kServerMemoryDevices);
  EXPECT_EQ(slots, support::kServerSlots);
  EXPECT_GE(descending, 5u) << "the handles are not out of order";
  EXPECT_TRUE(MatchesModel(*model_, smbios_));
  ExpectEnumeration();
}

TEST_F(ServerTable, EditsBeforeAndAfterReadyToBootAreTheModels) {
  RunSteps(0);
  Publish();
  ASSERT_TRUE(MatchesModel(*model_, smbios_)) << "after ready-to-boot";
  RunSteps(2);
  const auto published = boot_.FromConfigurationTable();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->table, model_->Bytes());
}

}  // namespace
}  // namespace lifecycle_test

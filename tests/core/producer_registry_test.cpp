// The producer registry: 200 fixed slots, an unbroken run from slot 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/core/core.h"
#include "tests/support/driver_fixture.h"

namespace {

using support::DriverFixture;
using support::Table;

EFI_HANDLE Producer(std::uintptr_t n) {
  return reinterpret_cast<EFI_HANDLE>(0x1000 + n);
}

struct Slot {
  std::uint16_t handle;
  EFI_HANDLE producer;
  bool operator==(const Slot&) const = default;
};

std::vector<Slot> Slots() {
  std::vector<Slot> out;
  for (const ProducerEntry& e : gDriver.Core.Registry)
    out.push_back({e.Handle, e.Producer});
  return out;
}

// The slots a run of {handle, producer} pairs should give: the run, then empty slots.
std::vector<Slot> Expected(const std::vector<Slot>& run) {
  std::vector<Slot> out = run;
  out.resize(kProducerSlots, Slot{0xFFFF, nullptr});
  return out;
}

// Records handles first..first+count-1 under Producer(handle).
std::vector<Slot> RecordRun(std::uint16_t first, std::size_t count) {
  std::vector<Slot> run;
  for (std::size_t i = 0; i < count; ++i) {
    auto h = static_cast<std::uint16_t>(first + i);
    RecordProducer(h, Producer(h));
    run.push_back({h, Producer(h)});
  }
  return run;
}

class RegistryTest : public testing::Test {
 protected:
  DriverFixture d_;  // a freshly reset driver: every slot empty
};

TEST_F(RegistryTest, SeedRecordsTheTableInTableOrderTheEndLast) {
  RecordRun(0x500, 3);  // seeding empties what was there
  d_.LoadTable(Table().Add(1, 7).Add(2, 3).Add(3, 9).Add(4, 1).Add(17, 4).End().Build());
  EFI_HANDLE image = d_.Fw().ImageHandle();
  SeedProducers(image);
  EXPECT_EQ(Slots(),
            Expected({{7, image}, {3, image}, {9, image}, {1, image}, {4, image}, {5, image}}));
}

TEST_F(RegistryTest, SeedOfMoreThan200StructuresKeepsTheFirst200) {
  Table t;
  for (std::uint16_t h = 0; h < 250; ++h)
    t.Add(1, h);
  d_.LoadTable(t.End().Build());
  SeedProducers(Producer(0));
  std::vector<Slot> run;
  for (std::uint16_t h = 0; h < kProducerSlots; ++h)
    run.push_back({h, Producer(0)});
  EXPECT_EQ(Slots(), run);
}

TEST_F(RegistryTest, RecordReplacesInPlaceOrTakesTheFirstEmptySlot) {
  std::vector<Slot> run = RecordRun(10, 4);
  RecordProducer(12, Producer(99));
  run[2].producer = Producer(99);
  EXPECT_EQ(Slots(), Expected(run)) << "an existing handle keeps its place";

  RecordProducer(3, nullptr);  // a null producer is recorded as null
  run.push_back({3, nullptr});
  EXPECT_EQ(Slots(), Expected(run));
}

TEST_F(RegistryTest, RecordWhenFullChangesNothing) {
  std::vector<Slot> run = RecordRun(0, kProducerSlots);
  RecordProducer(0x4000, Producer(1));
  EXPECT_EQ(Slots(), run);
  RecordProducer(150, Producer(2));  // a recorded handle can still change producer
  run[150].producer = Producer(2);
  EXPECT_EQ(Slots(), run);
}

TEST_F(RegistryTest, ForgetClosesTheGap) {
  std::vector<Slot> run = RecordRun(20, 10);
  ForgetProducer(23);  // slot 3
  run.erase(run.begin() + 3);
  EXPECT_EQ(Slots(), Expected(run));

  ForgetProducer(0x7777);  // no slot: nothing changes
  EXPECT_EQ(Slots(), Expected(run));
}

TEST_F(RegistryTest, ForgetWhenFullFreesTheLastSlot) {
  for (std::size_t forgotten : {std::size_t{0}, std::size_t{77}, kProducerSlots - 1}) {
    for (ProducerEntry& e : gDriver.Core.Registry)
      e = {0xFFFF, nullptr};
    std::vector<Slot> run = RecordRun(0, kProducerSlots);
    ForgetProducer(static_cast<std::uint16_t>(forgotten));
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(forgotten));
    EXPECT_EQ(Slots(), Expected(run)) << "forgot slot " << forgotten;
    RecordProducer(0x4000, Producer(5));
    EXPECT_EQ(gDriver.Core.Registry[kProducerSlots - 1].Handle, 0x4000);
  }
}

TEST_F(RegistryTest, Lookup) {
  RecordRun(1, 3);
  RecordProducer(9, nullptr);
  struct Case {
    std::uint16_t handle;
    EFI_HANDLE producer;
  };
  const std::vector<Case> cases = {
      {1, Producer(1)}, {3, Producer(3)}, {9, nullptr}, {4, nullptr}, {0xFFFF, nullptr}};
  for (const Case& c : cases) {
    EFI_HANDLE found = Producer(0xBAD);
    LookupProducer(c.handle, &found);
    EXPECT_EQ(found, c.producer) << "handle " << c.handle;
  }
}

TEST_F(RegistryTest, TheEmptyKeyIsNeverRecorded) {
  std::vector<Slot> run = RecordRun(1, 2);
  RecordProducer(0xFFFF, Producer(7));
  EXPECT_EQ(Slots(), Expected(run)) << "no stray producer in an empty slot";
  RecordProducer(5, Producer(5));
  run.push_back({5, Producer(5)});
  EXPECT_EQ(Slots(), Expected(run));
}

}  // namespace

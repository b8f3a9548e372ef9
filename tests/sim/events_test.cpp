// Events and groups through the boot services: signalling order, TPL dispatch of nested
// signals, and closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "sim/firmware.h"
#include "tests/sim/sim_test_helpers.h"

namespace {

using sim::operator==;
using simtest::kGroupA;
using simtest::kGroupB;
using simtest::Notified;
using ::testing::ElementsAre;

// Shares one Firmware and one log among the events of a test. Join creates an event whose
// notification appends its name to the log, so the order of notifications can be read off as a
// list of strings.
class EventsTest : public ::testing::Test {
 protected:
  // A notify-signal event whose notification logs `name`, then runs `action`.
  EFI_EVENT Join(const EFI_GUID* group, std::string name, EFI_TPL tpl = TPL_CALLBACK,
                 std::function<void()> action = {}) {
    // The context is stored before the event is made because the event keeps its address. A deque
    // doesn't move its elements on push_back, so earlier events still point at valid contexts.
    contexts.push_back(Notified{std::move(name), &log, std::move(action)});
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, simtest::RecordNotification,
                                &contexts.back(), group, &event),
              EFI_SUCCESS);
    return event;
  }

  sim::Firmware fw;
  // Initialized from fw, so it has to be declared after it.
  EFI_BOOT_SERVICES* bs = fw.SystemTable()->BootServices;
  std::vector<std::string> log;
  std::deque<Notified> contexts;  // stable addresses
};

// Signalling a1 notifies all of group A, though a1 alone was named, and leaves b1 and the
// ungrouped event alone.
TEST_F(EventsTest, SignallingAnEventNotifiesItsWholeGroupInCreationOrder) {
  EFI_EVENT a1 = Join(&kGroupA, "a1");
  Join(&kGroupB, "b1");
  Join(&kGroupA, "a2");
  EFI_EVENT alone = Join(nullptr, "alone");
  Join(&kGroupA, "a3");

  ASSERT_EQ(bs->SignalEvent(a1), EFI_SUCCESS);
  EXPECT_THAT(log, ElementsAre("a1", "a2", "a3"));
  ASSERT_EQ(bs->SignalEvent(alone), EFI_SUCCESS);
  // Signals a group by its GUID, without holding an event that belongs to it.
  fw.SignalEventGroup(kGroupB);
  EXPECT_THAT(log, ElementsAre("a1", "a2", "a3", "alone", "b1"));

  ASSERT_EQ(fw.Notifications().size(), 5u);
  EXPECT_TRUE(fw.Notifications()[0].group == kGroupA);
  EXPECT_EQ(fw.Notifications()[0].tpl, TPL_CALLBACK);
  // An event without a group is recorded with an all-zero group GUID.
  EXPECT_TRUE(fw.Notifications()[3].group == EFI_GUID{});
  EXPECT_TRUE(fw.Notifications()[4].group == kGroupB);
}

// Signalling A queues a1 and a2. While a1 runs at TPL_CALLBACK, signalling B queues two more:
// b-notify has the higher TPL and interrupts a1 at once, while b-callback waits for a1 to return
// and then for a2, which was queued before it.
TEST_F(EventsTest, ASignalInsideACallbackRunsAfterItUnlessItsTplIsHigher) {
  Join(&kGroupA, "a1", TPL_CALLBACK, [&] {
    log.push_back("a1 signals B");
    fw.SignalEventGroup(kGroupB);
    log.push_back("a1 returns");
  });
  Join(&kGroupA, "a2");
  Join(&kGroupB, "b-callback");
  Join(&kGroupB, "b-notify", TPL_NOTIFY);

  fw.SignalEventGroup(kGroupA);
  EXPECT_THAT(log, ElementsAre("a1", "a1 signals B", "b-notify", "a1 returns", "a2", "b-callback"));
  // Notifications are recorded as they begin, so b-notify comes second although a1 has not yet
  // returned.
  EXPECT_EQ(fw.Notifications().at(1).tpl, TPL_NOTIFY);
}

TEST_F(EventsTest, ClosingTakesAnEventOutOfItsGroupAndOutOfTheQueue) {
  // Declared before a1 because a1's action captures it by reference; the handle is filled in
  // further down, before anything is signalled.
  EFI_EVENT a2 = nullptr;
  // Lets the first run of a1 close a2 and keeps the second run from closing it again.
  bool closeA2 = true;
  EFI_EVENT a1 = Join(&kGroupA, "a1", TPL_CALLBACK, [&] {
    if (closeA2) {
      EXPECT_EQ(bs->CloseEvent(a2), EFI_SUCCESS);  // a2 is queued behind a1
    }
    closeA2 = false;
  });
  a2 = Join(&kGroupA, "a2");
  EFI_EVENT a3 = Join(&kGroupA, "a3");
  EXPECT_EQ(fw.OpenEventCount(), 3u);

  fw.SignalEventGroup(kGroupA);
  EXPECT_THAT(log, ElementsAre("a1", "a3"));
  EXPECT_EQ(bs->CloseEvent(a3), EFI_SUCCESS);
  fw.SignalEventGroup(kGroupA);
  EXPECT_THAT(log, ElementsAre("a1", "a3", "a1"));
  EXPECT_EQ(fw.OpenEventCount(), 1u);

  EXPECT_EQ(bs->CloseEvent(a3), EFI_INVALID_PARAMETER) << "closed twice";
  EXPECT_EQ(bs->SignalEvent(a3), EFI_INVALID_PARAMETER);
  // Events are untyped pointers, so any address can be passed; an unknown one must be turned down.
  EXPECT_EQ(bs->CloseEvent(&log), EFI_INVALID_PARAMETER) << "not an event";
  EXPECT_EQ(bs->CloseEvent(a1), EFI_SUCCESS);
  EXPECT_EQ(fw.OpenEventCount(), 0u);
}

// What the driver does at ready-to-boot: inside its TPL_CALLBACK notification it closes its own
// event, then creates, signals and closes an event of another group. Its own function for that
// group never runs; an observer of the group runs once the notification has returned.
TEST_F(EventsTest, SignalAndCloseInsideACallbackReachesOnlyOtherMembers) {
  std::shared_ptr<std::size_t> observed = fw.WatchEventGroup(kGroupB);
  EFI_EVENT self = nullptr;
  // The action reads self when it runs, and by then Join has returned and assigned it.
  self = Join(&kReadyToBootEventGroupGuid, "ready", TPL_CALLBACK, [&] {
    EXPECT_EQ(bs->CloseEvent(self), EFI_SUCCESS);
    // Adds a context while the "ready" one is still in use by the running notification, which
    // works because the deque leaves existing elements in place.
    EFI_EVENT published = Join(&kGroupB, "own");
    EXPECT_EQ(bs->SignalEvent(published), EFI_SUCCESS);
    EXPECT_EQ(*observed, 0u) << "queued, not run, inside the callback";
    // Takes "own" out of the queue before it can run, while the observer of the same group stays
    // queued.
    EXPECT_EQ(bs->CloseEvent(published), EFI_SUCCESS);
  });
  EXPECT_EQ(fw.OpenEventCount(), 1u) << "observers are not counted";

  fw.SignalReadyToBoot();
  EXPECT_THAT(log, ElementsAre("ready"));
  EXPECT_EQ(*observed, 1u);
  fw.SignalReadyToBoot();
  EXPECT_EQ(*observed, 1u) << "the closed event is out of the group";
  EXPECT_EQ(fw.OpenEventCount(), 0u);
  // Creating the observer and signalling ready-to-boot leave no entries; the list holds just the
  // calls made through the boot services table.
  EXPECT_THAT(fw.TraceServices(), ElementsAre("CreateEventEx", "CloseEvent", "CreateEventEx",
                                              "SignalEvent", "CloseEvent"));
}

// A notify-signal event needs a function, a TPL above TPL_APPLICATION and a place for the handle.
// A plain event has no notification, so it passes with neither a function nor a TPL.
TEST_F(EventsTest, CreateRejectsWhatItCannotNotify) {
  struct Case {
    const char* name;
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    bool passEvent;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"notify signal", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, simtest::RecordNotification, true,
       EFI_SUCCESS},
      {"plain event", 0, 0, nullptr, true, EFI_SUCCESS},
      {"no out event", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, simtest::RecordNotification, false,
       EFI_INVALID_PARAMETER},
      {"no function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, true, EFI_INVALID_PARAMETER},
      {"application TPL", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, simtest::RecordNotification, true,
       EFI_INVALID_PARAMETER},
      {"timer event", 0x80000000, TPL_CALLBACK, simtest::RecordNotification, true,
       EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-null marker shows more than nullptr would: a failed call that cleared the handle would
    // be noticed too.
    EFI_EVENT event = &log;  // a failed call leaves it alone
    EXPECT_EQ(bs->CreateEventEx(c.type, c.tpl, c.notify, nullptr, &kGroupA,
                                c.passEvent ? &event : nullptr),
              c.expected);
    // CreateEvent takes no group but must accept and reject the same arguments.
    EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, c.notify, nullptr, c.passEvent ? &event : nullptr),
              c.expected);
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(event, &log);
    }
  }
}

}  // namespace

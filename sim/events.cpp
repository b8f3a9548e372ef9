// Events, event groups and notification dispatch at task priority levels.
//
// The firmware runs at TPL_APPLICATION. Signalling an event, or every event of its group in
// creation order, queues the notification of each notify-signal event that is not queued yet.
// Queued notifications run as soon as the current TPL is below their notify TPL: highest TPL
// first, in queue order within one TPL, each at its own TPL. So a signal from the host runs a
// TPL_CALLBACK notification at once, while a signal made inside a TPL_CALLBACK notification only
// queues it, and it runs after the running notification returns. Closing an event takes it out
// of its group and out of the queue.
#include "sim/firmware_impl.h"

namespace sim::internal {

namespace {

constexpr EFI_GUID kNoGroup{};

bool IsNotifySignal(std::uint32_t type) {
  return (type & EVT_NOTIFY_SIGNAL) != 0;
}

}  // namespace

EFI_STATUS EventQueue::Create(std::uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify,
                              const void* context, const EFI_GUID* group, EFI_EVENT* event,
                              bool host) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  // Timer, wait and exit-boot-services events are not modelled.
  if ((type & ~EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  if (IsNotifySignal(type) &&
      (notify == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  auto created = std::make_unique<Event>(
      Event{events_.size() + 1, type, notifyTpl, notify, const_cast<void*>(context),
            group ? std::optional<EFI_GUID>(*group) : std::nullopt, host});
  *event = created.get();
  events_.push_back(std::move(created));
  return EFI_SUCCESS;
}

EventQueue::Event* EventQueue::Lookup(EFI_EVENT event) const {
  for (const auto& candidate : events_) {
    if (candidate.get() == event) return candidate->closed ? nullptr : candidate.get();
  }
  return nullptr;
}

bool EventQueue::IsOpen(EFI_EVENT event) const {
  return Lookup(event) != nullptr;
}

void EventQueue::Queue(Event& event) {
  if (!IsNotifySignal(event.type) || event.pending) return;
  event.pending = true;
  pending_.push_back(&event);
}

void EventQueue::Dispatch() {
  for (;;) {
    auto next = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if ((*it)->notifyTpl > currentTpl_ &&
          (next == pending_.end() || (*it)->notifyTpl > (*next)->notifyTpl)) {
        next = it;
      }
    }
    if (next == pending_.end()) return;
    Event* event = *next;
    pending_.erase(next);
    event->pending = false;

    const EFI_TPL interrupted = currentTpl_;
    currentTpl_ = event->notifyTpl;
    runs_.push_back(Notification{event->group.value_or(kNoGroup), event->notifyTpl});
    // The driver's notification runs under the image guard when the driver is an image; a
    // failure raised from it leaves the TPL as it was before the notification.
    try {
      Firmware::Current().RunGuarded([event] { event->notify(event, event->context); });
    } catch (...) {
      currentTpl_ = interrupted;
      throw;
    }
    currentTpl_ = interrupted;
  }
}

EFI_STATUS EventQueue::Signal(EFI_EVENT handle) {
  Event* event = Lookup(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if (event->group) {
    SignalGroup(*event->group);
  } else {
    Queue(*event);
    Dispatch();
  }
  return EFI_SUCCESS;
}

void EventQueue::SignalGroup(const EFI_GUID& group) {
  for (const auto& event : events_) {
    if (!event->closed && event->group && *event->group == group) Queue(*event);
  }
  Dispatch();
}

EFI_STATUS EventQueue::Close(EFI_EVENT handle) {
  Event* event = Lookup(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  event->closed = true;
  if (event->pending) {
    event->pending = false;
    std::erase(pending_, event);
  }
  return EFI_SUCCESS;
}

std::size_t EventQueue::OpenCount() const {
  std::size_t open = 0;
  for (const auto& event : events_)
    open += !event->closed && !event->host;
  return open;
}

std::string EventQueue::Name(EFI_EVENT handle) const {
  for (const auto& event : events_) {
    if (event.get() != handle) continue;
    std::string name = "event#" + std::to_string(event->ordinal);
    if (event->group) name += " (group " + GuidName(*event->group) + ")";
    if (event->closed) name += " (closed)";
    return name;
  }
  return PointerText(handle);
}

// ---- Boot services ------------------------------------------------------------------------------

namespace services {

namespace {

std::string CreateDetail(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                         const VOID* NotifyContext) {
  return "type " + HexText(Type) + ", " + TplName(NotifyTpl) + ", notify " +
         PointerText(reinterpret_cast<const void*>(NotifyFunction), "function") + ", context " +
         PointerText(NotifyContext);
}

EFI_STATUS FinishCreate(CallScope& call, EventQueue& events, UINT32 Type, EFI_TPL NotifyTpl,
                        EFI_EVENT_NOTIFY NotifyFunction, const VOID* NotifyContext,
                        const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  const EFI_STATUS status =
      events.Create(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event, false);
  if (EFI_ERROR(status)) return call.Finish(status);
  return call.Finish(status, "event " + events.Name(*Event));
}

}  // namespace

EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                       VOID* NotifyContext, EFI_EVENT* Event) {
  EventQueue& events = CurrentImpl().events;
  CallScope call("CreateEvent", CreateDetail(Type, NotifyTpl, NotifyFunction, NotifyContext));
  return FinishCreate(call, events, Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                         const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  EventQueue& events = CurrentImpl().events;
  CallScope call("CreateEventEx", CreateDetail(Type, NotifyTpl, NotifyFunction, NotifyContext) +
                                      ", group " + GuidArgText(EventGroup));
  return FinishCreate(call, events, Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup,
                      Event);
}

EFI_STATUS SignalEvent(EFI_EVENT Event) {
  EventQueue& events = CurrentImpl().events;
  CallScope call("SignalEvent", events.Name(Event));
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  return call.Finish(events.Signal(Event));
}

EFI_STATUS CloseEvent(EFI_EVENT Event) {
  EventQueue& events = CurrentImpl().events;
  CallScope call("CloseEvent", events.Name(Event));
  if (std::optional<EFI_STATUS> fault = call.Fault()) return call.Finish(*fault);
  return call.Finish(events.Close(Event));
}

}  // namespace services

}  // namespace sim::internal

namespace sim {

namespace {

VOID EFIAPI CountWatcherRun(EFI_EVENT, VOID* context) {
  ++*static_cast<Firmware::Impl::Watcher*>(context)->runs;
}

}  // namespace

void Firmware::SignalReadyToBoot() {
  SignalEventGroup(kReadyToBootEventGroupGuid);
}

void Firmware::SignalEventGroup(const EFI_GUID& group) {
  impl_->events.SignalGroup(group);
}

const std::vector<Notification>& Firmware::Notifications() const {
  return impl_->events.Runs();
}

std::shared_ptr<std::size_t> Firmware::WatchEventGroup(const EFI_GUID& group) {
  auto watcher = std::make_unique<Impl::Watcher>(Impl::Watcher{std::make_shared<std::size_t>(0)});
  EFI_EVENT event = nullptr;
  impl_->events.Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountWatcherRun, watcher.get(), &group,
                       &event, true);
  std::shared_ptr<std::size_t> runs = watcher->runs;
  impl_->watchers.push_back(std::move(watcher));
  return runs;
}

std::size_t Firmware::OpenEventCount() const {
  return impl_->events.OpenCount();
}

}  // namespace sim

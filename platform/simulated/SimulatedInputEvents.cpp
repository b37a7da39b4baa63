/*
 * Builds input events and delivers them to simulated applications. The create methods that make an
 * event fill in a body and pass it to makeEvent, which decides whether an injected failure
 * swallows it. Creating an event changes neither the pointer nor the record of posted events.
 * Posting adds to that record and hands the event to a running application looked up in the shared
 * process table; only posting to the system also moves the pointer.
 */
#include "platform/simulated/SimulatedInputEvents.h"

#include <utility>
#include <variant>

namespace vesk::platform {

SimulatedInputEvents::SimulatedInputEvents(SimulatedProcesses &processes) : processes_(processes) {}

// One failure rule is held at a time, so a second call replaces the first.
void SimulatedInputEvents::failEventCreation(InputEventKind kind, std::size_t successes) {
  failingKind_ = kind;
  creationsBeforeFailure_ = successes;
}

void SimulatedInputEvents::allowEventCreation() {
  failingKind_ = InputEventKind::any;
  creationsBeforeFailure_.reset();
}

std::optional<InputEvent> SimulatedInputEvents::makeEvent(InputEventKind kind, InputEvent event) {
  // Only events of the failing kind use up the count. After failEventCreation(keyboard, 2), two
  // keyboard events take it from 2 to 0 and the third fails, while mouse events made in between
  // neither fail nor count.
  if (creationsBeforeFailure_ && (failingKind_ == InputEventKind::any || failingKind_ == kind)) {
    // The count rests at 0 instead of going below it, which would wrap the unsigned value; this
    // keeps later creations failing.
    if (*creationsBeforeFailure_ == 0)
      return std::nullopt;
    --*creationsBeforeFailure_;
  }
  return event;
}

bool SimulatedInputEvents::createEventSource(EventSourceState) { return !eventSourcesFail_; }

std::optional<InputEvent> SimulatedInputEvents::createKeyboardEvent(std::optional<EventSourceState> source,
                                                                std::uint16_t keyCode, bool keyDown) {
  InputEvent event;
  event.body = KeyboardEvent{keyCode, keyDown};
  event.source = source;
  // The pointer's place at creation; moving the pointer before the event is posted does not update
  // it.
  event.location = pointer_;
  return makeEvent(InputEventKind::keyboard, std::move(event));
}

std::optional<InputEvent> SimulatedInputEvents::createMouseEvent(std::optional<EventSourceState> source,
                                                             MouseEventType type,
                                                             EventLocation location,
                                                             std::uint32_t button) {
  InputEvent event;
  event.body = MouseEvent{type, button};
  event.source = source;
  event.location = location;
  return makeEvent(InputEventKind::mouse, std::move(event));
}

std::optional<InputEvent>
SimulatedInputEvents::createScrollWheelEvent(std::optional<EventSourceState> source, ScrollUnit unit,
                                         std::uint32_t wheelCount, std::int32_t wheel1,
                                         std::int32_t wheel2, std::int32_t wheel3) {
  InputEvent event;
  event.body = ScrollWheelEvent{unit, wheelCount, wheel1, wheel2, wheel3};
  event.source = source;
  event.location = pointer_;
  return makeEvent(InputEventKind::scrollWheel, std::move(event));
}

std::optional<InputEvent> SimulatedInputEvents::createSystemDefinedEvent(std::int16_t subtype,
                                                                     std::int64_t data1,
                                                                     std::int64_t data2) {
  InputEvent event;
  event.body = SystemDefinedEvent{subtype, data1, data2};
  return makeEvent(InputEventKind::systemDefined, std::move(event));
}

std::optional<InputEvent> SimulatedInputEvents::createPointerMotionEvent(std::optional<EventSourceState> source,
                                                                      double dx, double dy) {
  // A rejected motion returns before makeEvent, so it does not use up a counted success.
  if (!isPointerMotion(dx, dy))
    return std::nullopt;
  InputEvent event;
  event.body = PointerMotionEvent{dx, dy};
  event.source = source;
  // No location is set here, because postToSystem applies the deltas to wherever the pointer is
  // when the event is posted.
  return makeEvent(InputEventKind::mouse, std::move(event));
}

std::optional<InputEvent> SimulatedInputEvents::createNullEvent(std::optional<EventSourceState> source) {
  InputEvent event;
  event.source = source;
  event.location = pointer_;
  return makeEvent(InputEventKind::null, std::move(event));
}

void SimulatedInputEvents::postToSystem(const InputEvent &event) {
  // Recorded before delivery, so events that a handler posts in response come later in the record.
  posted_.add(PostedEvent{event, std::nullopt});
  if (std::holds_alternative<MouseEvent>(event.body))
    pointer_ = event.location;
  // From the initial 400, 300, a motion of 10, -5 leaves the pointer at 410, 295. The pointer
  // moves before delivery, so the receiving handler already sees the new place.
  if (const auto *motion = std::get_if<PointerMotionEvent>(&event.body))
    pointer_ = EventLocation{pointer_.x + motion->dx, pointer_.y + motion->dy};
  // With nothing in front, the event is still recorded and the pointer still moved, but no
  // application receives it.
  if (auto frontmost = processes_.frontmostProcess())
    if (SimulatedApplication *target = processes_.runningApplicationRecord(*frontmost))
      target->receive(event);
}

// Leaves the pointer alone, even for mouse events. An unknown or ended process gets nothing, yet
// the post is recorded.
void SimulatedInputEvents::postToProcess(pid_t processIdentifier, const InputEvent &event) {
  posted_.add(PostedEvent{event, processIdentifier});
  if (SimulatedApplication *target = processes_.runningApplicationRecord(processIdentifier))
    target->receive(event);
}

} // namespace vesk::platform

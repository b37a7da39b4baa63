#pragma once

// The simulated event-posting service: events reach the simulated
// applications (the addressed process, or the frontmost application for the
// system's stream), every posted event is kept with its target, and event
// creation can be made to fail. A pointer motion moves the pointer by its
// deltas as they are (a pointer motion fails as a mouse event does).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/types.h>

#include "platform/simulated/SimulatedRecord.h"
#include "platform/input/InputEvents.h"
#include "platform/simulated/SimulatedProcesses.h"

namespace vesk::platform {

struct PostedEvent {
  InputEvent event;
  // The process it was posted to; none for the system's event stream.
  std::optional<pid_t> process;
  friend bool operator==(const PostedEvent &, const PostedEvent &) = default;
};

enum class InputEventKind { any, keyboard, mouse, scrollWheel, systemDefined, null };

class SimulatedInputEvents : public InputEventService {
public:
  // `processes` must outlive the service.
  explicit SimulatedInputEvents(SimulatedProcesses &processes);

  // After `successes` more events of this kind are made, every further one
  // fails until allowEventCreation().
  void failEventCreation(InputEventKind kind, std::size_t successes = 0);
  void allowEventCreation();
  void failEventSources(bool flag) { eventSourcesFail_ = flag; }
  void setPointerLocation(EventLocation location) { pointer_ = location; }

  // The newest posted events, as SimulatedRecord keeps them.
  const std::vector<PostedEvent> &postedEvents() const { return posted_.entries(); }
  void clearPostedEvents() { posted_.clear(); }
  void setRecordLimit(std::optional<std::size_t> limit) { posted_.setLimit(limit); }
  EventLocation pointerLocation() const { return pointer_; }

  bool createEventSource(EventSourceState state) override;
  std::optional<InputEvent> createKeyboardEvent(std::optional<EventSourceState> source,
                                                std::uint16_t keyCode, bool keyDown) override;
  std::optional<InputEvent> createMouseEvent(std::optional<EventSourceState> source,
                                             MouseEventType type, EventLocation location,
                                             std::uint32_t button) override;
  std::optional<InputEvent> createScrollWheelEvent(std::optional<EventSourceState> source,
                                                   ScrollUnit unit, std::uint32_t wheelCount,
                                                   std::int32_t wheel1, std::int32_t wheel2,
                                                   std::int32_t wheel3) override;
  std::optional<InputEvent> createSystemDefinedEvent(std::int16_t subtype, std::int64_t data1,
                                                     std::int64_t data2) override;
  std::optional<InputEvent> createPointerMotionEvent(std::optional<EventSourceState> source, double dx,
                                                     double dy) override;
  std::optional<InputEvent> createNullEvent(std::optional<EventSourceState> source) override;
  void postToSystem(const InputEvent &event) override;
  void postToProcess(pid_t processIdentifier, const InputEvent &event) override;

private:
  std::optional<InputEvent> makeEvent(InputEventKind kind, InputEvent event);

  SimulatedProcesses &processes_;
  SimulatedRecord<PostedEvent> posted_;
  InputEventKind failingKind_ = InputEventKind::any;
  std::optional<std::size_t> creationsBeforeFailure_;
  bool eventSourcesFail_ = false;
  EventLocation pointer_{400, 300};
};

} // namespace vesk::platform

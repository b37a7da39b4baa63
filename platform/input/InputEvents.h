#pragma once

// Synthesized input: keyboard, pointer, scroll-wheel and system-defined
// (media key) events, posted to one process or into the system's event
// stream where the frontmost application receives them. Creating an event
// is the step that can fail; an event is then a plain value whose fields
// the caller sets before posting, and posting itself reports nothing:
// whether the desktop took what was posted is `awaitPosted`'s answer.
//
// The pointer: the system keeps it. A motion moves it by a distance from
// wherever the system has it (whoever moved it last: a mouse, another
// program), and the system keeps it on the displays; a service whose
// system moves by whole pixels carries each motion's fraction into the
// next. The null event reads where the system has the pointer.
//
// Threads: called on the main executor; only the answers of the desktop
// (`awaitPosted`, the clipboard's watch) call back, there too.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <variant>

#include <sys/types.h>

#include "platform/answers/DesktopAnswer.h"

namespace vesk::platform {

// The state an event source follows: a private one of its own, or that of
// the hardware (the system's combined modifier and button state).
enum class EventSourceState : std::int32_t { privateState = -1, hidSystemState = 1 };

// Modifier flags that a key event carries.
namespace eventFlags {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t alternate = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
// The function-key modifier, which some system shortcuts need.
inline constexpr std::uint64_t secondaryFunction = 0x800000;
// The Super (logo) key, which GNOME's window shortcuts hold; no key of the
// system the controller was made for, so only a desktop's own shortcuts
// carry it.
inline constexpr std::uint64_t super = 0x1000000;
} // namespace eventFlags

// Numbered integer fields of an event.
namespace eventFields {
inline constexpr std::int32_t keyboardAutorepeat = 8;
inline constexpr std::int32_t scrollWheelIsContinuous = 88;
} // namespace eventFields

enum class MouseEventType : std::int32_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
};

enum class ScrollUnit : std::int32_t { pixel = 0, line = 1 };

struct EventLocation {
  double x = 0;
  double y = 0;
  friend bool operator==(const EventLocation &, const EventLocation &) = default;
};

struct KeyboardEvent {
  std::uint16_t keyCode = 0;
  bool keyDown = false;
  // The modifiers in the event's flags stay down from the key's press to
  // its release (both carry them), as a keyboard makes a shortcut:
  // modifiers down, key down, key up, modifiers up. Otherwise they are
  // pressed and released around the key's press. Where the desktop's
  // input takes the modifiers with each event (X11), it changes nothing.
  bool holdsModifiers = false;
  friend bool operator==(const KeyboardEvent &, const KeyboardEvent &) = default;
};

struct MouseEvent {
  MouseEventType type = MouseEventType::mouseMoved;
  std::uint32_t button = 0;
  friend bool operator==(const MouseEvent &, const MouseEvent &) = default;
};

struct ScrollWheelEvent {
  ScrollUnit unit = ScrollUnit::pixel;
  std::uint32_t wheelCount = 0;
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  std::int32_t wheel3 = 0;
  friend bool operator==(const ScrollWheelEvent &, const ScrollWheelEvent &) = default;
};

// A system-defined event (type 14); subtype 8 carries media keys in data1.
struct SystemDefinedEvent {
  std::int16_t subtype = 0;
  std::int64_t data1 = 0;
  std::int64_t data2 = 0;
  friend bool operator==(const SystemDefinedEvent &, const SystemDefinedEvent &) = default;
};

// A relative pointer motion, in points: x to the right, y downwards.
struct PointerMotionEvent {
  double dx = 0;
  double dy = 0;
  friend bool operator==(const PointerMotionEvent &, const PointerMotionEvent &) = default;
};

// An event with no content, made only to read the pointer location.
struct NullEvent {
  friend bool operator==(const NullEvent &, const NullEvent &) = default;
};

struct InputEvent {
  std::variant<NullEvent, KeyboardEvent, MouseEvent, ScrollWheelEvent, SystemDefinedEvent, PointerMotionEvent> body;
  // The source it was made with; none when made without one.
  std::optional<EventSourceState> source;
  std::uint64_t flags = 0;
  EventLocation location;
  std::map<std::int32_t, std::int64_t> fields;

  friend bool operator==(const InputEvent &, const InputEvent &) = default;
};

// Whether a motion by (dx, dy) can be made: both finite and within
// `InputEventService::maximumPointerMotion`.
bool isPointerMotion(double dx, double dy);

class InputEventService {
public:
  // The longest motion along either axis that one event may carry: X moves
  // the pointer by 16-bit deltas, and no display is wider.
  static constexpr double maximumPointerMotion = 32767;

  virtual ~InputEventService() = default;

  // Whether a new event source with this state can be made. A caller whose
  // source fails makes its event without one.
  virtual bool createEventSource(EventSourceState state) = 0;

  // Each returns none when the system cannot make the event.
  virtual std::optional<InputEvent> createKeyboardEvent(std::optional<EventSourceState> source,
                                                        std::uint16_t keyCode, bool keyDown) = 0;
  virtual std::optional<InputEvent> createMouseEvent(std::optional<EventSourceState> source,
                                                     MouseEventType type, EventLocation location,
                                                     std::uint32_t button) = 0;
  virtual std::optional<InputEvent> createScrollWheelEvent(std::optional<EventSourceState> source,
                                                           ScrollUnit unit,
                                                           std::uint32_t wheelCount,
                                                           std::int32_t wheel1, std::int32_t wheel2,
                                                           std::int32_t wheel3) = 0;
  virtual std::optional<InputEvent> createSystemDefinedEvent(std::int16_t subtype,
                                                             std::int64_t data1,
                                                             std::int64_t data2) = 0;
  // A motion by (dx, dy) from where the pointer is when it is posted; none
  // also when a delta is not finite or beyond `maximumPointerMotion`
  // (`isPointerMotion`).
  virtual std::optional<InputEvent> createPointerMotionEvent(std::optional<EventSourceState> source, double dx,
                                                             double dy) = 0;
  // An empty event, whose location is the current pointer location in global
  // display coordinates (origin at the top left of the main display).
  virtual std::optional<InputEvent> createNullEvent(std::optional<EventSourceState> source) = 0;

  // Posts into the system's event stream at the hardware level.
  virtual void postToSystem(const InputEvent &event) = 0;
  // Posts to one process only. An event for a process that has gone counts
  // as posted.
  virtual void postToProcess(pid_t processIdentifier, const InputEvent &event) = 0;
  // Answers once the desktop took the events posted before: done, or why
  // it did not (its service refused them or did not answer them in time:
  // `unavailable`, with the sentence a person reads). Where posting hands
  // the events to the desktop itself, done at once. Called on the main
  // executor; answers once, on the main executor, maybe at once.
  virtual void awaitPosted(DesktopAnswered answered) {
    if (answered)
      answered({});
  }

  // A paste's keys read the clipboard the host has just set. Where the
  // desktop hands a new clipboard on to its windows in its own time (a
  // Wayland compositor's bridge from XWayland's selections), the keys must
  // wait until it has: `watchClipboard` gets the watch ready and answers a
  // mark, taken before the clipboard is set, and `awaitClipboardTaken`
  // answers true once the desktop took a new owner after that mark, false
  // when `bound` passed first. Where windows read the clipboard from its
  // owner themselves (X11), the mark is none and nothing waits. Called on
  // the main executor; each answers once, on the main executor, maybe at
  // once.
  virtual void watchClipboard(std::function<void(std::optional<std::uint64_t> mark)> ready) { ready(std::nullopt); }
  virtual void awaitClipboardTaken(std::uint64_t mark, std::chrono::milliseconds bound,
                                   std::function<void(bool taken)> taken) {
    (void)mark;
    (void)bound;
    taken(true);
  }
};

inline bool isPointerMotion(double dx, double dy) {
  const auto within = [](double delta) {
    return std::isfinite(delta) && std::abs(delta) <= InputEventService::maximumPointerMotion;
  };
  return within(dx) && within(dy);
}

} // namespace vesk::platform

#pragma once

// Synthesized input on an X display through XTest.
//
// The host speaks macOS virtual key codes and modifier flags; one table maps
// each key code to the keysym of the key at that place on a US keyboard, and
// the server's own keyboard mapping gives its keycode. Command becomes
// Control (the shortcuts the host sends to applications: Command-V pastes),
// Option becomes Alt. Modifiers are pressed before a key goes down and
// released right after, so none stays held whatever happens next. Media,
// sound and brightness keys (system-defined events) are not X's: they
// cannot be made here, so their callers report them unavailable.
//
// Coordinates: the host's event coordinates start at the primary monitor's
// top left, X root coordinates at the root window's corner; the service
// adds the primary monitor's origin (from `X11Monitors`).
//
// Threads: creating an event answers from copies kept on the connection's
// thread (the keys the keyboard mapping can type, whether the server has
// XTest, whether it is still there), so the caller never waits for the
// server.
//
// The pointer: the null event asks the server where it is (one
// QueryPointer, waiting at most `pointerQueryLimit`), except inside a
// running motion: while the service's own last move is less than
// `runningMotionGap` old, a copy answers without a round trip, so that a
// joystick tick costs no wait. The copy takes each move's place as it is
// written, kept within the monitors as the server keeps the pointer. A null
// event inside a motion that comes with no move since the one before (the
// pointer held still) asks the server without waiting, and a later one
// reads the answer, so a pointer another program moved is heard of. Nothing
// is asked or selected for the moves themselves: the server's answer, or an
// event for each move (XInput's raw motion), wakes the connection's thread
// as the server moves the pointer, which on a busy machine costs a
// joystick tick more than the rest of its work together (the joystick
// benchmark in bench/X11InputBenchmarks.cpp). A motion's start and a click
// after a pause read the server's pointer.
// Posting pointer input
// (moves and clicks) writes and flushes it on the caller's thread while the
// connection's thread is idle (`XcbConnection::writeNow`), and otherwise
// queues it there, behind what is queued; other input is always queued on
// the connection's thread, which flushes it. The caller never waits for
// the server. `postToProcess` first activates that process's top-level window
// (an EWMH _NET_ACTIVE_WINDOW request) and waits there, on the connection's
// thread, at most `activationLimit` for the window manager to do it, since
// XTest input goes to whichever window has the focus.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/Subscription.h"
#include "platform/input/InputEvents.h"
#include "platform/x11/X11Monitors.h"

struct _XCBKeySymbols;

namespace vesk::platform {

// The X keysym of the key at a macOS virtual key code's place; none for
// codes without one (media keys, Siri).
std::optional<std::uint32_t> x11KeysymForMacKeyCode(std::uint16_t keyCode);

// Reads an environment variable (std::getenv by default).
using EnvironmentLookup = std::function<const char *(const char *)>;

// Whether this is a Wayland session: there XTest reaches only the programs
// that run under XWayland, not the desktop.
bool isWaylandSession(const EnvironmentLookup &environment = std::getenv);

class X11InputEvents final : public InputEventService, public std::enable_shared_from_this<X11InputEvents> {
public:
  static constexpr std::chrono::milliseconds pointerQueryLimit{250};
  // The copy of the pointer serves a null event only this soon after the
  // service's own last move: a joystick moves it every 16 ms, and a tick
  // later than this moves no further than one this late would (the
  // joystick's step is clamped there), so it may as well ask.
  static constexpr std::chrono::milliseconds runningMotionGap{50};
  using Clock = std::chrono::steady_clock;
  // The time the running-motion rule reads (tests give their own).
  using ClockSource = std::function<Clock::time_point()>;
  static constexpr std::chrono::milliseconds activationLimit{500};
  // A scroll in pixels becomes one wheel click per this many pixels, the
  // remainder kept for the next event: the host's pixel deltas come from a
  // platform that counts about ten pixels for a line, and on X one wheel
  // click is what a line (a notch) is.
  static constexpr int pixelsPerWheelClick = 10;

  // Reads whether the server has XTest and the keyboard mapping, waiting for
  // the connection's thread (start-up only).
  static std::shared_ptr<X11InputEvents> start(std::shared_ptr<X11Monitors> monitors, ClockSource clock = {});
  ~X11InputEvents() override;

  // The server has XTest and is still there.
  bool canPost() const;
  // Input is trusted to reach the desktop: an X11 session (not Wayland)
  // whose server has XTest. The joystick asks on every frame, so the
  // session's kind is read from the environment once, at start; the second
  // form reads it from `environment`.
  bool trusted() const;
  bool trusted(const EnvironmentLookup &environment) const;

  bool createEventSource(EventSourceState state) override;
  std::optional<InputEvent> createKeyboardEvent(std::optional<EventSourceState> source, std::uint16_t keyCode,
                                                bool keyDown) override;
  std::optional<InputEvent> createMouseEvent(std::optional<EventSourceState> source, MouseEventType type,
                                             EventLocation location, std::uint32_t button) override;
  std::optional<InputEvent> createScrollWheelEvent(std::optional<EventSourceState> source, ScrollUnit unit,
                                                   std::uint32_t wheelCount, std::int32_t wheel1, std::int32_t wheel2,
                                                   std::int32_t wheel3) override;
  std::optional<InputEvent> createSystemDefinedEvent(std::int16_t subtype, std::int64_t data1,
                                                     std::int64_t data2) override;
  std::optional<InputEvent> createNullEvent(std::optional<EventSourceState> source) override;
  void postToSystem(const InputEvent &event) override;
  void postToProcess(pid_t processIdentifier, const InputEvent &event) override;

private:
  X11InputEvents(std::shared_ptr<X11Monitors> monitors, ClockSource clock);
  // Connection thread only.
  void readServer(xcb_connection_t &connection);
  void refreshTypableKeys(xcb_connection_t &connection);
  void handle(const xcb_generic_event_t &event);
  void send(xcb_connection_t &connection, const InputEvent &event);
  void sendKey(xcb_connection_t &connection, const KeyboardEvent &key, std::uint64_t flags, bool repeat);
  void sendScroll(xcb_connection_t &connection, const ScrollWheelEvent &scroll);
  void click(xcb_connection_t &connection, std::uint8_t button, int times);
  void moveTo(xcb_connection_t &connection, EventLocation location);
  void activateWindowOf(xcb_connection_t &connection, pid_t processIdentifier, const std::function<void()> &then);
  std::optional<std::uint8_t> keycodeFor(std::uint32_t keysym);
  // Asks the server and keeps the answer in the copy; the root
  // coordinates, none when the server did not answer.
  std::optional<std::pair<int, int>> refreshPointer(xcb_connection_t &connection);
  std::optional<EventLocation> askPointer();
  // Asks where the pointer is without waiting for the answer, which a
  // later null event reads.
  void askPointerLater();
  // Takes the answer to the last such query into the copy if it has come.
  void readPointerAnswer();
  // Puts a place the server gave into the copy, unless a move was written
  // since the word `before` was read.
  void keepPointer(std::uint64_t before, std::int16_t x, std::int16_t y);
  bool connected() const;
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  std::shared_ptr<X11Monitors> monitors_;
  std::shared_ptr<XcbConnection> connection_;
  ClockSource clock_;
  Subscription events_;

  // Connection thread only.
  _XCBKeySymbols *keySymbols_ = nullptr;
  double pixelRemainderVertical_ = 0;
  double pixelRemainderHorizontal_ = 0;

  std::atomic<bool> hasXTest_{false};
  bool waylandSession_ = false;
  mutable std::mutex lock_;
  // The macOS key codes (0-127) the server's keyboard mapping can type.
  std::uint64_t typable_[2] = {0, 0};
  // The pointer in root coordinates, in one word so that a joystick tick
  // reads and moves it without a lock: x and y (16 bits each, as X's root
  // coordinates are), whether it is known, and above those a count of the
  // moves written from any thread, which tells an answer that a move
  // overtook its query.
  std::atomic<std::uint64_t> pointer_{0};
  // The move count the last null event inside a motion saw.
  std::atomic<std::uint64_t> nullEventMoves_{~std::uint64_t{0}};
  // The query whose answer a later null event reads: its sequence and the
  // pointer word when it was sent; whether one is out.
  std::mutex queryLock_;
  struct PointerQuery {
    unsigned sequence = 0;
    std::uint64_t word = 0;
  };
  std::optional<PointerQuery> query_;
  // When the service last moved the pointer (the clock's count), written
  // from any thread.
  static constexpr Clock::rep neverMoved = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> lastMove_{neverMoved};
};

} // namespace vesk::platform

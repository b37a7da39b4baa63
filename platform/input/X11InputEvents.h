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
// Threads: creating an event other than the null event answers from
// copies kept on the connection's thread (the keys the keyboard mapping can
// type, whether the server has XTest, whether it is still there), so the
// caller never waits for the server.
//
// The pointer is the server's: the null event asks it where the pointer
// is (one QueryPointer, waiting at most `pointerQueryLimit`), and a pointer
// motion is XTest's relative motion, which the server applies from wherever
// it has the pointer (whoever moved it last) and keeps on the screen. The
// server takes whole pixels: the fraction of each motion is carried into
// the next, on the posting thread. XTest's motion is not accelerated,
// whatever acceleration the server's pointer has (`xset m`).
//
// Posting pointer input (motions, moves and clicks) writes and flushes it
// on the caller's thread while the connection's thread is idle
// (`XcbConnection::writeNow`), and otherwise queues it there, behind what
// is queued; other input is always queued on the connection's thread,
// which flushes it. The caller never waits for the server. `postToProcess`
// first activates that process's top-level window
// (an EWMH _NET_ACTIVE_WINDOW request) and waits there, on the connection's
// thread, at most `activationLimit` for the window manager to do it, since
// XTest input goes to whichever window has the focus.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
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
  static constexpr std::chrono::milliseconds activationLimit{500};
  // A scroll in pixels becomes one wheel click per this many pixels, the
  // remainder kept for the next event: the host's pixel deltas come from a
  // platform that counts about ten pixels for a line, and on X one wheel
  // click is what a line (a notch) is.
  static constexpr int pixelsPerWheelClick = 10;

  // Reads whether the server has XTest and the keyboard mapping, waiting for
  // the connection's thread (start-up only).
  static std::shared_ptr<X11InputEvents> start(std::shared_ptr<X11Monitors> monitors);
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
  std::optional<InputEvent> createPointerMotionEvent(std::optional<EventSourceState> source, double dx,
                                                     double dy) override;
  std::optional<InputEvent> createNullEvent(std::optional<EventSourceState> source) override;
  // Called on one thread at a time (the main executor's): a motion's
  // fraction is carried here.
  void postToSystem(const InputEvent &event) override;
  void postToProcess(pid_t processIdentifier, const InputEvent &event) override;
  // Activates the process's topmost window as `postToProcess` does, and
  // then calls `done` on the connection's thread, also when the process
  // has no window here: for input another service posts to the focus.
  void bringForward(pid_t processIdentifier, std::function<void()> done);

private:
  explicit X11InputEvents(std::shared_ptr<X11Monitors> monitors);
  // Connection thread only.
  void readServer(xcb_connection_t &connection);
  void refreshTypableKeys(xcb_connection_t &connection);
  void handle(const xcb_generic_event_t &event);
  void send(xcb_connection_t &connection, const InputEvent &event);
  void sendKey(xcb_connection_t &connection, const KeyboardEvent &key, std::uint64_t flags, bool repeat);
  void sendScroll(xcb_connection_t &connection, const ScrollWheelEvent &scroll);
  void click(xcb_connection_t &connection, std::uint8_t button, int times);
  void moveTo(xcb_connection_t &connection, EventLocation location);
  // A motion with the fraction carried from the ones before, in whole
  // pixels, its own fraction kept for the next: the event as the server
  // is given it, none for a motion that moves less than a pixel. Any
  // other event as it is. Posting thread only.
  std::optional<InputEvent> carryMotion(const InputEvent &event);
  void activateWindowOf(xcb_connection_t &connection, pid_t processIdentifier, const std::function<void()> &then);
  std::optional<std::uint8_t> keycodeFor(std::uint32_t keysym);
  // Asks the server where the pointer is, in root coordinates; none when
  // it did not answer.
  std::optional<std::pair<int, int>> queryPointer(xcb_connection_t &connection);
  std::optional<EventLocation> askPointer();
  bool connected() const;

  std::shared_ptr<X11Monitors> monitors_;
  std::shared_ptr<XcbConnection> connection_;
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
  // The fraction of the motions posted so far that the server has not
  // been given (posting thread only).
  double motionRemainderX_ = 0;
  double motionRemainderY_ = 0;
};

} // namespace vesk::platform

#pragma once

// Whether the seat's keyboard has reached the windows, as XWayland's X
// server shows it. On a GNOME Wayland session a seat without a keyboard (a
// headless or remote-only machine's) gets one when a remote-desktop
// session's first key brings it, and loses it when the session ends; the
// compositor tells every Wayland client, XWayland among them, which then
// enables its keyboard device ("xwayland-keyboard:N", an XInput 2 slave
// keyboard). A key the compositor hands on before a window took the
// keyboard is lost, so the remote-desktop input waits for it
// (GnomeRemoteDesktopInput.h).
//
// Threads: `await` from any thread; `arrived` runs on the connection's
// thread. The server's keyboards are followed there, through XInput 2's
// hierarchy events on the root window (a selection of this connection's
// own for every device, which nothing else of the host's makes there).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Subscription.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

class X11SeatKeyboard : public std::enable_shared_from_this<X11SeatKeyboard> {
public:
  // Follows the keyboards of `connection`'s server. Waits for the
  // connection's thread (start-up only).
  static std::shared_ptr<X11SeatKeyboard> start(std::shared_ptr<XcbConnection> connection);
  ~X11SeatKeyboard();
  X11SeatKeyboard(const X11SeatKeyboard &) = delete;
  X11SeatKeyboard &operator=(const X11SeatKeyboard &) = delete;

  // Calls `arrived` once the server has an enabled keyboard other than
  // XTest's: at once where it has one, where it cannot tell (no XInput 2),
  // and once the server went. `came` says whether its windows may be being
  // told of the keyboard now: it arrived while this waited, or this seat's
  // keyboard comes and goes (the server was seen without one since the
  // start: a remote-desktop session's keyboard, whose device from the last
  // session may not have gone yet). False for a keyboard that was there
  // all along. The wait
  // ends without a call when the subscription is cancelled or dropped (the
  // waiter's bound): a seat that never shows a keyboard keeps no waiter.
  [[nodiscard]] Subscription await(std::function<void(bool came)> arrived);

  // Whether the seat has a keyboard of its own: one there from the start
  // and never gone since, as a desktop's is (a remote-desktop session's
  // keyboard comes and goes with the session). Any thread.
  bool hasItsOwn() const { return own_.load(); }

  // The waiters kept now (for tests). Waits for the connection's thread.
  std::size_t waiters();

private:
  explicit X11SeatKeyboard(std::shared_ptr<XcbConnection> connection) : connection_(std::move(connection)) {}
  // Connection thread only.
  void follow(xcb_connection_t &connection);
  void read(xcb_connection_t &connection);
  void handle(const xcb_generic_event_t &event);
  void tell(bool came);

  std::shared_ptr<XcbConnection> connection_;
  Subscription events_;
  Subscription lost_;
  // Connection thread only: XInput's opcode (0: none, nothing is
  // followed), whether a keyboard is there, and who waits for one.
  std::uint8_t opcode_ = 0;
  bool present_ = true;
  bool seenWithout_ = false;
  struct Waiter {
    std::uint64_t number;
    std::function<void(bool came)> arrived;
  };
  std::vector<Waiter> waiting_;
  std::atomic<std::uint64_t> waitersMade_{0};
  // `present_ && !seenWithout_`, for any thread.
  std::atomic<bool> own_{true};
};

} // namespace vesk::platform

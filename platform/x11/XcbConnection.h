#pragma once

// One connection to an X server, on a thread of its own.
//
// xcb rather than Xlib: a server that goes away is a value (`isLost()`),
// not Xlib's I/O error handler ending the process.
//
// Threads: `open` starts the connection's thread, which waits (poll) on the
// connection's socket and on an eventfd that `post` signals; it never spins
// and idles at no processor time. Everything that touches the
// `xcb_connection_t` runs there: posted work in posting order, then the
// events read, each handed to every handler. After a batch of work the
// thread flushes, so posted requests reach the server without the work
// flushing itself. `post`, `writeNow`, `onEvent`, `onLost`, `isLost`,
// `root` and `displayName` are safe from any thread; `call` blocks its caller and
// is for start-up and tests, never the core loop; `atom` is for the
// connection's thread only.
//
// The one exception to "everything runs there" is `writeNow`: a few
// requests (XTest input) that the caller writes and flushes itself
// while the thread has nothing queued or running, so that they keep their
// order with posted work. Waking the thread for them would cost more than
// the rest of a joystick tick (a wake-up, and on a busy machine a wait for
// a processor); xcb itself is safe to use from several threads.
//
// Loss: once the server goes (killed, its socket closed) `isLost()` is true,
// the lost handlers run once on the connection's thread, and posted work
// still runs, against a connection on which every request fails at once
// (xcb answers null replies and never blocks there), so a caller that posts
// after the loss neither crashes nor waits.
//
// Lifetime: held by shared_ptr. The last owner's release stops the thread
// and disconnects; when that release happens on the connection's own thread
// (a posted closure held the last reference) the thread ends by itself
// after the closure returns. The release waits for the thread at most
// `threadEndBound`: a thread still waiting for the server's answer then (a
// server another client grabbed answers no one else) is left to end with
// that answer, so that the host's stop never waits on the X server.
//
// Beyond the first sketch of this interface: `onLost` (the services report
// themselves unavailable from it), `screenNumber` and `selectRootEvents`.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <xcb/xcb.h>

#include "core/Expected.h"
#include "core/Threads.h"
#include "platform/Subscription.h"

namespace vesk::platform {

class XcbConnection {
public:
  // How long the last release waits for the connection's thread: posted
  // work takes milliseconds; a wait longer than this is a wait on the
  // server.
  static constexpr std::chrono::milliseconds threadEndBound{500};

  // Connects to `displayName` (empty: $DISPLAY) and starts the connection's
  // thread. Fails with a sentence: "no display" when neither names one,
  // "cannot connect to display :5" when the server does not answer, or the
  // system's refusal of the connection's thread.
  static core::Expected<std::shared_ptr<XcbConnection>, std::string> open(std::string_view displayName);
  // As `open`, telling a thread the system refused (the display is there,
  // the host cannot serve it now) from a display that is not.
  struct OpenFailure {
    std::string reason;
    std::optional<core::ThreadRefused> threadRefused;
  };
  static core::Expected<std::shared_ptr<XcbConnection>, OpenFailure> connect(std::string_view displayName);

  ~XcbConnection();
  XcbConnection(const XcbConnection &) = delete;
  XcbConnection &operator=(const XcbConnection &) = delete;

  // The display's name as connected (":5"), $DISPLAY's value when opened
  // with an empty name.
  const std::string &displayName() const;
  int screenNumber() const;

  // Runs `work` on the connection's thread, in posting order.
  void post(std::function<void(xcb_connection_t &)> work);

  // Runs `write` at once on the calling thread and flushes, and answers
  // true, when no posted work is queued or running, the connection is not
  // lost and the server's socket has room (so the flush cannot block on a
  // server that stopped reading); otherwise answers false without running
  // it, and the caller posts. Most calls answer without a system call: the
  // room is measured on the connection's thread after its own writes.
  // `write` sends a few requests (a few hundred bytes at most, what the
  // room reserved for one call allows), none with a reply, and touches only
  // what is safe from the calling thread.
  bool writeNow(const std::function<void(xcb_connection_t &)> &write);

  // Runs `work` on the connection's thread and waits for its result. Called
  // on the connection's thread it runs at once.
  template <class T>
  T call(std::function<T(xcb_connection_t &)> work);

  // Each event read (errors included: response_type 0) is handed to the
  // handler on the connection's thread until the Subscription goes. A
  // cancellation from another thread waits for a running call of that
  // handler to end, so none runs after `cancel` returns.
  Subscription onEvent(std::function<void(const xcb_generic_event_t &)> handler);
  // Runs once, on the connection's thread, when the server goes away (at
  // once, there, when it has already gone).
  Subscription onLost(std::function<void()> handler);

  bool isConnectionThread() const;
  bool isLost() const;
  // The default screen's root window.
  xcb_window_t root() const;
  // The atom named `name`, interned on first use and cached; XCB_ATOM_NONE
  // once the connection is lost. Connection thread only.
  xcb_atom_t atom(std::string_view name);
  // Adds `mask` to the events this connection selects on the root window.
  // X keeps one mask per client and window, so every service on this
  // connection selects root events here, never with its own
  // ChangeWindowAttributes (which would replace the others'). Connection
  // thread only.
  void selectRootEvents(std::uint32_t mask);

  struct State;

private:
  explicit XcbConnection(std::shared_ptr<State> state);
  void runAndWait(std::function<void(xcb_connection_t &)> work);

  std::shared_ptr<State> state_;
};

template <class T>
T XcbConnection::call(std::function<T(xcb_connection_t &)> work) {
  if constexpr (std::is_void_v<T>) {
    runAndWait(std::move(work));
  } else {
    std::optional<T> result;
    runAndWait([&](xcb_connection_t &connection) { result.emplace(work(connection)); });
    return std::move(*result);
  }
}

} // namespace vesk::platform

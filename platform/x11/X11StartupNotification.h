#pragma once

// Startup notification on an X display: the host says that it is starting
// an application (or asking a running one to come forward) before it does,
// and the sequence's id goes with the launch (DESKTOP_STARTUP_ID and
// XDG_ACTIVATION_TOKEN in its environment). The id ends in the server's
// time of the announcement ("_TIME<n>"), which the window manager weighs
// against the user's last input: a window that an application presents
// with a fresh id is let in front, where without one focus-stealing
// prevention keeps it behind the window the user is in. GNOME's
// compositor takes such an id, announced on XWayland, as an activation
// token for its Wayland windows too.
//
// The time is the server's: a property change on a small window of the
// host's own (override-redirect, never mapped, so no window manager
// manages it) comes back with it. The announcement is the
// `_NET_STARTUP_INFO_BEGIN` broadcast ("new: ID=... NAME=..."); each
// announced sequence must be ended (`end`, "remove: ID=..."), or the
// desktop shows the application as starting until its own time-out.
//
// Threads: `announce` and `end` from any thread; the answer comes on the
// connection's thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "platform/Subscription.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

class X11StartupNotification {
public:
  // Announcements waiting for the server's time are kept up to this many:
  // a server that stopped answering must not gather every open.
  static constexpr std::size_t maximumWaiting = 16;
  // The application's name is cut to this many bytes (at a character's
  // start): it comes from a desktop entry, and the message is broadcast to
  // every client in pieces of 20 bytes.
  static constexpr std::size_t maximumNameBytes = 200;

  // The sequence's id, or why none was announced.
  using Announced = std::function<void(core::Expected<std::string, std::string> id)>;

  explicit X11StartupNotification(std::shared_ptr<XcbConnection> connection);
  ~X11StartupNotification();
  X11StartupNotification(const X11StartupNotification &) = delete;
  X11StartupNotification &operator=(const X11StartupNotification &) = delete;

  // Announces a sequence for the application `name` (its desktop-file id
  // `applicationId`) and answers its id once the server gave its time;
  // answers why not when the display has gone or too many wait.
  void announce(std::string name, std::string applicationId, Announced announced);
  // Ends the sequence `id` ("remove:").
  void end(std::string id);

private:
  struct State;
  std::shared_ptr<XcbConnection> connection_;
  std::shared_ptr<State> state_;
  Subscription events_;
  Subscription lost_;
};

// The text of a startup-notification message: `kind` ("new", "remove")
// and its keys' values, each quoted where it needs it.
std::string startupNotificationMessage(std::string_view kind,
                                       const std::vector<std::pair<std::string, std::string>> &values);
// The message in the pieces of 20 bytes its client messages carry: its
// text and the zero byte that ends it, the last piece filled with zeros.
std::vector<std::string> startupNotificationPieces(const std::string &message);

} // namespace vesk::platform

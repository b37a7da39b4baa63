#pragma once

// The program's two loops, one owner each: the host core (the server, the
// clients, the controllers' sockets) on a core::EventLoop of its own
// thread, the main executor, and Qt on the program's main thread (the GUI
// thread). They talk only by posting: the window receives the server's
// snapshots and posts its requests; the core never touches a widget.

#include <chrono>
#include <functional>
#include <optional>

#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/reopen/UnixSocketReopenRequests.h"

namespace vesk::core {
class EventLoop;
}
namespace vesk::platform {
class Desktop;
}
namespace vesk::clients {
class HostWindowOpener;
}

namespace vesk::host {

class HelperServer;

// What the window needs of the running core; valid on the core loop's
// thread from `running` until `stopping`.
struct HostCoreParts {
  core::EventLoop &loop;
  HelperServer &server;
  platform::Desktop &desktop;
  clients::HostWindowOpener &opener;
  platform::BundleInfo bundle;
  // The Codex client's shortcuts, for the window.
  window::CodexShortcutServices codex = {};
  // The installed adapters, for the Adapters page.
  adapters::ExternalAdapterManager *adapters = nullptr;
};

struct HostCoreHooks {
  // On the core loop's thread, once the host is built and started, before
  // its loop runs.
  std::function<void(HostCoreParts &)> running;
  // On the core loop's thread, once its loop has stopped, before the host
  // stops.
  std::function<void()> stopping;
  // On the core loop's thread, once the host has stopped with everything
  // of the user's saved (keys, settings, the journal written, "Stopped."
  // printed): what is left is taking down the services' connections and
  // threads.
  std::function<void()> stopped;
};

inline constexpr const char *noDisplayLine =
    "No display: running without the window or tray icon; controllers can still connect.";
inline constexpr const char *noTrayLine = "No system tray yet: the tray icon shows once one starts.";
inline constexpr const char *displayLostLine =
    "The display went away (its X server ended): stopping, as losing the display stops the host.";
// How long a stop for a lost display waits for the core's own stop (its
// grace for adapters and the journal's flush) before the process ends.
inline constexpr std::chrono::seconds displayLossStopBound{3};
// How long after a stop begins (the SIGTERM or SIGINT that asked for it, or
// Quit) the process may take to end. The core's stop (its grace for adapters and the journal's flush)
// comes first, whatever it takes; what is left once it has stopped (the
// services' threads and connections, which a library may hold up: an icon
// still rendering, a bus that never answers) is cut short at this bound, the
// process then ending at once with the core's status.
inline constexpr std::chrono::milliseconds stopEndBound{1800};

// Runs Qt on the calling (main) thread and `runCore` on a thread of its
// own, started first, so that the core's listener does not wait for Qt's
// start. SIGINT and SIGTERM quit Qt, and so does the tray panel's Quit; then
// the core's loop is stopped and `runCore` finishes its shutdown. When Qt
// ends the process because its display went away, the program says so,
// stops the core the same way and exits with status 0. Without
// a display (QT_QPA_PLATFORM unset, no DISPLAY or WAYLAND_DISPLAY) Qt runs
// offscreen with no window and the program says so; else the window shows
// at start, with the tray icon when the desktop has a system tray (without
// one the program says so). With `reopenSocket`, the core loop serves it
// while the host runs, and each request shows the window when none is
// visible. A stop ends the process within `stopEndBound` of its start once
// the core has stopped. Returns the core's status.
int runHostLoops(const char *programName, const std::function<int(HostCoreHooks &)> &runCore,
                 std::optional<platform::ReopenSocket> reopenSocket = std::nullopt);

} // namespace vesk::host

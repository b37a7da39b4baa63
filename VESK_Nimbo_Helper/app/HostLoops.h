#pragma once

// The program's two loops, one owner each: the host core (the server, the
// clients, the controllers' sockets) on a core::EventLoop of its own
// thread, the main executor, and Qt on the program's main thread (the GUI
// thread). They talk only by posting: the window receives the server's
// snapshots and posts its requests; the core never touches a widget.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
  // When the core's grace ends: the stop's beginning plus
  // `stopBudget.graceEnds`. Asked once the loop has stopped.
  std::function<std::chrono::steady_clock::time_point()> graceEnds;
  // Set before the core runs when no window can show the pairing code (no
  // display): the core says on the console when the code stops being
  // accepted and how to get a new one, and a later start's request makes a
  // new code instead of showing the window.
  bool withoutWindow = false;
  // On the core loop's thread, once the host has stopped with everything
  // of the user's saved (keys, settings, the journal written, "Stopped."
  // printed). With `graceComplete` nothing of the host's is left and the
  // process ends here (the call does not return); otherwise what the grace
  // left keeps its loop until the watchdog's deadline.
  std::function<void(bool graceComplete)> stopped;
};

inline constexpr const char *noDisplayLine =
    "No display: running without the window or tray icon; controllers can still connect.";
inline constexpr const char *noTrayLine = "No system tray yet: the tray icon shows once one starts.";
// What a host without a window answers a later start's request with: it
// made a new pairing code, which it prints; or it made none, since it keeps
// as many paired controllers as it can.
inline constexpr std::string_view reopenMadeNewCode = "code";
inline constexpr std::string_view reopenAtCapacity = "full";
inline constexpr std::string_view reopenNoKeyStore = "nokey";
// The status of a start that could not be made: the system refused a thread
// the host needs from its start (its core's, its own queues', a client's).
inline constexpr int cannotStartStatus = 3;
// Says "Cannot start: " and `reason` on the error output, as the one line
// of a start that ends so; answers `cannotStartStatus`.
int cannotStart(std::string_view reason);

// Why a start on an X display that does not let the host in cannot be
// made, after "Cannot start: ": the display as $DISPLAY names it (at most
// 64 of its characters, printable ones), and `reason`.
std::string unreachableDisplayReason(std::string_view display, std::string_view reason);
// Why a start cannot be made on a display whose check could not tell
// whether it lets the host in (the check's end could not be followed), in
// the same form.
std::string untoldDisplayReason(std::string_view display, std::string_view reason);
// Why a start cannot be made whose display was not reached within the
// check's bound while the authority file (XAUTHORITY, else ~/.Xauthority)
// is no regular file (a fifo, /dev/zero), which the X library reads
// without end: that file, by name, after "Cannot start: ".
std::string authorityNotAFileReason(std::string_view display, std::string_view authority);

inline constexpr const char *displayLostLine =
    "The display went away (its X server ended): stopping, as losing the display stops the host.";

// The stop's budget, counted from the moment it was asked for: at
// SIGINT's, SIGTERM's or SIGHUP's arrival, at the tray's Quit, or as the
// display went away. Every road calls `beginStop` (HostStop.h), which
// notes that moment, journals the cause (`stopJournalCode`), arms the one
// watchdog and asks the core loop to stop; the core waits on neither Qt's
// thread nor the X server for it.
//
//   +0      the core's loop stops, and the host stops: its server, its
//           clients, its adapters (a request "adapter.stop" and the kill's
//           grace), the Codex channels (the app-server child among them);
//           the stop cancels the tasks under way.
//   +1.5 s  the core's grace ends: once the adapter manager, the Codex
//           service and the last cancelled task have reported their end,
//           or at this bound (what is still running then keeps what it
//           uses, and the process's end follows at the watchdog). The
//           core's parts go, the journal is written and the core says
//           "Stopped." (everything of the user's saved), and, its grace
//           complete, the process ends at once: what is left (the desktop's
//           bus and X connections, Qt's window, the libraries' state) the
//           system takes down with it.
//   +2.5 s  the watchdog's deadline, for a stop that got no further: it
//           names what was under way, gives the journal's queue what it
//           was handed until +2.75 s, and ends the process with the core's
//           status once it has stopped, else with `stopCutShortStatus`.
//   +2.75 s the process has ended (a sanitized build's leak check comes
//           on top).
//
// SIGTERM so ends the program within 3 s, whatever the services it uses
// and the display are doing: the core has a second after its grace for
// its parts' end, the journal and "Stopped." (a large catalogue's end
// takes a while in a sanitized build), the journal's queue a quarter of a
// second more where the core got no further, and the last quarter second
// is the margin of a loaded machine (a thread woken late, a large
// process's memory given back).
struct StopBudget {
  std::chrono::milliseconds graceEnds;
  std::chrono::milliseconds watchdog;
  std::chrono::milliseconds processEnds;
};
inline constexpr StopBudget stopBudget{.graceEnds = std::chrono::milliseconds(1500),
                                       .watchdog = std::chrono::milliseconds(2500),
                                       .processEnds = std::chrono::milliseconds(2750)};

// Runs Qt on the calling (main) thread and `runCore` on a thread of its
// own, started first, so that the core's listener does not wait for Qt's
// start. Qt on X (DISPLAY set, the platform xcb) first has the display
// tried once, in a probe of its own (platform/x11/X11DisplayProbe.h): one
// that does not let the host in ends the start before anything runs, in one
// sentence (`unreachableDisplayReason`, `authorityNotAFileReason`) with
// `cannotStartStatus`, where Qt would abort the process without a word of
// why. The stop signals are watched from before that check: a stop during
// it ends the probe and the start ("Stopped.", status 0). SIGINT, SIGTERM,
// SIGHUP and the tray panel's Quit begin the stop (above): the core's loop
// is stopped and `runCore` finishes its shutdown while Qt quits. When Qt ends the process because its display went away, the
// program says so and stops the same way, with status 0. Without a
// display (QT_QPA_PLATFORM unset, no DISPLAY or WAYLAND_DISPLAY) Qt runs
// offscreen with no window and the program says so; else the window shows
// at start, with the tray icon when the desktop has a system tray (without
// one the program says so). With `reopenSocket`, the core loop serves it
// while the host runs, and each request shows the window when none is
// visible, or, without a display, makes a new pairing code (the window's
// "Generate new code"). Returns the core's status.
int runHostLoops(const char *programName, const std::function<int(HostCoreHooks &)> &runCore,
                 std::optional<platform::ReopenSocket> reopenSocket = std::nullopt);

} // namespace vesk::host

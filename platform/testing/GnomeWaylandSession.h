#pragma once

// A headless GNOME Wayland session for the Wayland input tests: GNOME's
// compositor, mutter, run headless with a virtual monitor of 1280 x 800
// and XWayland, on a private session bus and in a private runtime folder,
// never the machine's own. It is owned like a temporary folder: made
// fresh, and everything it started (the compositor, whose XWayland ends
// with it, the bus, the programs started on it) is ended by its process id
// when it goes, whatever the test's outcome. A test that needs a missing
// program skips itself, naming it:
//
//   auto session = GnomeWaylandSession::start();
//   if (!session)
//     VESK_SKIP_OR_FAIL_XVFB(session.error());
//   auto events = (*session)->startEventLogger();
//
// The seat has a keyboard and a mouse, as a desktop's has: a headless
// compositor has none, and the first key or motion that brings one is lost
// (a Wayland window takes the keyboard only once it is offered one), and
// GTK 4 never takes its window for active, which is not what a user's
// desktop does. The fixture's own remote-desktop session gives the seat
// its devices, and stays for the fixture's life. As its options ask
// (`keyboard` false), the seat has a mouse alone, as a headless or
// remote-only machine's has: each remote-desktop session's own keys then
// bring it a keyboard, which goes with the session. (A device of the
// kernel's, through uinput, would need a module loaded and the machine's
// own input stack; the headless compositor reads no kernel devices anyway.)
//
// As asked (`accessibilityBus`), the session has the accessibility bus:
// at-spi's bus launcher on the session bus, which starts the bus and its
// registry in the runtime folder, as a desktop session does, and which
// applications that publish accessibility (GTK 4's) register with. The
// desktop's accessibility switch stays off. Ended with the session.
//
// One per test suite: the compositor takes a second or two to start.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "platform/frontwindow/AtspiFrontWindowReader.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/TemporaryDirectory.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vesk::platform::testing {

// A program of the session whose standard output is kept, a line at a
// time; ended when it goes.
class SessionProgram {
public:
  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  std::vector<std::string> lines() const;
  // Waits (generously) until a line satisfies `match`; true when one did.
  // A program that ended fails the wait at once.
  bool waitForLine(const std::function<bool(const std::string &line)> &match);
  // How many lines it wrote so far.
  std::size_t lineCount() const { return lines().size(); }
  // Waits for a line after the first `after` ones that satisfies `match`.
  bool waitForLineAfter(std::size_t after, const std::function<bool(const std::string &line)> &match);
  std::string log() const { return process_.log(); }
  // The file its standard output goes to, a line at a time, for a reader
  // that notes when each line comes (a benchmark's).
  const std::filesystem::path &outputPath() const { return output_; }

private:
  friend class GnomeWaylandSession;
  FixtureProcess process_;
  std::filesystem::path output_;
};

struct GnomeWaylandSessionOptions {
  // The seat is given a keyboard; false: a mouse alone.
  bool keyboard = true;
  bool accessibilityBus = false;
};

class GnomeWaylandSession {
public:
  static core::Expected<std::unique_ptr<GnomeWaylandSession>, XvfbStartFailure>
  start(GnomeWaylandSessionOptions options = {});
  ~GnomeWaylandSession();
  GnomeWaylandSession(const GnomeWaylandSession &) = delete;
  GnomeWaylandSession &operator=(const GnomeWaylandSession &) = delete;

  // The Wayland display's name, in the runtime folder ("wayland-vesk").
  const std::string &waylandDisplay() const { return waylandDisplay_; }
  // XWayland's display (":N") and its authority file.
  const std::string &xDisplay() const { return xDisplay_; }
  const std::filesystem::path &xauthority() const { return xauthority_; }
  const std::filesystem::path &runtimeFolder() const { return runtime_.path(); }
  const PrivateDBus &bus() const { return *bus_; }
  pid_t compositorPid() const { return compositor_.pid(); }

  // What a program of the session is given, the host's own included: the
  // runtime folder, both displays, the bus, XDG_SESSION_TYPE=wayland, and
  // a home of the fixture's.
  std::vector<std::string> environment() const;
  // Of those, what the host program needs of the session beside its own
  // home and bus: both displays, where the Wayland one lives, and that it
  // is a Wayland session.
  std::vector<std::string> displayVariables() const;

  // weston-eventdemo, the Wayland event logger, in a window as large as
  // the monitor (so that the pointer is over it wherever it is), logging
  // keys, buttons, axes, motions and focus; waits until it has the
  // keyboard (where the seat has one) and its window, grown to its size,
  // takes the pointer where it is (the seat's pointer is left at
  // (100, 100)).
  core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure> startEventLogger();
  // xev, X's event logger, on XWayland; waits until its window is mapped.
  core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure> startXev();
  // xclock on XWayland, a window that never takes the focus (WM_HINTS
  // input false); waits until its window is mapped.
  core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure> startXClock();
  // Where the X window titled `title` is and how large, as xwininfo says
  // it ("x y width height"); empty when there is none.
  std::string xWindowGeometry(const std::string &title) const;
  // A GTK 4 window holding one text entry (python3-gi with GTK 4's
  // introspection data), on Wayland: it writes "focus in" once the entry
  // has the keyboard, and "text <text>" on every change. A `slow` one
  // holds its main loop that long at a time, answering each call within
  // about that long, as a busy application does.
  core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure>
  startTextEntry(std::chrono::milliseconds slow = std::chrono::milliseconds(0));
  // The GTK 4 application with a desktop entry (Gtk4WindowLog.py, its id
  // `windowLogId`), on Wayland, with its first window; waits until that
  // window is active (shown, on a seat without a keyboard). Its new
  // windows come by `openWindowLogWindow`.
  static constexpr const char *windowLogId = "com.tarnel.vesknimbo.TestWindowLog";
  core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure> startWindowLog();
  // Activates the running window log's "new-window" action, as a click in
  // it would: it opens another window, which comes to the front.
  core::Expected<void, std::string> openWindowLogWindow() const;
  // Activates its "close-window" action, as the window's close button
  // would: its active window is destroyed (GTK 4 tells the accessibility
  // bus nothing of it).
  core::Expected<void, std::string> closeWindowLogWindow() const;
  // A Qt 6 window (Qt6Window.py, python3-pyqt6) named `name`, on Wayland
  // (qt6-wayland's platform) and publishing accessibility, as Qt does only
  // when asked to (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1); waits until its
  // window is active (on a seat with a keyboard).
  core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure> startQtWindow(const std::string &name);
  // An application on the accessibility bus (AccessibleFlood.py) that
  // tells of `windows` new active windows, one a millisecond, once sent
  // SIGUSR1, and never of one that went back; it writes "flooded <n>" at
  // the end. Waits until it is on the bus.
  core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure> startAccessibleFlood(std::size_t windows);
  // Writes the window log's desktop entry ("<windowLogId>.desktop", named
  // "Window Log") into `applicationsFolder`, as an installed application's
  // is: a host whose data folder holds it lists it. What an instance
  // launched from it logs goes to `logFile`. With `busyOnceActive`, the
  // instance's first window, once active, holds its main loop that long
  // (answering nothing, its accessibility included), as an application
  // still busy with its start does.
  core::Expected<void, std::string>
  writeWindowLogEntry(const std::filesystem::path &applicationsFolder, const std::filesystem::path &logFile,
                      std::chrono::milliseconds busyOnceActive = std::chrono::milliseconds(0));

  // The remote-desktop sessions the compositor holds now, other than the
  // fixture's own (their object paths).
  core::Expected<std::vector<std::string>, std::string> remoteDesktopSessions() const;

  // The accessibility bus started now, on a session that was started
  // without it (as a host started at login meets it), ended with the
  // session; and its address, as its launcher tells it.
  core::Expected<void, XvfbStartFailure> startAccessibilityBus();
  core::Expected<std::string, std::string> accessibilityBusAddress() const;
  // What a front-window reader of the host's needs to read this session's
  // accessibility bus through the build's program (its other options the
  // defaults); why not where the bus does not run.
  core::Expected<AtspiFrontWindowReader::Options, std::string> frontWindowReaderOptions() const;

private:
  explicit GnomeWaylandSession(GnomeWaylandSessionOptions options) : options_(options) {}
  core::Expected<void, XvfbStartFailure> startAll();
  // The seat's keyboard and mouse, through the fixture's own session.
  core::Expected<void, XvfbStartFailure> giveTheSeatDevices();
  // Activates the running window log's action `name`.
  core::Expected<void, std::string> activateWindowLogAction(const char *name) const;
  // The Python with GTK 4's introspection; empty when there is none.
  std::string gtk4Python();
  core::Expected<std::unique_ptr<SessionProgram>, XvfbStartFailure>
  startProgram(const std::string &name, std::vector<std::string> arguments, std::vector<std::string> extraEnvironment);

  GnomeWaylandSessionOptions options_;
  vesk::testing::TemporaryDirectory runtime_;
  vesk::testing::TemporaryDirectory home_;
  std::unique_ptr<PrivateDBus> bus_;
  FixtureProcess compositor_;
  std::string waylandDisplay_ = "wayland-vesk";
  std::string xDisplay_;
  std::filesystem::path xauthority_;
  // The seat's keyboard and mouse: the fixture's own session, on a
  // connection of its own.
  GDBusConnection *seatConnection_ = nullptr;
  std::string seatSession_;
  FixtureProcess accessibilityLauncher_;
  int programs_ = 0;
  // The Python `gtk4Python` found (empty: none), once it has looked.
  std::optional<std::string> gtk4Python_;
};

} // namespace vesk::platform::testing

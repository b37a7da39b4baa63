#pragma once

// A private X display for the X11 backends' tests: its own Xvfb (a display
// number the server picks through -displayfd, no TCP), openbox on it as the
// EWMH window manager, and a dock along the bottom whose strut makes the work
// area differ from the monitor. Owned like a temporary folder: made fresh,
// and everything it started is ended when it goes, whatever the test's
// outcome. A test that needs a missing program skips itself, naming it:
//
//   auto display = XvfbDisplay::start();
//   if (!display)
//     VESK_SKIP_OR_FAIL_XVFB(display.error());
//
// Beside it, `TestWindowProcess` runs `vesk-test-window` on such a display;
// X11TestDesktop.h adds the host's connection to one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <xcb/xcb.h>

#include "core/Expected.h"
#include "platform/workspace/X11ClientWindows.h"
#include "test_support/Eventually.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform::testing {

// The tests' one wait for what no event announces (test_support/Eventually.h).
using vesk::testing::eventually;

// Whether `program` is an executable file on $PATH.
bool programOnPath(const std::string &program);

struct XvfbOptions {
  int width = 1280;
  int height = 800;
  bool windowManager = true;
  // A dock window along the bottom edge, the whole screen wide, with this
  // strut; 0 maps none.
  int dockHeight = 40;
  // False: the server runs without the XTest extension, so nothing can
  // post input to it.
  bool xtest = true;
};

struct XvfbStartFailure {
  // The program that is not installed ("Xvfb", "openbox"), or empty when
  // something else failed.
  std::string missingProgram;
  std::string message;
};

// A child process with its output in a log file; ended (SIGTERM, then
// SIGKILL after a grace) when it goes. It also dies with the thread that
// started it, so a test binary that crashes leaves nothing running.
class FixtureProcess {
public:
  FixtureProcess() = default;
  FixtureProcess(pid_t pid, std::filesystem::path log) : pid_(pid), log_(std::move(log)) {}
  FixtureProcess(FixtureProcess &&other) noexcept;
  FixtureProcess &operator=(FixtureProcess &&other) noexcept;
  ~FixtureProcess();

  pid_t pid() const { return pid_; }
  bool running();
  void end();
  void kill(int signal);
  std::string log() const;
  // How it ended, once `running` has seen it end ("exited with status 1",
  // "killed by signal 9"); empty until then.
  std::string ending() const;

private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
  std::optional<int> status_;
};

class XvfbDisplay {
public:
  static core::Expected<std::unique_ptr<XvfbDisplay>, XvfbStartFailure> start(XvfbOptions options = {});
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay &) = delete;
  XvfbDisplay &operator=(const XvfbDisplay &) = delete;

  // ":N".
  const std::string &displayName() const { return displayName_; }
  const XvfbOptions &options() const { return options_; }
  const std::filesystem::path &folder() const { return folder_.path(); }

  pid_t serverPid() const { return server_.pid(); }
  pid_t windowManagerPid() const { return windowManager_.pid(); }

  // The server dies at once (SIGKILL), as a crashed or closed display would.
  void killServer();

  struct Output {
    int status = -1;
    std::string text;
  };
  // Runs a program against the display (DISPLAY set), waits for it and
  // returns its exit status and standard output.
  Output run(const std::vector<std::string> &arguments) const;
  // Starts a program against the display; it ends when the process goes.
  core::Expected<FixtureProcess, std::string> spawn(const std::vector<std::string> &arguments) const;
  // Waits until the window manager manages the top-level window of
  // `program` (and, when `focused`, has focused it). A program that ends
  // first (an xterm that cannot get a pty) fails the wait at once, with its
  // status and what it wrote.
  // With `title`, the window of that name (one that names no program).
  core::Expected<xcb_window_t, std::string> managedWindowOf(FixtureProcess &program, bool focused = false,
                                                            const std::optional<std::string> &title = {}) const;

  // Adds these monitors (RandR monitors of no output, as `xrandr
  // --setmonitor ... none` makes, which Debian 12's xrandr fails to do on
  // Xvfb); the first is the primary. The screen's own monitor stays, after
  // them: a monitor that claims the screen's output crashes Debian 12's
  // Xvfb.
  struct Monitor {
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  core::Expected<void, std::string> setMonitors(const std::vector<Monitor> &monitors) const;

  // The window's top-left corner in root coordinates.
  std::pair<int, int> rootPosition(xcb_window_t window) const;

  // The client window's outer frame as the server has it, in root
  // coordinates: the window with the manager's decoration around it
  // (_NET_FRAME_EXTENTS; none counts as no decoration). None when the
  // window is gone.
  std::optional<X11Frame> outerFrame(xcb_window_t window) const;
  // Whether the window is minimised: its WM_STATE is IconicState.
  bool iconic(xcb_window_t window) const;

  // The fixture's own connection (it keeps the dock mapped) and readers on
  // it, for tests to check effects with X itself. Test thread only.
  xcb_connection_t *connection() const { return connection_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(const std::string &name) const;
  std::vector<std::uint32_t> cardinals(xcb_window_t window, const std::string &property) const;
  std::vector<std::uint32_t> rootCardinals(const std::string &property) const { return cardinals(root_, property); }
  // The pointer's root coordinates.
  std::pair<int, int> pointer() const;
  // Warps the pointer to root coordinates, as another program may; true
  // once the server has it there.
  bool warpPointer(int x, int y) const;
  // The top-level client whose _NET_WM_PID is `pid`, from _NET_CLIENT_LIST.
  std::optional<xcb_window_t> clientWindowOf(pid_t pid) const;
  // The top-level client whose WM_NAME is `title`, from _NET_CLIENT_LIST.
  std::optional<xcb_window_t> clientWindowTitled(const std::string &title) const;
  // Whether the window is mapped and all its ancestors too (the manager's
  // frame shows it): what "Show desktop" and minimising take away.
  bool viewable(xcb_window_t window) const;
  std::optional<xcb_window_t> activeWindow() const;
  // Puts the input focus on a window no one manages (an override-redirect
  // one of the fixture's, off the screen), as XWayland has it while a
  // Wayland window has the focus: neither a managed window nor one of the
  // manager's own. The manager leaves it there (openbox would take back a
  // focus of None).
  void focusUnmanagedWindow() const;

private:
  XvfbDisplay() = default;
  core::Expected<void, XvfbStartFailure> startAll();

  XvfbOptions options_;
  vesk::testing::TemporaryDirectory folder_;
  std::string displayName_;
  FixtureProcess server_;
  FixtureProcess windowManager_;
  xcb_connection_t *connection_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
};

// Another client's grab of the whole server (XGrabServer), as a screen
// locker or a hung program may hold one: until it is released, or its
// connection goes, the server serves that client alone, and every other
// client waits in any request that waits for the server's answer.
class ServerGrab {
public:
  // In force once this returns: the server has answered this client after
  // the grab.
  static core::Expected<std::unique_ptr<ServerGrab>, std::string> hold(const XvfbDisplay &display);
  // Releases the grab.
  ~ServerGrab();
  ServerGrab(const ServerGrab &) = delete;
  ServerGrab &operator=(const ServerGrab &) = delete;

  void release();

private:
  ServerGrab() = default;
  xcb_connection_t *connection_ = nullptr;
};

// How a test window is made.
struct TestWindowOptions {
  // An X border of this many pixels, as Xt programs (xclock) give theirs.
  int border = 0;
  // Neither WM_CLASS nor _NET_WM_PID, only its name, as xev's window: its
  // program is known only through the X server.
  bool anonymous = false;
};

// `vesk-test-window` on a display: started, then waited for until openbox
// manages its window and has focused it.
class TestWindowProcess {
public:
  static core::Expected<std::unique_ptr<TestWindowProcess>, std::string>
  start(const XvfbDisplay &display, const std::string &title, TestWindowOptions options = {});
  pid_t pid() const { return process_.pid(); }
  xcb_window_t window() const { return window_; }
  // The lines it recorded so far.
  std::vector<std::string> lines() const;
  // Waits until it has recorded at least `count` lines; returns them.
  std::vector<std::string> waitForLines(std::size_t count) const;
  void end() { process_.end(); }

private:
  FixtureProcess process_;
  std::filesystem::path recordFile_;
  xcb_window_t window_ = XCB_WINDOW_NONE;
};

} // namespace vesk::platform::testing

// Skips the test when a program is missing, fails it otherwise.
#define VESK_SKIP_OR_FAIL_XVFB(failure)                                                                              \
  do {                                                                                                               \
    if (!(failure).missingProgram.empty())                                                                           \
      GTEST_SKIP() << (failure).message;                                                                             \
    FAIL() << (failure).message;                                                                                     \
  } while (false)

#pragma once

// The top-level windows of an X desktop as its window manager announces
// them (EWMH): the managed windows (_NET_CLIENT_LIST and its stacking
// order), each with its process (_NET_WM_PID, else the X-Resource
// extension's pid of the client that made it: xmessage and many Xt
// programs set no _NET_WM_PID; docks and the desktop's own window are no
// application's), class (WM_CLASS), name
// (_NET_WM_NAME, else WM_NAME), frame (its geometry and
// _NET_FRAME_EXTENTS), state (_NET_WM_STATE, WM_STATE), and the active
// window (_NET_ACTIVE_WINDOW). The X11 workspace and the X11 window
// Accessibility share one, so the frontmost application and its focused
// window always agree.
//
// Threads: the copy is kept on the X connection's thread from events
// (PropertyNotify on the root and on each managed window, ConfigureNotify on
// each managed window) and read from any thread under a lock; the reads
// never wait for the server. Requests (activate, close, move, resize,
// minimise) are posted to the connection's thread and answer only whether
// they were passed on. Change handlers run on the connection's thread.
//
// Coordinates: frames are given in the interface's coordinates, whose
// origin is the primary monitor's top left (X root coordinates start at the
// root window's corner, which is not the primary monitor's when another
// monitor lies left of or above it), translated through X11Monitors.
//
// A window's frame is its outer frame, the window manager's decoration
// included. A move or resize shows in the frame at once, as asked, and the
// window manager's answer (ConfigureNotify) replaces it: when it gives what
// was asked, or when it has had `settleTime` to do so (a manager may keep a
// window to its size steps or limits).
//
// Once the connection is lost the copy is empty and every request is
// refused.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <xcb/xcb.h>

#include "core/Expected.h"
#include "platform/Subscription.h"
#include "platform/workspace/Workspace.h"
#include "platform/workspace/X11ApplicationIdentifier.h"
#include "platform/workspace/X11WindowPlacement.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

class X11Monitors;

// What changed in one event, for the workspace's observers: applications
// (per process) that gained their first managed window or lost their last,
// and the process whose window became active.
struct X11DesktopChange {
  std::vector<RunningApplication> launched;
  std::vector<RunningApplication> terminated;
  std::optional<RunningApplication> activated;
};

// The window in front as the server answered it a moment ago.
struct X11FrontRead {
  // The application in front (as `frontmostApplication` tells it) and its
  // window; none.
  std::optional<RunningApplication> application;
  xcb_window_t window = XCB_WINDOW_NONE;
  // The input focus is on a window of the window manager's own (mutter
  // gives it one of its own where no window has the focus).
  bool managerHasTheFocus = false;
};

class X11ClientWindows : public std::enable_shared_from_this<X11ClientWindows> {
public:
  // Long enough for a manager on a loaded machine to give a window leaving
  // full screen its borders back, which places the window again inside
  // them; a frame the manager kept other than asked shows after it.
  static constexpr std::chrono::milliseconds settleTime{5000};
  // How many ended applications runningApplication(pid) still remembers.
  static constexpr std::size_t rememberedTerminations = 64;

  // Reads the desktop once on the monitors' connection, waiting for its
  // thread (start-up only), and keeps it current from then on. `lookup` finds the desktop
  // entry of a window class (see X11ApplicationIdentifier.h); it is called
  // on the connection's thread. Fails with a sentence when the connection
  // is lost or no window manager announces its windows.
  static core::Expected<std::shared_ptr<X11ClientWindows>, std::string>
  start(std::shared_ptr<X11Monitors> monitors, DesktopEntryLookup lookup = {});

  ~X11ClientWindows();
  X11ClientWindows(const X11ClientWindows &) = delete;
  X11ClientWindows &operator=(const X11ClientWindows &) = delete;

  // True once the connection's loss has emptied the copy, so that every
  // read after it answers nothing.
  bool isLost() const;

  // Applications: one per process that has a managed window, in the order
  // their first windows were managed. Each is named by its windows'
  // WM_CLASS class (the instance when the class is empty), or, when its
  // first window has none, by its executable's name; never by a window's
  // title, which names a document.
  std::vector<RunningApplication> applications() const;
  // Also an application that has ended, while it is remembered.
  std::optional<RunningApplication> application(pid_t processIdentifier) const;
  // The active window's, unless a shown window that never takes the focus
  // (WM_HINTS input false and no WM_TAKE_FOCUS, as xclock's) lies on top
  // of the applications' windows: that one is in front, though the manager
  // never makes it active. Where windows are untold, the active window's
  // alone.
  std::optional<RunningApplication> frontmostApplication() const;
  // On XWayland: the compositor's own windows are no X windows, and none
  // is in the stacking order, so a window that never takes the focus may
  // lie under the one in front while topmost of the X windows. An X
  // window is then in front only when it is the active one; without one,
  // no X window is. Any thread.
  void setUntoldWindows();
  // Asks the server which window is active and which has the input focus,
  // and answers on the connection's thread once it has (at once, with
  // none, once the connection is lost). Any thread. `focused`: the active
  // window's application and window, which the keys go to, also where a
  // window that never takes the focus lies on top of it.
  void readFront(std::function<void(const X11FrontRead &read)> answer, bool focused = false);

  // Names again, through the lookup, the applications that were named by
  // their windows' class because no desktop entry stood for it when their
  // first window was listed: the host lists the windows before it has read
  // the entries, so a program running before it started would keep its
  // class for a name. Called after each reading of the entries; any thread.
  void lookUpUnmatchedClasses();

  // Windows.
  // The active window when it belongs to the process.
  std::optional<xcb_window_t> focusedWindow(pid_t processIdentifier) const;
  // The process's managed windows, the topmost first.
  std::vector<xcb_window_t> windows(pid_t processIdentifier) const;
  // Its topmost window that is not minimised; none when all are.
  std::optional<xcb_window_t> mainWindow(pid_t processIdentifier) const;
  bool isManaged(xcb_window_t window) const;
  std::optional<pid_t> processOf(xcb_window_t window) const;
  std::optional<WindowClass> windowClass(xcb_window_t window) const;
  std::optional<X11Frame> frame(xcb_window_t window) const;
  std::optional<bool> isMinimized(xcb_window_t window) const;

  // Requests, each true when passed on to the window manager.
  // Raises and focuses the window (_NET_ACTIVE_WINDOW as a pager asks it,
  // which also brings a minimised window back). A window that never takes
  // the focus (WM_HINTS input false and no WM_TAKE_FOCUS: ICCCM's "No
  // Input") is raised alone (_NET_RESTACK_WINDOW), after being mapped
  // where minimised: a manager asked to make it active takes the focus
  // from the window that has it and gives it to none (mutter does).
  bool activateWindow(xcb_window_t window);
  // The process's topmost window; with `allWindows` every one of its
  // windows, the topmost last.
  bool activateProcess(pid_t processIdentifier, bool allWindows);
  // Maps the process's minimised windows (ICCCM: a mapped window returns
  // from the iconic state).
  bool unhideProcess(pid_t processIdentifier);
  // Asks every window of the process to close (_NET_CLOSE_WINDOW).
  bool closeProcess(pid_t processIdentifier);
  // Moves the outer frame's top left to a point, or resizes the outer frame
  // keeping that corner: a maximised or full-screen window is first made
  // normal, since window managers ignore moves of those.
  bool moveWindow(xcb_window_t window, double x, double y);
  bool resizeWindow(xcb_window_t window, double width, double height);
  // ICCCM WM_CHANGE_STATE to the iconic state.
  bool minimizeWindow(xcb_window_t window);

  // Calls `handler` on the connection's thread after each event that
  // launched, ended or activated an application.
  Subscription onChange(std::function<void(const X11DesktopChange &)> handler);

  struct State;

private:
  explicit X11ClientWindows(std::shared_ptr<XcbConnection> connection, std::shared_ptr<State> state);
  // Posts `request` (with the window's record, the state unlocked) when the
  // connection lives and the window is managed.
  bool postRequest(xcb_window_t window, std::function<void(xcb_connection_t &, State &)> request);

  std::shared_ptr<XcbConnection> connection_;
  std::shared_ptr<State> state_;
  Subscription events_;
  Subscription lost_;
};

} // namespace vesk::platform

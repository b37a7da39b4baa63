#pragma once

// The copy X11ClientWindows keeps, shared by its two halves: the windows,
// applications and active window (X11ClientWindows.cpp), and where each
// window is and what was asked of its place (X11ClientWindowsPlacement.cpp,
// which leaves the arithmetic to X11WindowPlacement.h). Private to those
// two files.
//
// Threads: the fields under `lock` are read, and moves and resizes asked
// (`ask`), from any thread under it; the server is read and asked only on
// the X connection's thread. Members marked "Lock held" expect the caller
// to hold `lock`; the others take it themselves, and no one waits for the
// server's reply while holding it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <xcb/xcb.h>

#include "platform/workspace/X11ApplicationIdentifier.h"
#include "platform/workspace/X11ClientWindows.h"
#include "platform/workspace/X11WindowPlacement.h"

namespace vesk::platform {

struct X11ClientWindows::State {
  using Clock = std::chrono::steady_clock;

  // Window-manager requests name their source: 2 is a pager or tasklist, the
  // user's own tool, which managers obey without focus-stealing checks.
  static constexpr std::uint32_t pagerSource = 2;
  static constexpr std::uint32_t iconicState = 3;

  struct Atoms {
    xcb_atom_t clientList = XCB_ATOM_NONE;
    xcb_atom_t clientListStacking = XCB_ATOM_NONE;
    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t pid = XCB_ATOM_NONE;
    xcb_atom_t name = XCB_ATOM_NONE;
    xcb_atom_t utf8String = XCB_ATOM_NONE;
    xcb_atom_t frameExtents = XCB_ATOM_NONE;
    xcb_atom_t state = XCB_ATOM_NONE;
    xcb_atom_t maximizedVertical = XCB_ATOM_NONE;
    xcb_atom_t maximizedHorizontal = XCB_ATOM_NONE;
    xcb_atom_t fullscreen = XCB_ATOM_NONE;
    xcb_atom_t hidden = XCB_ATOM_NONE;
    xcb_atom_t wmState = XCB_ATOM_NONE;
    xcb_atom_t wmChangeState = XCB_ATOM_NONE;
    xcb_atom_t moveResize = XCB_ATOM_NONE;
    xcb_atom_t closeWindow = XCB_ATOM_NONE;
    xcb_atom_t windowType = XCB_ATOM_NONE;
    xcb_atom_t typeDock = XCB_ATOM_NONE;
    xcb_atom_t typeDesktop = XCB_ATOM_NONE;
    xcb_atom_t protocols = XCB_ATOM_NONE;
    xcb_atom_t takeFocus = XCB_ATOM_NONE;
    xcb_atom_t restackWindow = XCB_ATOM_NONE;
  };

  struct ClientWindow {
    pid_t pid = 0;
    // Whether the window takes the focus when the manager offers it: a
    // window that does not (WM_HINTS input false and no WM_TAKE_FOCUS, as
    // xclock's) never becomes the active window, and is in front when it
    // is on top.
    bool takesFocus = true;
    // A dock or the desktop's own window: part of the desktop, no
    // application's.
    bool desktopPart = false;
    std::optional<WindowClass> windowClass;
    std::string name;
    X11ClientArea area;
    X11FrameExtents extents;
    // The border the client gave its window before the manager framed it
    // (and took it away): a static-gravity position is that border's outer
    // corner, the client area one border further in. Only the manager's
    // synthetic ConfigureNotify tells it (`borderKnown`); a fresh window
    // has had none, so one is asked for before its first placement
    // (`borderAsked`).
    double border = 0;
    bool borderKnown = false;
    bool borderAsked = false;
    bool maximizedVertical = false, maximizedHorizontal = false, fullscreen = false, hidden = false;
    std::uint32_t wmState = 1;
    // What the host asked for, in interface coordinates, until `settleTime`
    // after the request. The frame shows it until the manager's answer
    // gives it; a change of the borders or the state places it again.
    struct Ask {
      std::pair<double, double> value;
      Clock::time_point until;
      bool shown = true;
    };
    std::optional<Ask> askedPosition, askedSize;
    // What was asked is not sent to the manager yet: the request is still
    // queued, or waits for the manager to make the window normal (managers
    // ignore moves of maximised and full-screen windows). Until it is sent
    // no frame of the window's answers it.
    bool unplaced = false;
  };

  struct ApplicationRecord {
    std::optional<std::string> identifier;
    // Its executable's name, read for a process whose first window has no
    // class to name it by.
    std::optional<std::string> executableName;
    // The class it is named by because no desktop entry stood for it when
    // it was named, to be looked up again once the entries are read.
    std::optional<WindowClass> unmatchedClass;
  };

  // Set once at start, then read-only.
  std::shared_ptr<X11Monitors> monitors;
  Atoms atoms;
  // The server answers which client made a window (X-Resource 1.2).
  bool hasClientIds = false;
  xcb_window_t root = XCB_WINDOW_NONE;
  // The window manager's own check window (_NET_SUPPORTING_WM_CHECK): its
  // other windows are made by the same client.
  xcb_window_t managerWindow = XCB_WINDOW_NONE;
  DesktopEntryLookup lookup;

  mutable std::mutex lock;
  bool lost = false;
  bool ready = false;
  std::vector<xcb_window_t> clientOrder;
  // Bottom to top, as _NET_CLIENT_LIST_STACKING lists them.
  std::vector<xcb_window_t> stacking;
  std::map<xcb_window_t, ClientWindow> windows;
  std::vector<pid_t> applicationOrder;
  std::map<pid_t, ApplicationRecord> applications;
  std::deque<RunningApplication> terminated;
  xcb_window_t active = XCB_WINDOW_NONE;
  // The display's server shows windows it does not list (XWayland's
  // compositor's own): see X11ClientWindows::setUntoldWindows.
  bool untoldWindows = false;

  // Held while a handler runs, so that a cancellation waits for it.
  std::recursive_mutex handlersLock;
  std::uint64_t nextHandler = 1;
  std::map<std::uint64_t, std::function<void(const X11DesktopChange &)>> handlers;

  // ---- The windows and applications (X11ClientWindows.cpp) ----

  // Lock held.
  pid_t activePid() const;
  // Lock held. The window in front: the active one, unless a window that
  // never takes the focus lies on top of every other of the applications'
  // shown windows (and the server lists every window); none.
  xcb_window_t frontWindow() const;
  // Lock held. The process of the window in front; 0.
  pid_t frontPid() const;
  // Whether the server's input focus is on a window the window manager
  // made itself (not root, not None). Connection thread.
  bool managerHasTheFocus(xcb_connection_t &connection) const;
  // Lock held.
  RunningApplication describe(pid_t pid) const;
  void notify(const X11DesktopChange &change);

  void readState(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window);
  void readName(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window);
  // The process of the client that made the window, as the server knows
  // it (a local client's pid, through X-Resource); 0 when it cannot say.
  pid_t clientProcess(xcb_connection_t &connection, xcb_window_t id) const;
  void readFocusModel(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window);
  ClientWindow readWindow(xcb_connection_t &connection, xcb_window_t id);
  std::vector<xcb_window_t> readWindowList(xcb_connection_t &connection, xcb_atom_t property);
  // Reads _NET_CLIENT_LIST again and tells what it launched and ended.
  void refreshClients(xcb_connection_t &connection, X11DesktopChange &change);
  void refreshActive(xcb_connection_t &connection, X11DesktopChange &change);
  void handle(xcb_connection_t &connection, const xcb_generic_event_t &event);
  // A property of a managed window changed.
  void propertyChanged(xcb_connection_t &connection, xcb_window_t id, xcb_atom_t atom);

  // Lock held.
  static void takeState(ClientWindow &window, const ClientWindow &fresh);

  // ---- Where each window is (X11ClientWindowsPlacement.cpp) ----

  // The primary monitor's top left, the interface's origin.
  X11RootPoint origin() const;
  static bool current(const std::optional<ClientWindow::Ask> &ask);
  // Lock held. The outer frame in interface coordinates, with what was
  // asked standing in until the manager answers.
  X11Frame frameOf(const ClientWindow &window) const;
  // Lock held. Stops showing what was asked once the manager gave it, and
  // forgets it once it had its time. Nothing the manager did before the
  // request was sent answers it.
  void settle(ClientWindow &window);
  static bool isSpecial(const ClientWindow &window);
  // Lock held. Asks the manager for what is still asked, inside the borders
  // the window has now (x11MoveResizeRequest).
  void place(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window);
  // Lock held. The borders or the state changed while a move or resize was
  // still under way: what was asked is placed again inside the borders the
  // window has now. A manager publishes a window's new state before its new
  // borders, so a placement made on seeing the state may have used the old
  // ones; the borders' own change, which comes after, corrects it.
  void placeAgain(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window);
  // Lock held. Asks the manager, once, for the synthetic ConfigureNotify
  // that tells the window's original border, when none has told it yet: a
  // ConfigureRequest of the size the window has, which changes nothing and
  // which a manager answers with that notice (ICCCM 4.1.5). A placement
  // sent before the answer comes is placed again by it.
  void askBorder(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window);
  // Lock held. Gives the window the borders `fresh` read and answers
  // whether they changed: the placement made with the old ones is then
  // wrong.
  static bool takeExtents(ClientWindow &window, const ClientWindow &fresh);

  void readGeometry(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window);
  void readExtents(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window);
  // Keeps what was asked of a managed window's place (`asked` is its
  // position or its size) until `settleTime` from now, not yet sent; false
  // when the window is not managed.
  bool ask(xcb_window_t id, std::optional<ClientWindow::Ask> ClientWindow::*asked, std::pair<double, double> value);
  // Places the window as asked. A maximised or full-screen window is first
  // made normal (managers ignore moves of those), and placed once its state
  // shows it normal: the manager restores the window's earlier frame as it
  // leaves that state, and a placement it handled before would be
  // overwritten by that.
  void placeAsAsked(xcb_connection_t &connection, xcb_window_t id);
  // Lock held. Gives the window the borders `fresh` read, and places what
  // was asked again inside them when they changed.
  void takeNewExtents(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window, const ClientWindow &fresh);
  // Lock held. Gives the window the state `fresh` read (with its borders,
  // read when a placement was `waiting` for the window to become normal),
  // and sends that placement once the window is normal.
  void takeNewState(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window, const ClientWindow &fresh,
                    bool waiting);
  // A managed window was moved or resized (`synthetic` for the manager's
  // own notice, which alone gives the client's original border).
  void configured(xcb_connection_t &connection, const xcb_configure_notify_event_t &notify, bool synthetic);
};

} // namespace vesk::platform

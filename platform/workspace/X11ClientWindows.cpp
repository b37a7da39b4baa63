#include "platform/workspace/X11ClientWindows.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include <xcb/res.h>

#include "platform/workspace/X11Property.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Lists of windows and texts of other clients are read only this far: a
// desktop has hundreds of windows at most, a window name a few hundred
// bytes.
constexpr std::size_t maximumWindowListBytes = 256 * 1024;
constexpr std::size_t maximumNameBytes = 4096;

// Window-manager requests name their source: 2 is a pager or tasklist, the
// user's own tool, which managers obey without focus-stealing checks.
constexpr std::uint32_t pagerSource = 2;
constexpr std::uint32_t staticGravity = 10;
constexpr std::uint32_t iconicState = 3;
constexpr std::uint32_t stateRemove = 0;

bool near(double a, double b) { return std::abs(a - b) < 1; }

} // namespace

struct X11ClientWindows::State {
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
    // The client area in root coordinates.
    double x = 0, y = 0, width = 0, height = 0;
    // _NET_FRAME_EXTENTS: left, right, top, bottom.
    double left = 0, right = 0, top = 0, bottom = 0;
    // The border the client gave its window before the manager framed it
    // (and took it away): a static-gravity position is that border's outer
    // corner, the client area one border further in. Only the manager's
    // synthetic ConfigureNotify tells it.
    double border = 0;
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
  };

  // Set once at start, then read-only.
  std::shared_ptr<X11Monitors> monitors;
  Atoms atoms;
  // The server answers which client made a window (X-Resource 1.2).
  bool hasClientIds = false;
  xcb_window_t root = XCB_WINDOW_NONE;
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

  // Held while a handler runs, so that a cancellation waits for it.
  std::recursive_mutex handlersLock;
  std::uint64_t nextHandler = 1;
  std::map<std::uint64_t, std::function<void(const X11DesktopChange &)>> handlers;

  // Lock held.
  pid_t activePid() const {
    auto found = windows.find(active);
    return found == windows.end() ? 0 : found->second.pid;
  }

  // Lock held. The process in front: the active window's, unless a window
  // that never takes the focus lies on top of every other of the
  // applications' shown windows.
  pid_t frontPid() const {
    for (auto id = stacking.rbegin(); id != stacking.rend(); ++id) {
      auto found = windows.find(*id);
      if (found == windows.end())
        continue;
      const ClientWindow &window = found->second;
      if (window.desktopPart || window.pid <= 0 || window.wmState != 1 || window.hidden)
        continue;
      if (*id != active && !window.takesFocus)
        return window.pid;
      break;
    }
    return activePid();
  }

  // Lock held.
  RunningApplication describe(pid_t pid) const {
    RunningApplication application;
    application.processIdentifier = pid;
    if (auto record = applications.find(pid); record != applications.end())
      application.bundleIdentifier = record->second.identifier;
    const ClientWindow *named = nullptr;
    if (auto activeWindow = windows.find(active); activeWindow != windows.end() && activeWindow->second.pid == pid)
      named = &activeWindow->second;
    for (xcb_window_t window : clientOrder) {
      if (named)
        break;
      if (auto found = windows.find(window); found != windows.end() && found->second.pid == pid)
        named = &found->second;
    }
    // The application's name, never a window's title (which names a
    // document): the class; the workspace puts the entry's Name over it.
    if (named && named->windowClass)
      application.localizedName =
          named->windowClass->className.empty() ? named->windowClass->instance : named->windowClass->className;
    if (application.localizedName && application.localizedName->empty())
      application.localizedName.reset();
    application.isActive = pid != 0 && frontPid() == pid;
    return application;
  }

  // Lock held. The outer frame in interface coordinates, as the server has
  // it (with the window's borders as last read).
  X11Frame actualFrame(const ClientWindow &window) const {
    auto [originX, originY] = monitors->primaryOrigin();
    return X11Frame{window.x - window.left - originX, window.y - window.top - originY,
                    window.width + window.left + window.right, window.height + window.top + window.bottom};
  }

  static bool current(const std::optional<ClientWindow::Ask> &ask) { return ask && Clock::now() < ask->until; }

  // Lock held. The outer frame in interface coordinates, with what was
  // asked standing in until the manager answers.
  X11Frame frameOf(const ClientWindow &window) const {
    X11Frame frame = actualFrame(window);
    if (current(window.askedPosition) && window.askedPosition->shown)
      std::tie(frame.x, frame.y) = window.askedPosition->value;
    if (current(window.askedSize) && window.askedSize->shown)
      std::tie(frame.width, frame.height) = window.askedSize->value;
    return frame;
  }

  // Lock held. Stops showing what was asked once the manager gave it, and
  // forgets it once it had its time. Nothing the manager did before the
  // request was sent answers it.
  void settle(ClientWindow &window) {
    for (auto *ask : {&window.askedPosition, &window.askedSize})
      if (*ask && !current(*ask))
        ask->reset();
    if (!window.askedPosition && !window.askedSize)
      window.unplaced = false;
    if (window.unplaced)
      return;
    X11Frame actual = actualFrame(window);
    if (window.askedPosition && near(actual.x, window.askedPosition->value.first) &&
        near(actual.y, window.askedPosition->value.second))
      window.askedPosition->shown = false;
    if (window.askedSize && near(actual.width, window.askedSize->value.first) &&
        near(actual.height, window.askedSize->value.second))
      window.askedSize->shown = false;
  }

  static bool isSpecial(const ClientWindow &window) {
    return window.maximizedVertical || window.maximizedHorizontal || window.fullscreen;
  }

  // Lock held. Asks the manager for what was asked, the client area placed
  // inside the borders the window has now (with static gravity the position
  // is the client area's own).
  void place(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
    window.unplaced = false;
    const bool position = current(window.askedPosition), size = current(window.askedSize);
    if (!position && !size)
      return;
    auto [originX, originY] = monitors->primaryOrigin();
    std::uint32_t flags = staticGravity | (pagerSource << 12);
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    if (position) {
      auto [askedX, askedY] = window.askedPosition->value;
      flags |= (1u << 8) | (1u << 9);
      x = static_cast<std::uint32_t>(std::lround(askedX + originX + window.left - window.border));
      y = static_cast<std::uint32_t>(std::lround(askedY + originY + window.top - window.border));
    }
    if (size) {
      auto [askedWidth, askedHeight] = window.askedSize->value;
      flags |= (1u << 10) | (1u << 11);
      width = static_cast<std::uint32_t>(std::max<long>(1, std::lround(askedWidth - window.left - window.right)));
      height = static_cast<std::uint32_t>(std::max<long>(1, std::lround(askedHeight - window.top - window.bottom)));
    }
    sendX11RootMessage(connection, root, id, atoms.moveResize, flags, x, y, width, height);
  }

  // Lock held. The borders or the state changed while a move or resize was
  // still under way: what was asked is placed again inside the borders the
  // window has now. A manager publishes a window's new state before its new
  // borders, so a placement made on seeing the state may have used the old
  // ones; the borders' own change, which comes after, corrects it.
  void placeAgain(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
    if (window.unplaced || isSpecial(window))
      return;
    place(connection, id, window);
  }

  // Lock held.
  static void takeState(ClientWindow &window, const ClientWindow &fresh) {
    window.maximizedVertical = fresh.maximizedVertical;
    window.maximizedHorizontal = fresh.maximizedHorizontal;
    window.fullscreen = fresh.fullscreen;
    window.hidden = fresh.hidden;
    window.wmState = fresh.wmState;
  }

  // Lock held. Gives the window the borders `fresh` read and answers
  // whether they changed: the placement made with the old ones is then
  // wrong.
  static bool takeExtents(ClientWindow &window, const ClientWindow &fresh) {
    bool changed = window.left != fresh.left || window.right != fresh.right || window.top != fresh.top ||
                   window.bottom != fresh.bottom;
    window.left = fresh.left;
    window.right = fresh.right;
    window.top = fresh.top;
    window.bottom = fresh.bottom;
    return changed;
  }

  void notify(const X11DesktopChange &change) {
    if (change.launched.empty() && change.terminated.empty() && !change.activated)
      return;
    std::lock_guard running(handlersLock);
    // A handler may cancel itself (or another) while this runs.
    auto snapshot = handlers;
    for (auto &[id, handler] : snapshot)
      if (handlers.contains(id))
        handler(change);
  }

  // ---- Connection thread ----

  void readGeometry(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(&connection, xcb_get_geometry(&connection, id), nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(
        &connection, xcb_translate_coordinates(&connection, id, root, 0, 0), nullptr));
    if (!geometry || !position)
      return;
    window.x = position->dst_x;
    window.y = position->dst_y;
    window.width = geometry->width;
    window.height = geometry->height;
  }

  void readExtents(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
    auto extents = readX11Property(connection, id, atoms.frameExtents, XCB_ATOM_CARDINAL, 16);
    auto values = extents ? extents->cardinals() : std::vector<std::uint32_t>{};
    if (values.size() < 4)
      values = {0, 0, 0, 0};
    window.left = values[0];
    window.right = values[1];
    window.top = values[2];
    window.bottom = values[3];
  }

  void readState(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
    auto state = readX11Property(connection, id, atoms.state, XCB_ATOM_ATOM, 1024);
    auto values = state ? state->cardinals() : std::vector<std::uint32_t>{};
    auto has = [&values](xcb_atom_t atom) { return std::find(values.begin(), values.end(), atom) != values.end(); };
    window.maximizedVertical = has(atoms.maximizedVertical);
    window.maximizedHorizontal = has(atoms.maximizedHorizontal);
    window.fullscreen = has(atoms.fullscreen);
    window.hidden = has(atoms.hidden);
    auto wm = readX11Property(connection, id, atoms.wmState, atoms.wmState, 8);
    auto wmValues = wm ? wm->cardinals() : std::vector<std::uint32_t>{};
    window.wmState = wmValues.empty() ? 1 : wmValues[0];
  }

  void readName(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
    if (auto name = readX11Property(connection, id, atoms.name, atoms.utf8String, maximumNameBytes))
      window.name = name->bytes;
    else if (auto legacy = readX11Property(connection, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, maximumNameBytes))
      window.name = legacy->bytes;
    else
      window.name.clear();
  }

  // The process of the client that made the window, as the server knows
  // it (a local client's pid, through X-Resource); 0 when it cannot say.
  pid_t clientProcess(xcb_connection_t &connection, xcb_window_t id) const {
    if (!hasClientIds)
      return 0;
    xcb_res_client_id_spec_t spec{id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    XcbReply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(&connection, xcb_res_query_client_ids(&connection, 1, &spec), nullptr));
    if (!reply)
      return 0;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem; xcb_res_client_id_value_next(&ids))
      if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
          xcb_res_client_id_value_value_length(ids.data) >= 1)
        return static_cast<pid_t>(*xcb_res_client_id_value_value(ids.data));
    return 0;
  }

  void readFocusModel(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
    // WM_HINTS: flags, then input; the input hint counts only when its flag
    // (1) is set, and a window without hints takes the focus.
    auto hints = readX11Property(connection, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 64);
    auto values = hints ? hints->cardinals() : std::vector<std::uint32_t>{};
    const bool input = values.size() < 2 || (values[0] & 1) == 0 || values[1] != 0;
    auto protocols = readX11Property(connection, id, atoms.protocols, XCB_ATOM_ATOM, 1024);
    auto listed = protocols ? protocols->cardinals() : std::vector<std::uint32_t>{};
    window.takesFocus = input || std::find(listed.begin(), listed.end(), atoms.takeFocus) != listed.end();
  }

  ClientWindow readWindow(xcb_connection_t &connection, xcb_window_t id) {
    ClientWindow window;
    selectX11Events(connection, id, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
    auto type = readX11Property(connection, id, atoms.windowType, XCB_ATOM_ATOM, 1024);
    for (auto each : type ? type->cardinals() : std::vector<std::uint32_t>{})
      window.desktopPart = window.desktopPart || each == atoms.typeDock || each == atoms.typeDesktop;
    auto pid = readX11Property(connection, id, atoms.pid, XCB_ATOM_CARDINAL, 4);
    auto pidValues = pid ? pid->cardinals() : std::vector<std::uint32_t>{};
    window.pid = pidValues.empty() ? 0 : static_cast<pid_t>(pidValues[0]);
    // A program that does not say its process (xmessage, many Xt and Motif
    // ones) is found by its connection, as window managers do.
    if (window.pid <= 0 && !window.desktopPart)
      window.pid = clientProcess(connection, id);
    readFocusModel(connection, id, window);
    if (auto windowClass = readX11Property(connection, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, maximumNameBytes))
      window.windowClass = parseWindowClass(windowClass->bytes);
    readName(connection, id, window);
    readGeometry(connection, id, window);
    readExtents(connection, id, window);
    readState(connection, id, window);
    return window;
  }

  std::vector<xcb_window_t> readWindowList(xcb_connection_t &connection, xcb_atom_t property) {
    auto list = readX11Property(connection, root, property, XCB_ATOM_WINDOW, maximumWindowListBytes);
    return list ? list->cardinals() : std::vector<std::uint32_t>{};
  }

  // Reads _NET_CLIENT_LIST again and tells what it launched and ended.
  void refreshClients(xcb_connection_t &connection, X11DesktopChange &change) {
    auto listed = readWindowList(connection, atoms.clientList);
    std::map<xcb_window_t, ClientWindow> added;
    std::map<pid_t, std::optional<std::string>> identities;
    {
      std::set<xcb_window_t> known;
      {
        std::lock_guard guard(lock);
        for (auto &[id, window] : windows)
          known.insert(id);
      }
      for (xcb_window_t id : listed)
        if (!known.contains(id) && !added.contains(id))
          added.emplace(id, readWindow(connection, id));
    }
    // Processes new to the list get their identifier now, once: reading
    // another process's environment is a file read.
    {
      std::set<pid_t> present;
      {
        std::lock_guard guard(lock);
        for (auto &[pid, record] : applications)
          present.insert(pid);
      }
      for (auto &[id, window] : added) {
        if (window.pid <= 0 || present.contains(window.pid) || identities.contains(window.pid))
          continue;
        std::optional<std::string> launched;
        if (auto environment = readProcessEnvironment(window.pid))
          launched = launchedDesktopFileId(*environment, window.pid);
        identities[window.pid] = runningApplicationIdentifier(launched, window.windowClass, lookup);
      }
    }
    std::lock_guard guard(lock);
    std::map<xcb_window_t, ClientWindow> next;
    for (xcb_window_t id : listed) {
      if (auto old = windows.find(id); old != windows.end())
        next.emplace(id, old->second);
      else if (auto fresh = added.find(id); fresh != added.end())
        next.emplace(id, std::move(fresh->second));
    }
    std::set<pid_t> running;
    for (auto &[id, window] : next)
      if (window.pid > 0)
        running.insert(window.pid);
    // Ended: processes without a window now, in their order, described
    // while their windows are still known.
    std::vector<pid_t> order;
    for (pid_t pid : applicationOrder) {
      if (running.contains(pid)) {
        order.push_back(pid);
        continue;
      }
      RunningApplication ended = describe(pid);
      ended.isTerminated = true;
      ended.isActive = false;
      applications.erase(pid);
      change.terminated.push_back(ended);
      terminated.push_back(ended);
      if (terminated.size() > rememberedTerminations)
        terminated.pop_front();
    }
    windows = std::move(next);
    clientOrder = listed;
    // Launched: processes new to the list, in the list's order.
    for (xcb_window_t id : clientOrder) {
      auto window = windows.find(id);
      pid_t pid = window == windows.end() ? 0 : window->second.pid;
      if (pid <= 0 || applications.contains(pid))
        continue;
      applications[pid] = ApplicationRecord{identities.contains(pid) ? identities[pid] : std::nullopt};
      order.push_back(pid);
      std::erase_if(terminated, [pid](const RunningApplication &ended) { return ended.processIdentifier == pid; });
      change.launched.push_back(describe(pid));
    }
    applicationOrder = std::move(order);
  }

  void refreshActive(xcb_connection_t &connection, X11DesktopChange &change) {
    auto list = readWindowList(connection, atoms.activeWindow);
    xcb_window_t window = list.empty() ? xcb_window_t{XCB_WINDOW_NONE} : list[0];
    bool unknown = false;
    {
      std::lock_guard guard(lock);
      unknown = window != XCB_WINDOW_NONE && !windows.contains(window);
    }
    // The manager may announce a window active before it lists it.
    if (unknown)
      refreshClients(connection, change);
    std::lock_guard guard(lock);
    pid_t before = activePid();
    active = window;
    pid_t after = activePid();
    if (after > 0 && after != before)
      change.activated = describe(after);
  }

  void handle(xcb_connection_t &connection, const xcb_generic_event_t &event) {
    X11DesktopChange change;
    switch (event.response_type & 0x7f) {
    case XCB_PROPERTY_NOTIFY: {
      const auto &notify = reinterpret_cast<const xcb_property_notify_event_t &>(event);
      if (notify.window == root) {
        if (notify.atom == atoms.clientList)
          refreshClients(connection, change);
        else if (notify.atom == atoms.activeWindow)
          refreshActive(connection, change);
        else if (notify.atom == atoms.clientListStacking) {
          auto order = readWindowList(connection, atoms.clientListStacking);
          std::lock_guard guard(lock);
          stacking = std::move(order);
        }
        break;
      }
      bool waiting = false;
      {
        std::lock_guard guard(lock);
        auto found = windows.find(notify.window);
        if (found == windows.end())
          return;
        waiting = found->second.unplaced;
      }
      ClientWindow fresh;
      if (notify.atom == atoms.name || notify.atom == XCB_ATOM_WM_NAME) {
        readName(connection, notify.window, fresh);
      } else if (notify.atom == XCB_ATOM_WM_HINTS || notify.atom == atoms.protocols) {
        readFocusModel(connection, notify.window, fresh);
      } else if (notify.atom == atoms.frameExtents) {
        readExtents(connection, notify.window, fresh);
      } else if (notify.atom == atoms.state || notify.atom == atoms.wmState) {
        readState(connection, notify.window, fresh);
        if (waiting)
          readExtents(connection, notify.window, fresh);
      } else {
        return;
      }
      std::lock_guard guard(lock);
      auto found = windows.find(notify.window);
      if (found == windows.end())
        return;
      ClientWindow &window = found->second;
      if (notify.atom == atoms.name || notify.atom == XCB_ATOM_WM_NAME) {
        window.name = fresh.name;
      } else if (notify.atom == XCB_ATOM_WM_HINTS || notify.atom == atoms.protocols) {
        window.takesFocus = fresh.takesFocus;
      } else if (notify.atom == atoms.frameExtents) {
        bool changed = takeExtents(window, fresh);
        settle(window);
        if (changed)
          placeAgain(connection, notify.window, window);
      } else {
        takeState(window, fresh);
        if (waiting && window.unplaced && !isSpecial(window)) {
          takeExtents(window, fresh);
          place(connection, notify.window, window);
        }
      }
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto &notify = reinterpret_cast<const xcb_configure_notify_event_t &>(event);
      {
        std::lock_guard guard(lock);
        if (!windows.contains(notify.window))
          return;
      }
      // A real ConfigureNotify of a reparented window is relative to its
      // frame; the root position is asked for either way.
      ClientWindow fresh;
      readGeometry(connection, notify.window, fresh);
      std::lock_guard guard(lock);
      auto found = windows.find(notify.window);
      if (found == windows.end())
        return;
      // The manager's own (synthetic) notice gives the client's original
      // border; a move placed before it was known lands a border off, and
      // is placed again.
      if ((event.response_type & 0x80) != 0 && found->second.border != notify.border_width) {
        found->second.border = notify.border_width;
        if (current(found->second.askedPosition))
          placeAgain(connection, notify.window, found->second);
      }
      found->second.x = fresh.x;
      found->second.y = fresh.y;
      found->second.width = fresh.width;
      found->second.height = fresh.height;
      settle(found->second);
      break;
    }
    default:
      return;
    }
    notify(change);
  }
};

core::Expected<std::shared_ptr<X11ClientWindows>, std::string>
X11ClientWindows::start(std::shared_ptr<X11Monitors> monitors, DesktopEntryLookup lookup) {
  std::shared_ptr<XcbConnection> connection = monitors ? monitors->connection() : nullptr;
  if (!connection || connection->isLost())
    return core::Unexpected(std::string("the X connection is lost"));
  auto state = std::make_shared<State>();
  state->monitors = std::move(monitors);
  state->root = connection->root();
  state->lookup = std::move(lookup);
  std::shared_ptr<X11ClientWindows> windows(new X11ClientWindows(connection, state));
  // Subscribed before the first read, so nothing between is missed; events
  // before it is ready are covered by that read.
  std::weak_ptr<State> weak = state;
  XcbConnection *raw = connection.get();
  windows->events_ = connection->onEvent([weak, raw](const xcb_generic_event_t &event) {
    auto locked = weak.lock();
    if (!locked)
      return;
    bool ready = false;
    {
      std::lock_guard guard(locked->lock);
      ready = locked->ready && !locked->lost;
    }
    if (ready)
      raw->call<void>([&](xcb_connection_t &xcb) {
        locked->handle(xcb, event);
        // The connection flushes after posted work only.
        xcb_flush(&xcb);
      });
  });
  windows->lost_ = connection->onLost([weak] {
    auto locked = weak.lock();
    if (!locked)
      return;
    std::lock_guard guard(locked->lock);
    locked->lost = true;
    locked->windows.clear();
    locked->clientOrder.clear();
    locked->stacking.clear();
    locked->applications.clear();
    locked->applicationOrder.clear();
    locked->active = XCB_WINDOW_NONE;
  });
  auto started = connection->call<std::optional<std::string>>(
      [state, raw](xcb_connection_t &xcb) -> std::optional<std::string> {
        State::Atoms &atoms = state->atoms;
        atoms.clientList = raw->atom("_NET_CLIENT_LIST");
        atoms.clientListStacking = raw->atom("_NET_CLIENT_LIST_STACKING");
        atoms.activeWindow = raw->atom("_NET_ACTIVE_WINDOW");
        atoms.pid = raw->atom("_NET_WM_PID");
        atoms.name = raw->atom("_NET_WM_NAME");
        atoms.utf8String = raw->atom("UTF8_STRING");
        atoms.frameExtents = raw->atom("_NET_FRAME_EXTENTS");
        atoms.state = raw->atom("_NET_WM_STATE");
        atoms.maximizedVertical = raw->atom("_NET_WM_STATE_MAXIMIZED_VERT");
        atoms.maximizedHorizontal = raw->atom("_NET_WM_STATE_MAXIMIZED_HORZ");
        atoms.fullscreen = raw->atom("_NET_WM_STATE_FULLSCREEN");
        atoms.hidden = raw->atom("_NET_WM_STATE_HIDDEN");
        atoms.wmState = raw->atom("WM_STATE");
        atoms.wmChangeState = raw->atom("WM_CHANGE_STATE");
        atoms.moveResize = raw->atom("_NET_MOVERESIZE_WINDOW");
        atoms.closeWindow = raw->atom("_NET_CLOSE_WINDOW");
        atoms.windowType = raw->atom("_NET_WM_WINDOW_TYPE");
        atoms.typeDock = raw->atom("_NET_WM_WINDOW_TYPE_DOCK");
        atoms.typeDesktop = raw->atom("_NET_WM_WINDOW_TYPE_DESKTOP");
        atoms.protocols = raw->atom("WM_PROTOCOLS");
        atoms.takeFocus = raw->atom("WM_TAKE_FOCUS");
        if (const auto *res = xcb_get_extension_data(&xcb, &xcb_res_id); res && res->present) {
          XcbReply<xcb_res_query_version_reply_t> version(
              xcb_res_query_version_reply(&xcb, xcb_res_query_version(&xcb, 1, 2), nullptr));
          state->hasClientIds =
              version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
        }
        if (raw->isLost() || atoms.closeWindow == XCB_ATOM_NONE)
          return std::string("the X connection is lost");
        raw->selectRootEvents(XCB_EVENT_MASK_PROPERTY_CHANGE);
        auto supporting = readX11Property(xcb, state->root, raw->atom("_NET_SUPPORTING_WM_CHECK"),
                                          XCB_ATOM_WINDOW, 4);
        if (!supporting || supporting->cardinals().empty())
          return std::string("no window manager announces its windows (_NET_SUPPORTING_WM_CHECK)");
        X11DesktopChange ignored;
        state->refreshClients(xcb, ignored);
        auto order = state->readWindowList(xcb, state->atoms.clientListStacking);
        {
          std::lock_guard guard(state->lock);
          state->stacking = std::move(order);
        }
        state->refreshActive(xcb, ignored);
        std::lock_guard guard(state->lock);
        state->ready = true;
        return std::nullopt;
      });
  if (started)
    return core::Unexpected(std::move(*started));
  return windows;
}

X11ClientWindows::X11ClientWindows(std::shared_ptr<XcbConnection> connection, std::shared_ptr<State> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

X11ClientWindows::~X11ClientWindows() {
  events_.cancel();
  lost_.cancel();
}

bool X11ClientWindows::isLost() const {
  std::lock_guard guard(state_->lock);
  return state_->lost;
}

std::vector<RunningApplication> X11ClientWindows::applications() const {
  std::lock_guard guard(state_->lock);
  std::vector<RunningApplication> running;
  for (pid_t pid : state_->applicationOrder)
    running.push_back(state_->describe(pid));
  return running;
}

std::optional<RunningApplication> X11ClientWindows::application(pid_t processIdentifier) const {
  std::lock_guard guard(state_->lock);
  if (processIdentifier > 0 && state_->applications.contains(processIdentifier))
    return state_->describe(processIdentifier);
  for (auto ended = state_->terminated.rbegin(); ended != state_->terminated.rend(); ++ended)
    if (ended->processIdentifier == processIdentifier)
      return *ended;
  return std::nullopt;
}

std::optional<RunningApplication> X11ClientWindows::frontmostApplication() const {
  std::lock_guard guard(state_->lock);
  pid_t pid = state_->frontPid();
  if (pid <= 0)
    return std::nullopt;
  return state_->describe(pid);
}

std::optional<xcb_window_t> X11ClientWindows::focusedWindow(pid_t processIdentifier) const {
  std::lock_guard guard(state_->lock);
  if (processIdentifier <= 0 || state_->activePid() != processIdentifier)
    return std::nullopt;
  return state_->active;
}

std::vector<xcb_window_t> X11ClientWindows::windows(pid_t processIdentifier) const {
  std::lock_guard guard(state_->lock);
  std::vector<xcb_window_t> found;
  auto belongs = [&](xcb_window_t id) {
    auto window = state_->windows.find(id);
    return window != state_->windows.end() && window->second.pid == processIdentifier &&
           std::find(found.begin(), found.end(), id) == found.end();
  };
  for (auto id = state_->stacking.rbegin(); id != state_->stacking.rend(); ++id)
    if (belongs(*id))
      found.push_back(*id);
  // A window the stacking order does not list yet comes last.
  for (xcb_window_t id : state_->clientOrder)
    if (belongs(id))
      found.push_back(id);
  return found;
}

std::optional<xcb_window_t> X11ClientWindows::mainWindow(pid_t processIdentifier) const {
  for (xcb_window_t id : windows(processIdentifier))
    if (isMinimized(id) == false)
      return id;
  return std::nullopt;
}

bool X11ClientWindows::isManaged(xcb_window_t window) const {
  std::lock_guard guard(state_->lock);
  return state_->windows.contains(window);
}

std::optional<pid_t> X11ClientWindows::processOf(xcb_window_t window) const {
  std::lock_guard guard(state_->lock);
  auto found = state_->windows.find(window);
  if (found == state_->windows.end())
    return std::nullopt;
  return found->second.pid;
}

std::optional<X11Frame> X11ClientWindows::frame(xcb_window_t window) const {
  std::lock_guard guard(state_->lock);
  auto found = state_->windows.find(window);
  if (found == state_->windows.end())
    return std::nullopt;
  return state_->frameOf(found->second);
}

std::optional<bool> X11ClientWindows::isMinimized(xcb_window_t window) const {
  std::lock_guard guard(state_->lock);
  auto found = state_->windows.find(window);
  if (found == state_->windows.end())
    return std::nullopt;
  return found->second.wmState == iconicState || found->second.hidden;
}

bool X11ClientWindows::postRequest(xcb_window_t window,
                                   std::function<void(xcb_connection_t &, State &)> request) {
  // The connection knows of its loss a moment before the copy is emptied.
  if (isLost() || connection_->isLost() || !isManaged(window))
    return false;
  connection_->post([state = state_, request = std::move(request)](xcb_connection_t &xcb) { request(xcb, *state); });
  return true;
}

bool X11ClientWindows::activateWindow(xcb_window_t window) {
  return postRequest(window, [window](xcb_connection_t &xcb, State &state) {
    xcb_window_t current = XCB_WINDOW_NONE;
    {
      std::lock_guard guard(state.lock);
      current = state.active;
    }
    sendX11RootMessage(xcb, state.root, window, state.atoms.activeWindow, pagerSource, XCB_CURRENT_TIME, current);
  });
}

bool X11ClientWindows::activateProcess(pid_t processIdentifier, bool allWindows) {
  auto found = windows(processIdentifier);
  if (found.empty())
    return false;
  if (!allWindows)
    return activateWindow(found.front());
  bool passed = true;
  for (auto id = found.rbegin(); id != found.rend(); ++id)
    passed = activateWindow(*id) && passed;
  return passed;
}

bool X11ClientWindows::unhideProcess(pid_t processIdentifier) {
  auto found = windows(processIdentifier);
  if (found.empty())
    return false;
  for (xcb_window_t id : found)
    if (isMinimized(id) == true && !postRequest(id, [id](xcb_connection_t &xcb, State &) { xcb_map_window(&xcb, id); }))
      return false;
  return true;
}

bool X11ClientWindows::closeProcess(pid_t processIdentifier) {
  auto found = windows(processIdentifier);
  if (found.empty())
    return false;
  bool passed = true;
  for (xcb_window_t id : found)
    passed = postRequest(id, [id](xcb_connection_t &xcb, State &state) {
      sendX11RootMessage(xcb, state.root, id, state.atoms.closeWindow, XCB_CURRENT_TIME, pagerSource);
    }) && passed;
  return passed;
}

namespace {

// Places the window as asked, on the connection's thread. A maximised or
// full-screen window is first made normal (managers ignore moves of those),
// and placed once its state shows it normal: the manager restores the
// window's earlier frame as it leaves that state, and a placement it
// handled before would be overwritten by that.
void placeAsAsked(xcb_connection_t &xcb, X11ClientWindows::State &state, xcb_window_t id) {
  X11ClientWindows::State::ClientWindow fresh;
  state.readState(xcb, id, fresh);
  const bool special = X11ClientWindows::State::isSpecial(fresh);
  if (!special)
    state.readExtents(xcb, id, fresh);
  {
    std::lock_guard guard(state.lock);
    auto found = state.windows.find(id);
    if (found == state.windows.end())
      return;
    auto &window = found->second;
    X11ClientWindows::State::takeState(window, fresh);
    if (!special) {
      X11ClientWindows::State::takeExtents(window, fresh);
      state.place(xcb, id, window);
      return;
    }
  }
  sendX11RootMessage(xcb, state.root, id, state.atoms.state, stateRemove, state.atoms.maximizedVertical,
                     state.atoms.maximizedHorizontal, pagerSource);
  sendX11RootMessage(xcb, state.root, id, state.atoms.state, stateRemove, state.atoms.fullscreen, 0, pagerSource);
}

} // namespace

bool X11ClientWindows::moveWindow(xcb_window_t window, double x, double y) {
  {
    std::lock_guard guard(state_->lock);
    auto found = state_->windows.find(window);
    if (found == state_->windows.end())
      return false;
    found->second.askedPosition = State::ClientWindow::Ask{{x, y}, Clock::now() + settleTime};
    found->second.unplaced = true;
  }
  return postRequest(window, [window](xcb_connection_t &xcb, State &state) { placeAsAsked(xcb, state, window); });
}

bool X11ClientWindows::resizeWindow(xcb_window_t window, double width, double height) {
  if (!(width >= 1 && height >= 1))
    return false;
  {
    std::lock_guard guard(state_->lock);
    auto found = state_->windows.find(window);
    if (found == state_->windows.end())
      return false;
    found->second.askedSize = State::ClientWindow::Ask{{width, height}, Clock::now() + settleTime};
    found->second.unplaced = true;
  }
  return postRequest(window, [window](xcb_connection_t &xcb, State &state) { placeAsAsked(xcb, state, window); });
}

bool X11ClientWindows::minimizeWindow(xcb_window_t window) {
  return postRequest(window, [window](xcb_connection_t &xcb, State &state) {
    sendX11RootMessage(xcb, state.root, window, state.atoms.wmChangeState, iconicState);
  });
}

Subscription X11ClientWindows::onChange(std::function<void(const X11DesktopChange &)> handler) {
  std::uint64_t id = 0;
  {
    std::lock_guard guard(state_->handlersLock);
    id = state_->nextHandler++;
    state_->handlers.emplace(id, std::move(handler));
  }
  return Subscription([weak = std::weak_ptr<State>(state_), id] {
    if (auto state = weak.lock()) {
      std::lock_guard guard(state->handlersLock);
      state->handlers.erase(id);
    }
  });
}

} // namespace vesk::platform

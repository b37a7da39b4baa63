// The managed windows and their applications: the lists the window
// manager announces, each window's process, class, name, state and focus
// model, the active window, and the requests that activate, unhide, close
// and minimise. Where each window is, and moving and resizing it, is
// X11ClientWindowsPlacement.cpp's.

#include "platform/workspace/X11ClientWindows.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/workspace/X11ClientWindowsState.h"
#include "platform/x11/X11Property.h"
#include "platform/x11/X11ClientProcess.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/XcbConnection.h"

namespace vesk::platform {

namespace {

// Lists of windows and texts of other clients are read only this far: a
// desktop has hundreds of windows at most, a window name a few hundred
// bytes.
constexpr std::size_t maximumWindowListBytes = 256 * 1024;
constexpr std::size_t maximumNameBytes = 4096;

} // namespace

pid_t X11ClientWindows::State::activePid() const {
  auto found = windows.find(active);
  return found == windows.end() ? 0 : found->second.pid;
}

xcb_window_t X11ClientWindows::State::frontWindow() const {
  // The stacking list holds none of the compositor's own windows: one of
  // them may lie over every X window, and only the active window says
  // which is in front.
  if (untoldWindows)
    return active;
  for (auto id = stacking.rbegin(); id != stacking.rend(); ++id) {
    auto found = windows.find(*id);
    if (found == windows.end())
      continue;
    const ClientWindow &window = found->second;
    if (window.desktopPart || window.pid <= 0 || window.wmState != 1 || window.hidden)
      continue;
    if (*id != active && !window.takesFocus)
      return *id;
    break;
  }
  return active;
}

pid_t X11ClientWindows::State::frontPid() const {
  auto found = windows.find(frontWindow());
  return found == windows.end() ? 0 : found->second.pid;
}

bool X11ClientWindows::State::managerHasTheFocus(xcb_connection_t &connection) const {
  auto *reply = xcb_get_input_focus_reply(&connection, xcb_get_input_focus(&connection), nullptr);
  if (!reply)
    return false;
  const xcb_window_t focus = reply->focus;
  std::free(reply);
  if (focus == XCB_WINDOW_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == root ||
      managerWindow == XCB_WINDOW_NONE)
    return false;
  // A client's windows share the bits of its resource id base (every
  // client has the server's one mask).
  const std::uint32_t mask = xcb_get_setup(&connection)->resource_id_mask;
  return (focus & ~mask) == (managerWindow & ~mask);
}

RunningApplication X11ClientWindows::State::describe(pid_t pid) const {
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
  // document): the class, else its executable's name; the workspace puts
  // the entry's Name over it.
  if (named && named->windowClass)
    application.localizedName =
        named->windowClass->className.empty() ? named->windowClass->instance : named->windowClass->className;
  else if (auto record = applications.find(pid); record != applications.end())
    application.localizedName = record->second.executableName;
  if (application.localizedName && application.localizedName->empty())
    application.localizedName.reset();
  application.isActive = pid != 0 && frontPid() == pid;
  return application;
}

void X11ClientWindows::State::takeState(ClientWindow &window, const ClientWindow &fresh) {
  window.maximizedVertical = fresh.maximizedVertical;
  window.maximizedHorizontal = fresh.maximizedHorizontal;
  window.fullscreen = fresh.fullscreen;
  window.hidden = fresh.hidden;
  window.wmState = fresh.wmState;
}

void X11ClientWindows::State::notify(const X11DesktopChange &change) {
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

void X11ClientWindows::State::readState(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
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

void X11ClientWindows::State::readName(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
  if (auto name = readX11Property(connection, id, atoms.name, atoms.utf8String, maximumNameBytes))
    window.name = name->bytes;
  else if (auto legacy = readX11Property(connection, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, maximumNameBytes))
    window.name = legacy->bytes;
  else
    window.name.clear();
}

pid_t X11ClientWindows::State::clientProcess(xcb_connection_t &connection, xcb_window_t id) const {
  return hasClientIds ? x11ClientProcess(connection, id) : 0;
}

void X11ClientWindows::State::readFocusModel(xcb_connection_t &connection, xcb_window_t id, ClientWindow &window) {
  // WM_HINTS: flags, then input; the input hint counts only when its flag
  // (1) is set, and a window without hints takes the focus.
  auto hints = readX11Property(connection, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 64);
  auto values = hints ? hints->cardinals() : std::vector<std::uint32_t>{};
  const bool input = values.size() < 2 || (values[0] & 1) == 0 || values[1] != 0;
  auto protocols = readX11Property(connection, id, atoms.protocols, XCB_ATOM_ATOM, 1024);
  auto listed = protocols ? protocols->cardinals() : std::vector<std::uint32_t>{};
  window.takesFocus = input || std::find(listed.begin(), listed.end(), atoms.takeFocus) != listed.end();
}

X11ClientWindows::State::ClientWindow X11ClientWindows::State::readWindow(xcb_connection_t &connection,
                                                                         xcb_window_t id) {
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

std::vector<xcb_window_t> X11ClientWindows::State::readWindowList(xcb_connection_t &connection, xcb_atom_t property) {
  auto list = readX11Property(connection, root, property, XCB_ATOM_WINDOW, maximumWindowListBytes);
  return list ? list->cardinals() : std::vector<std::uint32_t>{};
}

void X11ClientWindows::State::refreshClients(xcb_connection_t &connection, X11DesktopChange &change) {
  auto listed = readWindowList(connection, atoms.clientList);
  std::map<xcb_window_t, ClientWindow> added;
  std::map<pid_t, ApplicationRecord> identities;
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
      ApplicationRecord record;
      // Only a window without a class is named by its program.
      if (!window.windowClass)
        record.executableName = readExecutableName(window.pid);
      record.identifier = runningApplicationIdentifier(launched, window.windowClass, lookup, record.executableName);
      if ((!launched || launched->empty()) && window.windowClass && record.identifier &&
          (*record.identifier == window.windowClass->className || *record.identifier == window.windowClass->instance))
        record.unmatchedClass = window.windowClass;
      identities[window.pid] = std::move(record);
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
    applications[pid] = identities.contains(pid) ? identities[pid] : ApplicationRecord{};
    order.push_back(pid);
    std::erase_if(terminated, [pid](const RunningApplication &ended) { return ended.processIdentifier == pid; });
    change.launched.push_back(describe(pid));
  }
  applicationOrder = std::move(order);
}

void X11ClientWindows::lookUpUnmatchedClasses() {
  if (!state_->lookup)
    return;
  std::vector<std::pair<pid_t, WindowClass>> unmatched;
  {
    std::lock_guard guard(state_->lock);
    for (const auto &[pid, record] : state_->applications)
      if (record.unmatchedClass)
        unmatched.emplace_back(pid, *record.unmatchedClass);
  }
  // The lookup reads the entries under their own lock: not under this one.
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto &[pid, windowClass] : unmatched)
    if (auto entry = state_->lookup(windowClass); entry && !entry->empty())
      found.emplace_back(pid, std::move(*entry));
  std::lock_guard guard(state_->lock);
  for (auto &[pid, entry] : found)
    if (auto record = state_->applications.find(pid);
        record != state_->applications.end() && record->second.unmatchedClass) {
      record->second.identifier = std::move(entry);
      record->second.unmatchedClass.reset();
    }
}

void X11ClientWindows::State::refreshActive(xcb_connection_t &connection, X11DesktopChange &change) {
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

void X11ClientWindows::State::handle(xcb_connection_t &connection, const xcb_generic_event_t &event) {
  X11DesktopChange change;
  switch (event.response_type & 0x7f) {
  case XCB_PROPERTY_NOTIFY: {
    const auto &notify = reinterpret_cast<const xcb_property_notify_event_t &>(event);
    if (notify.window != root)
      return propertyChanged(connection, notify.window, notify.atom);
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
  case XCB_CONFIGURE_NOTIFY:
    return configured(connection, reinterpret_cast<const xcb_configure_notify_event_t &>(event),
                      (event.response_type & 0x80) != 0);
  default:
    return;
  }
  notify(change);
}

void X11ClientWindows::State::propertyChanged(xcb_connection_t &connection, xcb_window_t id, xcb_atom_t atom) {
  bool waiting = false;
  {
    std::lock_guard guard(lock);
    auto found = windows.find(id);
    if (found == windows.end())
      return;
    waiting = found->second.unplaced;
  }
  ClientWindow fresh;
  if (atom == atoms.name || atom == XCB_ATOM_WM_NAME) {
    readName(connection, id, fresh);
  } else if (atom == XCB_ATOM_WM_HINTS || atom == atoms.protocols) {
    readFocusModel(connection, id, fresh);
  } else if (atom == atoms.frameExtents) {
    readExtents(connection, id, fresh);
  } else if (atom == atoms.state || atom == atoms.wmState) {
    readState(connection, id, fresh);
    // A placement waiting for the window to become normal is sent inside
    // the borders it has then.
    if (waiting)
      readExtents(connection, id, fresh);
  } else {
    return;
  }
  std::lock_guard guard(lock);
  auto found = windows.find(id);
  if (found == windows.end())
    return;
  ClientWindow &window = found->second;
  if (atom == atoms.name || atom == XCB_ATOM_WM_NAME)
    window.name = fresh.name;
  else if (atom == XCB_ATOM_WM_HINTS || atom == atoms.protocols)
    window.takesFocus = fresh.takesFocus;
  else if (atom == atoms.frameExtents)
    takeNewExtents(connection, id, window, fresh);
  else
    takeNewState(connection, id, window, fresh, waiting);
}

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
        atoms.restackWindow = raw->atom("_NET_RESTACK_WINDOW");
        state->hasClientIds = x11ServerTellsClientProcesses(xcb);
        if (raw->isLost() || atoms.closeWindow == XCB_ATOM_NONE)
          return std::string("the X connection is lost");
        raw->selectRootEvents(XCB_EVENT_MASK_PROPERTY_CHANGE);
        auto supporting = readX11Property(xcb, state->root, raw->atom("_NET_SUPPORTING_WM_CHECK"),
                                          XCB_ATOM_WINDOW, 4);
        if (!supporting || supporting->cardinals().empty())
          return std::string("no window manager announces its windows (_NET_SUPPORTING_WM_CHECK)");
        state->managerWindow = supporting->cardinals().front();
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

void X11ClientWindows::setUntoldWindows() {
  std::lock_guard guard(state_->lock);
  state_->untoldWindows = true;
}

void X11ClientWindows::readFront(std::function<void(const X11FrontRead &read)> answer, bool focused) {
  if (isLost() || connection_->isLost())
    return answer({});
  connection_->post([state = state_, answer = std::move(answer), focused](xcb_connection_t &xcb) {
    // The active window as the server has it now, not as its last notice
    // told: a notice of a change just made may not be read yet.
    X11DesktopChange change;
    state->refreshActive(xcb, change);
    X11FrontRead read;
    read.managerHasTheFocus = state->managerHasTheFocus(xcb);
    {
      std::lock_guard guard(state->lock);
      if (!state->lost) {
        read.window = focused ? state->active : state->frontWindow();
        if (const pid_t pid = focused ? state->activePid() : state->frontPid(); pid > 0)
          read.application = state->describe(pid);
      }
    }
    state->notify(change);
    answer(read);
  });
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

std::optional<WindowClass> X11ClientWindows::windowClass(xcb_window_t window) const {
  std::lock_guard guard(state_->lock);
  auto found = state_->windows.find(window);
  if (found == state_->windows.end())
    return std::nullopt;
  return found->second.windowClass;
}

std::optional<bool> X11ClientWindows::isMinimized(xcb_window_t window) const {
  std::lock_guard guard(state_->lock);
  auto found = state_->windows.find(window);
  if (found == state_->windows.end())
    return std::nullopt;
  return found->second.wmState == State::iconicState || found->second.hidden;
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
    bool takesFocus = true;
    bool minimised = false;
    {
      std::lock_guard guard(state.lock);
      current = state.active;
      if (auto found = state.windows.find(window); found != state.windows.end()) {
        takesFocus = found->second.takesFocus;
        minimised = found->second.wmState == State::iconicState;
      }
    }
    if (takesFocus) {
      sendX11RootMessage(xcb, state.root, window, state.atoms.activeWindow, State::pagerSource, XCB_CURRENT_TIME,
                         current);
      return;
    }
    if (minimised)
      xcb_map_window(&xcb, window);
    // Above every sibling (no sibling named, detail Above).
    sendX11RootMessage(xcb, state.root, window, state.atoms.restackWindow, State::pagerSource, XCB_WINDOW_NONE,
                       XCB_STACK_MODE_ABOVE);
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
      sendX11RootMessage(xcb, state.root, id, state.atoms.closeWindow, XCB_CURRENT_TIME, State::pagerSource);
    }) && passed;
  return passed;
}

bool X11ClientWindows::minimizeWindow(xcb_window_t window) {
  return postRequest(window, [window](xcb_connection_t &xcb, State &state) {
    sendX11RootMessage(xcb, state.root, window, state.atoms.wmChangeState, State::iconicState);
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

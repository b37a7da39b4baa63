/*
 * Follows whether the window manager can show the desktop, and queues two commands for the X
 * server: the toggle of that state and a made-up press of the Print key. The constructor
 * subscribes to events, then reads the support on the connection's thread and waits for it; a
 * later change of the root's properties or the end of the check window queues another read. The
 * result is an atomic flag in the shared Support, which callers on other threads test before a
 * toggle is queued. Queued work owns or locks what it uses, so it may run after the commands
 * object has gone.
 */
#include "platform/x11/X11DesktopCommands.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <X11/keysym.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

namespace vesk::platform {

// The connection thread's view of the window manager, and the copy others
// read.
struct X11DesktopCommands::Support {
  std::atomic<bool> showsDesktop{false};
  // Told when `showsDesktop` changes.
  std::mutex changedLock;
  // Guarded by changedLock and called with it held, so the callback must not call
  // onShowDesktopChange, which takes the same lock.
  std::function<void()> changed;
  // The window manager's check window, watched for its end; the
  // connection's thread's.
  xcb_window_t checkWindow = XCB_NONE;

  // A window property's 32-bit values (at most `most`).
  static std::vector<std::uint32_t> values(xcb_connection_t &x, xcb_window_t window, xcb_atom_t property,
                                           xcb_atom_t type, std::uint32_t most) {
    // Stays empty when there is no reply or the property is absent or not in 32-bit units; callers
    // need no other error check.
    std::vector<std::uint32_t> out;
    auto cookie = xcb_get_property(&x, 0, window, property, type, 0, most);
    if (auto *reply = xcb_get_property_reply(&x, cookie, nullptr)) {
      if (reply->format == 32) {
        const auto *data = static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
        // The length comes in bytes: 12 bytes are 3 values.
        const int length = xcb_get_property_value_length(reply) / 4;
        out.assign(data, data + std::max(length, 0));
      }
      std::free(reply);
    }
    return out;
  }

  // On the connection's thread.
  void read(XcbConnection &connection, xcb_connection_t &x) {
    const xcb_atom_t check = connection.atom("_NET_SUPPORTING_WM_CHECK");
    const xcb_atom_t supported = connection.atom("_NET_SUPPORTED");
    const xcb_atom_t showing = connection.atom("_NET_SHOWING_DESKTOP");
    bool shows = false;
    // Forgotten first, so that when no live check window is found below, a late destroy event
    // matches nothing.
    checkWindow = XCB_NONE;
    if (check != XCB_ATOM_NONE && supported != XCB_ATOM_NONE && showing != XCB_ATOM_NONE) {
      auto onRoot = values(x, connection.root(), check, XCB_ATOM_WINDOW, 1);
      // A window manager that has gone leaves the root's property behind;
      // its check window, which names itself, goes with it.
      if (!onRoot.empty() && onRoot.front() != XCB_NONE) {
        auto onWindow = values(x, onRoot.front(), check, XCB_ATOM_WINDOW, 1);
        if (!onWindow.empty() && onWindow.front() == onRoot.front()) {
          checkWindow = onRoot.front();
          const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
          // Asks for the window's DestroyNotify, which the event handler compares with
          // checkWindow; without it a window manager's end could go unseen.
          xcb_change_window_attributes(&x, checkWindow, XCB_CW_EVENT_MASK, &mask);
          // Bounded: a window manager lists a few hundred atoms at most.
          auto atoms = values(x, connection.root(), supported, XCB_ATOM_ATOM, 4096);
          shows = std::find(atoms.begin(), atoms.end(), showing) != atoms.end();
        }
      }
    }
    // The exchange stores the new answer and returns the old one. When they are equal, as after a
    // property rewritten with the same support, nobody is told.
    if (showsDesktop.exchange(shows) == shows)
      return;
    std::lock_guard guard(changedLock);
    if (changed)
      changed();
  }
};

X11DesktopCommands::X11DesktopCommands(std::shared_ptr<XcbConnection> connection)
    : connection_(std::move(connection)), support_(std::make_shared<Support>()) {
  if (connection_->isLost())
    return;
  // The handler holds weak pointers, so it keeps neither the connection nor Support alive and does
  // nothing once either has gone.
  std::weak_ptr<XcbConnection> weakConnection = connection_;
  std::weak_ptr<Support> weakSupport = support_;
  events_ = connection_->onEvent([weakConnection, weakSupport](const xcb_generic_event_t &event) {
    auto x11 = weakConnection.lock();
    auto support = weakSupport.lock();
    if (!x11 || !support)
      return;
    // The top bit only marks an event that a client sent with SendEvent; masked off, both kinds
    // compare alike.
    const auto type = event.response_type & 0x7F;
    bool again = false;
    if (type == XCB_PROPERTY_NOTIFY) {
      const auto &notify = reinterpret_cast<const xcb_property_notify_event_t &>(event);
      again = notify.window == x11->root() &&
              (notify.atom == x11->atom("_NET_SUPPORTED") || notify.atom == x11->atom("_NET_SUPPORTING_WM_CHECK"));
    } else if (type == XCB_DESTROY_NOTIFY) {
      const auto &destroyed = reinterpret_cast<const xcb_destroy_notify_event_t &>(event);
      again = support->checkWindow != XCB_NONE && destroyed.window == support->checkWindow;
    }
    if (!again)
      return;
    // Read after the events already queued, not from inside the handler.
    x11->post([weakConnection, support](xcb_connection_t &x) {
      if (auto still = weakConnection.lock())
        support->read(*still, x);
    });
  });
  // Root events are selected before the first read, so a change that falls between the two still
  // arrives as an event and leads to a new read. The call waits, which is why capturing this is
  // fine here.
  connection_->call<void>([this](xcb_connection_t &x) {
    connection_->selectRootEvents(XCB_EVENT_MASK_PROPERTY_CHANGE);
    support_->read(*connection_, x);
  });
}

// Taking the lock waits for a callback that is running, and the emptied function keeps a read
// still in the queue from calling into an owner that has gone.
X11DesktopCommands::~X11DesktopCommands() { onShowDesktopChange({}); }

void X11DesktopCommands::onShowDesktopChange(std::function<void()> changed) {
  std::lock_guard guard(support_->changedLock);
  support_->changed = std::move(changed);
}

std::optional<std::string> X11DesktopCommands::showDesktopUnavailableReason() const {
  if (support_->showsDesktop.load())
    return std::nullopt;
  return std::string(noWindowManager);
}

bool X11DesktopCommands::toggleShowingDesktop() {
  // Tested on the caller's thread; true from here on means the request was queued, not that the
  // window manager acted on it.
  if (connection_->isLost() || !support_->showsDesktop.load())
    return false;
  connection_->post([connection = connection_](xcb_connection_t &x) {
    const xcb_atom_t showing = connection->atom("_NET_SHOWING_DESKTOP");
    if (showing == XCB_ATOM_NONE)
      return;
    // A property that is missing or empty counts as not showing, so the message then asks to show
    // the desktop.
    std::uint32_t current = 0;
    auto cookie = xcb_get_property(&x, 0, connection->root(), showing, XCB_ATOM_CARDINAL, 0, 1);
    if (auto *reply = xcb_get_property_reply(&x, cookie, nullptr)) {
      if (xcb_get_property_value_length(reply) >= 4)
        current = *static_cast<const std::uint32_t *>(xcb_get_property_value(reply));
      std::free(reply);
    }
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = connection->root();
    message.type = showing;
    // Asks for the opposite of the state just read: 1 becomes 0, 0 becomes 1.
    message.data.data32[0] = current ? 0 : 1;
    // EWMH requests go to the root window with these two masks, which is how the window manager,
    // holding the redirect there, receives them.
    xcb_send_event(&x, 0, connection->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
  });
  return true;
}

bool X11DesktopCommands::pressPrintKey() {
  if (connection_->isLost())
    return false;
  connection_->post([](xcb_connection_t &x) {
    // Built anew for each press, so the keycode fits the keyboard mapping of that moment.
    std::unique_ptr<xcb_key_symbols_t, void (*)(xcb_key_symbols_t *)> symbols(xcb_key_symbols_alloc(&x),
                                                                              xcb_key_symbols_free);
    if (!symbols)
      return;
    // The list is the caller's to free and ends with XCB_NO_SYMBOL, so that value in first place
    // means no key carries Print.
    xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols.get(), XK_Print);
    if (!codes)
      return;
    const xcb_keycode_t code = codes[0];
    std::free(codes);
    if (code == XCB_NO_SYMBOL)
      return;
    // Press and release go together; without the release the server would hold the key as down.
    xcb_test_fake_input(&x, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(&x, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  });
  return true;
}

} // namespace vesk::platform

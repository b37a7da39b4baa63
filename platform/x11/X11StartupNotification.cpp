/*
 * Announces and ends startup sequences as text broadcast on the root window. An announcement is
 * queued on the connection's thread while an empty change to a property of a hidden window is
 * sent; the notification that comes back brings the server's time, from which the id is made. A
 * second posted step then broadcasts "new" and answers the id, and `end` broadcasts "remove"
 * without an answer. Posted work holds the shared state itself and so can run after this object
 * has gone, while the connection's handlers hold it weakly.
 */
#include "platform/x11/X11StartupNotification.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>

namespace vesk::platform {

namespace {

// A value that holds a space, a quote or a backslash is quoted, its quotes
// and backslashes escaped; others go as they are.
std::string quotedValue(const std::string &value) {
  // An empty value is quoted too, so that it reads `ID=""`. `0` stays as it is, and `Window Log`
  // gains quotes for its space.
  if (!value.empty() && value.find_first_of(" \"\\") == std::string::npos)
    return value;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\')
      quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// `text` cut to at most `most` bytes, before a UTF-8 continuation byte
// never after one; a zero byte would end the message early, so the text
// stops there too.
std::string cutAt(const std::string &text, std::size_t most) {
  std::size_t end = std::min({text.size(), most, std::strlen(text.c_str())});
  // `text[end]` is the first byte left out. If it continues a character, the cut moves back to
  // that character's first byte and drops it whole: "aé" (61 C3 A9) cut at 2 finds A9, steps to 1
  // and gives "a".
  if (end < text.size())
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
  return text.substr(0, end);
}

} // namespace

std::string startupNotificationMessage(std::string_view kind,
                                       const std::vector<std::pair<std::string, std::string>> &values) {
  std::string message(kind);
  message += ":";
  for (const auto &[key, value] : values)
    message += " " + key + "=" + quotedValue(value);
  return message;
}

std::vector<std::string> startupNotificationPieces(const std::string &message) {
  // The ending zero byte is added before the cut, so a text of 20 bytes makes 21 and takes a
  // second piece, and an empty one still makes one.
  std::string whole = message;
  whole.push_back('\0');
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < whole.size(); at += 20) {
    std::string piece = whole.substr(at, 20);
    // `broadcast` copies 20 bytes out of each piece, so a shorter last one would be read past its
    // end.
    piece.resize(20, '\0');
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// The connection thread's: the host's window, and the announcements
// waiting for the server's time, in the order their property changes
// were sent (the server answers them in that order).
struct X11StartupNotification::State {
  struct Waiting {
    std::string name;
    std::string applicationId;
    Announced announced;
  };
  // Made by the first announcement that gets this far. While it is XCB_NONE, events are ignored
  // and `end` sends nothing.
  xcb_window_t window = XCB_NONE;
  xcb_atom_t stamp = XCB_ATOM_NONE;
  // Matched by position alone: the next change of `stamp` belongs to the front entry, since the
  // event names no announcement.
  std::deque<Waiting> waiting;
  // Raised before use, so the first id holds 1. It keeps two ids apart when the server gives both
  // the same time.
  std::uint64_t sequences = 0;

  // Sends `message` to every client that listens on the root window.
  static void broadcast(XcbConnection &connection, xcb_connection_t &x, xcb_window_t from,
                        const std::string &message) {
    const xcb_atom_t begin = connection.atom("_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = connection.atom("_NET_STARTUP_INFO");
    if (begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE)
      return;
    bool first = true;
    for (const auto &piece : startupNotificationPieces(message)) {
      xcb_client_message_event_t event{};
      event.response_type = XCB_CLIENT_MESSAGE;
      event.format = 8;
      event.window = from;
      // Only the first piece has the beginning type, which tells a listener to start afresh: a
      // text of 45 bytes goes as one `begin` and two `more`.
      event.type = first ? begin : more;
      std::memcpy(event.data.data8, piece.data(), 20);
      // The mask picks the receivers: clients that selected property changes on the root window.
      // Nothing is flushed here, as the connection does that after its batch of posted work.
      xcb_send_event(&x, 0, connection.root(), XCB_EVENT_MASK_PROPERTY_CHANGE,
                     reinterpret_cast<const char *>(&event));
      first = false;
    }
  }

  void failAll(const std::string &why) {
    // The list is taken out before any callback runs; a moved-from deque has no promised content,
    // hence the `clear`.
    auto answering = std::move(waiting);
    waiting.clear();
    for (auto &each : answering)
      each.announced(core::Unexpected(why));
  }
};

X11StartupNotification::X11StartupNotification(std::shared_ptr<XcbConnection> connection)
    : connection_(std::move(connection)), state_(std::make_shared<State>()) {
  // The connection stores these handlers, so a strong reference to it in one would make it keep
  // itself alive.
  std::weak_ptr<XcbConnection> weakConnection = connection_;
  std::weak_ptr<State> weakState = state_;
  events_ = connection_->onEvent([weakConnection, weakState](const xcb_generic_event_t &event) {
    // The top bit only marks an event that a client sent; the rest is the type.
    if ((event.response_type & 0x7F) != XCB_PROPERTY_NOTIFY)
      return;
    auto state = weakState.lock();
    const auto &notify = reinterpret_cast<const xcb_property_notify_event_t &>(event);
    // Events for the connection's other services come through here as well. A deletion of the
    // property does not count, and the check for an empty queue guards `front` below.
    if (!state || state->window == XCB_NONE || notify.window != state->window || notify.atom != state->stamp ||
        notify.state != XCB_PROPERTY_NEW_VALUE || state->waiting.empty())
      return;
    auto waiting = std::move(state->waiting.front());
    state->waiting.pop_front();
    // Process 4321, first sequence, server time 98765: "vesk-nimbo-4321-1_TIME98765".
    const std::string id = "vesk-nimbo-" + std::to_string(::getpid()) + "-" + std::to_string(++state->sequences) +
                           "_TIME" + std::to_string(notify.time);
    auto x11 = weakConnection.lock();
    if (!x11)
      return waiting.announced(core::Unexpected(std::string("the display is closed")));
    // Sent as posted work, which the connection flushes behind it.
    x11->post([weakConnection, window = state->window, id, waiting = std::move(waiting)](xcb_connection_t &x) {
      auto open = weakConnection.lock();
      if (!open)
        return waiting.announced(core::Unexpected(std::string("the display is closed")));
      // The cut comes before the quoting, so escapes can take a value past the limit: 200 quote
      // characters go out as 402 bytes.
      std::vector<std::pair<std::string, std::string>> values{
          {"ID", id}, {"NAME", cutAt(waiting.name, maximumNameBytes)}, {"SCREEN", std::to_string(open->screenNumber())}};
      if (!waiting.applicationId.empty())
        values.emplace_back("APPLICATION_ID", cutAt(waiting.applicationId, maximumNameBytes));
      State::broadcast(*open, x, window, startupNotificationMessage("new", values));
      // Answered after the broadcast, so an `end` called with this id posts its "remove" behind
      // the "new".
      waiting.announced(id);
    });
  });
  // After a loss no property change comes back, so those still waiting are answered here.
  lost_ = connection_->onLost([weakState] {
    if (auto state = weakState.lock())
      state->failAll("the display has gone");
  });
}

X11StartupNotification::~X11StartupNotification() {
  events_ = {};
  lost_ = {};
  if (connection_->isLost())
    return;
  // Captures the state, not `this`, which may be gone when the work runs. Announcements posted
  // earlier have run by then, so theirs are among those failed.
  connection_->post([state = state_](xcb_connection_t &x) {
    if (state->window != XCB_NONE)
      xcb_destroy_window(&x, state->window);
    state->failAll("the host is stopping");
  });
}

void X11StartupNotification::announce(std::string name, std::string applicationId, Announced announced) {
  if (connection_->isLost())
    return announced(core::Unexpected(std::string("the display has gone")));
  connection_->post([connection = std::weak_ptr<XcbConnection>(connection_), state = state_, name = std::move(name),
                     applicationId = std::move(applicationId),
                     announced = std::move(announced)](xcb_connection_t &x) mutable {
    auto x11 = connection.lock();
    if (!x11 || x11->isLost())
      return announced(core::Unexpected(std::string("the display has gone")));
    // Refused before the property is touched: a change without an entry in the queue would give
    // its time to another announcement. With 16 waiting, the 17th is turned away.
    if (state->waiting.size() >= maximumWaiting)
      return announced(core::Unexpected(std::string("the display has not given its time to the announcements "
                                                    "before")));
    if (state->window == XCB_NONE) {
      state->stamp = x11->atom("_VESK_NIMBO_STARTUP_TIME");
      const xcb_window_t window = xcb_generate_id(&x);
      // The values follow the order of the mask's bits: override-redirect first, then the event
      // mask, without which no PropertyNotify would come.
      const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
      xcb_create_window(&x, XCB_COPY_FROM_PARENT, window, x11->root(), -100, -100, 1, 1, 0,
                        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                        XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
      state->window = window;
    }
    // An empty append changes nothing but is a change all the same: the
    // server's PropertyNotify carries its time.
    xcb_change_property(&x, XCB_PROP_MODE_APPEND, state->window, state->stamp, XCB_ATOM_STRING, 8, 0, nullptr);
    // Queued after the request but in time for its answer, since events are dispatched on this
    // same thread once the posted batch is done.
    state->waiting.push_back({std::move(name), std::move(applicationId), std::move(announced)});
  });
}

void X11StartupNotification::end(std::string id) {
  if (connection_->isLost())
    return;
  connection_->post([connection = std::weak_ptr<XcbConnection>(connection_), state = state_,
                     id = std::move(id)](xcb_connection_t &x) {
    auto x11 = connection.lock();
    // Without a window nothing has been announced here, so there is no sequence to end.
    if (!x11 || state->window == XCB_NONE)
      return;
    State::broadcast(*x11, x, state->window, startupNotificationMessage("remove", {{"ID", id}}));
  });
}

} // namespace vesk::platform

/*
 * Synthesizes keyboard, pointer and scroll input on an X server through its XTest extension. The
 * creators check and build plain values; posting folds the fractions of pointer motions into whole
 * pixels, then hands the event to the connection, where `send` turns it into fake input. Keys go
 * from macOS code to keysym to the server's keycode, and a bit set under a lock tells the creators
 * which codes can be typed. Posting to a process first activates its window. The object must have
 * a shared owner, as `start` gives it, because posted work refers to it weakly.
 */
#include "platform/input/X11InputEvents.h"

#include <array>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <X11/keysym.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include "platform/x11/X11ClientProcess.h"

namespace vesk::platform {

namespace {

// XCB allocates replies with malloc, so they must go back through free; the default deleter's
// delete would be undefined here.
struct X11InputReplyFree {
  void operator()(void *pointer) const { std::free(pointer); }
};
template <class Reply>
using X11InputReply = std::unique_ptr<Reply, X11InputReplyFree>;

// Also the value the table below is filled with, so a code left out of its list reads as having no
// key.
constexpr std::uint16_t noKeysym = 0;

// macOS virtual key codes (the positions of an ANSI keyboard) to the keysym
// of the key at that place on a US keyboard, unshifted: Shift comes from the
// flags. Codes without an entry have no key on X (the sound and media keys,
// which the sound service takes) or none the host sends.
constexpr std::array<std::uint32_t, 128> macKeysyms = [] {
  // Zeroed first: code 10, for one, has no entry and stays without a key. The table is built at
  // compile time, so an entry with a code of 128 or more fails to compile instead of writing past
  // the end.
  std::array<std::uint32_t, 128> table{};
  const std::pair<std::uint16_t, std::uint32_t> entries[] = {
      {0, XK_a},          {1, XK_s},           {2, XK_d},          {3, XK_f},           {4, XK_h},
      {5, XK_g},          {6, XK_z},           {7, XK_x},          {8, XK_c},           {9, XK_v},
      {11, XK_b},         {12, XK_q},          {13, XK_w},         {14, XK_e},          {15, XK_r},
      {16, XK_y},         {17, XK_t},          {18, XK_1},         {19, XK_2},          {20, XK_3},
      {21, XK_4},         {22, XK_6},          {23, XK_5},         {24, XK_equal},      {25, XK_9},
      {26, XK_7},         {27, XK_minus},      {28, XK_8},         {29, XK_0},          {30, XK_bracketright},
      {31, XK_o},         {32, XK_u},          {33, XK_bracketleft}, {34, XK_i},        {35, XK_p},
      {36, XK_Return},    {37, XK_l},          {38, XK_j},         {39, XK_apostrophe}, {40, XK_k},
      {41, XK_semicolon}, {42, XK_backslash},  {43, XK_comma},     {44, XK_slash},      {45, XK_n},
      {46, XK_m},         {47, XK_period},     {48, XK_Tab},       {49, XK_space},      {50, XK_grave},
      {51, XK_BackSpace}, {53, XK_Escape},
      // Command alone acts as Control, as it does as a modifier.
      {55, XK_Control_L}, {56, XK_Shift_L},    {57, XK_Caps_Lock}, {58, XK_Alt_L},      {59, XK_Control_L},
      {60, XK_Shift_R},   {61, XK_Alt_R},      {62, XK_Control_R}, {64, XK_F17},        {65, XK_KP_Decimal},
      {67, XK_KP_Multiply}, {69, XK_KP_Add},   {75, XK_KP_Divide}, {76, XK_KP_Enter},   {78, XK_KP_Subtract},
      {79, XK_F18},       {80, XK_F19},        {81, XK_KP_Equal},  {82, XK_KP_0},       {83, XK_KP_1},
      {84, XK_KP_2},      {85, XK_KP_3},       {86, XK_KP_4},      {87, XK_KP_5},       {88, XK_KP_6},
      {89, XK_KP_7},      {90, XK_F20},        {91, XK_KP_8},      {92, XK_KP_9},       {96, XK_F5},
      {97, XK_F6},        {98, XK_F7},         {99, XK_F3},        {100, XK_F8},        {101, XK_F9},
      {103, XK_F11},      {105, XK_F13},       {106, XK_F16},      {107, XK_F14},       {109, XK_F10},
      {111, XK_F12},      {113, XK_F15},
      // Help sits where a PC keyboard has Insert.
      {114, XK_Insert},   {115, XK_Home},      {116, XK_Prior},    {117, XK_Delete},    {118, XK_F4},
      {119, XK_End},      {120, XK_F2},        {121, XK_Next},     {122, XK_F1},        {123, XK_Left},
      {124, XK_Right},    {125, XK_Down},      {126, XK_Up},
  };
  for (auto [code, keysym] : entries)
    table[code] = keysym;
  return table;
}();

// Pressed in this order before a key, released in the reverse order.
struct ModifierKey {
  // A mask, not a single flag: one matching bit is enough to press the key.
  std::uint64_t flags;
  std::uint32_t keysym;
};
// Control and Command share an entry, so an event that carries both presses Control once.
constexpr ModifierKey modifierKeys[] = {
    {eventFlags::control | eventFlags::command, XK_Control_L},
    {eventFlags::alternate, XK_Alt_L},
    {eventFlags::shift, XK_Shift_L},
};

// Rounds to the nearest pixel and clamps before narrowing, because the request carries 16-bit
// coordinates: 40000.4 becomes 32767 instead of wrapping to a negative place. The caller must rule
// out NaN and infinity first.
std::int16_t inputRootCoordinate(double value) {
  const double rounded = std::lround(value);
  return static_cast<std::int16_t>(std::clamp(rounded, double{std::numeric_limits<std::int16_t>::min()},
                                              double{std::numeric_limits<std::int16_t>::max()}));
}

// What `detail` means depends on the type: the keycode for a key, the button number for a button,
// and for a motion 0 for an absolute place or 1 for a distance. The time is a delay, and
// XCB_CURRENT_TIME is 0, so the server does not wait.
void xtestFakeInput(xcb_connection_t &connection, std::uint8_t type, std::uint8_t detail, xcb_window_t root = XCB_NONE,
               std::int16_t x = 0, std::int16_t y = 0) {
  xcb_test_fake_input(&connection, type, detail, XCB_CURRENT_TIME, root, x, y, 0);
}

// Reads a property that is a list of 32-bit values, at most the first 4096. A failed request, an
// absent property and one of another format all give an empty list, which callers treat as nothing
// known.
std::vector<std::uint32_t> inputWindowCardinals(xcb_connection_t &connection, xcb_window_t window, xcb_atom_t property,
                                           xcb_atom_t type) {
  X11InputReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      &connection, xcb_get_property(&connection, 0, window, property, type, 0, 4096), nullptr));
  if (!reply || reply->format != 32)
    return {};
  const auto *values = static_cast<const std::uint32_t *>(xcb_get_property_value(reply.get()));
  // The length is in bytes, so 12 bytes are 3 values. They are copied out because the reply is
  // freed on return.
  return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

} // namespace

// The range check has to come first: a code of 128 or more would index past the table.
std::optional<std::uint32_t> x11KeysymForMacKeyCode(std::uint16_t keyCode) {
  if (keyCode >= macKeysyms.size() || macKeysyms[keyCode] == noKeysym)
    return std::nullopt;
  return macKeysyms[keyCode];
}

// Either sign is enough. An empty WAYLAND_DISPLAY counts as unset, while the session type must be
// exactly "wayland". A working X connection does not settle the question, since XWayland offers
// one inside a Wayland session.
bool isWaylandSession(const EnvironmentLookup &environment) {
  const char *waylandDisplay = environment("WAYLAND_DISPLAY");
  const char *sessionType = environment("XDG_SESSION_TYPE");
  return (waylandDisplay && *waylandDisplay) || (sessionType && std::strcmp(sessionType, "wayland") == 0);
}

// The connection is read from the member because the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so `monitors_` has to be declared
// before `connection_`.
X11InputEvents::X11InputEvents(std::shared_ptr<X11Monitors> monitors)
    : monitors_(std::move(monitors)), connection_(monitors_->connection()) {}

X11InputEvents::~X11InputEvents() {
  // Cancelled before the key symbols are freed, since `handle` uses them.
  events_.cancel();
  // Posted work holds the service only weakly, so none can run once the
  // last owner is gone; the key symbols are freed here, wherever that is.
  if (keySymbols_)
    xcb_key_symbols_free(keySymbols_);
}

std::shared_ptr<X11InputEvents> X11InputEvents::start(std::shared_ptr<X11Monitors> monitors) {
  std::shared_ptr<X11InputEvents> service(new X11InputEvents(std::move(monitors)));
  // The callback outlives this function, so it holds the service weakly. A strong hold would keep
  // the service alive and its destructor, which cancels the callback, would not run.
  std::weak_ptr<X11InputEvents> weak = service;
  service->events_ = service->connection_->onEvent([weak](const xcb_generic_event_t &event) {
    if (auto self = weak.lock())
      self->handle(event);
  });
  service->waylandSession_ = isWaylandSession();
  // The lambda refers to a local, so this relies on `call` returning after the work is done. It
  // also means that the XTest flag and the typable keys are set before a caller gets the service.
  service->connection_->call<void>([&](xcb_connection_t &connection) { service->readServer(connection); });
  return service;
}

void X11InputEvents::readServer(xcb_connection_t &connection) {
  const auto *xtest = xcb_get_extension_data(&connection, &xcb_test_id);
  hasXTest_ = xtest && xtest->present;
  // Must precede the refresh: without key symbols `keycodeFor` finds nothing, and every key would
  // be marked as one that cannot be typed.
  keySymbols_ = xcb_key_symbols_alloc(&connection);
  refreshTypableKeys(connection);
}

// The place is in root window coordinates; `askPointer` shifts it to the primary display's origin.
std::optional<std::pair<int, int>> X11InputEvents::queryPointer(xcb_connection_t &connection) {
  X11InputReply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(&connection, xcb_query_pointer(&connection, connection_->root()), nullptr));
  if (!reply)
    return std::nullopt;
  return std::pair<int, int>{reply->root_x, reply->root_y};
}

// Two 64-bit words cover the 128 codes: Left, code 123, is bit 59 of the second word. The words
// are gathered in locals and stored under the lock, so the slow lookups do not hold up
// `createKeyboardEvent` and it cannot see a half-built set.
void X11InputEvents::refreshTypableKeys(xcb_connection_t &) {
  std::uint64_t typable[2] = {0, 0};
  for (std::uint16_t code = 0; code < macKeysyms.size(); ++code)
    if (macKeysyms[code] != noKeysym && keycodeFor(macKeysyms[code]))
      typable[code / 64] |= std::uint64_t{1} << (code % 64);
  std::lock_guard guard(lock_);
  typable_[0] = typable[0];
  typable_[1] = typable[1];
}

void X11InputEvents::handle(const xcb_generic_event_t &event) {
  // The top bit marks an event that a client sent with SendEvent; without the mask such an event
  // would not match its type.
  const std::uint8_t type = event.response_type & 0x7f;
  if (type != XCB_MAPPING_NOTIFY || !keySymbols_)
    return;
  // A copy, because the refresh takes a pointer to a mutable event and this one is const.
  auto mapping = reinterpret_cast<const xcb_mapping_notify_event_t &>(event);
  xcb_refresh_keyboard_mapping(keySymbols_, &mapping);
  // The new mapping is read when the keys are next looked up.
  std::weak_ptr<X11InputEvents> weak = weak_from_this();
  // Until this work runs, the creators go by the old set. `sendKey` looks the keycode up again, so
  // a key that vanished in between sends nothing.
  connection_->post([weak](xcb_connection_t &connection) {
    if (auto self = weak.lock())
      self->refreshTypableKeys(connection);
  });
}

// The list of keycodes ends with XCB_NO_SYMBOL, so that value in first place means that no key
// bears the keysym. Otherwise the first keycode is used. The list is the caller's to free, which
// the reply holder does.
std::optional<std::uint8_t> X11InputEvents::keycodeFor(std::uint32_t keysym) {
  if (!keySymbols_)
    return std::nullopt;
  X11InputReply<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(keySymbols_, keysym));
  if (!codes || codes.get()[0] == XCB_NO_SYMBOL)
    return std::nullopt;
  return codes.get()[0];
}

bool X11InputEvents::connected() const { return !connection_->isLost(); }

// Relaxed order is enough, as the flag announces no other data to the reading thread.
bool X11InputEvents::canPost() const { return hasXTest_.load(std::memory_order_relaxed) && connected(); }

// Stricter than `canPost`: in a Wayland session events can still be made and posted to the X
// server, yet this answers false. It uses the session kind found at start; the overload looks at
// the environment it is given.
bool X11InputEvents::trusted() const { return canPost() && !waylandSession_; }

bool X11InputEvents::trusted(const EnvironmentLookup &environment) const {
  return canPost() && !isWaylandSession(environment);
}

// Nothing is made for a source. The state is ignored here, and the one given to a creator is
// merely recorded in the event: `send` does not look at it.
bool X11InputEvents::createEventSource(EventSourceState) { return connected(); }

std::optional<InputEvent> X11InputEvents::createKeyboardEvent(std::optional<EventSourceState> source,
                                                              std::uint16_t keyCode, bool keyDown) {
  // The size check also guards the bit set below, where code 128 would ask for a third word.
  if (!canPost() || keyCode >= macKeysyms.size())
    return std::nullopt;
  {
    std::lock_guard guard(lock_);
    if (!(typable_[keyCode / 64] & (std::uint64_t{1} << (keyCode % 64))))
      return std::nullopt;
  }
  InputEvent event;
  event.body = KeyboardEvent{keyCode, keyDown};
  event.source = source;
  return event;
}

// The button number is kept in the event, but `send` chooses the X button by the type: 1 for left,
// 3 for right.
std::optional<InputEvent> X11InputEvents::createMouseEvent(std::optional<EventSourceState> source,
                                                           MouseEventType type, EventLocation location,
                                                           std::uint32_t button) {
  if (!canPost())
    return std::nullopt;
  InputEvent event;
  event.body = MouseEvent{type, button};
  event.source = source;
  event.location = location;
  return event;
}

std::optional<InputEvent> X11InputEvents::createScrollWheelEvent(std::optional<EventSourceState> source,
                                                                 ScrollUnit unit, std::uint32_t wheelCount,
                                                                 std::int32_t wheel1, std::int32_t wheel2,
                                                                 std::int32_t wheel3) {
  if (!canPost())
    return std::nullopt;
  InputEvent event;
  event.body = ScrollWheelEvent{unit, wheelCount, wheel1, wheel2, wheel3};
  event.source = source;
  return event;
}

std::optional<InputEvent> X11InputEvents::createSystemDefinedEvent(std::int16_t, std::int64_t, std::int64_t) {
  // X has no such events: a media, sound or brightness key made here would
  // reach nothing, and its caller would report it sent.
  return std::nullopt;
}

std::optional<EventLocation> X11InputEvents::askPointer() {
  // Shared with the query because the wait below may give up first; a query that runs later still
  // needs a promise to fill.
  auto answer = std::make_shared<std::promise<std::optional<EventLocation>>>();
  auto location = answer->get_future();
  std::weak_ptr<X11InputEvents> weak = weak_from_this();
  auto query = [answer, weak, monitors = monitors_](xcb_connection_t &connection) {
    auto self = weak.lock();
    auto place = self ? self->queryPointer(connection) : std::nullopt;
    if (!place) {
      answer->set_value(std::nullopt);
      return;
    }
    // With the primary display at (1920, 0), a pointer at root (2000, 50) is reported as (80, 50).
    // `moveTo` adds the same origin back.
    const auto [originX, originY] = monitors->primaryOrigin();
    answer->set_value(EventLocation{static_cast<double>(place->first - originX),
                                    static_cast<double>(place->second - originY)});
  };
  // On the connection thread a posted query could not run while this function blocks that very
  // thread, so the wait would end at its limit with no answer.
  if (connection_->isConnectionThread())
    connection_->call<void>(query);
  else
    connection_->post(query);
  if (location.wait_for(pointerQueryLimit) != std::future_status::ready)
    return std::nullopt;
  return location.get();
}

std::optional<InputEvent> X11InputEvents::createPointerMotionEvent(std::optional<EventSourceState> source,
                                                                   double dx, double dy) {
  if (!canPost() || !isPointerMotion(dx, dy))
    return std::nullopt;
  InputEvent event;
  event.body = PointerMotionEvent{dx, dy};
  event.source = source;
  return event;
}

std::optional<InputEvent> X11InputEvents::createNullEvent(std::optional<EventSourceState> source) {
  // Reading the pointer does not need XTest, so a live connection suffices where the other
  // creators ask `canPost`.
  if (!connected())
    return std::nullopt;
  auto where = askPointer();
  if (!where)
    return std::nullopt;
  InputEvent event;
  event.body = NullEvent{};
  event.source = source;
  event.location = *where;
  return event;
}

// Passes other events through unchanged and replaces a motion by its whole pixels, keeping the
// rest for the next one. Three motions of 0.4 along x give nothing at 0.4 and 0.8, then one pixel
// at 1.2, with 0.2 left over. The remainders have no lock, so the posting calls must come from one
// thread.
std::optional<InputEvent> X11InputEvents::carryMotion(const InputEvent &event) {
  const auto *motion = std::get_if<PointerMotionEvent>(&event.body);
  if (!motion)
    return event;
  // Within (-1, 1) before, so the whole part stays within the 16 bits that
  // a motion was made within.
  motionRemainderX_ += motion->dx;
  motionRemainderY_ += motion->dy;
  // Truncation works towards zero, so both directions behave alike: -1.5 moves by -1 and keeps
  // -0.5.
  const double wholeX = std::trunc(motionRemainderX_);
  const double wholeY = std::trunc(motionRemainderY_);
  motionRemainderX_ -= wholeX;
  motionRemainderY_ -= wholeY;
  // One axis with a whole pixel is enough to send; the other then goes as 0 and keeps its
  // fraction.
  if (wholeX == 0 && wholeY == 0)
    return std::nullopt;
  InputEvent whole = event;
  whole.body = PointerMotionEvent{wholeX, wholeY};
  return whole;
}

void X11InputEvents::postToSystem(const InputEvent &posted) {
  // Done before the event is handed over, so the fractions add up in posting order and a motion
  // below one pixel costs the connection nothing.
  auto event = carryMotion(posted);
  if (!event)
    return;
  // Pointer input needs nothing of the connection thread's own state, so the
  // caller writes it itself when the connection is idle: the joystick's
  // tick then costs no wake-up of that thread.
  const bool pointer = std::holds_alternative<MouseEvent>(event->body) ||
                       std::holds_alternative<PointerMotionEvent>(event->body);
  // Keys and scrolls must not take this path, since they use the key symbols and scroll remainders
  // that belong to the connection thread. When the write is declined, the event is still intact
  // and is moved into the posted work below.
  if (pointer && connection_->writeNow([this, &event](xcb_connection_t &connection) { send(connection, *event); }))
    return;
  std::weak_ptr<X11InputEvents> weak = weak_from_this();
  connection_->post([weak, event = std::move(*event)](xcb_connection_t &connection) {
    if (auto self = weak.lock())
      self->send(connection, event);
  });
}

void X11InputEvents::postToProcess(pid_t processIdentifier, const InputEvent &posted) {
  auto event = carryMotion(posted);
  if (!event)
    return;
  std::weak_ptr<X11InputEvents> weak = weak_from_this();
  // Activation and sending form one piece of posted work, so other posted work cannot run between
  // them. If the process has no window, the event is dropped.
  connection_->post([weak, event = std::move(*event), processIdentifier](xcb_connection_t &connection) {
    if (auto self = weak.lock())
      self->activateWindowOf(connection, processIdentifier, [&] { self->send(connection, event); });
  });
}

void X11InputEvents::bringForward(pid_t processIdentifier, std::function<void()> done) {
  std::weak_ptr<X11InputEvents> weak = weak_from_this();
  // `done` runs on the connection thread after the attempt, also when no window was found or the
  // service has gone, so it says nothing about success. It must not be empty: calling an empty
  // function throws.
  connection_->post([weak, processIdentifier, done = std::move(done)](xcb_connection_t &connection) {
    if (auto self = weak.lock())
      self->activateWindowOf(connection, processIdentifier, [] {});
    done();
  });
}

void X11InputEvents::activateWindowOf(xcb_connection_t &connection, pid_t processIdentifier,
                                      const std::function<void()> &then) {
  const xcb_window_t root = connection_->root();
  const xcb_atom_t activeAtom = connection_->atom("_NET_ACTIVE_WINDOW");
  const auto activeWindow = [&]() -> xcb_window_t {
    auto active = inputWindowCardinals(connection, root, activeAtom, XCB_ATOM_WINDOW);
    return active.empty() ? xcb_window_t{XCB_WINDOW_NONE} : active[0];
  };

  // The process's topmost managed window; the stacking list is bottom to top.
  auto clients =
      inputWindowCardinals(connection, root, connection_->atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
  // A window manager may not keep the stacking list. The plain list is in order of first mapping,
  // so the last match below is then the newest window instead of the topmost.
  if (clients.empty())
    clients = inputWindowCardinals(connection, root, connection_->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  const xcb_atom_t pidAtom = connection_->atom("_NET_WM_PID");
  // The requests all go out before the first reply is awaited, which costs about one round trip
  // instead of one for each window.
  std::vector<xcb_get_property_cookie_t> cookies;
  cookies.reserve(clients.size());
  for (auto window : clients)
    cookies.push_back(xcb_get_property(&connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1));
  xcb_window_t target = XCB_WINDOW_NONE;
  std::vector<xcb_window_t> unannounced;
  for (std::size_t index = 0; index < clients.size(); ++index) {
    X11InputReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(&connection, cookies[index], nullptr));
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4) {
      // There is no break: a later match replaces an earlier one, so the process's last window in
      // the list wins. The length check above ensures that there are 4 bytes to read.
      if (*static_cast<const std::uint32_t *>(xcb_get_property_value(reply.get())) ==
          static_cast<std::uint32_t>(processIdentifier))
        target = clients[index];
    } else {
      // Kept in list order and walked from the end below, and consulted only if no window
      // announced the wanted process.
      unannounced.push_back(clients[index]);
    }
  }
  // A window that does not say its process (xev's, xmessage's) is the one
  // whose client the server knows as that process.
  for (auto window = unannounced.rbegin(); target == XCB_WINDOW_NONE && window != unannounced.rend(); ++window)
    if (x11ClientProcess(connection, *window) == processIdentifier)
      target = *window;
  // A process without a window of its own gets nothing, as one that has gone.
  if (target == XCB_WINDOW_NONE)
    return;

  // A window that is already active needs neither the request nor the wait.
  if (activeWindow() != target) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = target;
    message.type = activeAtom;
    message.data.data32[0] = 2; // source: a pager, which window managers obey without focus-stealing checks
    message.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the root window with these masks, the message reaches the window manager, which
    // listens there; the window to activate is named inside it.
    xcb_send_event(&connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(&connection);
    // XTest input goes to the focus, so the window manager must have acted
    // first. It answers within milliseconds; the limit keeps a window
    // manager that ignores the request from stalling the connection.
    const auto giveUp = std::chrono::steady_clock::now() + activationLimit;
    while (activeWindow() != target && !connection_->isLost() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  then();
}

void X11InputEvents::send(xcb_connection_t &connection, const InputEvent &event) {
  // XCB shuts a connection down when a request belongs to an extension the server lacks, so this
  // check protects everything else that uses the connection.
  if (!hasXTest_.load(std::memory_order_relaxed))
    return;
  if (const auto *key = std::get_if<KeyboardEvent>(&event.body)) {
    const auto autorepeat = event.fields.find(eventFields::keyboardAutorepeat);
    sendKey(connection, *key, event.flags, autorepeat != event.fields.end() && autorepeat->second != 0);
  } else if (const auto *mouse = std::get_if<MouseEvent>(&event.body)) {
    // The pointer goes first so that a press or release lands at the event's own location; a plain
    // move needs nothing more.
    moveTo(connection, event.location);
    switch (mouse->type) {
    case MouseEventType::mouseMoved:
      break;
    case MouseEventType::leftMouseDown:
      xtestFakeInput(connection, XCB_BUTTON_PRESS, 1);
      break;
    case MouseEventType::leftMouseUp:
      xtestFakeInput(connection, XCB_BUTTON_RELEASE, 1);
      break;
    case MouseEventType::rightMouseDown:
      xtestFakeInput(connection, XCB_BUTTON_PRESS, 3);
      break;
    case MouseEventType::rightMouseUp:
      xtestFakeInput(connection, XCB_BUTTON_RELEASE, 3);
      break;
    }
  } else if (const auto *motion = std::get_if<PointerMotionEvent>(&event.body)) {
    // Detail 1: relative to where the server has the pointer.
    xtestFakeInput(connection, XCB_MOTION_NOTIFY, 1, XCB_NONE, static_cast<std::int16_t>(motion->dx),
                   static_cast<std::int16_t>(motion->dy));
  } else if (const auto *scroll = std::get_if<ScrollWheelEvent>(&event.body)) {
    sendScroll(connection, *scroll);
  }
  // A null event posts nothing; system-defined events (media and sound
  // keys) are the sound and session services', not X's.
}

void X11InputEvents::sendKey(xcb_connection_t &connection, const KeyboardEvent &key, std::uint64_t flags,
                             bool repeat) {
  const auto keysym = x11KeysymForMacKeyCode(key.keyCode);
  const auto keycode = keysym ? keycodeFor(*keysym) : std::nullopt;
  if (!keycode)
    return; // the mapping changed since the event was made
  // A release sends the key alone, as its press already let the modifiers go.
  if (!key.keyDown) {
    xtestFakeInput(connection, XCB_KEY_RELEASE, *keycode);
    return;
  }
  // Collected before anything is sent. A modifier that the mapping has no key for is left out, and
  // the key is still pressed.
  std::vector<std::uint8_t> modifiers;
  for (const auto &modifier : modifierKeys)
    if (flags & modifier.flags)
      if (auto code = keycodeFor(modifier.keysym))
        modifiers.push_back(*code);
  // The server drops a second press of a key it holds down, so a repeat is
  // a release and a press, as X's own autorepeat gives a client.
  if (repeat)
    xtestFakeInput(connection, XCB_KEY_RELEASE, *keycode);
  // With Control and Shift on "h", the server sees Control down, Shift down, "h" down, Shift up,
  // Control up. The release of "h" arrives with the key-up event.
  for (auto code : modifiers)
    xtestFakeInput(connection, XCB_KEY_PRESS, code);
  xtestFakeInput(connection, XCB_KEY_PRESS, *keycode);
  for (auto code = modifiers.rbegin(); code != modifiers.rend(); ++code)
    xtestFakeInput(connection, XCB_KEY_RELEASE, *code);
}

void X11InputEvents::click(xcb_connection_t &connection, std::uint8_t button, int times) {
  for (int index = 0; index < times; ++index) {
    xtestFakeInput(connection, XCB_BUTTON_PRESS, button);
    xtestFakeInput(connection, XCB_BUTTON_RELEASE, button);
  }
}

void X11InputEvents::sendScroll(xcb_connection_t &connection, const ScrollWheelEvent &scroll) {
  // Positive deltas scroll up (wheel 1) and left (wheel 2): X's buttons 4
  // and 6; negative ones down and right, buttons 5 and 7.
  const auto wheel = [&](std::int32_t delta, double &remainder, std::uint8_t positive, std::uint8_t negative) {
    // Lines are clicks as they stand. Pixels are summed for each axis until they fill a click: if
    // a click took 10 pixels, two deltas of 6 would give none and then one, with 2 carried on. The
    // remainder is settled before the bound below, so clicks cut off there are not made up later.
    std::int64_t clicks = delta;
    if (scroll.unit == ScrollUnit::pixel) {
      remainder += delta;
      clicks = static_cast<std::int64_t>(std::trunc(remainder / pixelsPerWheelClick));
      remainder -= static_cast<double>(clicks) * pixelsPerWheelClick;
    }
    // A line count is the caller's; a bound keeps a wild one from queueing
    // millions of clicks.
    clicks = std::clamp<std::int64_t>(clicks, -1000, 1000);
    // Zero clicks choose the negative button but send nothing, since the loop in `click` runs no
    // times.
    click(connection, clicks > 0 ? positive : negative, static_cast<int>(std::abs(clicks)));
  };
  // The wheel count decides which deltas are read: with a count of 1 a value in `wheel2` is
  // ignored.
  if (scroll.wheelCount >= 1)
    wheel(scroll.wheel1, pixelRemainderVertical_, 4, 5);
  if (scroll.wheelCount >= 2)
    wheel(scroll.wheel2, pixelRemainderHorizontal_, 6, 7);
}

void X11InputEvents::moveTo(xcb_connection_t &connection, EventLocation location) {
  // Rounding NaN or infinity to an integer has no defined result, so such a location leaves the
  // pointer where it is.
  if (!std::isfinite(location.x) || !std::isfinite(location.y))
    return;
  const auto [originX, originY] = monitors_->primaryOrigin();
  xtestFakeInput(connection, XCB_MOTION_NOTIFY, 0, connection_->root(), inputRootCoordinate(location.x + originX),
                 inputRootCoordinate(location.y + originY));
}

} // namespace vesk::platform

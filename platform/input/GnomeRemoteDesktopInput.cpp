#include "platform/input/GnomeRemoteDesktopInput.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <X11/keysym.h>
#include <gio/gio.h>

#include "core/Error.h"
#include "platform/dbus/GLibTimer.h"
#include "platform/input/X11InputEvents.h"

namespace vesk::platform {

namespace {

constexpr const char *managerInterface = "org.gnome.Mutter.RemoteDesktop";
constexpr const char *sessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";

// The evdev codes of the buttons the service takes.
constexpr std::int32_t leftButton = 0x110;
constexpr std::int32_t rightButton = 0x111;

// NotifyPointerAxis's flags.
constexpr std::uint32_t axisFinish = 1u << 0;
constexpr std::uint32_t axisContinuous = 1u << 3;
// A continuous scroll is finished once this long passes without one, so
// that a window that scrolls on (kinetically) after a motion does.
constexpr std::chrono::milliseconds scrollFinishAfter{100};
// Keys for a process wait at most this long for its window to come
// forward (the X connection waits half a second for the window manager).
constexpr std::chrono::milliseconds gateBound{1'000};

// A wild line count must not queue millions of steps.
constexpr std::int32_t maximumScrollSteps = 1000;

// Pressed in this order before a key, released in the reverse order.
struct ModifierKeysym {
  std::uint64_t flags;
  std::uint32_t keysym;
};
constexpr ModifierKeysym modifierKeysyms[] = {
    {eventFlags::control | eventFlags::command, XK_Control_L},
    {eventFlags::alternate, XK_Alt_L},
    {eventFlags::shift, XK_Shift_L},
    {eventFlags::super, XK_Super_L},
};

bool isGoneError(const DBusCallError &error) {
  // The session's object is gone: the user (or the compositor) ended it.
  return error.errorName == "org.freedesktop.DBus.Error.UnknownMethod" ||
         error.errorName == "org.freedesktop.DBus.Error.UnknownObject" ||
         error.errorName == "org.freedesktop.DBus.Error.UnknownInterface";
}

} // namespace

// One call to the session, as the main executor made it; a gate that
// holds the calls after it until a process's window came forward; or a
// mark, answered once the service answered every call sent before it.
struct RemoteDesktopCall {
  enum class Kind { keysym, button, axis, axisDiscrete, motion, gate, mark } kind = Kind::keysym;
  std::uint32_t value = 0;
  bool pressed = false;
  double dx = 0;
  double dy = 0;
  std::uint32_t flags = 0;
  // The gate's or the mark's number.
  std::uint64_t gate = 0;

  bool isRelease() const { return (kind == Kind::keysym || kind == Kind::button) && !pressed; }
};

namespace {

// Adds `newer`'s displacement to the waiting motion `sum`, held to the
// longer of `maximumSummedMotion` and `newer`'s own length: a single
// motion is never shortened, a stall never makes one longer.
void addMotion(RemoteDesktopCall &sum, const RemoteDesktopCall &newer) {
  sum.dx += newer.dx;
  sum.dy += newer.dy;
  const double bound = std::max(GnomeRemoteDesktopInput::maximumSummedMotion, std::hypot(newer.dx, newer.dy));
  if (const double length = std::hypot(sum.dx, sum.dy); length > bound) {
    sum.dx *= bound / length;
    sum.dy *= bound / length;
  }
}

} // namespace

struct GnomeRemoteDesktopInput::Shared {
  mutable std::mutex lock;
  bool onBus = false;
  bool ended = false;
  bool started = false;
  // Why the service's last session failed (a call refused or unanswered),
  // until a session starts again.
  std::optional<std::string> failure;
  std::uint64_t sessionsMade = 0;
  std::function<void()> onChange;

  void tell() const {
    std::function<void()> told;
    {
      std::lock_guard guard(lock);
      told = onChange;
    }
    if (told)
      told();
  }
};

namespace {

std::string leftTheBus() {
  return "GNOME's remote-desktop service (" + std::string(GnomeRemoteDesktopInput::serviceName) +
         ") left the session bus";
}

// Why the service failed the input, as a person reads it.
std::string failureSentence(const DBusCallError &error) {
  constexpr std::string_view service = "GNOME's remote-desktop service";
  if (error.failure == DBusCallFailure::refused)
    return std::string(service) + " refused the input: " + error.reason;
  return error.sentence(service, "take the input");
}

DesktopAnswer inputRefusal(std::string_view why) {
  return desktopRefusal(DesktopRefusalKind::unavailable, core::notAvailableSentence("Input", why));
}

} // namespace

// The session, on the bus thread alone.
struct GnomeRemoteDesktopInput::Session : std::enable_shared_from_this<Session> {
  // A session is made (CreateSession), started (Start), warmed up (the
  // warm-up's calls answered, and the seat's keyboard there where that
  // can be told) and then takes the input.
  enum class Phase { none, creating, starting, warming, started };

  std::shared_ptr<DBusBuses> buses;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<core::AnswerPoster> main;
  std::chrono::milliseconds idleBound{};
  std::chrono::milliseconds callBound{};
  std::chrono::milliseconds retrySpacing{};
  std::chrono::milliseconds keyboardBound{};
  std::chrono::milliseconds keyboardGrace{};
  std::function<Subscription(std::function<void(bool)>)> keyboardArrival;
  std::function<bool()> seatHasKeyboard;
  std::function<std::chrono::steady_clock::time_point()> now;

  Phase phase = Phase::none;
  // Each try at a session has its own number: an answer meant for an
  // earlier one is not this one's.
  std::uint64_t attempt = 0;
  std::string path;
  std::vector<unsigned> subscriptions;
  DBusConnection *subscribedOn = nullptr;
  GLibTimer idle;
  GLibTimer scrollFinish;
  // Whether the seat's keyboard was asked for, the wait for it, and the
  // bound of the wait.
  bool keyboardAsked = false;
  Subscription keyboardWaiter;
  GLibTimer keyboardWait;
  std::deque<RemoteDesktopCall> waiting;
  std::vector<std::uint64_t> openedGates;
  std::map<std::uint64_t, std::shared_ptr<GLibTimer>> gateBounds;
  // The calls sent and not answered yet, by number; the last number given;
  // whether one of them is a motion (the next waits, and newer ones
  // are added to it meanwhile); and the warm-up's calls still to send.
  std::set<std::uint64_t> unanswered;
  std::uint64_t lastSent = 0;
  bool motionUnanswered = false;
  // The buttons this session pressed and has not released.
  std::set<std::uint32_t> buttonsDown;
  std::deque<RemoteDesktopCall> warmUp;
  // The marks' answers by number, and the marks reached by the sending,
  // each with the last call sent before it.
  std::uint64_t marksMade = 0;
  std::map<std::uint64_t, DesktopAnswered> marks;
  // Whether input was taken since the last mark.
  bool inputSinceMark = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reached;
  // Sessions that failed in a row, and when the next may be made.
  unsigned failuresInARow = 0;
  std::chrono::steady_clock::time_point nextTry{};
  // The clipboard: whether the session follows it, how many owners it
  // took, and who waits for either.
  bool clipboardFollowed = false;
  std::uint64_t clipboardOwners = 0;
  std::vector<std::function<void(std::optional<std::uint64_t>)>> clipboardWatchers;
  struct OwnerWaiter {
    std::uint64_t mark;
    std::function<void(bool)> taken;
    std::shared_ptr<GLibTimer> bound;
  };
  std::vector<OwnerWaiter> ownerWaiters;
  unsigned nameSubscription = 0;
  unsigned busWatch = 0;

  DBusConnection *connection() const { return buses->session(); }
  GMainContext *context() { return buses->thread().context(); }

  DBusMethod sessionMethod(const char *member) const { return {std::string(serviceName), path, sessionInterface, member}; }

  // Started or warming up: the clipboard is followed from the start.
  bool live() const { return phase == Phase::warming || phase == Phase::started; }

  template <class Handler> DBusConnection::ReplyHandler weakHandler(Handler handler) {
    return [weak = weak_from_this(), handler = std::move(handler)](DBusConnection::Result result) mutable {
      if (auto self = weak.lock())
        handler(*self, std::move(result));
    };
  }

  // The service is there or not; one that came is a new service, whose
  // failures are not yet known. A compositor that leaves closes its
  // sessions first (their Closed, as the user's × does): that end was the
  // compositor's, not the user's, and its next instance takes input at once.
  void serviceChanged(bool there) {
    failuresInARow = 0;
    {
      std::lock_guard guard(shared->lock);
      const bool endedWithIt = !there && shared->ended;
      if (shared->onBus == there && !shared->failure && !endedWithIt)
        return;
      shared->onBus = there;
      shared->failure.reset();
      if (!there)
        shared->ended = false;
    }
    shared->tell();
  }

  void setStarted(bool started) {
    std::lock_guard guard(shared->lock);
    shared->started = started;
    if (started)
      ++shared->sessionsMade;
  }

  bool ended() const {
    std::lock_guard guard(shared->lock);
    return shared->ended;
  }

  // ---- The service on the bus ----

  void follow() {
    auto *bus = connection();
    if (!bus)
      return;
    nameSubscription = bus->subscribe(
        "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", "(sss)",
        [weak = weak_from_this()](const std::string &, const std::string &, GVariant *body) {
          const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
          g_variant_get(body, "(&s&s&s)", &name, &oldOwner, &newOwner);
          auto self = weak.lock();
          if (!self || std::string_view(name) != serviceName)
            return;
          // The compositor went (or came): a session it had is gone.
          self->release(false, leftTheBus());
          self->serviceChanged(*newOwner != '\0');
        },
        {std::string(serviceName)});
  }

  void watchBus() {
    busWatch = buses->watch(DBusBus::session, [weak = weak_from_this()](DBusConnection *connection) {
      auto self = weak.lock();
      if (!self)
        return;
      // The session went with the connection that made it.
      self->subscriptions.clear();
      self->subscribedOn = nullptr;
      self->release(false, leftTheBus());
      if (!connection) {
        self->serviceChanged(false);
        return;
      }
      self->follow();
      self->serviceChanged(connection->nameHasOwner(std::string(serviceName)));
    });
  }

  // ---- The session ----

  void unsubscribe() {
    if (auto *bus = connection(); bus && bus == subscribedOn)
      for (auto id : subscriptions)
        bus->unsubscribe(id);
    subscriptions.clear();
    subscribedOn = nullptr;
  }

  void answerMark(std::uint64_t number, DesktopAnswer answer) {
    auto found = marks.find(number);
    if (found == marks.end())
      return;
    auto answered = std::move(found->second);
    marks.erase(found);
    main->post([answered = std::move(answered), answer = std::move(answer)] { answered(answer); });
  }

  // What waits is dropped (a press, a release, a motion), and the marks
  // among it told why.
  void dropWaiting(std::string_view why) {
    for (const auto &call : std::exchange(waiting, {}))
      if (call.kind == RemoteDesktopCall::Kind::mark)
        answerMark(call.gate, inputRefusal(why));
    openedGates.clear();
    gateBounds.clear();
  }

  // Ends the session the host holds, if any: what waits for it is dropped,
  // the marks are told `why`, and one the service is still making is
  // stopped once it comes. With `stop`, the service is told (Stop).
  void release(bool stop, std::string_view why) {
    ++attempt;
    unsubscribe();
    idle.cancel();
    scrollFinish.cancel();
    keyboardWait.cancel();
    keyboardWaiter.cancel();
    keyboardAsked = false;
    if (stop && !path.empty())
      if (auto *bus = connection())
        bus->call(sessionMethod("Stop"), nullptr, [](auto) {}, nullptr, callBound);
    path.clear();
    phase = Phase::none;
    warmUp.clear();
    unanswered.clear();
    motionUnanswered = false;
    buttonsDown.clear();
    for (const auto &[through, mark] : std::exchange(reached, {}))
      answerMark(mark, inputRefusal(why));
    dropWaiting(why);
    clipboardFollowed = false;
    for (auto &watcher : std::exchange(clipboardWatchers, {}))
      answerWatcher(std::move(watcher), std::nullopt);
    for (auto &waiter : std::exchange(ownerWaiters, {}))
      answerOwner(std::move(waiter), false);
    setStarted(false);
  }

  void userEnded() {
    release(false, endedByUser);
    {
      std::lock_guard guard(shared->lock);
      if (shared->ended)
        return;
      shared->ended = true;
    }
    shared->tell();
  }

  // A call of the session was refused or went unanswered: the session is
  // given back, input is unavailable for that cause until a session starts
  // again, and the next is made only after a spacing that doubles with
  // each failure in a row.
  void failed(const DBusCallError &error) {
    const std::string why = failureSentence(error);
    ++failuresInARow;
    const auto doublings = std::min(failuresInARow - 1, 16u);
    nextTry = now() +
              std::min<std::chrono::milliseconds>(retrySpacing * (1u << doublings), maximumRetrySpacing);
    // Set before the session is given back, which answers what waited
    // for it: whoever reads the input's state on hearing the refusal finds
    // the cause there.
    bool changed = false;
    {
      std::lock_guard guard(shared->lock);
      changed = shared->failure != why;
      shared->failure = why;
    }
    release(true, why);
    if (changed)
      shared->tell();
  }

  // The session took its warm-up: input is back, if it was not.
  void succeeded() {
    failuresInARow = 0;
    {
      std::lock_guard guard(shared->lock);
      if (!shared->failure)
        return;
      shared->failure.reset();
    }
    shared->tell();
  }

  std::string lastFailure() const {
    std::lock_guard guard(shared->lock);
    return shared->failure.value_or("GNOME's remote-desktop service failed the input");
  }

  void ensure() {
    if (phase != Phase::none || ended())
      return;
    auto *bus = connection();
    if (!bus)
      return;
    if (failuresInARow > 0 && now() < nextTry) {
      // Too soon after a failure: what waits is refused for its cause.
      dropWaiting(lastFailure());
      return;
    }
    phase = Phase::creating;
    const auto made = ++attempt;
    // A session granted after the host gave up on it is stopped as it
    // comes.
    bus->callAnswered({std::string(serviceName), std::string(servicePath), managerInterface, "CreateSession"}, nullptr,
                      weakHandler([made](Session &self, DBusConnection::Result result) {
                        self.created(made, std::move(result));
                      }),
                      [buses = std::weak_ptr<DBusBuses>(buses), bound = callBound](DBusReply late) {
                        stopGranted(buses, late, bound);
                      },
                      "(o)", callBound);
  }

  static void stopGranted(const std::weak_ptr<DBusBuses> &weakBuses, const DBusReply &granted,
                          std::chrono::milliseconds bound) {
    auto owner = weakBuses.lock();
    auto *bus = owner ? owner->session() : nullptr;
    if (!bus || !granted.body)
      return;
    const gchar *late = nullptr;
    g_variant_get(granted.body.get(), "(&o)", &late);
    bus->call({std::string(serviceName), late, sessionInterface, "Stop"}, nullptr, [](auto) {}, nullptr, bound);
  }

  void created(std::uint64_t made, DBusConnection::Result result) {
    if (made != attempt || phase != Phase::creating) {
      // Granted after the session was given up for another cause.
      if (result)
        stopGranted(buses, *result, callBound);
      return;
    }
    if (!result) {
      failed(result.error());
      return;
    }
    auto *bus = connection();
    if (!bus) {
      // Made on a connection that has gone, and gone with it.
      release(false, leftTheBus());
      return;
    }
    const gchar *made_path = nullptr;
    g_variant_get(result->body.get(), "(&o)", &made_path);
    path = made_path;
    subscribedOn = bus;
    subscriptions.push_back(bus->subscribe(
        std::string(serviceName), sessionInterface, "Closed", path, "()",
        [weak = weak_from_this(), made](const std::string &, const std::string &, GVariant *) {
          if (auto self = weak.lock(); self && self->attempt == made)
            self->userEnded();
        }));
    subscriptions.push_back(bus->subscribe(
        std::string(serviceName), sessionInterface, "SelectionOwnerChanged", path, "(a{sv})",
        [weak = weak_from_this(), made](const std::string &, const std::string &, GVariant *body) {
          auto self = weak.lock();
          if (!self || self->attempt != made)
            return;
          GVariant *options = g_variant_get_child_value(body, 0);
          gboolean own = FALSE;
          g_variant_lookup(options, "session-is-owner", "b", &own);
          g_variant_unref(options);
          if (!own)
            self->ownerTaken();
        }));
    phase = Phase::starting;
    // A Start answered late needs nothing: the session was stopped when
    // the host gave up on it.
    bus->callAnswered(
        sessionMethod("Start"), nullptr,
        weakHandler([made](Session &self, DBusConnection::Result answer) { self.started(made, std::move(answer)); }),
        [](DBusReply) {}, nullptr, callBound);
  }

  void started(std::uint64_t made, DBusConnection::Result result) {
    if (made != attempt || phase != Phase::starting)
      return;
    if (!result) {
      if (isGoneError(result.error()))
        userEnded();
      else
        failed(result.error());
      return;
    }
    auto *bus = connection();
    if (!bus) {
      release(false, leftTheBus());
      return;
    }
    // A seat without a keyboard or mouse gets them from the session's
    // first key and motion, which are lost on the way: these are harmless
    // there. (A motion alone does not bring the keyboard, and a lone
    // release is refused.) They go one at a time, each once the one before
    // was answered, and the input after them all: the device the first
    // brings reaches the seat's windows meanwhile. (Sent together, with the
    // input once they were answered, the first key was lost 2 of 2 on
    // mutter 43.8.) On a seat with a keyboard the first key arrives as it
    // is, and a Shift would reach the focused window: the motion alone.
    phase = Phase::warming;
    const RemoteDesktopCall motion{RemoteDesktopCall::Kind::motion, 0, false, 0, 0};
    if (seatHasKeyboard && seatHasKeyboard()) {
      warmUp.clear();
      send(motion);
    } else {
      warmUp = {{RemoteDesktopCall::Kind::keysym, XK_Shift_L, false}, motion};
      send({RemoteDesktopCall::Kind::keysym, XK_Shift_L, true});
    }
    bus->call(sessionMethod("EnableClipboard"), g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                       weakHandler([made](Session &self, DBusConnection::Result answer) {
                         if (made != self.attempt)
                           return;
                         self.clipboardFollowed = bool(answer);
                         for (auto &watcher : std::exchange(self.clipboardWatchers, {}))
                           self.answerWatcher(std::move(watcher),
                                              self.clipboardFollowed ? std::optional(self.clipboardOwners) : std::nullopt);
                       }),
                       nullptr, callBound);
  }

  // ---- Calls ----

  // Why input is refused before it reaches the session; none when it may
  // go on.
  std::optional<std::string> refusedNow() const {
    if (ended())
      return std::string(endedByUser);
    if (!connection())
      return leftTheBus();
    return std::nullopt;
  }

  void take(std::vector<RemoteDesktopCall> calls) {
    if (auto why = refusedNow()) {
      for (const auto &call : calls)
        if (call.kind == RemoteDesktopCall::Kind::mark)
          answerMark(call.gate, inputRefusal(*why));
      return;
    }
    for (auto &call : calls) {
      if (call.kind != RemoteDesktopCall::Kind::mark)
        inputSinceMark = true;
      // A motion not sent yet takes the newer one's displacement too.
      if (call.kind == RemoteDesktopCall::Kind::motion && !waiting.empty() &&
          waiting.back().kind == RemoteDesktopCall::Kind::motion) {
        addMotion(waiting.back(), call);
        continue;
      }
      // A release is kept whatever the count: its press may have gone.
      if (waiting.size() >= maximumWaitingCalls && !call.isRelease() && call.kind != RemoteDesktopCall::Kind::mark)
        continue;
      if (call.kind == RemoteDesktopCall::Kind::gate) {
        auto bound = std::make_shared<GLibTimer>();
        bound->arm(context(), gateBound, [weak = weak_from_this(), gate = call.gate] {
          if (auto self = weak.lock())
            self->openGate(gate);
        });
        gateBounds[call.gate] = std::move(bound);
      }
      waiting.push_back(call);
    }
    ensure();
    flush();
  }

  void awaitPosted(DesktopAnswered answered) {
    // Nothing was posted since the last mark, and everything before it was
    // answered: done at once, without a session, which GNOME would show
    // its remote-control indicator for with no input.
    if (!inputSinceMark && waiting.empty() && unanswered.empty() && reached.empty() && !refusedNow()) {
      main->post([answered = std::move(answered)] { answered({}); });
      return;
    }
    inputSinceMark = false;
    const auto number = ++marksMade;
    marks[number] = std::move(answered);
    take({RemoteDesktopCall{RemoteDesktopCall::Kind::mark, 0, false, 0, 0, 0, number}});
  }

  void openGate(std::uint64_t gate) {
    // Opened once, by the window or by its bound, whichever comes first.
    if (gateBounds.erase(gate) == 0)
      return;
    openedGates.push_back(gate);
    flush();
  }

  void flush() {
    if (phase != Phase::started)
      return;
    while (!waiting.empty()) {
      const auto call = waiting.front();
      if (call.kind == RemoteDesktopCall::Kind::gate) {
        auto opened = std::find(openedGates.begin(), openedGates.end(), call.gate);
        if (opened == openedGates.end())
          break;
        openedGates.erase(opened);
        waiting.pop_front();
        continue;
      }
      if (call.kind == RemoteDesktopCall::Kind::mark) {
        reached.emplace_back(lastSent, call.gate);
        waiting.pop_front();
        continue;
      }
      // Held while the last motion is unanswered (a compositor that
      // stalls must not get every motion made meanwhile when it resumes).
      if (call.kind == RemoteDesktopCall::Kind::motion && motionUnanswered)
        break;
      waiting.pop_front();
      send(call);
    }
    settle();
  }

  // What the answers so far settle: the warm-up's next call or its end,
  // and the marks whose calls were all answered.
  void settle() {
    auto answeredThrough = [this](std::uint64_t through) {
      return unanswered.empty() || *unanswered.begin() > through;
    };
    // While warming up, the warm-up's calls are the only ones sent.
    if (phase == Phase::warming && unanswered.empty()) {
      if (!warmUp.empty()) {
        const auto next = warmUp.front();
        warmUp.pop_front();
        send(next);
      } else {
        awaitKeyboard();
      }
      return;
    }
    std::vector<std::uint64_t> done;
    std::erase_if(reached, [&](const std::pair<std::uint64_t, std::uint64_t> &mark) {
      if (!answeredThrough(mark.first))
        return false;
      done.push_back(mark.second);
      return true;
    });
    for (auto mark : done)
      answerMark(mark, {});
  }

  // The warm-up was answered: the input begins once the seat's keyboard
  // is there, where that can be told (at most `keyboardBound` later), and
  // the windows had `keyboardGrace` to take it.
  void awaitKeyboard() {
    if (std::exchange(keyboardAsked, true))
      return;
    if (!keyboardArrival) {
      begin();
      return;
    }
    const auto made = attempt;
    keyboardWait.arm(context(), keyboardBound, [weak = weak_from_this(), made] {
      if (auto self = weak.lock(); self && self->attempt == made)
        self->begin();
    });
    keyboardWaiter = keyboardArrival([weak = weak_from_this(), buses = std::weak_ptr<DBusBuses>(buses), made](bool came) {
      if (auto owner = buses.lock())
        owner->thread().post([weak, made, came] {
          if (auto self = weak.lock())
            self->keyboardCame(made, came);
        });
    });
  }

  void keyboardCame(std::uint64_t made, bool came) {
    if (made != attempt || phase != Phase::warming)
      return;
    if (!came) {
      begin();
      return;
    }
    // Replaces the bound.
    keyboardWait.arm(context(), keyboardGrace, [weak = weak_from_this(), made] {
      if (auto self = weak.lock(); self && self->attempt == made)
        self->begin();
    });
  }

  void begin() {
    if (phase != Phase::warming)
      return;
    keyboardWait.cancel();
    // The keyboard's wait ends with the bound's, if it had not.
    keyboardWaiter.cancel();
    phase = Phase::started;
    setStarted(true);
    succeeded();
    armIdle();
    flush();
  }

  void armIdle() {
    idle.arm(context(), idleBound, [weak = weak_from_this(), made = attempt] {
      if (auto self = weak.lock(); self && self->attempt == made)
        self->release(true, "the remote-control session ended before GNOME's remote-desktop service took the input");
    });
  }

  void send(const RemoteDesktopCall &call) {
    auto *bus = connection();
    if (!bus)
      return;
    const char *member = nullptr;
    GVariant *parameters = nullptr;
    switch (call.kind) {
    case RemoteDesktopCall::Kind::keysym:
      member = "NotifyKeyboardKeysym";
      parameters = g_variant_new("(ub)", call.value, call.pressed ? TRUE : FALSE);
      break;
    case RemoteDesktopCall::Kind::button:
      member = "NotifyPointerButton";
      parameters = g_variant_new("(ib)", static_cast<std::int32_t>(call.value), call.pressed ? TRUE : FALSE);
      break;
    case RemoteDesktopCall::Kind::axis:
      member = "NotifyPointerAxis";
      parameters = g_variant_new("(ddu)", call.dx, call.dy, call.flags);
      break;
    case RemoteDesktopCall::Kind::axisDiscrete:
      member = "NotifyPointerAxisDiscrete";
      parameters = g_variant_new("(ui)", call.value, static_cast<std::int32_t>(call.dy));
      break;
    case RemoteDesktopCall::Kind::motion:
      member = "NotifyPointerMotionRelative";
      parameters = g_variant_new("(dd)", call.dx, call.dy);
      break;
    case RemoteDesktopCall::Kind::gate:
    case RemoteDesktopCall::Kind::mark:
      return;
    }
    const auto made = attempt;
    const auto number = ++lastSent;
    unanswered.insert(number);
    if (call.kind == RemoteDesktopCall::Kind::motion)
      motionUnanswered = true;
    // Whether a release's press went to this session.
    bool pressedHere = false;
    if (call.kind == RemoteDesktopCall::Kind::button) {
      if (call.pressed)
        buttonsDown.insert(call.value);
      else
        pressedHere = buttonsDown.erase(call.value) > 0;
    }
    bus->call(sessionMethod(member), parameters,
              weakHandler([made, number, call, pressedHere](Session &self, DBusConnection::Result result) {
                if (made != self.attempt)
                  return;
                self.unanswered.erase(number);
                if (call.kind == RemoteDesktopCall::Kind::motion)
                  self.motionUnanswered = false;
                if (!result) {
                  if (isGoneError(result.error())) {
                    self.userEnded();
                    return;
                  }
                  // A button's release whose press went to an earlier
                  // session ("Invalid button event"): the button is up.
                  // The release of one this session pressed was refused.
                  const bool buttonUp = call.kind == RemoteDesktopCall::Kind::button && !call.pressed &&
                                        !pressedHere && result.error().failure == DBusCallFailure::refused;
                  if (!buttonUp) {
                    self.failed(result.error());
                    return;
                  }
                }
                self.settle();
                self.flush();
              }),
              nullptr, callBound);
    // The idle bound counts from the input; a session warming up ends by
    // its calls' and its keyboard's bounds.
    if (phase == Phase::started)
      armIdle();
    if (call.kind == RemoteDesktopCall::Kind::axis && !(call.flags & axisFinish))
      scrollFinish.arm(context(), scrollFinishAfter, [weak = weak_from_this(), made] {
        if (auto self = weak.lock(); self && self->attempt == made && self->phase == Phase::started)
          self->send({RemoteDesktopCall::Kind::axis, 0, false, 0, 0, axisFinish | axisContinuous});
      });
  }

  // ---- The clipboard ----

  void answerWatcher(std::function<void(std::optional<std::uint64_t>)> watcher, std::optional<std::uint64_t> mark) {
    main->post([watcher = std::move(watcher), mark] { watcher(mark); });
  }
  void answerOwner(OwnerWaiter waiter, bool taken) {
    waiter.bound->cancel();
    main->post([answer = std::move(waiter.taken), taken] { answer(taken); });
  }

  void watchClipboard(std::function<void(std::optional<std::uint64_t>)> ready) {
    if (refusedNow()) {
      answerWatcher(std::move(ready), std::nullopt);
      return;
    }
    if (live() && clipboardFollowed) {
      answerWatcher(std::move(ready), clipboardOwners);
      return;
    }
    clipboardWatchers.push_back(std::move(ready));
    ensure();
    if (phase == Phase::none)
      for (auto &watcher : std::exchange(clipboardWatchers, {}))
        answerWatcher(std::move(watcher), std::nullopt);
  }

  void awaitOwner(std::uint64_t mark, std::chrono::milliseconds bound, std::function<void(bool)> taken) {
    if (clipboardOwners > mark) {
      main->post([taken = std::move(taken)] { taken(true); });
      return;
    }
    if (!live() || !clipboardFollowed) {
      main->post([taken = std::move(taken)] { taken(false); });
      return;
    }
    auto timer = std::make_shared<GLibTimer>();
    const auto made = attempt;
    timer->arm(context(), bound, [weak = weak_from_this(), raw = timer.get(), made] {
      auto self = weak.lock();
      if (!self || self->attempt != made)
        return;
      auto found = std::find_if(self->ownerWaiters.begin(), self->ownerWaiters.end(),
                                [raw](const OwnerWaiter &waiter) { return waiter.bound.get() == raw; });
      if (found == self->ownerWaiters.end())
        return;
      auto waiter = std::move(*found);
      self->ownerWaiters.erase(found);
      self->main->post([answer = std::move(waiter.taken)] { answer(false); });
    });
    ownerWaiters.push_back({mark, std::move(taken), std::move(timer)});
  }

  void ownerTaken() {
    ++clipboardOwners;
    std::vector<OwnerWaiter> due;
    std::erase_if(ownerWaiters, [&](OwnerWaiter &waiter) {
      if (waiter.mark >= clipboardOwners)
        return false;
      due.push_back(std::move(waiter));
      return true;
    });
    for (auto &waiter : due)
      answerOwner(std::move(waiter), true);
  }
};

std::shared_ptr<GnomeRemoteDesktopInput> GnomeRemoteDesktopInput::open(std::shared_ptr<DBusBuses> buses,
                                                                       core::Executor &main,
                                                                       GnomeRemoteDesktopOptions options) {
  bool there = false;
  buses->thread().run([&] {
    if (auto *session = buses->session())
      there = session->nameHasOwner(std::string(serviceName));
  });
  if (!there)
    return nullptr;
  std::shared_ptr<GnomeRemoteDesktopInput> input(new GnomeRemoteDesktopInput(std::move(buses), main, std::move(options)));
  input->shared_->onBus = true;
  input->buses_->thread().run([session = input->session_] {
    session->follow();
    session->watchBus();
  });
  return input;
}

GnomeRemoteDesktopInput::GnomeRemoteDesktopInput(std::shared_ptr<DBusBuses> buses, core::Executor &main,
                                                 GnomeRemoteDesktopOptions options)
    : buses_(std::move(buses)), options_(std::move(options)), shared_(std::make_shared<Shared>()),
      session_(std::make_shared<Session>()) {
  shared_->onChange = options_.onChange;
  session_->buses = buses_;
  session_->shared = shared_;
  session_->main = std::make_shared<core::AnswerPoster>(&main);
  session_->idleBound = options_.idleBound;
  session_->callBound = options_.callBound;
  session_->retrySpacing = options_.retrySpacing;
  session_->keyboardBound = options_.keyboardBound;
  session_->keyboardGrace = options_.keyboardGrace;
  session_->keyboardArrival = options_.keyboardArrival;
  session_->seatHasKeyboard = options_.seatHasKeyboard;
  session_->now = options_.now;
}

GnomeRemoteDesktopInput::~GnomeRemoteDesktopInput() {
  session_->main->close();
  {
    std::lock_guard guard(shared_->lock);
    shared_->onChange = nullptr;
  }
  // The session is given back, and the bus's watchers let go, on the bus
  // thread, never waited for here.
  buses_->thread().post([session = session_, buses = buses_] {
    session->release(true, "the host ended");
    buses->unwatch(session->busWatch);
    if (auto *bus = session->connection(); bus && session->nameSubscription)
      bus->unsubscribe(session->nameSubscription);
  });
}

std::optional<std::string> GnomeRemoteDesktopInput::unavailableReason() const {
  std::lock_guard guard(shared_->lock);
  if (!shared_->onBus)
    return leftTheBus();
  if (shared_->ended)
    return std::string(endedByUser);
  return shared_->failure;
}

bool GnomeRemoteDesktopInput::reachesWindows() const {
  std::lock_guard guard(shared_->lock);
  return shared_->onBus;
}

std::uint64_t GnomeRemoteDesktopInput::sessionsMade() const {
  std::lock_guard guard(shared_->lock);
  return shared_->sessionsMade;
}

bool GnomeRemoteDesktopInput::sessionStarted() const {
  std::lock_guard guard(shared_->lock);
  return shared_->started;
}

bool GnomeRemoteDesktopInput::admits(Input input) {
  bool begins = false;
  {
    std::lock_guard guard(shared_->lock);
    if (!shared_->onBus)
      return false;
    const auto now = options_.now();
    const auto quiet = now - lastInput_;
    lastInput_ = now;
    if (shared_->ended) {
      if (input == Input::continuing && quiet < options_.newInteractionGap)
        return false;
      shared_->ended = false;
      begins = true;
    }
  }
  if (begins)
    shared_->tell();
  return true;
}

bool GnomeRemoteDesktopInput::createEventSource(EventSourceState) { return reachesWindows(); }

std::optional<InputEvent> GnomeRemoteDesktopInput::createKeyboardEvent(std::optional<EventSourceState> source,
                                                                      std::uint16_t keyCode, bool keyDown) {
  if (!x11KeysymForMacKeyCode(keyCode))
    return std::nullopt;
  const bool press = keyDown && !keysDown_.contains(keyCode);
  if (!keyDown)
    keysDown_.erase(keyCode);
  if (!admits(press ? Input::press : Input::continuing))
    return std::nullopt;
  if (keyDown)
    keysDown_.insert(keyCode);
  InputEvent event;
  event.body = KeyboardEvent{keyCode, keyDown};
  event.source = source;
  return event;
}

std::optional<InputEvent> GnomeRemoteDesktopInput::createMouseEvent(std::optional<EventSourceState> source,
                                                                   MouseEventType type, EventLocation location,
                                                                   std::uint32_t button) {
  // The service moves the pointer by deltas alone (an absolute move needs a
  // screen cast of the monitor).
  const bool press = type == MouseEventType::leftMouseDown || type == MouseEventType::rightMouseDown;
  if (type == MouseEventType::mouseMoved || !admits(press ? Input::press : Input::continuing))
    return std::nullopt;
  InputEvent event;
  event.body = MouseEvent{type, button};
  event.source = source;
  event.location = location;
  return event;
}

std::optional<InputEvent> GnomeRemoteDesktopInput::createScrollWheelEvent(std::optional<EventSourceState> source,
                                                                         ScrollUnit unit, std::uint32_t wheelCount,
                                                                         std::int32_t wheel1, std::int32_t wheel2,
                                                                         std::int32_t wheel3) {
  if (!admits())
    return std::nullopt;
  InputEvent event;
  event.body = ScrollWheelEvent{unit, wheelCount, wheel1, wheel2, wheel3};
  event.source = source;
  return event;
}

std::optional<InputEvent> GnomeRemoteDesktopInput::createSystemDefinedEvent(std::int16_t, std::int64_t,
                                                                           std::int64_t) {
  // Media, sound and brightness keys are the session's services' (MPRIS,
  // the sound server, logind), not keys this service could send.
  return std::nullopt;
}

std::optional<InputEvent> GnomeRemoteDesktopInput::createPointerMotionEvent(std::optional<EventSourceState> source,
                                                                           double dx, double dy) {
  if (!isPointerMotion(dx, dy) || !admits())
    return std::nullopt;
  InputEvent event;
  event.body = PointerMotionEvent{dx, dy};
  event.source = source;
  return event;
}

std::optional<InputEvent> GnomeRemoteDesktopInput::createNullEvent(std::optional<EventSourceState> source) {
  if (!admits())
    return std::nullopt;
  InputEvent event;
  event.body = NullEvent{};
  event.source = source;
  if (options_.pointerLocation)
    event.location = options_.pointerLocation().value_or(EventLocation{});
  return event;
}

namespace {

// The calls one event makes.
std::vector<RemoteDesktopCall> remoteDesktopCalls(const InputEvent &event) {
  using Kind = RemoteDesktopCall::Kind;
  std::vector<RemoteDesktopCall> calls;
  if (const auto *key = std::get_if<KeyboardEvent>(&event.body)) {
    const auto keysym = x11KeysymForMacKeyCode(key->keyCode);
    if (!keysym)
      return calls;
    std::vector<std::uint32_t> modifiers;
    for (const auto &modifier : modifierKeysyms)
      if (event.flags & modifier.flags)
        modifiers.push_back(modifier.keysym);
    auto releaseModifiers = [&] {
      for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier)
        calls.push_back({Kind::keysym, *modifier, false});
    };
    if (!key->keyDown) {
      calls.push_back({Kind::keysym, *keysym, false});
      if (key->holdsModifiers)
        releaseModifiers();
      return calls;
    }
    const auto autorepeat = event.fields.find(eventFields::keyboardAutorepeat);
    // A key held down is not pressed again: a repeat is a release and a
    // press, as a keyboard's own repeat reaches a window.
    if (autorepeat != event.fields.end() && autorepeat->second != 0)
      calls.push_back({Kind::keysym, *keysym, false});
    for (auto modifier : modifiers)
      calls.push_back({Kind::keysym, modifier, true});
    calls.push_back({Kind::keysym, *keysym, true});
    if (!key->holdsModifiers)
      releaseModifiers();
  } else if (const auto *mouse = std::get_if<MouseEvent>(&event.body)) {
    switch (mouse->type) {
    case MouseEventType::leftMouseDown:
    case MouseEventType::leftMouseUp:
      calls.push_back({Kind::button, static_cast<std::uint32_t>(leftButton), mouse->type == MouseEventType::leftMouseDown});
      break;
    case MouseEventType::rightMouseDown:
    case MouseEventType::rightMouseUp:
      calls.push_back(
          {Kind::button, static_cast<std::uint32_t>(rightButton), mouse->type == MouseEventType::rightMouseDown});
      break;
    case MouseEventType::mouseMoved:
      break;
    }
  } else if (const auto *motion = std::get_if<PointerMotionEvent>(&event.body)) {
    calls.push_back({Kind::motion, 0, false, motion->dx, motion->dy});
  } else if (const auto *scroll = std::get_if<ScrollWheelEvent>(&event.body)) {
    // The host's positive deltas scroll up and left; the service's
    // positive ones down and right.
    const double vertical = scroll->wheelCount >= 1 ? 0.0 - scroll->wheel1 : 0.0;
    const double horizontal = scroll->wheelCount >= 2 ? 0.0 - scroll->wheel2 : 0.0;
    if (scroll->unit == ScrollUnit::pixel) {
      if (vertical != 0 || horizontal != 0)
        calls.push_back({Kind::axis, 0, false, horizontal, vertical, axisContinuous});
    } else {
      auto steps = [](double count) {
        return static_cast<double>(std::clamp<std::int64_t>(static_cast<std::int64_t>(count), -maximumScrollSteps,
                                                            maximumScrollSteps));
      };
      if (vertical != 0)
        calls.push_back({Kind::axisDiscrete, 0, false, 0, steps(vertical)});
      if (horizontal != 0)
        calls.push_back({Kind::axisDiscrete, 1, false, 0, steps(horizontal)});
    }
  }
  // A null event posts nothing.
  return calls;
}

} // namespace

void GnomeRemoteDesktopInput::post(const InputEvent &event, std::optional<pid_t> process) {
  auto calls = remoteDesktopCalls(event);
  if (calls.empty())
    return;
  // Keys for a process wait until its window has come forward: the
  // service's keys go to whatever has the focus.
  std::optional<std::uint64_t> gate;
  if (process && *process > 0 && options_.bringForward) {
    gate = ++nextGate_;
    calls.insert(calls.begin(), RemoteDesktopCall{RemoteDesktopCall::Kind::gate, 0, false, 0, 0, 0, *gate});
  }
  buses_->thread().post([session = session_, calls = std::move(calls)]() mutable { session->take(std::move(calls)); });
  if (gate)
    options_.bringForward(*process, [weak = std::weak_ptr<Session>(session_), buses = std::weak_ptr<DBusBuses>(buses_),
                                     gate = *gate] {
      if (auto bus = buses.lock())
        bus->thread().post([weak, gate] {
          if (auto session = weak.lock())
            session->openGate(gate);
        });
    });
}

void GnomeRemoteDesktopInput::postToSystem(const InputEvent &event) { post(event, std::nullopt); }

void GnomeRemoteDesktopInput::postToProcess(pid_t processIdentifier, const InputEvent &event) {
  post(event, processIdentifier);
}

bool GnomeRemoteDesktopInput::pressKeysym(std::uint32_t keysym) {
  if (!admits(Input::press))
    return false;
  std::vector<RemoteDesktopCall> calls{{RemoteDesktopCall::Kind::keysym, keysym, true},
                                       {RemoteDesktopCall::Kind::keysym, keysym, false}};
  buses_->thread().post([session = session_, calls = std::move(calls)]() mutable { session->take(std::move(calls)); });
  return true;
}

void GnomeRemoteDesktopInput::awaitPosted(DesktopAnswered answered) {
  if (!answered)
    return;
  buses_->thread().post([session = session_, answered = std::move(answered)]() mutable {
    session->awaitPosted(std::move(answered));
  });
}

void GnomeRemoteDesktopInput::watchClipboard(std::function<void(std::optional<std::uint64_t> mark)> ready) {
  buses_->thread().post([session = session_, ready = std::move(ready)]() mutable {
    session->watchClipboard(std::move(ready));
  });
}

void GnomeRemoteDesktopInput::awaitClipboardTaken(std::uint64_t mark, std::chrono::milliseconds bound,
                                                  std::function<void(bool taken)> taken) {
  buses_->thread().post([session = session_, mark, bound, taken = std::move(taken)]() mutable {
    session->awaitOwner(mark, bound, std::move(taken));
  });
}

} // namespace vesk::platform

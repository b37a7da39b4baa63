#include "platform/power/SessionPowerAssertions.h"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "core/Error.h"
#include "platform/dbus/GLibTimer.h"
#include "platform/files/UniqueFd.h"

namespace vesk::platform {

namespace {

constexpr const char *logindName = "org.freedesktop.login1";
constexpr const char *screenSaverName = "org.freedesktop.ScreenSaver";
// Who the inhibitor lists as holding it; the assertion's name says why.
constexpr const char *inhibitorHolder = "VESK Nimbo Host";

// Calls go to the owner of the service's name by its unique name once it
// is known, so that a call under way when the name changes hands is never
// given to the next owner: what the host hears back is the old owner's.
std::string destination(const char *name, const std::string &owner) { return owner.empty() ? name : owner; }

DBusMethod logindInhibit(const std::string &owner) {
  return {destination(logindName, owner), "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit"};
}

DBusMethod screenSaverMethod(const char *member, const std::string &owner) {
  return {destination(screenSaverName, owner), "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", member};
}

const char *serviceName(SessionPowerAssertions::Technique technique) {
  return technique == SessionPowerAssertions::Technique::logind ? "logind" : "The screensaver";
}

constexpr const char *asked = "keep the computer awake";

// What a waiter hears of a request whose service left its name before it
// answered, when nothing more is asked for it (it was released).
std::string wentAwaySentence(SessionPowerAssertions::Technique technique) {
  return std::string(serviceName(technique)) + " went away before it answered";
}

// What a waiter hears when the service's name has no owner to ask.
std::string noOwnerSentence(SessionPowerAssertions::Technique technique) {
  DBusCallError error;
  error.failure = DBusCallFailure::absent;
  return error.sentence(serviceName(technique), asked);
}

} // namespace

// Bus thread only.
struct SessionPowerAssertions::State {
  struct Held {
    // Still on its way: released as soon as it arrives.
    bool pending = true;
    bool released = false;
    UniqueFd inhibitor;
    std::uint32_t cookie = 0;
    // Who waits for the service's answer, until it is given (once): by the
    // service, or at the answer's bound (DBusConnection::callAnswered),
    // after which an inhibitor the service still grants is released at
    // once. One whose service left its name before it answered waits on,
    // for the next owner's answer.
    std::function<void(core::Expected<void, std::string>)> answered;
    // Why it is held, to ask a new owner of the service's name.
    std::string why;
    // Its service left the name, having granted it or before it answered:
    // asked again of the next owner of the name.
    bool orphaned = false;
  };
  std::map<PowerAssertionID, Held> held;
  // Counted up each time an owner leaves the service's name: a call made
  // of an earlier owner is told by its count, and what that owner answers
  // later (a grant whose cookie went with it, a failure) is not taken: the
  // request is asked again of the next owner.
  unsigned owner = 0;
  // The owner's unique name, which calls are addressed to; empty while it
  // is not known (the well-known name is asked then). A reply does not say
  // who sent it: addressed to the unique name, a call the bus could not
  // give its owner any more fails, rather than reaching the next owner
  // and being taken for the old one's.
  std::string ownerAddress;
  // Each change of the name's owner heard, so that an answer to the
  // question asked at the start is not taken over a later change.
  unsigned ownerNews = 0;
  // Who follows the owner of the service's name, on which connection.
  unsigned ownerSubscription = 0;
  DBusConnection *followed = nullptr;
  // A service that left its name held inhibitors that a new owner is
  // asked for again; past this bound without one, they are lost.
  GLibTimer ownerBound;
  // Set when the owner has gone: every inhibitor that arrives later is
  // released at once.
  bool ended = false;
  // A refusal was reported and no inhibitor has come since.
  bool refusing = false;
  unsigned watch = 0;

  // Ends the entries `ending` picks: a waiter still waiting for its first
  // answer hears `told`, and the others are reported to the later failures
  // as no longer held, with `lost`.
  template <class Picks>
  void end(Picks ending, const std::string &told, DesktopFailures *failures, const std::string &lost) {
    std::vector<PowerAssertionID> gone;
    std::vector<std::function<void(core::Expected<void, std::string>)>> waiting;
    for (auto &[id, entry] : held) {
      if (!ending(entry))
        continue;
      if (auto waiter = std::exchange(entry.answered, nullptr))
        waiting.push_back(std::move(waiter));
      else
        gone.push_back(id);
    }
    std::erase_if(held, [&](const auto &entry) { return ending(entry.second); });
    for (auto &waiter : waiting)
      waiter(core::Unexpected(told));
    if (!failures || ended)
      return;
    for (auto id : gone)
      failures->failed({DesktopService::keepAwake, "Inhibit", lost, id});
  }
};

core::Expected<std::unique_ptr<SessionPowerAssertions>, std::string>
SessionPowerAssertions::open(std::shared_ptr<DBusBuses> buses, std::shared_ptr<DesktopFailures> failures,
                             core::Executor *answers) {
  bool logind = false;
  bool screenSaver = false;
  buses->thread().run([&] {
    if (auto *system = buses->system())
      logind = system->nameHasOwner(logindName);
    if (auto *session = buses->session())
      screenSaver = session->nameHasOwner(screenSaverName);
  });
  if (logind || screenSaver)
    return std::unique_ptr<SessionPowerAssertions>(new SessionPowerAssertions(
        std::move(buses), logind ? Technique::logind : Technique::screenSaver, std::move(failures), answers));
  std::string systemSide = buses->system() ? "logind does not answer on the system bus"
                                           : "no logind (" + buses->systemUnavailableReason() + ")";
  std::string sessionSide = buses->session() ? "no screensaver answers on the session bus"
                                             : "no screensaver (" + buses->sessionUnavailableReason() + ")";
  return core::Unexpected(systemSide + ", " + sessionSide);
}

SessionPowerAssertions::SessionPowerAssertions(std::shared_ptr<DBusBuses> buses, Technique technique,
                                               std::shared_ptr<DesktopFailures> failures, core::Executor *answers)
    : buses_(std::move(buses)), failures_(std::move(failures)), technique_(technique),
      state_(std::make_shared<State>()),
      answers_(answers ? std::make_shared<core::AnswerPoster>(answers) : nullptr) {
  // The bus going ends every inhibitor held on it: none is held any more.
  buses_->thread().run([this] {
    if (auto *connection = buses_->connection(bus()))
      followOwner(*connection, true);
    state_->watch = buses_->watch(bus(), [this, state = std::weak_ptr<State>(state_), failures = failures_,
                                          technique = technique_](DBusConnection *connection) {
      auto held = state.lock();
      if (!held || held->ended)
        return;
      if (connection) {
        // The owner of the name on the new bus is followed.
        followOwner(*connection, false);
        return;
      }
      held->followed = nullptr;
      held->ownerBound.cancel();
      // One to ask of a new owner whose waiter still waits is answered.
      DBusCallError closed;
      closed.failure = DBusCallFailure::closed;
      held->end([](const State::Held &entry) { return !entry.pending && !entry.released; },
                closed.sentence(serviceName(technique), asked), failures.get(),
                std::string(serviceName(technique)) + " no longer keeps the computer awake: its bus went away");
    });
  });
}

void SessionPowerAssertions::followOwner(DBusConnection &connection, bool atStart) {
  // The bus sends the changes of that name alone.
  const std::string name = technique_ == Technique::logind ? logindName : screenSaverName;
  state_->followed = &connection;
  state_->ownerAddress.clear();
  state_->ownerSubscription = connection.subscribe(
      "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", "(sss)",
      [this, state = std::weak_ptr<State>(state_), name](const std::string &, const std::string &, GVariant *body) {
        const gchar *changed = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        g_variant_get(body, "(&s&s&s)", &changed, &oldOwner, &newOwner);
        auto alive = state.lock();
        // Once this goes (`ended`, set on this thread) nothing of it is
        // touched.
        if (!alive || alive->ended || name != changed)
          return;
        ++alive->ownerNews;
        alive->ownerAddress = newOwner;
        ownerChanged(*oldOwner != '\0', *newOwner != '\0');
      },
      {name});
  // Who owns it now, asked after the subscription so that no change falls
  // between the two: at the start before anything is asked of it (as the
  // start asked whether it has one), on a bus reached again meanwhile.
  const DBusMethod getOwner{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetNameOwner"};
  auto take = [state = std::weak_ptr<State>(state_), news = state_->ownerNews](DBusConnection::Result reply) {
    auto alive = state.lock();
    if (!alive || alive->ended || alive->ownerNews != news || !reply || !reply->body)
      return;
    const gchar *owner = nullptr;
    g_variant_get(reply->body.get(), "(&s)", &owner);
    alive->ownerAddress = owner;
  };
  if (atStart)
    take(connection.callNow(getOwner, g_variant_new("(s)", name.c_str()), "(s)"));
  else
    connection.call(getOwner, g_variant_new("(s)", name.c_str()), std::move(take), "(s)");
}

void SessionPowerAssertions::ownerChanged(bool left, bool owned) {
  auto state = state_;
  // What a name without an owner was asked reaches the next owner alone:
  // its answer is that one's, and taken.
  if (left) {
    // What the old owner granted ends with it: its cookies mean nothing to
    // another service, and logind's descriptor is closed. What it was asked
    // and has not answered is asked again of the next owner, and what it
    // answers later is not taken; one released meanwhile is let go.
    ++state->owner;
    std::vector<std::function<void(core::Expected<void, std::string>)>> overtaken;
    for (auto found = state->held.begin(); found != state->held.end();) {
      auto &held = found->second;
      if (held.released) {
        if (auto waiter = std::exchange(held.answered, nullptr))
          overtaken.push_back(std::move(waiter));
        found = state->held.erase(found);
        continue;
      }
      held.orphaned = true;
      held.pending = false;
      held.cookie = 0;
      held.inhibitor = UniqueFd();
      ++found;
    }
    for (auto &waiter : overtaken)
      waiter(core::Unexpected(wentAwaySentence(technique_)));
  }
  if (!owned) {
    // A service restarting leaves its name for a moment: the next owner
    // is waited for, within the bound of an answer.
    state->ownerBound.arm(
        buses_->thread().context(), answerBound(), [this, weak = std::weak_ptr<State>(state)] {
          auto alive = weak.lock();
          if (!alive || alive->ended)
            return;
          // A waiter still waiting for its first answer hears it here.
          alive->end([](const State::Held &entry) { return entry.orphaned; }, noOwnerSentence(technique_),
                     failures_.get(),
                     std::string(serviceName(technique_)) + " no longer keeps the computer awake: it left the bus");
        });
    return;
  }
  state->ownerBound.cancel();
  // The new owner is asked for each; one it refuses turns its keep-awake
  // off with the refusal's sentence, as a later failure, or is a waiter's
  // answer when one still waits for its first.
  std::vector<PowerAssertionID> orphaned;
  for (auto &[id, held] : state->held)
    if (held.orphaned)
      orphaned.push_back(id);
  for (auto id : orphaned) {
    auto &held = state->held[id];
    held.orphaned = false;
    held.pending = true;
    request(id, held.why, std::exchange(held.answered, nullptr));
  }
}

std::chrono::milliseconds SessionPowerAssertions::answerBound() const {
  auto *connection = buses_->connection(bus());
  return connection ? connection->bounds().answer : DBusCallBounds{}.answer;
}

SessionPowerAssertions::~SessionPowerAssertions() {
  if (answers_)
    answers_->close();
  buses_->thread().run([state = state_, buses = buses_, technique = technique_] {
    state->ended = true;
    state->ownerBound.cancel();
    if (auto *connection = buses->connection(technique == Technique::logind ? DBusBus::system : DBusBus::session);
        connection && connection == state->followed)
      connection->unsubscribe(state->ownerSubscription);
    buses->unwatch(state->watch);
    for (auto &[id, held] : state->held) {
      // An orphan's cookie went with the service that issued it.
      if (held.pending || held.orphaned)
        continue;
      if (technique == Technique::screenSaver && buses->session())
        buses->session()->call(screenSaverMethod("UnInhibit", state->ownerAddress), g_variant_new("(u)", held.cookie),
                               [](auto) {});
    }
    // Descriptors close with the entries.
    std::erase_if(state->held, [](const auto &entry) { return !entry.second.pending; });
  });
}

std::string SessionPowerAssertions::description() const {
  return technique_ == Technique::logind ? "logind on the system bus" : "the screensaver on the session bus";
}

std::optional<std::string> SessionPowerAssertions::unavailableReason() const {
  auto why = buses_->unavailableReason(bus());
  if (why.empty())
    return std::nullopt;
  return why;
}

void SessionPowerAssertions::request(PowerAssertionID id, std::string why,
                                     std::function<void(core::Expected<void, std::string>)> answered) {
  auto state = state_;
  auto buses = buses_;
  auto failures = failures_;
  const auto technique = technique_;
  auto &entry = state->held[id];
  entry.why = why;
  const bool waited = static_cast<bool>(answered);
  entry.answered = std::move(answered);
  // An answer that comes once the owner asked has left the name is that
  // owner's: the request was asked again of the next owner.
  const unsigned owner = state->owner;
  auto arrived = [state, buses, failures, technique, id, owner](std::uint32_t cookie, UniqueFd inhibitor) {
    // The old owner's grant: its cookie went with it, and logind's
    // descriptor closes here.
    if (state->owner != owner)
      return;
    auto found = state->held.find(id);
    if (found == state->held.end())
      return;
    if (state->refusing && failures)
      failures->succeeded(DesktopService::keepAwake, "Inhibit");
    state->refusing = false;
    auto waiter = std::exchange(found->second.answered, nullptr);
    if (state->ended || found->second.released) {
      if (technique == Technique::screenSaver && buses->session())
        buses->session()->call(screenSaverMethod("UnInhibit", state->ownerAddress), g_variant_new("(u)", cookie),
                               [](auto) {});
      // logind's ends with its descriptor, here.
      state->held.erase(found);
      if (waiter)
        waiter(core::Unexpected(std::string(serviceName(technique)) + " answered after the request had ended"));
      return;
    }
    found->second.pending = false;
    found->second.cookie = cookie;
    found->second.inhibitor = std::move(inhibitor);
    if (waiter)
      waiter({});
  };
  auto refused = [state, failures, id, waited, owner](const std::string &sentence) {
    if (state->owner != owner)
      return;
    auto found = state->held.find(id);
    if (found == state->held.end())
      return;
    auto waiter = std::exchange(found->second.answered, nullptr);
    state->held.erase(found);
    // One who waits is told; else the refusal goes to the later failures.
    if (waiter)
      return waiter(core::Unexpected(sentence));
    if (waited || state->ended || !failures)
      return;
    state->refusing = true;
    failures->failed({DesktopService::keepAwake, "Inhibit", sentence, id});
  };
  // The bus went since the request was made.
  auto busGone = [buses](DBusBus bus) {
    auto reason = buses->unavailableReason(bus);
    if (reason.empty())
      reason = bus == DBusBus::system ? "no system bus" : "no session bus";
    return core::notAvailableSentence(keepAwakeService, reason);
  };
  // A waiter is answered within the answer's bound, a request nobody
  // waits for (a new owner asked again, a caller without an executor)
  // within the bound of any call; either way the call itself runs to its
  // own bound for a late reply, and an inhibitor granted after its request was given
  // up is released at once, rather than held for the rest of the host's
  // run by a reply nobody took.
  auto ask = [waited](DBusConnection &connection, const DBusMethod &method, GVariant *parameters,
                      DBusConnection::ReplyHandler handle, DBusConnection::LateReply late, const char *type) {
    connection.callAnswered(method, parameters, std::move(handle), std::move(late), type,
                            waited ? connection.bounds().answer : connection.bounds().call);
  };
  if (technique == Technique::logind) {
    if (!buses->system())
      return refused(busGone(DBusBus::system));
    ask(*buses->system(), logindInhibit(state->ownerAddress), g_variant_new("(ssss)", "idle", inhibitorHolder, why.c_str(), "block"),
        [arrived, refused](DBusConnection::Result reply) {
          if (!reply)
            return refused(reply.error().sentence(serviceName(Technique::logind), asked));
          if (reply->fds.empty())
            return refused("logind answered Inhibit without an inhibitor descriptor");
          arrived(0, UniqueFd(reply->takeFd(0)));
        },
        // logind's late inhibitor ends with its descriptor, closed with the
        // reply.
        [](DBusReply) {}, "(h)");
    return;
  }
  if (!buses->session())
    return refused(busGone(DBusBus::session));
  ask(*buses->session(), screenSaverMethod("Inhibit", state->ownerAddress), g_variant_new("(ss)", inhibitorHolder, why.c_str()),
      [arrived, refused](DBusConnection::Result reply) {
        if (!reply)
          return refused(reply.error().sentence(serviceName(Technique::screenSaver), asked));
        if (!reply->body)
          return refused("The screensaver answered Inhibit without a cookie");
        std::uint32_t cookie = 0;
        g_variant_get(reply->body.get(), "(u)", &cookie);
        arrived(cookie, UniqueFd());
      },
      // A cookie of an owner that has left the name went with it: it is
      // never sent to the next.
      [buses, state, owner](DBusReply reply) {
        if (state->owner != owner || !reply.body || !buses->session())
          return;
        std::uint32_t cookie = 0;
        g_variant_get(reply.body.get(), "(u)", &cookie);
        buses->session()->call(screenSaverMethod("UnInhibit", state->ownerAddress), g_variant_new("(u)", cookie),
                               [](auto) {});
      },
      "(u)");
}

PowerAssertions::Answer SessionPowerAssertions::create(std::string_view type, std::uint32_t, std::string_view name,
                                                       Answered answered) {
  // Only idle sleep has an inhibitor here; none while its bus is away.
  if (type != preventUserIdleSystemSleep)
    return core::Unexpected(std::string(refusedSentence));
  if (auto why = unavailableReason())
    return core::Unexpected(core::notAvailableSentence(keepAwakeService, *why));
  const PowerAssertionID id = nextAssertion_++;
  // Without an executor to answer on, the waiter hears at once, as one
  // that does not wait: a refusal goes to the later failures.
  if (answered && !answers_) {
    std::exchange(answered, nullptr)(id);
  }
  std::function<void(core::Expected<void, std::string>)> waiter;
  if (answered)
    waiter = [id, shared = std::make_shared<Answered>(std::move(answered)),
              answers = answers_](core::Expected<void, std::string> outcome) {
      Answer answer = outcome ? Answer(id) : Answer(core::Unexpected(outcome.error()));
      answers->post([shared, answer = std::move(answer)] { (*shared)(answer); });
    };
  buses_->thread().post([this, alive = std::weak_ptr<State>(state_), id, why = std::string(name),
                         waiter = std::move(waiter)]() mutable {
    // The bus thread's work runs before this goes (its destructor waits).
    if (alive.lock())
      request(id, why, std::move(waiter));
  });
  return id;
}

bool SessionPowerAssertions::release(PowerAssertionID assertion) {
  buses_->thread().post([state = state_, buses = buses_, technique = technique_, assertion] {
    auto found = state->held.find(assertion);
    if (found == state->held.end())
      return;
    if (found->second.pending) {
      found->second.released = true;
      return;
    }
    if (technique == Technique::screenSaver && buses->session() && !found->second.orphaned)
      buses->session()->call(screenSaverMethod("UnInhibit", state->ownerAddress),
                             g_variant_new("(u)", found->second.cookie),
                             [](auto) {});
    // One waiting for a new owner's first answer is told it ends.
    auto waiter = std::exchange(found->second.answered, nullptr);
    // logind's inhibitor ends with its descriptor.
    state->held.erase(found);
    if (waiter)
      waiter(core::Unexpected(wentAwaySentence(technique)));
  });
  return true;
}

} // namespace vesk::platform

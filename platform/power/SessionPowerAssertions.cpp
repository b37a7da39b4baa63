#include "platform/power/SessionPowerAssertions.h"

#include <map>
#include <utility>

#include <gio/gio.h>

#include "platform/files/UniqueFd.h"

namespace vesk::platform {

namespace {

constexpr const char *logindName = "org.freedesktop.login1";
constexpr const char *screenSaverName = "org.freedesktop.ScreenSaver";
// Who the inhibitor lists as holding it; the assertion's name says why.
constexpr const char *inhibitorHolder = "VESK Nimbo Host";

DBusMethod logindInhibit() {
  return {logindName, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit"};
}

DBusMethod screenSaverMethod(const char *member) {
  return {screenSaverName, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", member};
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
  };
  std::map<PowerAssertionID, Held> held;
  // Set when the owner has gone: every inhibitor that arrives later is
  // released at once.
  bool ended = false;
  // A refusal was reported and no inhibitor has come since.
  bool refusing = false;
};

core::Expected<std::unique_ptr<SessionPowerAssertions>, std::string>
SessionPowerAssertions::open(std::shared_ptr<DBusBuses> buses, std::shared_ptr<DesktopFailures> failures) {
  bool logind = false;
  bool screenSaver = false;
  buses->thread().run([&] {
    if (auto *system = buses->system())
      logind = system->nameHasOwner(logindName);
    if (auto *session = buses->session())
      screenSaver = session->nameHasOwner(screenSaverName);
  });
  if (logind)
    return std::unique_ptr<SessionPowerAssertions>(
        new SessionPowerAssertions(std::move(buses), Technique::logind, std::move(failures)));
  if (screenSaver)
    return std::unique_ptr<SessionPowerAssertions>(
        new SessionPowerAssertions(std::move(buses), Technique::screenSaver, std::move(failures)));
  std::string systemSide = buses->system() ? "logind does not answer on the system bus"
                                           : "no logind (" + buses->systemUnavailableReason() + ")";
  std::string sessionSide = buses->session() ? "no screensaver answers on the session bus"
                                             : "no screensaver (" + buses->sessionUnavailableReason() + ")";
  return core::Unexpected(systemSide + ", " + sessionSide);
}

SessionPowerAssertions::SessionPowerAssertions(std::shared_ptr<DBusBuses> buses, Technique technique,
                                               std::shared_ptr<DesktopFailures> failures)
    : buses_(std::move(buses)), failures_(std::move(failures)), technique_(technique),
      state_(std::make_shared<State>()) {}

SessionPowerAssertions::~SessionPowerAssertions() {
  buses_->thread().run([state = state_, buses = buses_, technique = technique_] {
    state->ended = true;
    for (auto &[id, held] : state->held) {
      if (held.pending)
        continue;
      if (technique == Technique::screenSaver && buses->session())
        buses->session()->call(screenSaverMethod("UnInhibit"), g_variant_new("(u)", held.cookie),
                               [](auto) {});
    }
    // Descriptors close with the entries.
    std::erase_if(state->held, [](const auto &entry) { return !entry.second.pending; });
  });
}

std::string SessionPowerAssertions::description() const {
  return technique_ == Technique::logind ? "logind on the system bus" : "the screensaver on the session bus";
}

std::optional<PowerAssertionID> SessionPowerAssertions::create(std::string_view type, std::uint32_t,
                                                               std::string_view name) {
  // Only idle sleep has an inhibitor here.
  if (type != preventUserIdleSystemSleep)
    return std::nullopt;
  const PowerAssertionID id = nextAssertion_++;
  buses_->thread().post([state = state_, buses = buses_, failures = failures_, technique = technique_, id,
                          why = std::string(name)] {
    state->held[id];
    auto arrived = [state, buses, failures, technique, id](std::uint32_t cookie, UniqueFd inhibitor) {
      auto found = state->held.find(id);
      if (found == state->held.end())
        return;
      if (state->refusing && failures)
        failures->succeeded(DesktopService::keepAwake, "Inhibit");
      state->refusing = false;
      if (state->ended || found->second.released) {
        if (technique == Technique::screenSaver && buses->session())
          buses->session()->call(screenSaverMethod("UnInhibit"), g_variant_new("(u)", cookie), [](auto) {});
        state->held.erase(found);
        return;
      }
      found->second.pending = false;
      found->second.cookie = cookie;
      found->second.inhibitor = std::move(inhibitor);
    };
    auto refused = [state, failures, technique, id](const std::string &reason) {
      state->held.erase(id);
      if (state->ended || !failures)
        return;
      state->refusing = true;
      failures->failed({DesktopService::keepAwake, "Inhibit",
                        std::string(technique == Technique::logind ? "logind" : "The screensaver") +
                            " refused to keep the computer awake: " + reason,
                        id});
    };
    if (technique == Technique::logind) {
      if (!buses->system())
        return refused("no system bus");
      buses->system()->call(logindInhibit(),
                            g_variant_new("(ssss)", "idle", inhibitorHolder, why.c_str(), "block"),
                            [arrived, refused](core::Expected<DBusReply, std::string> reply) {
                              if (!reply || reply->fds.empty())
                                return refused(reply ? "no inhibitor descriptor" : reply.error());
                              arrived(0, UniqueFd(reply->takeFd(0)));
                            },
                            "(h)");
      return;
    }
    if (!buses->session())
      return refused("no session bus");
    buses->session()->call(screenSaverMethod("Inhibit"), g_variant_new("(ss)", inhibitorHolder, why.c_str()),
                           [arrived, refused](core::Expected<DBusReply, std::string> reply) {
                             if (!reply || !reply->body)
                               return refused(reply ? "no cookie" : reply.error());
                             std::uint32_t cookie = 0;
                             g_variant_get(reply->body.get(), "(u)", &cookie);
                             arrived(cookie, UniqueFd());
                           },
                           "(u)");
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
    if (technique == Technique::screenSaver && buses->session())
      buses->session()->call(screenSaverMethod("UnInhibit"), g_variant_new("(u)", found->second.cookie),
                             [](auto) {});
    // logind's inhibitor ends with its descriptor.
    state->held.erase(found);
  });
  return true;
}

} // namespace vesk::platform

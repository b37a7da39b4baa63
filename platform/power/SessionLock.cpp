#include "platform/power/SessionLock.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include <gio/gio.h>
#include <unistd.h>

namespace vesk::platform {

namespace {

constexpr const char *screenSaverBusName = "org.freedesktop.ScreenSaver";

// Follows the screensaver's name on `session` into `owned`: asked now
// without waiting, then kept by the bus's signals.
void followScreenSaver(DBusConnection &session, const std::shared_ptr<std::atomic<bool>> &owned) {
  // The bus sends the changes of that name alone: not every program's
  // coming and going on the session bus.
  session.subscribe(
      "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", "(sss)",
      [owned](const std::string &, const std::string &, GVariant *body) {
        const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        g_variant_get(body, "(&s&s&s)", &name, &oldOwner, &newOwner);
        if (std::string_view(name) == screenSaverBusName)
          owned->store(*newOwner != '\0');
      },
      {screenSaverBusName});
  session.call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner"},
               g_variant_new("(s)", screenSaverBusName),
               [owned](core::Expected<DBusReply, std::string> reply) {
                 if (!reply || !reply->body)
                   return;
                 gboolean has = FALSE;
                 g_variant_get(reply->body.get(), "(b)", &has);
                 owned->store(has);
               },
               "(b)");
}

} // namespace

std::optional<std::string> logindSessionPath(DBusConnection &system) {
  const DBusMethod manager{"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", ""};
  core::Expected<DBusReply, std::string> reply = core::Unexpected(std::string());
  if (const char *id = std::getenv("XDG_SESSION_ID"); id && *id) {
    DBusMethod method = manager;
    method.member = "GetSession";
    reply = system.callNow(method, g_variant_new("(s)", id), "(o)");
  } else {
    DBusMethod method = manager;
    method.member = "GetSessionByPID";
    reply = system.callNow(method, g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)");
  }
  if (!reply || !reply->body)
    return std::nullopt;
  const gchar *path = nullptr;
  g_variant_get(reply->body.get(), "(&o)", &path);
  return std::string(path);
}

std::shared_ptr<SessionLock> SessionLock::open(std::shared_ptr<DBusBuses> buses,
                                               std::shared_ptr<DesktopFailures> failures) {
  auto lock = std::make_shared<SessionLock>();
  lock->buses_ = buses;
  lock->failures_ = std::move(failures);
  buses->thread().run([&] {
    if (auto *system = buses->system())
      lock->logindSession_ = logindSessionPath(*system);
    if (auto *session = buses->session()) {
      lock->screenSaver_->store(session->nameHasOwner(screenSaverBusName));
      followScreenSaver(*session, lock->screenSaver_);
    }
    // A session bus that comes back is asked again.
    lock->watch_ = buses->watch(DBusBus::session, [owned = lock->screenSaver_](DBusConnection *session) {
      owned->store(false);
      if (session)
        followScreenSaver(*session, owned);
    });
  });
  return lock;
}

SessionLock::~SessionLock() {
  for (auto &weak : answers_)
    if (auto answers = weak.lock())
      answers->close();
  buses_->thread().post([buses = buses_, watch = watch_] { buses->unwatch(watch); });
}

bool SessionLock::isAvailable() const {
  return (screenSaver_->load() && buses_->isConnected(DBusBus::session)) ||
         (logindSession_ && buses_->isConnected(DBusBus::system));
}

std::optional<std::string> SessionLock::unavailableReason() const {
  if (isAvailable())
    return std::nullopt;
  return std::string(notAvailable);
}

std::string SessionLock::description() const {
  if (screenSaver_->load())
    return "the screensaver on the session bus";
  return logindSession_ ? "logind on the system bus" : std::string();
}

void SessionLock::send(std::chrono::milliseconds timeout,
                       std::function<void(core::Expected<void, std::string>)> done) {
  buses_->thread().post([buses = buses_, session = logindSession_, screenSaver = screenSaver_->load(), timeout,
                         done = std::move(done)] {
    const auto start = std::chrono::steady_clock::now();
    auto logindLock = [buses, session, done, timeout, start](std::optional<std::string> screenSaverError) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // Nothing to fall back on, or no time left for it: the screensaver's
      // refusal, or the bus that went since the lock was answered, is the
      // failure.
      if (!session || !buses->system() || (screenSaverError && spent >= timeout)) {
        if (screenSaverError)
          return done(core::Unexpected("The screensaver did not lock the screen: " + *screenSaverError));
        return done(core::Unexpected(std::string("logind did not lock the screen: no system bus")));
      }
      buses->system()->call({"org.freedesktop.login1", *session, "org.freedesktop.login1.Session", "Lock"}, nullptr,
                            [done](core::Expected<DBusReply, std::string> reply) {
                              if (reply)
                                done({});
                              else
                                done(core::Unexpected("logind did not lock the screen: " + reply.error()));
                            },
                            "()", timeout - spent);
    };
    if (!screenSaver || !buses->session())
      return logindLock(std::nullopt);
    buses->session()->call(
        {screenSaverBusName, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Lock"}, nullptr,
        [logindLock, done](core::Expected<DBusReply, std::string> reply) {
          // A screensaver that refuses leaves it to logind.
          if (!reply)
            return logindLock(reply.error());
          done({});
        },
        "()", timeout);
  });
}

core::Expected<void, std::string> SessionLock::lock() {
  if (!isAvailable())
    return core::Unexpected(std::string(notAvailable));
  send(DBusConnection::callTimeout, [failures = failures_](core::Expected<void, std::string> outcome) {
    if (!failures)
      return;
    if (outcome)
      failures->succeeded(DesktopService::lockScreen, "Lock");
    else
      failures->failed({DesktopService::lockScreen, "Lock", outcome.error()});
  });
  return {};
}

void SessionLock::lockAndAwait(core::Executor &executor, Answered answered) {
  if (!isAvailable())
    return answered(core::Unexpected(std::string(notAvailable)));
  auto shared = std::make_shared<Answered>(std::move(answered));
  auto answers = std::make_shared<core::AnswerPoster>(&executor);
  std::erase_if(answers_, [](const auto &weak) { return weak.expired(); });
  answers_.push_back(answers);
  send(DBusConnection::answerTimeout, [answers, shared](core::Expected<void, std::string> outcome) {
    answers->post([shared, outcome = std::move(outcome)] { (*shared)(outcome); });
  });
}

} // namespace vesk::platform

/*
 * Locks the screen over D-Bus, through the screensaver when its name has an owner and through
 * logind otherwise or when the screensaver fails. `open` learns on the bus thread which ways
 * exist; `lock` decides from that knowledge at once and queues `send`, which makes the calls. The
 * screensaver flag is an atomic behind a shared pointer, because bus handlers write it while other
 * threads read it, and a handler may outlive the object.
 */
#include "platform/power/SessionLock.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include <gio/gio.h>
#include <unistd.h>

#include "core/Error.h"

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
        // The "&s" formats lend pointers into `body`, so the strings are good only while it lives.
        const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        g_variant_get(body, "(&s&s&s)", &name, &oldOwner, &newOwner);
        if (std::string_view(name) == screenSaverBusName)
          owned->store(*newOwner != '\0');
      },
      {screenSaverBusName});
  // Asked after subscribing: a change of owner between the two steps is then still heard as a
  // signal.
  session.call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner"},
               g_variant_new("(s)", screenSaverBusName),
               [owned](DBusConnection::Result reply) {
                 // A question that fails leaves the flag as it was.
                 if (!reply || !reply->body)
                   return;
                 // GLib writes a gboolean, which is as wide as an int, so a C++ bool must not be
                 // passed here.
                 gboolean has = FALSE;
                 g_variant_get(reply->body.get(), "(b)", &has);
                 owned->store(has);
               },
               "(b)");
}

} // namespace

std::optional<std::string> logindSessionPath(DBusConnection &system) {
  const DBusMethod manager{"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", ""};
  DBusConnection::Result reply = core::Unexpected(DBusCallError());
  // An empty variable counts as unset. When an id is given and logind does not know it, the result
  // is none; the process id is not tried after it.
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
  // Copied here because `path` points into the reply, which goes when this returns.
  return std::string(path);
}

std::shared_ptr<SessionLock> SessionLock::open(std::shared_ptr<DBusBuses> buses,
                                               std::shared_ptr<DesktopFailures> failures, core::Executor *answers) {
  auto lock = std::make_shared<SessionLock>();
  lock->buses_ = buses;
  lock->failures_ = std::move(failures);
  if (answers)
    lock->answers_ = std::make_shared<core::AnswerPoster>(answers);
  // The work captures locals by reference, which holds only because `run` waits for it.
  // `logindSession_` is written here, before the lock is handed out, and not again, so other
  // threads can read it without a mutex.
  buses->thread().run([&] {
    if (auto *system = buses->system())
      lock->logindSession_ = logindSessionPath(*system);
    if (auto *session = buses->session()) {
      // This question waits for its answer, so the flag is already right when `open` returns; the
      // one in `followScreenSaver` is answered later.
      lock->screenSaver_->store(session->nameHasOwner(screenSaverBusName));
      followScreenSaver(*session, lock->screenSaver_);
    }
    // A session bus that comes back is asked again.
    lock->watch_ = buses->watch(DBusBus::session, [owned = lock->screenSaver_](DBusConnection *session) {
      // What was known belonged to the earlier connection. The flag stays false until the new bus
      // answers or signals an owner.
      owned->store(false);
      if (session)
        followScreenSaver(*session, owned);
    });
  });
  return lock;
}

SessionLock::~SessionLock() {
  if (answers_)
    answers_->close();
  // Posted without waiting, so it takes copies: the members are gone by the time it runs.
  buses_->thread().post([buses = buses_, watch = watch_] { buses->unwatch(watch); });
}

bool SessionLock::isAvailable() const {
  // The session path is kept from the start even when the system bus goes away, so each way also
  // needs its bus to be connected now.
  return (screenSaver_->load() && buses_->isConnected(DBusBus::session)) ||
         (logindSession_ && buses_->isConnected(DBusBus::system));
}

std::optional<std::string> SessionLock::unavailableReason() const {
  if (isAvailable())
    return std::nullopt;
  // Each way's reason: its bus's when the bus is missing.
  auto session = buses_->unavailableReason(DBusBus::session);
  // An empty reason means that the bus itself is there, so what is missing is the service on it.
  if (session.empty())
    session = "no screensaver on the session bus";
  auto system = buses_->unavailableReason(DBusBus::system);
  if (system.empty())
    system = "no logind session";
  return session + " and " + system;
}

std::string SessionLock::description() const {
  // Goes by the flag and the path alone, without asking whether their buses are connected; empty
  // when neither is known.
  if (screenSaver_->load())
    return "the screensaver on the session bus";
  return logindSession_ ? "logind on the system bus" : std::string();
}

void SessionLock::send(std::chrono::milliseconds timeout,
                       std::function<void(core::Expected<void, std::string>)> done) {
  // Captures copies instead of `this`, so a queued lock is still carried out after the object is
  // gone. The flag is read when the lock is asked for, not when the bus thread gets to it.
  buses_->thread().post([buses = buses_, session = logindSession_, screenSaver = screenSaver_->load(), timeout,
                         done = std::move(done)] {
    const auto start = std::chrono::steady_clock::now();
    // The second way. The argument is the screensaver's error, or nothing when the screensaver was
    // not asked.
    auto logindLock = [buses, session, done, timeout, start](std::optional<DBusCallError> screenSaverError) {
      // Both ways share one timeout: if 5000 ms were allowed and the screensaver refused after
      // 1200 ms, logind would get 3800 ms. A screensaver that uses up the whole time leaves none
      // for logind.
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // Nothing to fall back on, or no time left for it: the screensaver's
      // refusal, or the bus that went since the lock was answered, is the
      // failure.
      if (!session || !buses->system() || (screenSaverError && spent >= timeout)) {
        if (screenSaverError)
          return done(core::Unexpected(screenSaverError->sentence("The screensaver", "lock the screen")));
        const auto why = buses->unavailableReason(DBusBus::system);
        return done(core::Unexpected(core::notAvailableSentence(serviceName, why.empty() ? "no system bus" : why)));
      }
      buses->system()->call({"org.freedesktop.login1", *session, "org.freedesktop.login1.Session", "Lock"}, nullptr,
                            [done](DBusConnection::Result reply) {
                              if (reply)
                                done({});
                              else
                                done(core::Unexpected(reply.error().sentence("logind", "lock the screen")));
                            },
                            "()", timeout - spent);
    };
    // The session bus is checked again because it may have gone since the flag was read.
    if (!screenSaver || !buses->session())
      return logindLock(std::nullopt);
    buses->session()->call(
        {screenSaverBusName, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Lock"}, nullptr,
        [logindLock, done](DBusConnection::Result reply) {
          // A screensaver that refuses leaves it to logind.
          if (!reply)
            return logindLock(reply.error());
          done({});
        },
        "()", timeout);
  });
}

DesktopAnswer SessionLock::lock(DesktopAnswered answered) {
  if (auto why = unavailableReason())
    return desktopRefusal(DesktopRefusalKind::unavailable, core::notAvailableSentence(serviceName, *why));
  // Nobody to tell, or no executor to tell them on: the call gets the ordinary call timeout and
  // its outcome goes to the later failures, if there are any.
  if (!answered || !answers_) {
    send(DBusConnection::callTimeout, [failures = failures_](core::Expected<void, std::string> outcome) {
      if (!failures)
        return;
      if (outcome)
        failures->succeeded(DesktopService::lockScreen, "Lock");
      else
        failures->failed({DesktopService::lockScreen, "Lock", outcome.error()});
    });
    // Nothing is left to wait for.
    if (answered)
      answered({});
    return {};
  }
  // Shared because the handlers that carry it are copied along both ways, while the caller's
  // function should exist once.
  auto shared = std::make_shared<DesktopAnswered>(std::move(answered));
  // The outcome arrives on the bus thread; the poster moves it to the caller's executor. The
  // poster is captured by itself, so the handler does not need this object to be alive.
  send(DBusConnection::answerTimeout, [answers = answers_, shared](core::Expected<void, std::string> outcome) {
    answers->post([shared, outcome = std::move(outcome)] {
      if (outcome)
        (*shared)({});
      else
        (*shared)(desktopRefusal(DesktopRefusalKind::unavailable, outcome.error()));
    });
  });
  return {};
}

} // namespace vesk::platform

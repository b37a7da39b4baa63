#include "platform/power/SessionLock.h"

#include <cstdlib>
#include <utility>

#include <gio/gio.h>
#include <unistd.h>

namespace vesk::platform {

namespace {

constexpr const char *screenSaverBusName = "org.freedesktop.ScreenSaver";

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
      session->subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                         "(sss)", [owned = lock->screenSaver_](const std::string &, const std::string &, GVariant *body) {
                           const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
                           g_variant_get(body, "(&s&s&s)", &name, &oldOwner, &newOwner);
                           if (std::string_view(name) == screenSaverBusName)
                             owned->store(*newOwner != '\0');
                         });
    }
  });
  return lock;
}

std::string SessionLock::description() const {
  if (screenSaver_->load())
    return "the screensaver on the session bus";
  return logindSession_ ? "logind on the system bus" : std::string();
}

core::Expected<void, std::string> SessionLock::lock() {
  if (!isAvailable())
    return core::Unexpected(std::string("Locking the screen is not available on this desktop"));
  buses_->thread().post([buses = buses_, failures = failures_, session = logindSession_,
                         screenSaver = screenSaver_->load()] {
    auto report = [failures](core::Expected<DBusReply, std::string> reply, const std::string &who) {
      if (!failures)
        return;
      if (reply)
        failures->succeeded(DesktopService::lockScreen, "Lock");
      else
        failures->failed({DesktopService::lockScreen, "Lock", who + " did not lock the screen: " + reply.error()});
    };
    auto logindLock = [buses, session, report](std::optional<std::string> screenSaverError) {
      if (session && buses->system()) {
        buses->system()->call({"org.freedesktop.login1", *session, "org.freedesktop.login1.Session", "Lock"},
                              nullptr, [report](auto reply) { report(std::move(reply), "logind"); });
        return;
      }
      // Nothing to fall back on: the screensaver's refusal, or the bus
      // that went since the lock was answered, is the failure.
      report(core::Unexpected(screenSaverError.value_or(std::string("no system bus"))),
             screenSaverError ? "The screensaver" : "logind");
    };
    if (!screenSaver || !buses->session())
      return logindLock(std::nullopt);
    buses->session()->call(
        {screenSaverBusName, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Lock"}, nullptr,
        [logindLock, report](core::Expected<DBusReply, std::string> reply) {
          // A screensaver that refuses leaves it to logind.
          if (!reply)
            return logindLock(reply.error());
          report(std::move(reply), "The screensaver");
        });
  });
  return {};
}

} // namespace vesk::platform

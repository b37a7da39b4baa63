#include "platform/media/SessionMediaKeys.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <gio/gio.h>

#include "platform/power/SessionLock.h"

namespace vesk::platform {

namespace {

constexpr std::string_view mprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char *mprisPath = "/org/mpris/MediaPlayer2";
constexpr const char *playerInterface = "org.mpris.MediaPlayer2.Player";

bool isPlayerName(std::string_view name) { return name.rfind(mprisPrefix, 0) == 0 && name.size() > mprisPrefix.size(); }

// A sysfs number, or none; the bus thread reads it.
std::optional<long> readNumber(const std::filesystem::path &file) {
  std::ifstream in(file);
  long value = 0;
  if (!(in >> value))
    return std::nullopt;
  return value;
}

// The first backlight (by name) whose maximum reads as a positive number.
std::optional<std::filesystem::path> findBacklight(const std::filesystem::path &sysfsRoot) {
  std::error_code error;
  std::vector<std::filesystem::path> devices;
  for (std::filesystem::directory_iterator it(sysfsRoot / "class" / "backlight", error), end; !error && it != end;
       it.increment(error))
    devices.push_back(it->path());
  std::sort(devices.begin(), devices.end());
  for (auto &device : devices)
    if (auto maximum = readNumber(device / "max_brightness"); maximum && *maximum > 0)
      return device;
  return std::nullopt;
}

} // namespace

// The players, kept on the bus thread; the copy the main executor reads is
// published under the mutex after each change.
struct SessionMediaKeys::Tracker {
  std::map<std::string, Player> byName; // bus thread
  std::uint64_t activity = 0;           // bus thread
  // A brightness change on its way, and the level it asked for: the next
  // step starts from there, not from a backlight that has not moved yet.
  int brightnessInFlight = 0; // bus thread
  long brightnessTarget = 0;  // bus thread
  mutable std::mutex mutex;
  std::vector<Player> published;
  // Where later failures go (may be null), and the requests whose last
  // answer was one (bus thread), so that only a recovery is reported.
  std::shared_ptr<DesktopFailures> failures;
  std::set<std::pair<DesktopService, std::string>> failing;

  void answered(DesktopService service, const std::string &request, const core::Expected<DBusReply, std::string> &reply,
                const std::string &failureSubject) {
    if (!failures)
      return;
    if (reply) {
      if (failing.erase({service, request}) > 0)
        failures->succeeded(service, request);
      return;
    }
    failing.insert({service, request});
    failures->failed({service, request, failureSubject + ": " + reply.error()});
  }

  void publish() {
    std::vector<Player> copy;
    for (auto &[name, player] : byName)
      copy.push_back(player);
    std::lock_guard lock(mutex);
    published = std::move(copy);
  }

  void setStatus(const std::string &name, std::string_view status) {
    auto found = byName.find(name);
    if (found == byName.end())
      return;
    const bool playing = status == "Playing";
    if (playing && !found->second.playing)
      found->second.activity = ++activity;
    found->second.playing = playing;
    publish();
  }

  // Bus thread: reads its status once it has appeared.
  void appeared(DBusConnection &session, const std::string &name, const std::string &owner,
                const std::shared_ptr<Tracker> &self) {
    byName[name] = Player{name, owner, false, ++activity};
    publish();
    session.call({name, mprisPath, "org.freedesktop.DBus.Properties", "Get"},
                 g_variant_new("(ss)", playerInterface, "PlaybackStatus"),
                 [weak = std::weak_ptr<Tracker>(self), name](core::Expected<DBusReply, std::string> reply) {
                   auto tracker = weak.lock();
                   if (!tracker || !reply || !reply->body)
                     return;
                   GVariant *value = nullptr;
                   g_variant_get(reply->body.get(), "(v)", &value);
                   if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                     tracker->setStatus(name, g_variant_get_string(value, nullptr));
                   if (value)
                     g_variant_unref(value);
                 },
                 "(v)");
  }
};

std::unique_ptr<SessionMediaKeys> SessionMediaKeys::open(std::shared_ptr<DBusBuses> buses,
                                                         const std::filesystem::path &sysfsRoot,
                                                         std::shared_ptr<DesktopFailures> failures) {
  std::unique_ptr<SessionMediaKeys> keys(new SessionMediaKeys());
  keys->buses_ = buses;
  keys->tracker_ = std::make_shared<Tracker>();
  keys->tracker_->failures = std::move(failures);
  buses->thread().run([&] {
    if (auto *system = buses->system())
      keys->logindSession_ = logindSessionPath(*system);
    if (keys->logindSession_)
      if (auto folder = findBacklight(sysfsRoot)) {
        keys->backlightFolder_ = *folder;
        keys->backlight_ = folder->filename().string();
      }
    auto *session = buses->session();
    if (!session)
      return;
    keys->sessionBus_ = true;
    auto tracker = keys->tracker_;
    session->subscribe(
        "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", "(sss)",
        [weak = std::weak_ptr<Tracker>(tracker), session](const std::string &, const std::string &, GVariant *body) {
          auto self = weak.lock();
          if (!self)
            return;
          const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
          g_variant_get(body, "(&s&s&s)", &name, &oldOwner, &newOwner);
          if (!isPlayerName(name))
            return;
          if (*newOwner != '\0') {
            self->appeared(*session, name, newOwner, self);
          } else {
            self->byName.erase(name);
            self->publish();
          }
        });
    session->subscribe(
        "", "org.freedesktop.DBus.Properties", "PropertiesChanged", mprisPath, "(sa{sv}as)",
        [weak = std::weak_ptr<Tracker>(tracker)](const std::string &sender, const std::string &, GVariant *body) {
          auto self = weak.lock();
          if (!self)
            return;
          const gchar *interface = nullptr;
          GVariant *changed = nullptr;
          g_variant_get(body, "(&s@a{sv}@as)", &interface, &changed, nullptr);
          const gchar *status = nullptr;
          if (std::string_view(interface) == playerInterface &&
              g_variant_lookup(changed, "PlaybackStatus", "&s", &status))
            for (auto &[name, player] : self->byName)
              if (player.owner == sender)
                self->setStatus(name, status);
          g_variant_unref(changed);
        });
    auto names = session->callNow({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames"},
                                  nullptr, "(as)");
    if (!names || !names->body)
      return;
    GVariantIter *iter = nullptr;
    g_variant_get(names->body.get(), "(as)", &iter);
    const gchar *name = nullptr;
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (!isPlayerName(name))
        continue;
      auto owner = session->callNow(
          {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"},
          g_variant_new("(s)", name), "(s)");
      if (!owner || !owner->body)
        continue;
      const gchar *unique = nullptr;
      g_variant_get(owner->body.get(), "(&s)", &unique);
      tracker->appeared(*session, name, unique, tracker);
    }
    g_variant_iter_free(iter);
  });
  return keys;
}

SessionMediaKeys::~SessionMediaKeys() = default;

std::vector<SessionMediaKeys::Player> SessionMediaKeys::players() const {
  std::lock_guard lock(tracker_->mutex);
  return tracker_->published;
}

std::optional<core::Expected<void, std::string>> SessionMediaKeys::press(MediaKey key) {
  if (key == MediaKey::brightnessUp || key == MediaKey::brightnessDown) {
    const int direction = key == MediaKey::brightnessUp ? 1 : -1;
    if ((!backlight_ || !logindSession_) && brightnessFallback_) {
      brightnessFallback_(direction);
      return core::Expected<void, std::string>();
    }
    if (!backlight_ || !logindSession_)
      return core::Expected<void, std::string>(core::Unexpected(std::string(noBrightness)));
    buses_->thread().post([buses = buses_, tracker = tracker_, folder = backlightFolder_, device = *backlight_,
                           session = *logindSession_, direction] {
      auto maximum = readNumber(folder / "max_brightness");
      auto current = tracker->brightnessInFlight > 0 ? std::optional<long>(tracker->brightnessTarget)
                                                     : readNumber(folder / "brightness");
      if (!maximum || *maximum <= 0 || !current || !buses->system()) {
        tracker->answered(DesktopService::brightness, "SetBrightness",
                          core::Unexpected(!buses->system() ? std::string("no system bus")
                                                            : "the backlight " + folder.string() + " cannot be read"),
                          "The display's brightness was not set");
        return;
      }
      const long step = std::max(1L, *maximum / brightnessSteps);
      const long target = std::clamp(*current + direction * step, 0L, *maximum);
      tracker->brightnessTarget = target;
      ++tracker->brightnessInFlight;
      buses->system()->call({"org.freedesktop.login1", session, "org.freedesktop.login1.Session", "SetBrightness"},
                            g_variant_new("(ssu)", "backlight", device.c_str(), static_cast<guint32>(target)),
                            [tracker](core::Expected<DBusReply, std::string> reply) {
                              --tracker->brightnessInFlight;
                              tracker->answered(DesktopService::brightness, "SetBrightness", reply,
                                                "logind did not set the display's brightness");
                            });
    });
    return core::Expected<void, std::string>();
  }
  const char *member = key == MediaKey::playPause ? "PlayPause" : key == MediaKey::nextTrack ? "Next" : "Previous";
  std::optional<Player> chosen;
  for (auto &player : players()) {
    auto rank = [](const Player &candidate) { return std::pair(candidate.playing, candidate.activity); };
    if (!chosen || rank(player) > rank(*chosen))
      chosen = player;
  }
  if (!chosen)
    return core::Expected<void, std::string>(core::Unexpected(std::string(noPlayer)));
  buses_->thread().post([buses = buses_, tracker = tracker_, owner = chosen->owner, name = chosen->name, member] {
    const std::string subject = "The media player " + name + " did not take " + member;
    auto *session = buses->session();
    if (!session)
      return tracker->answered(DesktopService::mediaKeys, member, core::Unexpected(std::string("no session bus")),
                               subject);
    session->call({owner, mprisPath, playerInterface, member}, nullptr,
                  [tracker, member, subject](core::Expected<DBusReply, std::string> reply) {
                    tracker->answered(DesktopService::mediaKeys, member, reply, subject);
                  });
  });
  return core::Expected<void, std::string>();
}

} // namespace vesk::platform

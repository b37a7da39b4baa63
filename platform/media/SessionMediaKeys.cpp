#include "platform/media/SessionMediaKeys.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <gio/gio.h>

#include "core/Error.h"
#include "platform/dbus/GLibTimer.h"
#include "platform/power/SessionLock.h"

namespace vesk::platform {

namespace {

constexpr std::string_view mprisPrefix = "org.mpris.MediaPlayer2.";
constexpr const char *mprisPath = "/org/mpris/MediaPlayer2";
constexpr const char *playerInterface = "org.mpris.MediaPlayer2.Player";

bool isPlayerName(std::string_view name) { return name.rfind(mprisPrefix, 0) == 0 && name.size() > mprisPrefix.size(); }

DBusMethod daemonMethod(const char *member) {
  return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member};
}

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

// Which of two players a key goes to: the one playing, else the most
// recently active.
std::pair<bool, std::uint64_t> playerRank(const SessionMediaKeys::Player &player) {
  return {player.playing, player.activity};
}

} // namespace

// The players, kept on the bus thread; the copy the main executor reads is
// published under the mutex, at most once an interval.
struct SessionMediaKeys::Tracker : std::enable_shared_from_this<Tracker> {
  using Clock = std::chrono::steady_clock;

  GMainContext *context = nullptr;
  std::weak_ptr<DBusBuses> buses;
  unsigned watch = 0;
  // Bus thread from here.
  DBusConnection *session = nullptr;
  std::map<std::string, Player> byName;
  // Names whose status was asked of their present owner.
  std::set<std::string> asked;
  std::uint64_t activity = 0;
  GLibTimer publishTimer;
  std::optional<Clock::time_point> lastPublished;
  // Following the players' names: the subscription while it lasts (0 while
  // a flood pauses it), since when, the changes taken since the last
  // publication, the next pause's length, and the timer that ends the pause
  // under way.
  unsigned nameChanges = 0;
  Clock::time_point followingSince{};
  std::size_t changesSincePublication = 0;
  // Every change of a player name heard, for a calm to be confirmed by.
  std::uint64_t changesHeard = 0;
  std::chrono::milliseconds nextPause = shortestFloodPause;
  GLibTimer resumeTimer;
  // A brightness change on its way, and the level it asked for: the next
  // step starts from there, not from a backlight that has not moved yet.
  int brightnessInFlight = 0;
  long brightnessTarget = 0;
  // Where later failures go (may be null), and the requests whose last
  // answer was one, so that only a recovery is reported.
  std::shared_ptr<DesktopFailures> failures;
  std::set<std::pair<DesktopService, std::string>> failing;
  // Any thread, under the mutex.
  mutable std::mutex mutex;
  std::vector<Player> published;
  std::uint64_t publications = 0;
  Counts counts;
  // Where awaited answers go (the main executor); closed when the keys go.
  std::shared_ptr<core::AnswerPoster> answers;

  // `failure`: the sentence that says why the request failed; none when
  // it worked.
  void answered(DesktopService service, const std::string &request, const std::optional<std::string> &failure) {
    if (!failures)
      return;
    if (!failure) {
      if (failing.erase({service, request}) > 0)
        failures->succeeded(service, request);
      return;
    }
    failing.insert({service, request});
    failures->failed({service, request, *failure});
  }

  // Something changed: published with the next turn, or once the interval
  // since the last publication has passed.
  void changed() {
    if (publishTimer.armed())
      return;
    auto wait = std::chrono::milliseconds(0);
    if (lastPublished) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *lastPublished);
      wait = std::max(std::chrono::milliseconds(0), publishInterval - since);
    }
    publishTimer.arm(context, wait, [weak = weak_from_this()] {
      if (auto tracker = weak.lock())
        tracker->publish();
    });
  }

  void publish() {
    lastPublished = Clock::now();
    // A new player's status is asked only once its name has stood through a
    // whole interval in which no name changed: a name that comes and goes
    // at once (a peer churning names) is never asked, and none is asked of
    // a copy that a flood has left behind.
    const bool quiet = nameChanges != 0 && changesSincePublication == 0;
    changesSincePublication = 0;
    bool unasked = false;
    std::vector<Player> copy;
    for (auto &[name, player] : byName) {
      copy.push_back(player);
      if (session && asked.count(name) == 0)
        unasked = true;
    }
    {
      std::lock_guard lock(mutex);
      published = std::move(copy);
      ++publications;
    }
    if (!unasked || nameChanges == 0)
      return;
    if (quiet)
      askOnceCalm();
    else
      changed();
  }

  // An interval this thread heard no change in may not have been one on
  // the bus: on a busy machine the changes the bus sent can wait, unread or
  // undispatched, behind this thread's timer. The bus answers a question
  // only after the signals it sent before it, and they are dispatched here
  // first, so its answer says whether the interval was calm.
  void askOnceCalm() {
    DBusConnection *connection = session;
    connection->call(
        daemonMethod("GetId"), nullptr,
        [weak = weak_from_this(), connection, heard = changesHeard](DBusConnection::Result answer) {
          auto self = weak.lock();
          if (!self || self->session != connection || self->nameChanges == 0)
            return;
          // Not calm after all, or not known to be: the next interval tells.
          if (self->changesHeard != heard || !answer) {
            self->changed();
            return;
          }
          for (const auto &[name, player] : self->byName)
            if (self->asked.insert(name).second)
              self->askStatus(name);
        },
        "(s)");
  }

  void setStatus(const std::string &name, std::string_view status) {
    auto found = byName.find(name);
    if (found == byName.end())
      return;
    const bool playing = status == "Playing";
    if (playing == found->second.playing)
      return;
    if (playing)
      found->second.activity = ++activity;
    found->second.playing = playing;
    changed();
  }

  void askStatus(const std::string &name) {
    {
      std::lock_guard lock(mutex);
      ++counts.statusQuestions;
    }
    session->call({name, mprisPath, "org.freedesktop.DBus.Properties", "Get"},
                  g_variant_new("(ss)", playerInterface, "PlaybackStatus"),
                  [weak = weak_from_this(), name](DBusConnection::Result reply) {
                    auto tracker = weak.lock();
                    if (!tracker)
                      return;
                    if (!reply && reply.error().failure == DBusCallFailure::absent) {
                      std::lock_guard lock(tracker->mutex);
                      ++tracker->counts.statusQuestionsToGoneNames;
                    }
                    if (!reply || !reply->body)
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

  void appeared(const std::string &name, const std::string &owner) {
    auto found = byName.find(name);
    if (found == byName.end() && byName.size() >= maximumPlayers) {
      // Full: the least active goes, unless every one plays.
      auto least = std::min_element(byName.begin(), byName.end(),
                                    [](const auto &a, const auto &b) { return playerRank(a.second) < playerRank(b.second); });
      if (least->second.playing)
        return;
      asked.erase(least->first);
      byName.erase(least);
    }
    if (found != byName.end() && found->second.owner != owner)
      asked.erase(name);
    byName[name] = Player{name, owner, false, ++activity};
    changed();
  }

  void vanished(const std::string &name) {
    asked.erase(name);
    if (byName.erase(name) > 0)
      changed();
  }

  // One change of a player name's owner, as the bus announced it.
  void nameChanged(const std::string &name, const std::string &newOwner) {
    {
      std::lock_guard lock(mutex);
      ++counts.nameChanges;
    }
    if (!newOwner.empty())
      appeared(name, newOwner);
    else
      vanished(name);
    ++changesHeard;
    if (++changesSincePublication > floodChanges)
      pauseFollowing();
  }

  // Follows the players' names from now on (the bus sends only theirs),
  // and lists the players there now.
  void follow() {
    if (!session || nameChanges != 0)
      return;
    nameChanges = session->subscribe(
        "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", "(sss)",
        [weak = weak_from_this()](const std::string &, const std::string &, GVariant *body) {
          auto self = weak.lock();
          if (!self)
            return;
          const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
          g_variant_get(body, "(&s&s&s)", &name, &oldOwner, &newOwner);
          if (isPlayerName(name))
            self->nameChanged(name, newOwner);
        },
        {std::string(mprisPrefix.substr(0, mprisPrefix.size() - 1)), true});
    followingSince = Clock::now();
    listPlayers();
  }

  // A flood of name changes: each costs this process a message read,
  // decoded and dispatched, so the bus is asked to send them no more for a
  // pause, after which the players are listed anew. A flood that comes
  // back soon after doubles the next pause.
  void pauseFollowing() {
    if (!session || nameChanges == 0)
      return;
    session->unsubscribe(nameChanges);
    nameChanges = 0;
    {
      std::lock_guard lock(mutex);
      ++counts.pauses;
    }
    if (Clock::now() - followingSince > longestFloodPause)
      nextPause = shortestFloodPause;
    resumeTimer.arm(context, nextPause, [weak = weak_from_this()] {
      if (auto tracker = weak.lock())
        tracker->follow();
    });
    nextPause = std::min(nextPause * 2, longestFloodPause);
  }

  // The players on the bus now: a name no longer there goes, each owner of
  // one not known yet is asked without waiting; no more than can be
  // tracked.
  void listPlayers() {
    DBusConnection *connection = session;
    connection->call(
        daemonMethod("ListNames"), nullptr,
        [weak = weak_from_this(), connection](DBusConnection::Result names) {
          auto self = weak.lock();
          if (!self || self->session != connection || !names || !names->body)
            return;
          std::set<std::string> listed;
          GVariantIter *iter = nullptr;
          g_variant_get(names->body.get(), "(as)", &iter);
          const gchar *name = nullptr;
          while (g_variant_iter_loop(iter, "&s", &name))
            if (isPlayerName(name))
              listed.insert(name);
          g_variant_iter_free(iter);
          std::vector<std::string> gone;
          for (const auto &[known, player] : self->byName)
            if (listed.count(known) == 0)
              gone.push_back(known);
          // What a listing finds changed counts as a change too: a status
          // is asked only once a whole interval has passed without any.
          for (const auto &known : gone) {
            ++self->changesSincePublication;
            ++self->changesHeard;
            self->vanished(known);
          }
          std::size_t asked = 0;
          for (const auto &player : listed) {
            if (self->byName.count(player) != 0)
              continue;
            if (asked++ == maximumPlayers)
              break;
            connection->call(daemonMethod("GetNameOwner"), g_variant_new("(s)", player.c_str()),
                             [weak, connection, player](DBusConnection::Result owner) {
                               auto tracker = weak.lock();
                               if (!tracker || tracker->session != connection || !owner || !owner->body)
                                 return;
                               const gchar *unique = nullptr;
                               g_variant_get(owner->body.get(), "(&s)", &unique);
                               if (tracker->byName.count(player) == 0) {
                                 ++tracker->changesSincePublication;
                                 ++tracker->changesHeard;
                                 tracker->appeared(player, unique);
                               }
                             },
                             "(s)");
          }
        },
        "(as)");
  }

  // Bus thread: the session bus, reached (at start or again) or gone.
  void attach(DBusConnection *connection) {
    session = connection;
    // A subscription ended with the connection it was made on.
    nameChanges = 0;
    nextPause = shortestFloodPause;
    resumeTimer.cancel();
    if (!connection) {
      byName.clear();
      asked.clear();
      changed();
      return;
    }
    connection->subscribe(
        "", "org.freedesktop.DBus.Properties", "PropertiesChanged", mprisPath, "(sa{sv}as)",
        [weak = weak_from_this()](const std::string &sender, const std::string &, GVariant *body) {
          auto self = weak.lock();
          if (!self)
            return;
          const gchar *interface = nullptr;
          GVariant *changed = nullptr;
          g_variant_get(body, "(&s@a{sv}@as)", &interface, &changed, nullptr);
          const gchar *status = nullptr;
          if (std::string_view(interface) == playerInterface &&
              g_variant_lookup(changed, "PlaybackStatus", "&s", &status)) {
            std::vector<std::string> names;
            for (auto &[name, player] : self->byName)
              if (player.owner == sender)
                names.push_back(name);
            for (auto &name : names)
              self->setStatus(name, status);
          }
          g_variant_unref(changed);
        });
    follow();
  }
};



std::unique_ptr<SessionMediaKeys> SessionMediaKeys::open(std::shared_ptr<DBusBuses> buses,
                                                         const std::filesystem::path &sysfsRoot,
                                                         std::shared_ptr<DesktopFailures> failures,
                                                         core::Executor *answers) {
  std::unique_ptr<SessionMediaKeys> keys(new SessionMediaKeys());
  keys->buses_ = buses;
  keys->answers_ = answers;
  keys->tracker_ = std::make_shared<Tracker>();
  keys->tracker_->failures = std::move(failures);
  if (answers)
    keys->tracker_->answers = std::make_shared<core::AnswerPoster>(answers);
  keys->tracker_->context = buses->thread().context();
  keys->tracker_->buses = buses;
  buses->thread().run([&] {
    if (auto *system = buses->system())
      keys->logindSession_ = logindSessionPath(*system);
    if (keys->logindSession_)
      if (auto folder = findBacklight(sysfsRoot)) {
        keys->backlightFolder_ = *folder;
        keys->backlight_ = folder->filename().string();
      }
    auto tracker = keys->tracker_;
    tracker->watch = buses->watch(DBusBus::session, [weak = std::weak_ptr<Tracker>(tracker)](DBusConnection *session) {
      if (auto self = weak.lock())
        self->attach(session);
    });
    if (auto *session = buses->session())
      tracker->attach(session);
  });
  return keys;
}

SessionMediaKeys::~SessionMediaKeys() {
  // An answer still on its way is dropped: the executor may go with us.
  if (tracker_->answers)
    tracker_->answers->close();
  buses_->thread().post([buses = buses_, watch = tracker_->watch] { buses->unwatch(watch); });
}

std::vector<SessionMediaKeys::Player> SessionMediaKeys::players() const {
  std::lock_guard lock(tracker_->mutex);
  return tracker_->published;
}

std::uint64_t SessionMediaKeys::publications() const {
  std::lock_guard lock(tracker_->mutex);
  return tracker_->publications;
}

SessionMediaKeys::Counts SessionMediaKeys::counts() const {
  std::lock_guard lock(tracker_->mutex);
  return tracker_->counts;
}

std::optional<std::string> SessionMediaKeys::unavailableReason() const {
  if (auto why = buses_->unavailableReason(DBusBus::session); !why.empty())
    return why;
  std::lock_guard lock(tracker_->mutex);
  if (tracker_->published.empty())
    return std::string(noPlayer);
  return std::nullopt;
}

DesktopAnswer SessionMediaKeys::sendToPlayer(MediaKey key,
                                            std::function<void(core::Expected<void, std::string>)> answered) {
  const char *member = key == MediaKey::playPause ? "PlayPause" : key == MediaKey::nextTrack ? "Next" : "Previous";
  std::optional<Player> chosen;
  for (auto &player : players())
    if (!chosen || playerRank(player) > playerRank(*chosen))
      chosen = player;
  if (!chosen) {
    auto why = unavailableReason();
    return desktopRefusal(DesktopRefusalKind::unavailable,
                          core::notAvailableSentence(serviceName, why ? *why : std::string(noPlayer)));
  }
  buses_->thread().post([buses = buses_, weak = std::weak_ptr<Tracker>(tracker_), owner = chosen->owner,
                         name = chosen->name, member, answered = std::move(answered)] {
    const std::string player = "The media player " + name;
    const std::string asked = std::string("take ") + member;
    auto *session = buses->session();
    if (!session) {
      const auto why = buses->unavailableReason(DBusBus::session);
      const auto sentence = core::notAvailableSentence(serviceName, why.empty() ? "no session bus" : why);
      // One who waits is told; else it is a later failure.
      if (answered)
        return answered(core::Unexpected(sentence));
      if (auto tracker = weak.lock())
        tracker->answered(DesktopService::mediaKeys, member, sentence);
      return;
    }
    // A player that takes the key answers with an empty reply at once.
    session->call(
        {owner, mprisPath, playerInterface, member}, nullptr,
        [weak, member, player, asked, answered](DBusConnection::Result reply) {
          std::optional<std::string> failure;
          if (!reply)
            failure = reply.error().sentence(player, asked);
          if (auto tracker = weak.lock(); tracker && (reply || !answered))
            tracker->answered(DesktopService::mediaKeys, member, failure);
          if (!answered)
            return;
          if (reply)
            answered({});
          else
            answered(core::Unexpected(*failure));
        },
        "()", DBusConnection::answerTimeout);
  });
  return {};
}

DesktopAnswer SessionMediaKeys::press(MediaKey key, DesktopAnswered answered) {
  const bool brightness = key == MediaKey::brightnessUp || key == MediaKey::brightnessDown;
  if (brightness || !answered || !answers_) {
    auto sent = brightness ? stepBrightness(key) : sendToPlayer(key, nullptr);
    // Nothing is left to wait for.
    if (sent && answered)
      answered({});
    return sent;
  }
  auto shared = std::make_shared<DesktopAnswered>(std::move(answered));
  return sendToPlayer(key, [weak = std::weak_ptr<Tracker>(tracker_), shared](core::Expected<void, std::string> answer) {
    // Bus thread: the answer goes to the main executor while the keys are
    // there to take it.
    auto tracker = weak.lock();
    if (!tracker)
      return;
    tracker->answers->post([shared, answer = std::move(answer)] {
      if (answer)
        (*shared)({});
      else
        (*shared)(desktopRefusal(DesktopRefusalKind::unavailable, answer.error()));
    });
  });
}

DesktopAnswer SessionMediaKeys::stepBrightness(MediaKey key) {
  const int direction = key == MediaKey::brightnessUp ? 1 : -1;
  if ((!backlight_ || !logindSession_) && brightnessFallback_) {
    brightnessFallback_(direction);
    return {};
  }
  if (!backlight_ || !logindSession_)
    return desktopRefusal(DesktopRefusalKind::unavailable,
                          core::notAvailableSentence(brightnessServiceName, noBacklight));
  buses_->thread().post([buses = buses_, tracker = tracker_, folder = backlightFolder_, device = *backlight_,
                         session = *logindSession_, direction] {
    auto maximum = readNumber(folder / "max_brightness");
    auto current = tracker->brightnessInFlight > 0 ? std::optional<long>(tracker->brightnessTarget)
                                                   : readNumber(folder / "brightness");
    if (!maximum || *maximum <= 0 || !current || !buses->system()) {
      const auto busWhy = buses->unavailableReason(DBusBus::system);
      tracker->answered(DesktopService::brightness, "SetBrightness",
                        core::notAvailableSentence(brightnessServiceName,
                                                   buses->system() ? "the backlight " + folder.string() +
                                                                         " cannot be read"
                                                   : busWhy.empty() ? std::string("no system bus")
                                                                    : busWhy));
      return;
    }
    const long step = std::max(1L, *maximum / brightnessSteps);
    const long target = std::clamp(*current + direction * step, 0L, *maximum);
    tracker->brightnessTarget = target;
    ++tracker->brightnessInFlight;
    buses->system()->call({"org.freedesktop.login1", session, "org.freedesktop.login1.Session", "SetBrightness"},
                          g_variant_new("(ssu)", "backlight", device.c_str(), static_cast<guint32>(target)),
                          [tracker](DBusConnection::Result reply) {
                            --tracker->brightnessInFlight;
                            tracker->answered(DesktopService::brightness, "SetBrightness",
                                              reply ? std::nullopt
                                                    : std::optional(reply.error().sentence(
                                                          "logind", "set the display's brightness")));
                          });
  });
  return {};
}

} // namespace vesk::platform

#include "platform/dbus/DBusBuses.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gio/gio.h>

namespace vesk::platform {

namespace {

const char *busName(DBusBus bus) { return bus == DBusBus::session ? "session" : "system"; }

// Where a bus's address points, as a person knows it: a socket's path.
std::string placeOf(const std::string &address) {
  constexpr std::string_view pathKey = "unix:path=";
  if (address.rfind(pathKey, 0) != 0)
    return address;
  const auto end = address.find(',', pathKey.size());
  return address.substr(pathKey.size(), end == std::string::npos ? std::string::npos : end - pathKey.size());
}

// Why the bus at `address` could not be reached, in the host's words.
std::string unreachable(DBusBus bus, const std::string &address, const DBusCallError &error) {
  if (error.failure == DBusCallFailure::absent)
    return std::string("no ") + busName(bus) + " bus answers at " + placeOf(address);
  return std::string("the ") + busName(bus) + " bus at " + placeOf(address) + " refused the connection: " +
         error.reason;
}

GBusType gioBusType(DBusBus bus) { return bus == DBusBus::session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM; }

// Whether GIO finds the bus at `address` for `bus` itself: it reads the
// same variables and sockets as the host does. (GIO's own look for a
// session bus would start one where there is none, so it is not asked.)
bool isGioBus(DBusBus bus, const std::string &address) {
  auto found = dbusAddressFromEnvironment(bus);
  return found && *found == address;
}

} // namespace

// One bus's address and its way back after it went away; bus thread only.
struct DBusBuses::Link {
  std::optional<std::string> address;
  GLibTimer retryTimer;
  // The try under way, and its bound.
  GCancellable *connecting = nullptr;
  GLibTimer connectTimer;
  std::chrono::milliseconds delay = firstRetryDelay;
  // GIO's own connection to the bus, which libraries inside the host take
  // for themselves (GSettings' dconf, GIO's start of a D-Bus activated
  // application): GDBus ends the process with SIGTERM when that one closes
  // unless it is told otherwise, so it is told, and held while the bus is
  // there, so that it stays the one told.
  GDBusConnection *gioConnection = nullptr;
  GCancellable *takingGio = nullptr;
  GLibTimer gioTimer;
  // Set by the start until the bus has had its first try.
  std::function<void()> starting;

  void endTakingGio() {
    gioTimer.cancel();
    if (takingGio) {
      g_cancellable_cancel(takingGio);
      g_clear_object(&takingGio);
    }
  }
  void dropGio() {
    endTakingGio();
    g_clear_object(&gioConnection);
  }
  void endConnecting() {
    connectTimer.cancel();
    if (connecting) {
      g_cancellable_cancel(connecting);
      g_clear_object(&connecting);
    }
  }
  void stop() {
    retryTimer.cancel();
    endConnecting();
    dropGio();
  }
};

namespace {

// What a try's callback holds: whose it is, and which try (its
// cancellable, a reference of its own), so that one given up on is told
// apart from the try that replaced it.
struct Try {
  std::weak_ptr<DBusBuses> buses;
  DBusBus bus;
  GCancellable *attempt;
  Try(std::weak_ptr<DBusBuses> owner, DBusBus which, GCancellable *cancellable)
      : buses(std::move(owner)), bus(which), attempt(G_CANCELLABLE(g_object_ref(cancellable))) {}
  ~Try() { g_object_unref(attempt); }
  Try(const Try &) = delete;
  Try &operator=(const Try &) = delete;
};

// What the start waits for: each bus's first try.
struct StartWait {
  std::mutex mutex;
  std::condition_variable changed;
  int pending = 0;
};

} // namespace

std::chrono::milliseconds DBusBuses::connectBound(const DBusCallBounds &bounds) {
  return std::max(bounds.call, bounds.answer);
}

void DBusBuses::settled(DBusBus bus) {
  if (auto starting = std::exchange(link(bus).starting, nullptr))
    starting();
}

void DBusBuses::tookGio(DBusBus bus, GCancellable *attempt, GDBusConnection *connection) {
  auto &way = link(bus);
  if (way.takingGio != attempt) {
    // Given up on: let go as it comes, never ending the host.
    if (connection) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      g_object_unref(connection);
    }
    return;
  }
  way.gioTimer.cancel();
  g_clear_object(&way.takingGio);
  if (connection) {
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    if (way.gioConnection)
      g_object_unref(way.gioConnection);
    way.gioConnection = connection;
  }
  settled(bus);
}

void DBusBuses::takeGio(DBusBus bus) {
  auto &way = link(bus);
  if (!way.address || !isGioBus(bus, *way.address)) {
    settled(bus);
    return;
  }
  way.dropGio();
  // GIO makes its connection on a thread of GLib's pool, which may never
  // come, to a bus that may never answer: given up on at the bound.
  way.takingGio = g_cancellable_new();
  way.gioTimer.arm(thread_->context(), connectBound(bounds_), [weak = weak_from_this(), bus] {
    auto buses = weak.lock();
    if (!buses)
      return;
    buses->link(bus).endTakingGio();
    buses->settled(bus);
  });
  g_bus_get(
      gioBusType(bus), way.takingGio,
      [](GObject *, GAsyncResult *result, gpointer data) {
        std::unique_ptr<Try> take(static_cast<Try *>(data));
        GDBusConnection *connection = g_bus_get_finish(result, nullptr);
        if (auto buses = take->buses.lock()) {
          buses->tookGio(take->bus, take->attempt, connection);
        } else if (connection) {
          g_dbus_connection_set_exit_on_close(connection, FALSE);
          g_object_unref(connection);
        }
      },
      new Try(weak_from_this(), bus, way.takingGio));
}

DBusBusAddresses DBusBusAddresses::fromEnvironment() {
  return DBusBusAddresses{dbusAddressFromEnvironment(DBusBus::session), dbusAddressFromEnvironment(DBusBus::system)};
}

std::shared_ptr<DBusBuses> DBusBuses::open(const DBusBusAddresses &addresses, const DBusCallBounds &bounds) {
  std::shared_ptr<DBusBuses> buses(new DBusBuses());
  buses->bounds_ = bounds;
  buses->thread_ = DBusThread::startOrRun();
  buses->sessionLink_ = std::make_unique<Link>();
  buses->systemLink_ = std::make_unique<Link>();
  if (const auto &refused = buses->thread_->refused()) {
    // No thread for the buses: both stay away for the run, said so, and
    // the services on them answer as without a bus.
    std::lock_guard lock(buses->mutex_);
    buses->sessionReason_ = buses->systemReason_ = refused->message();
    return buses;
  }
  auto wait = std::make_shared<StartWait>();
  for (const auto bus : {DBusBus::session, DBusBus::system}) {
    const auto &address = bus == DBusBus::session ? addresses.session : addresses.system;
    std::lock_guard lock(buses->mutex_);
    auto &reason = bus == DBusBus::session ? buses->sessionReason_ : buses->systemReason_;
    if (!address) {
      reason = address.error();
      continue;
    }
    // Until its first try has ended.
    reason = std::string("no ") + busName(bus) + " bus answered at " + placeOf(*address) + " yet";
    buses->link(bus).address = *address;
    ++wait->pending;
    buses->link(bus).starting = [wait] {
      std::lock_guard settling(wait->mutex);
      --wait->pending;
      wait->changed.notify_all();
    };
  }
  buses->thread_->run([&buses] {
    for (const auto bus : {DBusBus::session, DBusBus::system})
      if (buses->link(bus).address)
        buses->retry(bus);
  });
  // Each try, and the take of GIO's connection after it, ends at its own
  // bound on the bus thread; this wait's bound only backs those up.
  std::unique_lock lock(wait->mutex);
  wait->changed.wait_for(lock, 2 * connectBound(bounds) + std::chrono::seconds(1),
                         [&wait] { return wait->pending == 0; });
  return buses;
}

DBusBuses::~DBusBuses() {
  // Half made: nothing was connected.
  if (!thread_ || !sessionLink_ || !systemLink_)
    return;
  auto close = [this] {
    sessionLink_->stop();
    systemLink_->stop();
    watchers_.clear();
    session_.reset();
    system_.reset();
  };
  // A reply on the bus thread may hold the last reference.
  if (thread_->isCurrent())
    close();
  else
    thread_->run(close);
}

bool DBusBuses::isConnected(DBusBus bus) const { return unavailableReason(bus).empty(); }

std::string DBusBuses::unavailableReason(DBusBus bus) const {
  std::lock_guard lock(mutex_);
  return bus == DBusBus::session ? sessionReason_ : systemReason_;
}

unsigned DBusBuses::watch(DBusBus bus, Watcher watcher) {
  const unsigned id = nextWatcher_++;
  watchers_.emplace(id, std::pair(bus, std::move(watcher)));
  return id;
}

void DBusBuses::unwatch(unsigned id) { watchers_.erase(id); }

void DBusBuses::connected(DBusBus bus, std::shared_ptr<DBusConnection> connection) {
  auto &held = bus == DBusBus::session ? session_ : system_;
  connection->setBounds(bounds_);
  held = std::move(connection);
  link(bus).delay = firstRetryDelay;
  {
    std::lock_guard lock(mutex_);
    (bus == DBusBus::session ? sessionReason_ : systemReason_).clear();
  }
  held->onClosed([weak = weak_from_this(), bus] {
    if (auto self = weak.lock())
      self->lost(bus);
  });
  if (held->isClosed()) {
    lost(bus);
    return;
  }
  // A watcher may unwatch (or watch) from its call: each is found again.
  std::vector<unsigned> ids;
  for (auto &[id, watched] : watchers_)
    if (watched.first == bus)
      ids.push_back(id);
  for (unsigned id : ids)
    if (auto found = watchers_.find(id); found != watchers_.end() && held)
      found->second.second(held.get());
}

void DBusBuses::lost(DBusBus bus) {
  auto &held = bus == DBusBus::session ? session_ : system_;
  if (!held)
    return;
  {
    std::lock_guard lock(mutex_);
    (bus == DBusBus::session ? sessionReason_ : systemReason_) = std::string("the ") + busName(bus) + " bus went away";
  }
  // The watchers hear first, while what they subscribed to is still there
  // to be dropped with the connection.
  auto gone = std::move(held);
  std::vector<unsigned> ids;
  for (auto &[id, watched] : watchers_)
    if (watched.first == bus)
      ids.push_back(id);
  for (unsigned id : ids)
    if (auto found = watchers_.find(id); found != watchers_.end())
      found->second.second(nullptr);
  gone.reset();
  link(bus).dropGio();
  settled(bus);
  scheduleRetry(bus);
}

void DBusBuses::scheduleRetry(DBusBus bus) {
  auto &way = link(bus);
  if (!way.address || way.retryTimer.armed() || way.connecting)
    return;
  way.retryTimer.arm(thread_->context(), way.delay, [weak = weak_from_this(), bus] {
    if (auto buses = weak.lock())
      buses->retry(bus);
  });
  way.delay = std::min(way.delay * 2, longestRetryDelay);
}

void DBusBuses::retry(DBusBus bus) {
  auto &way = link(bus);
  way.connecting = g_cancellable_new();
  // A bus that takes the connection and never answers, or a thread of
  // GLib's pool (where GIO makes the connection) that never comes, would
  // hold this try, and every later one, for the run: given up on here.
  way.connectTimer.arm(thread_->context(), connectBound(bounds_), [weak = weak_from_this(), bus] {
    if (auto buses = weak.lock())
      buses->gaveUp(bus);
  });
  auto attempt = std::make_shared<Try>(weak_from_this(), bus, way.connecting);
  DBusConnection::connectLater(*way.address, way.connecting, [attempt](DBusConnection::Connection connection) {
    if (auto buses = attempt->buses.lock())
      buses->tried(attempt->bus, attempt->attempt, std::move(connection));
  });
}

void DBusBuses::tried(DBusBus bus, GCancellable *attempt, DBusConnection::Connection connection) {
  auto &way = link(bus);
  // A try given up on: a connection it made after all closes as it goes.
  if (way.connecting != attempt)
    return;
  way.connectTimer.cancel();
  g_clear_object(&way.connecting);
  if (connection) {
    connected(bus, std::move(*connection));
    if (bus == DBusBus::session ? session_ : system_)
      takeGio(bus);
    return;
  }
  // The start says why; a bus that went away keeps saying so.
  if (way.starting) {
    std::lock_guard lock(mutex_);
    (bus == DBusBus::session ? sessionReason_ : systemReason_) = unreachable(bus, *way.address, connection.error());
  }
  settled(bus);
  // A bus not up yet is looked for as one that went away.
  scheduleRetry(bus);
}

void DBusBuses::gaveUp(DBusBus bus) {
  auto &way = link(bus);
  if (!way.connecting)
    return;
  way.endConnecting();
  if (way.starting) {
    std::lock_guard lock(mutex_);
    (bus == DBusBus::session ? sessionReason_ : systemReason_) =
        std::string("no connection to the ") + busName(bus) + " bus at " + placeOf(*way.address) +
        " was made within " + callBoundText(connectBound(bounds_));
  }
  settled(bus);
  scheduleRetry(bus);
}

} // namespace vesk::platform

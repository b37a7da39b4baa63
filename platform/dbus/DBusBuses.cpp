#include "platform/dbus/DBusBuses.h"

#include <algorithm>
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
  GCancellable *connecting = nullptr;
  std::chrono::milliseconds delay = firstRetryDelay;
  // GIO's own connection to the bus, which libraries inside the host take
  // for themselves (GSettings' dconf, GIO's start of a D-Bus activated
  // application): GDBus ends the process with SIGTERM when that one closes
  // unless it is told otherwise, so it is told, and held while the bus is
  // there, so that it stays the one told.
  GDBusConnection *gioConnection = nullptr;
  GCancellable *takingGio = nullptr;

  void dropGio() {
    if (takingGio) {
      g_cancellable_cancel(takingGio);
      g_object_unref(takingGio);
      takingGio = nullptr;
    }
    if (gioConnection) {
      g_object_unref(gioConnection);
      gioConnection = nullptr;
    }
  }
  void stop() {
    retryTimer.cancel();
    if (connecting) {
      g_cancellable_cancel(connecting);
      g_object_unref(connecting);
      connecting = nullptr;
    }
    dropGio();
  }
};

namespace {

struct GioTake {
  std::weak_ptr<DBusBuses> buses;
  DBusBus bus;
};

} // namespace

void DBusBuses::tookGio(DBusBus bus, GDBusConnection *connection) {
  auto &way = link(bus);
  g_clear_object(&way.takingGio);
  if (!connection)
    return;
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  if (way.gioConnection)
    g_object_unref(way.gioConnection);
  way.gioConnection = connection;
}

void DBusBuses::takeGio(DBusBus bus, bool now) {
  auto &way = link(bus);
  if (!way.address || !isGioBus(bus, *way.address))
    return;
  way.dropGio();
  if (now) {
    // At start, on this thread, which waits for the bus anyway.
    tookGio(bus, g_bus_get_sync(gioBusType(bus), nullptr, nullptr));
    return;
  }
  way.takingGio = g_cancellable_new();
  g_bus_get(
      gioBusType(bus), way.takingGio,
      [](GObject *, GAsyncResult *result, gpointer data) {
        std::unique_ptr<GioTake> take(static_cast<GioTake *>(data));
        GDBusConnection *connection = g_bus_get_finish(result, nullptr);
        auto buses = take->buses.lock();
        if (buses) {
          buses->tookGio(take->bus, connection);
        } else if (connection) {
          g_dbus_connection_set_exit_on_close(connection, FALSE);
          g_object_unref(connection);
        }
      },
      new GioTake{weak_from_this(), bus});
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
  auto connect = [&buses](const core::Expected<std::string, std::string> &address, DBusBus bus) {
    if (!address) {
      std::lock_guard lock(buses->mutex_);
      (bus == DBusBus::session ? buses->sessionReason_ : buses->systemReason_) = address.error();
      return;
    }
    buses->link(bus).address = *address;
    auto connected = DBusConnection::connect(*address);
    if (connected) {
      buses->connected(bus, *connected);
      buses->takeGio(bus, true);
      return;
    }
    {
      std::lock_guard lock(buses->mutex_);
      (bus == DBusBus::session ? buses->sessionReason_ : buses->systemReason_) =
          unreachable(bus, *address, connected.error());
    }
    // A bus not up yet is looked for as one that went away.
    buses->scheduleRetry(bus);
  };
  buses->thread_->run([&] {
    connect(addresses.session, DBusBus::session);
    connect(addresses.system, DBusBus::system);
  });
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
  DBusConnection::connectLater(
      *way.address, way.connecting,
      [weak = weak_from_this(), bus](DBusConnection::Connection connection) {
        auto self = weak.lock();
        if (!self)
          return;
        auto &tried = self->link(bus);
        if (tried.connecting) {
          g_object_unref(tried.connecting);
          tried.connecting = nullptr;
        }
        if (connection) {
          self->connected(bus, std::move(*connection));
          self->takeGio(bus, false);
        } else {
          self->scheduleRetry(bus);
        }
      });
}

} // namespace vesk::platform

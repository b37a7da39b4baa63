#pragma once

// The D-Bus thread with the host's two bus connections: the session bus
// (media players, the screensaver) and the system bus (logind). Either may
// be missing (these machines have no system bus): its connection is then
// null and a sentence says why, and the services on it report themselves
// unavailable.
//
// A bus that goes away (its daemon killed or restarted) never ends the
// host, neither through the buses' connections nor through GIO's own
// connection to the same bus, which libraries inside the host take for
// themselves (GSettings' dconf among them) and which the buses hold with
// its exit-on-close off: its connection is dropped, the services on it
// hear that it went, and the bus is tried again at the same address,
// after 0.5 s, doubling to 10 s, as the sound server is; once it answers,
// the services hear of the new connection and take up their work on it
// again. Each try, the start's among them, is bounded (`connectBound`): a
// bus that takes the connection and never answers, or a thread of GLib's
// pool that never comes for GIO's part of the connect, is given up on at
// that bound and the next try scheduled, so no bus stays away for the run
// over one try that never ended.
//
// A thread the system refuses (the user's process count used up) leaves
// both buses away for the run, their sentence the system's refusal; the
// services on them answer as without a bus (DBusThread::startOrRun).
//
// Threads: `open` waits for the connections (start-up only, each within
// its bound); the
// connections and the watchers are touched on the bus thread alone. The
// buses close there when the last owner lets go, so whatever the buses
// track for the host (an inhibitor) ends with them. Whether a bus is
// there now, and why not, may be asked from any thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/Expected.h"
#include "platform/dbus/DBusConnection.h"
#include "platform/dbus/DBusThread.h"
#include "platform/dbus/GLibTimer.h"

typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;

namespace vesk::platform {

struct DBusBusAddresses {
  // An address, or the sentence that says why there is none.
  core::Expected<std::string, std::string> session = core::Unexpected(std::string("no session bus"));
  core::Expected<std::string, std::string> system = core::Unexpected(std::string("no system bus"));

  static DBusBusAddresses fromEnvironment();
};

class DBusBuses : public std::enable_shared_from_this<DBusBuses> {
public:
  static constexpr std::chrono::milliseconds firstRetryDelay{500};
  static constexpr std::chrono::milliseconds longestRetryDelay{10'000};

  // Bus thread: the bus's new connection, or null when it went away.
  using Watcher = std::function<void(DBusConnection *connection)>;

  // The connections' calls are bounded by `bounds` (a test shortens them).
  static std::shared_ptr<DBusBuses> open(const DBusBusAddresses &addresses, const DBusCallBounds &bounds = {});
  // How long one try to connect to a bus, and to take GIO's own connection
  // to it, may take before it is given up on: the longer of the call and
  // answer bounds (10 s by default), as long as the keychain gives its own.
  static std::chrono::milliseconds connectBound(const DBusCallBounds &bounds);
  ~DBusBuses();
  DBusBuses(const DBusBuses &) = delete;
  DBusBuses &operator=(const DBusBuses &) = delete;

  DBusThread &thread() { return *thread_; }
  // Bus thread only; null when that bus is missing.
  DBusConnection *session() const { return session_.get(); }
  DBusConnection *system() const { return system_.get(); }
  DBusConnection *connection(DBusBus bus) const { return bus == DBusBus::session ? session() : system(); }
  // Any thread: whether the bus is connected now.
  bool isConnected(DBusBus bus) const;
  // Why a bus is missing now, in the host's words ("no system bus", "no
  // session bus answers at /run/user/1000/bus", "the session bus went
  // away"); empty when it is there. Any thread.
  std::string unavailableReason(DBusBus bus) const;
  std::string sessionUnavailableReason() const { return unavailableReason(DBusBus::session); }
  std::string systemUnavailableReason() const { return unavailableReason(DBusBus::system); }

  // Bus thread only: `watcher` hears each time `bus` goes away or is
  // reached again, until unwatched (the connection it had at the start is
  // not told). An id for `unwatch`.
  unsigned watch(DBusBus bus, Watcher watcher);
  void unwatch(unsigned id);

  struct Link;

private:
  DBusBuses() = default;
  Link &link(DBusBus bus) { return bus == DBusBus::session ? *sessionLink_ : *systemLink_; }
  void connected(DBusBus bus, std::shared_ptr<DBusConnection> connection);
  void lost(DBusBus bus);
  void scheduleRetry(DBusBus bus);
  // One try to connect to `bus`, given up on at `connectBound`.
  void retry(DBusBus bus);
  void tried(DBusBus bus, GCancellable *attempt, DBusConnection::Connection connection);
  void gaveUp(DBusBus bus);
  // Takes GIO's own connection to `bus` where GIO finds the same bus, and
  // turns its exit-on-close off; given up on at `connectBound`.
  void takeGio(DBusBus bus);
  void tookGio(DBusBus bus, GCancellable *attempt, GDBusConnection *connection);
  // The start's wait: `bus` has had its first try, whatever came of it.
  void settled(DBusBus bus);

  std::shared_ptr<DBusThread> thread_;
  DBusCallBounds bounds_;
  std::shared_ptr<DBusConnection> session_;
  std::shared_ptr<DBusConnection> system_;
  std::unique_ptr<Link> sessionLink_;
  std::unique_ptr<Link> systemLink_;
  mutable std::mutex mutex_;
  std::string sessionReason_;
  std::string systemReason_;
  // Bus thread.
  std::map<unsigned, std::pair<DBusBus, Watcher>> watchers_;
  unsigned nextWatcher_ = 1;
};

} // namespace vesk::platform

#pragma once

// The D-Bus thread with the host's two bus connections: the session bus
// (media players, the screensaver) and the system bus (logind). Either may
// be missing (these machines have no system bus): its connection is then
// null and a sentence says why, and the services on it report themselves
// unavailable.
//
// Threads: `open` waits for the connections (start-up only); the
// connections are touched on the bus thread alone. The buses close there
// when the last owner lets go, so whatever the buses track for the host
// (an inhibitor) ends with them.

#include <memory>
#include <string>

#include "core/Expected.h"
#include "platform/dbus/DBusConnection.h"
#include "platform/dbus/DBusThread.h"

namespace vesk::platform {

struct DBusBusAddresses {
  // An address, or the sentence that says why there is none.
  core::Expected<std::string, std::string> session = core::Unexpected(std::string("no session bus"));
  core::Expected<std::string, std::string> system = core::Unexpected(std::string("no system bus"));

  static DBusBusAddresses fromEnvironment();
};

class DBusBuses {
public:
  static std::shared_ptr<DBusBuses> open(const DBusBusAddresses &addresses);
  ~DBusBuses();
  DBusBuses(const DBusBuses &) = delete;
  DBusBuses &operator=(const DBusBuses &) = delete;

  DBusThread &thread() { return *thread_; }
  // Bus thread only; null when that bus is missing.
  DBusConnection *session() const { return session_.get(); }
  DBusConnection *system() const { return system_.get(); }
  // Why a bus is missing ("no system bus", "cannot connect to the session
  // bus: ..."); empty when it is there. Any thread: fixed at opening.
  const std::string &sessionUnavailableReason() const { return sessionReason_; }
  const std::string &systemUnavailableReason() const { return systemReason_; }

private:
  DBusBuses() = default;
  std::shared_ptr<DBusThread> thread_;
  std::shared_ptr<DBusConnection> session_;
  std::shared_ptr<DBusConnection> system_;
  std::string sessionReason_;
  std::string systemReason_;
};

} // namespace vesk::platform

#include "platform/dbus/DBusBuses.h"

namespace vesk::platform {

DBusBusAddresses DBusBusAddresses::fromEnvironment() {
  return DBusBusAddresses{dbusAddressFromEnvironment(DBusBus::session), dbusAddressFromEnvironment(DBusBus::system)};
}

std::shared_ptr<DBusBuses> DBusBuses::open(const DBusBusAddresses &addresses) {
  std::shared_ptr<DBusBuses> buses(new DBusBuses());
  buses->thread_ = DBusThread::start();
  auto connect = [](const core::Expected<std::string, std::string> &address, const std::string &which,
                    std::shared_ptr<DBusConnection> &connection, std::string &reason) {
    if (!address) {
      reason = address.error();
      return;
    }
    auto connected = DBusConnection::connect(*address);
    if (connected)
      connection = *connected;
    else
      reason = "cannot connect to the " + which + " bus: " + connected.error();
  };
  buses->thread_->run([&] {
    connect(addresses.session, "session", buses->session_, buses->sessionReason_);
    connect(addresses.system, "system", buses->system_, buses->systemReason_);
  });
  return buses;
}

DBusBuses::~DBusBuses() {
  auto close = [this] {
    session_.reset();
    system_.reset();
  };
  // A reply on the bus thread may hold the last reference.
  if (thread_->isCurrent())
    close();
  else
    thread_->run(close);
}

} // namespace vesk::platform

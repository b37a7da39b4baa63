/*
 * Binds a local datagram socket to a path on construction and closes it on destruction. A failed
 * socket or bind throws nothing and shows only in isBound().
 */
#include "test_support/DatagramReceiver.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk::testing {

DatagramReceiver::DatagramReceiver(const std::filesystem::path &path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bound_ = fd_ >= 0 &&
           ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
}

DatagramReceiver::~DatagramReceiver() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::optional<std::string> DatagramReceiver::next() {
  char buffer[4096];
  // One call takes one datagram, and bytes past 4096 are dropped. An empty datagram gives "", not
  // nullopt.
  ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got < 0)
    return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(got));
}

} // namespace vesk::testing

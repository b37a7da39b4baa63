#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::testing {

// The receiving end of a local datagram socket, as a log daemon holds it:
// bound at `path`, read by the test without waiting.
class DatagramReceiver {
public:
  explicit DatagramReceiver(const std::filesystem::path &path);
  ~DatagramReceiver();
  DatagramReceiver(const DatagramReceiver &) = delete;
  DatagramReceiver &operator=(const DatagramReceiver &) = delete;

  bool isBound() const { return bound_; }
  // The next datagram already queued, if any.
  std::optional<std::string> next();

private:
  int fd_ = -1;
  bool bound_ = false;
};

} // namespace vesk::testing

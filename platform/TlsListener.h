#pragma once

// A TLS listener on a port the system chooses. It is built once with fixed
// parameters and an optional service to advertise; to change either, cancel
// it and make a new one. Cancelling withdraws the advertisement and stops
// accepting, but never touches the connections it handed over.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Executor.h"
#include "platform/NetworkConnection.h"
#include "platform/discovery/ServiceAdvertiser.h"
#include "platform/TlsParameters.h"

namespace asio {
class io_context;
}

namespace vesk::platform {

struct ListenerState {
  enum class Kind { setup, waiting, ready, failed, cancelled };
  Kind kind = Kind::setup;
  std::string error;

  friend bool operator==(const ListenerState &, const ListenerState &) = default;
};

class TlsListener {
public:
  using StateHandler = std::function<void(const ListenerState &)>;
  // Receives each accepted connection, not yet started, on a strand of its
  // own.
  using NewConnectionHandler = std::function<void(std::shared_ptr<NetworkConnection>)>;
  using RegistrationHandler = ServiceAdvertiser::RegistrationHandler;

  // Binds and listens at once on `bindAddress` ("::" for every interface)
  // and a free port; fails with the reason in words. `context`, `timers`
  // (handshake deadlines) and a service's advertiser must outlive it.
  static core::Expected<std::unique_ptr<TlsListener>, std::string>
  make(asio::io_context &context, const TlsParameters &parameters, const std::string &bindAddress,
       core::Executor &timers);

  // Cancels.
  ~TlsListener();
  TlsListener(const TlsListener &) = delete;
  TlsListener &operator=(const TlsListener &) = delete;

  // Set these before start(); handlers run on the listener's strand.
  void setService(ServiceDescription service, ServiceAdvertiser &advertiser);
  void setStateHandler(StateHandler handler);
  void setNewConnectionHandler(NewConnectionHandler handler);
  void setRegistrationHandler(RegistrationHandler handler);

  // Reports setup, then ready once accepting (without waiting for the
  // advertisement, which is published on every start).
  void start();
  void cancel();
  std::uint16_t port() const;

  struct Impl;

private:
  explicit TlsListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

} // namespace vesk::platform

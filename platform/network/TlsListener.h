#pragma once

// A TLS listener on a port the system chooses, or on a listening socket
// that outlives it (ListeningSocket.h). It is built once with fixed
// parameters and an optional service to advertise; to change either, cancel
// it and make a new one. Cancelling withdraws the advertisement and stops
// accepting, but never touches the connections it handed over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Error.h"
#include "core/Executor.h"
#include "platform/network/NetworkConnection.h"
#include "platform/discovery/ServiceAdvertiser.h"
#include "platform/network/TlsParameters.h"

namespace asio {
class io_context;
}

namespace vesk::platform {

class ListeningSocket;

// Why a listener could not be made; the detail names the address or the
// system's reason.
enum class TlsListenerFailure { parametersRefused, addressInvalid, listenFailed };
std::string_view describe(TlsListenerFailure failure);
using TlsListenerError = core::Error<TlsListenerFailure>;

// After an accept fails for want of descriptors, buffers or memory, the
// listener waits this long on its timer executor before accepting again,
// instead of failing for good or spinning on the same error.
inline constexpr core::Nanoseconds tlsAcceptPause = std::chrono::milliseconds(100);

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
  // and a free port. `context`, `timers` (handshake deadlines, accept
  // pauses) and a service's advertiser must outlive it. Only an error of
  // the listening socket itself reports failed; the server then makes a
  // new listener.
  static core::Expected<std::unique_ptr<TlsListener>, TlsListenerError>
  make(asio::io_context &context, const TlsParameters &parameters, const std::string &bindAddress,
       core::Executor &timers);
  // The same on `socket`, which stays bound and listening when the
  // listener goes: the listener accepts on a duplicate of its descriptor,
  // and the next one made on it takes the connections that came meanwhile.
  static core::Expected<std::unique_ptr<TlsListener>, TlsListenerError>
  make(asio::io_context &context, const TlsParameters &parameters, const ListeningSocket &socket,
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

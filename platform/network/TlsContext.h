#pragma once

// The backend's shared pieces, for the network sources of this folder only:
// it brings in Asio and OpenSSL.

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <memory>
#include <string>

#include "core/Executor.h"
#include "core/Expected.h"
#include "platform/network/NetworkConnection.h"
#include "platform/network/TlsParameters.h"

namespace vesk::platform {

enum class TlsRole { client, server };

// An OpenSSL context built from parameters; it owns the keys its callbacks
// look up, and lives as long as any connection made with it.
struct TlsContext {
  TlsContext(TlsRole role, std::vector<PreSharedKey> keys);
  TlsRole role;
  std::vector<PreSharedKey> keys;
  asio::ssl::context context;
  bool noDelay = false;
};

core::Expected<std::shared_ptr<TlsContext>, TlsSetupError> makeTlsContext(const TlsParameters &parameters,
                                                                        TlsRole role);

// The server side of a socket the listener accepted; its executor must be
// the connection's own strand.
std::shared_ptr<NetworkConnection> acceptedTlsConnection(asio::ip::tcp::socket socket,
                                                         std::shared_ptr<TlsContext> tls,
                                                         core::Executor &timers);

} // namespace vesk::platform

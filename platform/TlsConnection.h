#pragma once

// TLS connections over TCP on OpenSSL and standalone Asio. Each connection
// runs on a strand of the io_context it is given, so any number of them
// share the threads that run that context. The context must outlive every
// connection made on it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Executor.h"
#include "platform/NetworkConnection.h"
#include "platform/TlsParameters.h"

namespace asio {
class io_context;
}

namespace vesk::platform {

// A handshake that has not finished by then is dropped and reported as
// failed, so that idle sockets cannot pile up.
inline constexpr core::Nanoseconds tlsHandshakeTimeout = std::chrono::seconds(10);
inline constexpr std::string_view tlsHandshakeFailedText = "TLS handshake failed";
inline constexpr std::string_view tlsHandshakeTimedOutText = "TLS handshake timed out";

// A client connection to `host`:`port` that offers the first pre-shared key
// of `parameters`. Nothing happens until start(). The handshake deadline
// runs on `timers`, which must outlive the connection.
std::shared_ptr<NetworkConnection> connectTls(asio::io_context &context, std::string host, std::uint16_t port,
                                              const TlsParameters &parameters, core::Executor &timers);

} // namespace vesk::platform

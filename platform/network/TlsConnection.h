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
#include "platform/network/NetworkConnection.h"
#include "platform/network/TlsParameters.h"

namespace asio {
class io_context;
}

namespace vesk::platform {

// A handshake that has not finished by then is dropped and reported as
// failed, so that idle sockets cannot pile up.
inline constexpr core::Nanoseconds tlsHandshakeTimeout = std::chrono::seconds(10);
inline constexpr std::string_view tlsHandshakeFailedText = "TLS handshake failed";
inline constexpr std::string_view tlsHandshakeTimedOutText = "TLS handshake timed out";

// Each handshake in progress holds a socket and about 90 KB of OpenSSL
// state; a flood of peers that never finish would otherwise take every
// descriptor and starve paired controllers. At most this many server-side
// handshakes are pending in the process at once; past it the oldest is
// closed.
inline constexpr std::size_t maximumPendingTlsHandshakes = 64;
inline constexpr std::string_view tlsHandshakeDroppedText = "TLS handshake dropped for a newer one";

// A peer that sends requests and never reads the replies would make the
// host queue without end. The queue may hold one largest frame (40 MiB and
// its header) with headroom; past that the connection is closed. Above the
// high-water mark the connection stops reading, so that the peer's own
// requests stop adding replies until it reads.
inline constexpr std::size_t tlsMaximumQueuedBytes = 48u * 1024 * 1024;
inline constexpr std::size_t tlsQueueHighWater = 4u * 1024 * 1024;
inline constexpr std::string_view tlsSlowConsumerText = "The peer does not read what is sent to it";
// A peer that reads nothing at all holds what is queued for it, below the
// bound, for ever: a connection whose queue has not moved for this long
// (not one record written) is closed as a slow consumer too. A phone on a
// poor network still takes a record every few seconds.
inline constexpr core::Nanoseconds tlsSendProgressTimeout = std::chrono::seconds(30);

// A client connection to `host`:`port` that offers the first pre-shared key
// of `parameters`. Nothing happens until start(). The handshake deadline
// runs on `timers`, which must outlive the connection.
std::shared_ptr<NetworkConnection> connectTls(asio::io_context &context, std::string host, std::uint16_t port,
                                              const TlsParameters &parameters, core::Executor &timers);

} // namespace vesk::platform

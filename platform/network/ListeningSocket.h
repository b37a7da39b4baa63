#pragma once

// The host's listening TCP socket, bound once and kept for the whole run:
// every TLS listener the host makes (a new pairing code, a pairing, a key
// store that became readable) listens on it, so that the port a controller
// or a firewall knows stays the host's, and a connection that comes while
// one listener gives way to the next waits in its backlog.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/Expected.h"
#include "platform/files/UniqueFd.h"
#include "platform/network/TlsListener.h"

namespace vesk::platform {

// Where to listen: an IP address ("::" for every interface of both
// families) and a port, 0 for one the system chooses.
struct ListenEndpoint {
  std::string address = "::";
  std::uint16_t port = 0;

  friend bool operator==(const ListenEndpoint &, const ListenEndpoint &) = default;
};

// Reads ADDRESS or ADDRESS:PORT as the command line gives it: an IPv4
// address with an optional ":PORT", an IPv6 address alone ("::1") or in
// brackets with an optional port ("[::1]:45123"). A port is 1 to 65535 in
// decimal digits. Anything else is addressInvalid, naming the text (at
// most its first 64 bytes: the text is a person's, and may be anything).
core::Expected<ListenEndpoint, TlsListenerError> parseListenEndpoint(std::string_view text);

// "127.0.0.1 port 45123", "[::] port 45123", "[::] on a port the system
// chooses" (port 0).
std::string describe(const ListenEndpoint &endpoint);

class ListeningSocket {
public:
  // Binds `endpoint` (on "::" both families; with `reuseAddress`, so that
  // connections of an earlier socket still closing never hold the port)
  // and listens. The error names the endpoint and the system's reason:
  // listenFailed ("Address already in use"), addressInvalid.
  static core::Expected<ListeningSocket, TlsListenerError> open(const ListenEndpoint &endpoint,
                                                                bool reuseAddress = true);

  ListeningSocket(ListeningSocket &&) noexcept = default;
  ListeningSocket &operator=(ListeningSocket &&) noexcept = default;

  // The listening descriptor; each listener made on it listens on a
  // duplicate of its own.
  int descriptor() const { return descriptor_.get(); }
  // The endpoint it is bound to, its port the one the system chose.
  const ListenEndpoint &endpoint() const { return endpoint_; }

private:
  ListeningSocket(UniqueFd descriptor, ListenEndpoint endpoint)
      : descriptor_(std::move(descriptor)), endpoint_(std::move(endpoint)) {}

  UniqueFd descriptor_;
  ListenEndpoint endpoint_;
};

} // namespace vesk::platform

/*
 * Turns the text of a listen address into an endpoint, and an endpoint into a bound, listening TCP
 * socket. Parsing is done on the text alone, with numeric addresses and no name lookup, so a host
 * name is refused. Opening parses the address again, because an endpoint can also be filled in
 * without the parser. Text that is no address fails as addressInvalid with its start quoted, while
 * a refused system call fails as listenFailed with the endpoint described and the errno text.
 */
#include "platform/network/ListeningSocket.h"

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cerrno>
#include <charconv>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace vesk::platform {

namespace {

core::Unexpected<TlsListenerError> invalid(std::string_view text) {
  // A person's text, shown back: its start is enough to recognise it.
  constexpr std::size_t shown = 64;
  std::string named(text.substr(0, shown));
  if (text.size() > shown)
    named += "...";
  return core::fail(TlsListenerFailure::addressInvalid, named);
}

std::optional<std::uint16_t> parsePort(std::string_view digits) {
  // Five digits are enough for 65535 and keep the value far from overflowing; "00080" still reads
  // as 80, but "000080" is refused.
  if (digits.empty() || digits.size() > 5)
    return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The parse stops at the first character that is no digit, so "80x" succeeds with `end` short of
  // the text and is refused here. A written 0 is refused too: port 0 comes only from leaving the
  // port out.
  if (error != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool isAddress(std::string_view text, bool version6) {
  // Brackets only ever surround an address: a scope id may hold anything
  // else the system takes, but not them.
  if (text.find_first_of("[]") != std::string_view::npos)
    return false;
  std::error_code error;
  auto address = asio::ip::make_address(std::string(text), error);
  return !error && address.is_v6() == version6;
}

} // namespace

core::Expected<ListenEndpoint, TlsListenerError> parseListenEndpoint(std::string_view text) {
  ListenEndpoint endpoint;
  // The system reads an address up to a NUL, and would take less than was
  // given.
  if (text.find('\0') != std::string_view::npos)
    return invalid(text);
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos)
      return invalid(text);
    // For "[::1]:45123" `close` is 4, which gives the address "::1" and the rest ":45123".
    const auto address = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!isAddress(address, true))
      return invalid(text);
    endpoint.address = std::string(address);
    if (rest.empty())
      return endpoint;
    auto port = rest.starts_with(':') ? parsePort(rest.substr(1)) : std::nullopt;
    if (!port)
      return invalid(text);
    endpoint.port = *port;
    return endpoint;
  }
  // One colon separates an IPv4 address from its port. "::1:80" has more, so all of it is read as
  // an address and the port stays 0.
  const auto colon = text.find(':');
  // Two colons or more: an IPv6 address alone, which takes no port
  // without its brackets.
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    const auto address = text.substr(0, colon);
    auto port = parsePort(text.substr(colon + 1));
    if (!port || !isAddress(address, false))
      return invalid(text);
    endpoint.address = std::string(address);
    endpoint.port = *port;
    return endpoint;
  }
  if (text.empty() || !(isAddress(text, true) || isAddress(text, false)))
    return invalid(text);
  endpoint.address = std::string(text);
  return endpoint;
}

std::string describe(const ListenEndpoint &endpoint) {
  const bool version6 = endpoint.address.find(':') != std::string::npos;
  const std::string address = version6 ? "[" + endpoint.address + "]" : endpoint.address;
  // Port 0 asks the system for one: no one asked for a port "0".
  if (endpoint.port == 0)
    return address + " on a port the system chooses";
  return address + " port " + std::to_string(endpoint.port);
}

core::Expected<ListeningSocket, TlsListenerError> ListeningSocket::open(const ListenEndpoint &endpoint,
                                                                        bool reuseAddress) {
  std::error_code error;
  auto address = asio::ip::make_address(endpoint.address, error);
  if (error)
    return invalid(endpoint.address);
  const asio::ip::tcp::endpoint where(address, endpoint.port);
  // Takes errno by value, before building the text can change it.
  auto failed = [&](int number) {
    return core::fail(TlsListenerFailure::listenFailed, describe(endpoint) + ": " + core::systemErrorText(number));
  };
  UniqueFd descriptor(::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!descriptor.valid())
    return failed(errno);
  const int on = 1;
  // Written out because the system's default may be IPv6 only; like address reuse, it must be set
  // before the bind to take effect.
  const int off = 0;
  if (reuseAddress && ::setsockopt(descriptor.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return failed(errno);
  // One socket for both families.
  if (address.is_v6() && address.to_v6().is_unspecified() &&
      ::setsockopt(descriptor.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    return failed(errno);
  if (::bind(descriptor.get(), where.data(), static_cast<socklen_t>(where.size())) != 0)
    return failed(errno);
  if (::listen(descriptor.get(), SOMAXCONN) != 0)
    return failed(errno);
  // Large enough for either family's address.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(descriptor.get(), reinterpret_cast<sockaddr *>(&bound), &length) != 0)
    return failed(errno);
  // Keeps the address as it was given and replaces only the port, which differs from the request
  // when that was 0.
  ListenEndpoint opened = endpoint;
  opened.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(bound).sin6_port)
                                            : ntohs(reinterpret_cast<const sockaddr_in &>(bound).sin_port);
  return ListeningSocket(std::move(descriptor), std::move(opened));
}

} // namespace vesk::platform

#pragma once

// The one set of network parameters of every controller link: TCP with
// TLS 1.2 only, authenticated by pre-shared keys alone (no certificate),
// with exactly one cipher suite.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network/TlsParameters.h"

namespace vesk::link {

struct ControllerTLSParameters {
  // TLS_PSK_WITH_AES_128_GCM_SHA256 ("PSK-AES128-GCM-SHA256").
  static constexpr std::uint16_t cipherSuite = 0x00A8;

  // The keys in the given order; a server accepts the first whose identity
  // the client names. An empty list accepts no one.
  static platform::TlsParameters parameters(std::vector<platform::PreSharedKey> keys);
  // The single-key form of a side that holds one key.
  static platform::TlsParameters parameters(std::span<const std::uint8_t> key, std::string_view identity);
};

} // namespace vesk::link

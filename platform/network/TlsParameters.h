#pragma once

// How a TLS connection or listener is to be set up, as plain values: the
// network backend turns them into an OpenSSL context. There is no
// certificate anywhere; pre-shared keys are the whole authentication.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Error.h"
#include "platform/secrets/Keychain.h"

namespace vesk::platform {

enum class TlsVersion { tls12, tls13 };

struct PreSharedKey {
  SecretBytes key;
  std::string identity;
};

struct TlsParameters {
  TlsVersion minimumVersion = TlsVersion::tls12;
  TlsVersion maximumVersion = TlsVersion::tls13;
  // A server accepts the first key whose identity the client names; a
  // client offers the first key.
  std::vector<PreSharedKey> preSharedKeys;
  // IANA numbers; only these suites are offered or accepted.
  std::vector<std::uint16_t> cipherSuites;
  bool noDelay = false;
  bool allowLocalEndpointReuse = false;
};

// Why parameters could not become a TLS context; the detail names the
// version or suite refused.
enum class TlsSetupFailure { versionsUnsupported, cipherSuiteUnsupported, cipherSuitesUnavailable, contextUnavailable };
std::string_view describe(TlsSetupFailure failure);
using TlsSetupError = core::Error<TlsSetupFailure>;

} // namespace vesk::platform

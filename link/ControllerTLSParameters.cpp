/*
 * Builds the TLS settings of a link; the single-key form wraps its key in a one-element list and
 * calls the list form, so the two differ only in keys.
 */
#include "link/ControllerTLSParameters.h"

namespace vesk::link {

platform::TlsParameters ControllerTLSParameters::parameters(std::vector<platform::PreSharedKey> keys) {
  platform::TlsParameters parameters;
  // Both bounds are equal because the one suite set below cannot be negotiated under TLS 1.3.
  parameters.minimumVersion = platform::TlsVersion::tls12;
  parameters.maximumVersion = platform::TlsVersion::tls12;
  parameters.preSharedKeys = std::move(keys);
  parameters.cipherSuites = {cipherSuite};
  parameters.noDelay = true;
  parameters.allowLocalEndpointReuse = true;
  return parameters;
}

platform::TlsParameters ControllerTLSParameters::parameters(std::span<const std::uint8_t> key,
                                                            std::string_view identity) {
  // Copies the key and identity, so the caller's views need not outlive this call.
  return parameters({platform::PreSharedKey{{key.begin(), key.end()}, std::string(identity)}});
}

} // namespace vesk::link

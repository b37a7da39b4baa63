#pragma once

// The pre-shared keys of the controller link. While pairing is open, any
// controller that knows the six-digit code derives the same pairing key as
// the host; afterwards each controller has a random key of its own.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/secrets/Keychain.h"

namespace vesk::link {

struct ControllerCredential {
  static constexpr std::string_view pairingIdentity = "pair";
  static constexpr std::string_view deviceIdentityPrefix = "device:";
  static constexpr std::size_t keyLength = 32;

  // The HKDF info both sides use; changing it breaks pairing with every
  // controller already in use.
  static std::span<const std::uint8_t, 21> pairingInfoLabel();

  // HKDF-SHA256 of the code's bytes (untrimmed), salted with the current
  // service type.
  static platform::SecretBytes pairingKey(std::string_view code);
  // The same with the salt and label given, for a side that must match
  // another's configuration.
  static platform::SecretBytes pairingKey(std::string_view code, std::string_view serviceType,
                                          std::span<const std::uint8_t> label);

  // 32 bytes from the kernel's secure random source: a controller's own key.
  static platform::SecretBytes makeSecret();
};

} // namespace vesk::link

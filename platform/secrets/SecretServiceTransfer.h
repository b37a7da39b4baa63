#pragma once

// How a secret crosses the session bus to and from the Secret Service, as
// the session the keychain opens with it agreed: the service's
// "dh-ietf1024-sha256-aes128-cbc-pkcs7" where it offers it (a
// Diffie-Hellman agreement in the 1024-bit MODP group of RFC 2409, the
// shared secret, padded to the prime's length, stretched by HKDF-SHA256
// without salt or information into an AES-128 key; each secret sealed in
// CBC mode with a fresh IV, the session's parameters, and PKCS#7 padding),
// so that no secret crosses the bus in the clear; else "plain", which
// every service speaks.
//
// Threads: made and agreed on one thread; once agreed it only reads, and
// any thread seals and opens with it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/secrets/Keychain.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vesk::platform {

class SecretServiceTransfer {
public:
  static constexpr const char *encryptedAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
  static constexpr const char *plainAlgorithm = "plain";

  // A key pair of our own to offer the service; none when OpenSSL makes
  // none.
  static std::unique_ptr<SecretServiceTransfer> offer();
  // Secrets in the clear, for a service that offers nothing else.
  static std::unique_ptr<SecretServiceTransfer> plain();
  ~SecretServiceTransfer();
  SecretServiceTransfer(const SecretServiceTransfer &) = delete;
  SecretServiceTransfer &operator=(const SecretServiceTransfer &) = delete;

  const char *algorithm() const { return encrypted_ ? encryptedAlgorithm : plainAlgorithm; }
  // Our public key, big-endian, for OpenSession; empty for plain.
  std::vector<std::uint8_t> publicKey() const;
  // Agrees on the key with the service's public key from its answer; false
  // when that is no key of the group (the session is not to be used).
  bool agree(std::span<const std::uint8_t> theirs);

  struct Sealed {
    std::vector<std::uint8_t> parameters;
    std::vector<std::uint8_t> value;
  };
  // The secret as the service is to be given it; none when it cannot be
  // sealed.
  std::optional<Sealed> seal(std::span<const std::uint8_t> secret) const;
  // A secret the service gave; none when it does not open (a wrong IV's
  // length, a value that is no whole number of blocks, bad padding).
  std::optional<SecretBytes> open(std::span<const std::uint8_t> parameters,
                                  std::span<const std::uint8_t> value) const;

private:
  SecretServiceTransfer() = default;
  EVP_PKEY *pair_ = nullptr;
  bool encrypted_ = false;
  bool agreed_ = false;
  std::array<std::uint8_t, 16> key_{};
};

} // namespace vesk::platform

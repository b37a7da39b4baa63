/*
 * Makes the two kinds of 32-byte key the controller link uses, one computed from a pairing code
 * and one random. The computed key comes from OpenSSL's HKDF with the code as key, the service
 * type as salt and a fixed label as info, so both sides must agree on all three byte for byte. A
 * failure in the derivation ends the process, so pairingKey() either returns a full key or does
 * not return.
 */
#include "link/ControllerCredential.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "core/Random.h"
#include "link/ControllerNetworkConstants.h"

namespace vesk::link {

namespace {

// Spelled out as characters because a string literal would add a terminating zero as a 22nd byte
// and so change every derived key.
constexpr std::array<std::uint8_t, 21> label = {'v', 'e', 's', 'k', 'n', 'i', 'm', 'b', 'o', '-', 'p',
                                                'a', 'i', 'r', 'i', 'n', 'g', '-', 'p', 's', 'k'};

// One deleter for both handles; the pointer type picks the overload.
struct KdfDeleter {
  void operator()(EVP_KDF *kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX *context) const { EVP_KDF_CTX_free(context); }
};

[[noreturn]] void cannotDerive() {
  // Without HKDF the link has no key at all; there is no safe way on.
  std::fputs("vesk: HKDF-SHA256 is unavailable in this OpenSSL\n", stderr);
  std::abort();
}

} // namespace

std::span<const std::uint8_t, 21> ControllerCredential::pairingInfoLabel() { return label; }

platform::SecretBytes ControllerCredential::pairingKey(std::string_view code) {
  return pairingKey(code, ControllerNetworkConstants::serviceType(), pairingInfoLabel());
}

platform::SecretBytes ControllerCredential::pairingKey(std::string_view code, std::string_view serviceType,
                                                       std::span<const std::uint8_t> info) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf)
    cannotDerive();
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context)
    cannotDerive();
  // A writable array because the parameter takes a non-const pointer. The length 0 passed with it
  // tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers but only reads inputs.
  OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(code.data()), code.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(serviceType.data()),
                                        serviceType.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t *>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  platform::SecretBytes key(keyLength);
  // No mode is given, so HKDF runs its default, extract then expand. The buffer's size decides how
  // many bytes are produced.
  if (EVP_KDF_derive(context.get(), key.data(), key.size(), parameters) != 1)
    cannotDerive();
  return key;
}

platform::SecretBytes ControllerCredential::makeSecret() {
  platform::SecretBytes secret(keyLength);
  core::fillSecureRandom(secret.data(), secret.size());
  return secret;
}

} // namespace vesk::link

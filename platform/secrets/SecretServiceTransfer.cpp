/*
 * Carries secrets to and from the service, either as they are or under AES-128-CBC with a key
 * agreed by Diffie-Hellman. An encrypted transfer has a fixed order: offer() makes the key pair,
 * publicKey() gives the half to send, agree() turns the answer into key_ and drops the pair, and
 * only then do seal() and open() work. A plain transfer skips all that, and its seal() and open()
 * just copy bytes. OpenSSL failures come back as null, false or an empty result.
 */
#include "platform/secrets/SecretServiceTransfer.h"

#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

namespace vesk::platform {

namespace {

constexpr std::size_t blockLength = 16;

template <class T, void (*Free)(T *)>
struct Freed {
  void operator()(T *value) const { Free(value); }
};
using Number = std::unique_ptr<BIGNUM, Freed<BIGNUM, BN_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freed<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Freed<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParameterBuilder = std::unique_ptr<OSSL_PARAM_BLD, Freed<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Parameters = std::unique_ptr<OSSL_PARAM, Freed<OSSL_PARAM, OSSL_PARAM_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Freed<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Derivation = std::unique_ptr<EVP_KDF, Freed<EVP_KDF, EVP_KDF_free>>;
using DerivationContext = std::unique_ptr<EVP_KDF_CTX, Freed<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// The group's prime and generator, with the public key `pub` when given:
// the domain to make our pair in, or the service's public key.
Key groupKey(const BIGNUM *pub) {
  Number prime(BN_get_rfc2409_prime_1024(nullptr));
  Number generator(BN_new());
  // The builder keeps pointers to the numbers pushed into it until OSSL_PARAM_BLD_to_param copies
  // them, so the prime, the generator and the caller's `pub` must all live until then.
  ParameterBuilder builder(OSSL_PARAM_BLD_new());
  if (!prime || !generator || !builder || !BN_set_word(generator.get(), 2) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_P, prime.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_FFC_G, generator.get()) ||
      (pub && !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, pub)))
    return nullptr;
  Parameters parameters(OSSL_PARAM_BLD_to_param(builder.get()));
  KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY *made = nullptr;
  // Without `pub` only the domain parameters are imported, which is enough to generate a pair
  // from; with it the selection takes in the public key too, giving the peer that agree() derives
  // against.
  if (!parameters || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &made, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                        parameters.get()) <= 0)
    return nullptr;
  return Key(made);
}

} // namespace

std::unique_ptr<SecretServiceTransfer> SecretServiceTransfer::offer() {
  Key domain = groupKey(nullptr);
  if (!domain)
    return nullptr;
  KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, domain.get(), nullptr));
  EVP_PKEY *pair = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 || EVP_PKEY_generate(context.get(), &pair) <= 0)
    return nullptr;
  std::unique_ptr<SecretServiceTransfer> transfer(new SecretServiceTransfer());
  transfer->pair_ = pair;
  transfer->encrypted_ = true;
  return transfer;
}

std::unique_ptr<SecretServiceTransfer> SecretServiceTransfer::plain() {
  return std::unique_ptr<SecretServiceTransfer>(new SecretServiceTransfer());
}

SecretServiceTransfer::~SecretServiceTransfer() {
  if (pair_)
    EVP_PKEY_free(pair_);
  // OPENSSL_cleanse, because an ordinary fill of memory about to be released may be optimised
  // away.
  OPENSSL_cleanse(key_.data(), key_.size());
}

// Has a result only between offer() and agree(), since agree() frees the pair. Leading zero bytes
// are not written, so the number can take fewer bytes than the 128 of the prime.
std::vector<std::uint8_t> SecretServiceTransfer::publicKey() const {
  BIGNUM *pub = nullptr;
  if (!pair_ || !EVP_PKEY_get_bn_param(pair_, OSSL_PKEY_PARAM_PUB_KEY, &pub))
    return {};
  Number held(pub);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(pub)));
  BN_bn2bin(pub, bytes.data());
  return bytes;
}

// A failure before the second derive call leaves the pair in place. Once that call has run the
// pair is gone whatever the outcome, and a further call returns false.
bool SecretServiceTransfer::agree(std::span<const std::uint8_t> theirs) {
  if (!pair_ || theirs.empty())
    return false;
  Number pub(BN_bin2bn(theirs.data(), static_cast<int>(theirs.size()), nullptr));
  Key peer = pub ? groupKey(pub.get()) : nullptr;
  KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, pair_, nullptr));
  // The shared secret padded to the prime's length, as the services pad it;
  // the peer's key is checked to lie in the group.
  if (!peer || !context || EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_dh_pad(context.get(), 1) <= 0 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) <= 0)
    return false;
  // The call with a null buffer only asks for the size, 128 bytes for this prime; the second fills
  // the buffer and updates `length`.
  std::size_t length = 0;
  if (EVP_PKEY_derive(context.get(), nullptr, &length) <= 0)
    return false;
  std::vector<std::uint8_t> shared(length);
  bool derived = EVP_PKEY_derive(context.get(), shared.data(), &length) > 0;
  if (derived) {
    Derivation hkdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    DerivationContext stretch(hkdf ? EVP_KDF_CTX_new(hkdf.get()) : nullptr);
    char digest[] = "SHA256";
    OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), length),
        OSSL_PARAM_construct_end(),
    };
    derived = stretch && EVP_KDF_derive(stretch.get(), key_.data(), key_.size(), parameters) > 0;
  }
  OPENSSL_cleanse(shared.data(), shared.size());
  EVP_PKEY_free(std::exchange(pair_, nullptr));
  agreed_ = derived;
  return derived;
}

std::optional<SecretServiceTransfer::Sealed> SecretServiceTransfer::seal(std::span<const std::uint8_t> secret) const {
  if (!encrypted_)
    return Sealed{{}, std::vector<std::uint8_t>(secret.begin(), secret.end())};
  // An encrypted transfer without an agreed key refuses; it does not fall back to sending the
  // secret plain.
  if (!agreed_)
    return std::nullopt;
  Sealed sealed;
  sealed.parameters.resize(blockLength);
  // Padding adds 1 to 16 bytes, so one block more is enough. For a 20-byte secret the buffer is 36
  // bytes, Update writes 16, Final writes 16, and the last resize cuts it to 32.
  sealed.value.resize(secret.size() + blockLength);
  CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  if (!context || RAND_bytes(sealed.parameters.data(), static_cast<int>(blockLength)) != 1 ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key_.data(), sealed.parameters.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), sealed.value.data(), &written, secret.data(),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), sealed.value.data() + written, &last) != 1)
    return std::nullopt;
  sealed.value.resize(static_cast<std::size_t>(written + last));
  return sealed;
}

std::optional<SecretBytes> SecretServiceTransfer::open(std::span<const std::uint8_t> parameters,
                                                      std::span<const std::uint8_t> value) const {
  if (!encrypted_)
    return SecretBytes(value.begin(), value.end());
  if (!agreed_ || parameters.size() != blockLength || value.empty() || value.size() % blockLength != 0)
    return std::nullopt;
  // The padding makes the secret shorter than the value. Of 32 bytes holding a 20-byte secret,
  // Update yields 16 and holds back the last block; Final strips 12 bytes of padding and yields 4.
  SecretBytes secret(value.size());
  CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key_.data(), parameters.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), secret.data(), &written, value.data(), static_cast<int>(value.size())) != 1 ||
      EVP_DecryptFinal_ex(context.get(), secret.data() + written, &last) != 1) {
    // Bad padding shows only at the end, when earlier blocks are already decrypted in the buffer,
    // so it is wiped first.
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::nullopt;
  }
  secret.resize(static_cast<std::size_t>(written + last));
  return secret;
}

} // namespace vesk::platform

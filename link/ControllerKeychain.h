#pragma once

// Where the host keeps each paired controller's key: one item per
// controller, its account the controller's id, under one service name. The
// server talks to ControllerCredentialStore so that its tests can hand it a
// fake; ControllerKeychain is the real one over a platform credential store.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "platform/secrets/Keychain.h"

namespace vesk::link {

enum class ControllerKeychainFailure { status };
std::string_view describe(ControllerKeychainFailure failure);

struct ControllerKeychainError : core::Error<ControllerKeychainFailure> {
  ControllerKeychainError() = default;
  ControllerKeychainError(std::int32_t code, std::string text)
      : core::Error<ControllerKeychainFailure>(ControllerKeychainFailure::status, std::move(text)),
        status(code) {}
  // Keeps the store's own kind and detail, so that the refusal reads as one
  // sentence wherever it is shown.
  explicit ControllerKeychainError(const platform::KeychainError &error)
      : core::Error<ControllerKeychainFailure>(ControllerKeychainFailure::status, error.detail),
        status(error.errorNumber), storeFailure(error.kind) {}
  // The errno of the store's call that failed.
  std::int32_t status = 0;
  std::optional<platform::KeychainFailure> storeFailure;
};

class ControllerCredentialStore {
public:
  virtual ~ControllerCredentialStore() = default;
  // The account's key, or none for any failure: a controller whose key
  // cannot be read is simply not accepted.
  virtual std::optional<platform::SecretBytes> read(std::string_view service, std::string_view account) const = 0;
  virtual core::Expected<void, ControllerKeychainError> save(std::span<const std::uint8_t> key,
                                                             std::string_view service,
                                                             std::string_view account) = 0;
  // Never fails; removing a missing item is no error.
  virtual void remove(std::string_view service, std::string_view account) = 0;
  // Whether keys it holds cannot be read now because it is locked (see
  // platform::Keychain::isLocked).
  virtual bool isLocked() const { return false; }
};

class ControllerKeychain final : public ControllerCredentialStore {
public:
  static constexpr std::string_view defaultService = "com.tarnel.vesknimbo.pairing";
  // The service of controller credentials, from the bundle or the default.
  static std::string service();

  // `store` must outlive this object.
  explicit ControllerKeychain(platform::Keychain &store) : store_(store) {}

  std::optional<platform::SecretBytes> read(std::string_view service, std::string_view account) const override;
  core::Expected<void, ControllerKeychainError> save(std::span<const std::uint8_t> key, std::string_view service,
                                                     std::string_view account) override;
  void remove(std::string_view service, std::string_view account) override;
  bool isLocked() const override { return store_.isLocked(); }

private:
  platform::Keychain &store_;
};

} // namespace vesk::link

#pragma once

// Secrets kept per (service, account), as generic-password items are. The
// host keeps one key per paired controller here. No implementation logs,
// shows or journals a secret, and none puts an account into a path: an
// account is only a key inside the store.
//
// Threads: the host calls it on the main executor; nothing calls back here (a
// backend's own handlers say their thread).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Error.h"

namespace vesk::platform {

using SecretBytes = std::vector<std::uint8_t>;

enum class KeychainFailure { storeUnavailable, writeFailed };
std::string_view describe(KeychainFailure failure);

struct KeychainError : core::Error<KeychainFailure> {
  KeychainError() = default;
  KeychainError(KeychainFailure failure, std::string text, int number)
      : core::Error<KeychainFailure>(failure, std::move(text)), errorNumber(number) {}
  int errorNumber = 0; // errno of the call that failed
};

class Keychain {
public:
  virtual ~Keychain() = default;
  // The item's secret, or none for any failure (missing, unreadable).
  virtual std::optional<SecretBytes> read(std::string_view service, std::string_view account) const = 0;
  // Replaces or adds the item.
  virtual core::Expected<void, KeychainError> save(std::span<const std::uint8_t> secret,
                                                   std::string_view service,
                                                   std::string_view account) = 0;
  // Removes the item if there is one; never fails.
  virtual void remove(std::string_view service, std::string_view account) = 0;
};

} // namespace vesk::platform

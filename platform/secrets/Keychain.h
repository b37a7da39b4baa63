#pragma once

// Secrets kept per (service, account), as generic-password items are. The
// host keeps one key per paired controller here. No implementation logs,
// shows or journals a secret, and none puts an account into a path: an
// account is only a key inside the store.
//
// Threads: the host saves on its key queue, since a save may wait (for a
// service's answer, a prompt, the disk), and reads and removes on the main
// executor, which never waits: a read answers from what is at hand (the
// file, or a copy of the service's items kept in memory), and a removal
// that must reach a service goes there on its own. So a backend takes a
// save on one thread while another reads. Nothing calls back here (a
// backend's own handlers say their thread).

#include <cstddef>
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

// A count as a person reads it in the keychains' reports: "100,000".
std::string groupedCount(std::size_t number);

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
  // Whether some items cannot be read now because the store is locked (a
  // Secret Service collection nobody has unlocked yet): an item read finds
  // none of may be read once it is unlocked.
  virtual bool isLocked() const { return false; }
};

} // namespace vesk::platform

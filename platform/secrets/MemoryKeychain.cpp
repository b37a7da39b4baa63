/*
 * Holds secrets in a map under their (service, account) pair, with one mutex taken by every
 * method, and lets a set error number make saves fail while reads and removals go on.
 */
#include "platform/secrets/MemoryKeychain.h"

namespace vesk::platform {

std::optional<SecretBytes> MemoryKeychain::read(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end())
    return std::nullopt;
  // Copied out before the lock is released, so a later save or remove does not touch what the
  // caller got.
  return it->second;
}

core::Expected<void, KeychainError> MemoryKeychain::save(std::span<const std::uint8_t> secret,
                                                         std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // Checked before the map is touched: a refused save leaves the pair's earlier secret in place.
  if (failure_ != 0)
    return core::Unexpected(KeychainError(KeychainFailure::writeFailed, core::systemErrorText(failure_), failure_));
  // A second save under the same pair replaces the first, so the count stays at 1.
  items_[{std::string(service), std::string(account)}] = SecretBytes(secret.begin(), secret.end());
  return {};
}

void MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // A pair that is not held is no error: nothing is erased.
  items_.erase({std::string(service), std::string(account)});
}

void MemoryKeychain::failSaves(int errorNumber) {
  std::lock_guard lock(mutex_);
  failure_ = errorNumber;
}

std::size_t MemoryKeychain::itemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

} // namespace vesk::platform

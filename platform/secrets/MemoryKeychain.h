#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/secrets/Keychain.h"

namespace vesk::platform {

// The simulated store: in memory, inspectable, and able to refuse writes.
class MemoryKeychain final : public Keychain {
public:
  std::optional<SecretBytes> read(std::string_view service, std::string_view account) const override;
  core::Expected<void, KeychainError> save(std::span<const std::uint8_t> secret, std::string_view service,
                                           std::string_view account) override;
  void remove(std::string_view service, std::string_view account) override;

  // Every later save fails with this errno, until cleared with 0.
  void failSaves(int errorNumber);
  std::size_t itemCount() const;

private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, SecretBytes> items_;
  int failure_ = 0;
};

} // namespace vesk::platform

#pragma once

// The credential store of this host: one JSON document that maps
// (service, account) to a secret, in a folder only its user may enter
// (mode 0700), the document itself mode 0600 and always written whole and
// atomically. It is re-read on every call, so several instances over one
// folder agree; within a process a lock keeps read-modify-write whole.

#include <filesystem>
#include <mutex>

#include "platform/secrets/Keychain.h"

namespace vesk::platform {

class FileKeychain final : public Keychain {
public:
  explicit FileKeychain(std::filesystem::path folder = defaultFolder());

  // "Credentials" in the host's folder under the application support folder.
  static std::filesystem::path defaultFolder();

  std::optional<SecretBytes> read(std::string_view service, std::string_view account) const override;
  // A save that would make the document larger than a read accepts (1 MiB)
  // fails with writeFailed and EFBIG, and the document stays as it was.
  core::Expected<void, KeychainError> save(std::span<const std::uint8_t> secret, std::string_view service,
                                           std::string_view account) override;
  void remove(std::string_view service, std::string_view account) override;

  struct Entry {
    std::string service;
    std::string account;
    SecretBytes secret;
  };
  // Every item of a readable document, in (service, account) order; none
  // when the document is missing or cannot be read.
  std::vector<Entry> entries() const;

  const std::filesystem::path &folder() const { return folder_; }
  std::filesystem::path documentPath() const { return folder_ / "credentials.json"; }

private:
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
};

} // namespace vesk::platform

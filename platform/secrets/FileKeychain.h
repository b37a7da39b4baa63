#pragma once

// The credential store of this host: one JSON document that maps
// (service, account) to a secret, in a folder only its user may enter
// (mode 0700), the document itself mode 0600 and always written whole and
// atomically. It is re-read on every call, so several instances over one
// folder agree; within a process a lock keeps read-modify-write whole.
//
// Beside the secrets it keeps removals another store still owes (the
// desktop's keyring, which keeps an item asked to be deleted while it is
// locked): each a (service, account) without its secret, until that store
// has carried it out or the key is saved again.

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

  // Removes the item, and notes the removal as one another store still
  // owes, in one write; a save of the key forgets it. Never fails: a
  // document that cannot be written keeps what it held.
  void rememberRemoval(std::string_view service, std::string_view account);
  // The removals noted, in (service, account) order.
  std::vector<std::pair<std::string, std::string>> removals() const;
  void forgetRemoval(std::string_view service, std::string_view account);

  const std::filesystem::path &folder() const { return folder_; }
  std::filesystem::path documentPath() const { return folder_ / "credentials.json"; }

private:
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
};

} // namespace vesk::platform

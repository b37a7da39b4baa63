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
// has carried it out or the key is saved again. They are read leniently
// (CredentialDocument.h): nothing in them costs the keys beside them.
//
// What a person should know of the document (it does not read, removals
// in it were ignored, a write failed) goes to the notice handler: a
// document's fault once for as long as it stays the same, a failed write
// each time.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/files/Files.h"
#include "platform/secrets/CredentialDocument.h"
#include "platform/secrets/Keychain.h"

namespace vesk::platform {

class FileKeychain final : public Keychain {
public:
  // Writes the whole document; writeFileAtomically unless a test counts.
  using Writer = std::function<core::Expected<void, FileError>(const std::filesystem::path &, std::string_view, mode_t)>;
  struct Options {
    // The one service whose owed removals are kept: the others are
    // dropped when read. None keeps every service's.
    std::optional<std::string> removalsService;
    Writer writer;
  };

  explicit FileKeychain(std::filesystem::path folder = defaultFolder());
  FileKeychain(std::filesystem::path folder, Options options);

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
  std::vector<CredentialKey> removals() const;
  void forgetRemoval(std::string_view service, std::string_view account);
  // Forgets them all in one write.
  void forgetRemovals(const std::vector<CredentialKey> &removals);

  struct Notice {
    enum class Kind {
      // The document exists and does not read: its keys are not used.
      unreadable,
      // Its keys read, and some of its removals were left out.
      removalsIgnored,
      // A write that nobody waits for (a removal, a forgotten removal)
      // failed; what the document held stays.
      notWritten,
    };
    Kind kind;
    std::string sentence;
  };
  // `handler` hears each notice on the thread whose call found it, after
  // the store's lock is let go; it hands the news on and returns.
  void setNoticeHandler(std::function<void(const Notice &)> handler);
  // Reads the document for what the handler should hear of it now (the
  // start's look).
  void check() const;

  const std::filesystem::path &folder() const { return folder_; }
  std::filesystem::path documentPath() const { return folder_ / "credentials.json"; }

private:
  struct Loaded;
  class Telling;
  Loaded load(Telling &telling) const;
  // Writes a document nobody waits for: a failure is told, not returned.
  void writeTold(const Loaded &loaded, Telling &telling);

  std::filesystem::path folder_;
  Options options_;
  mutable std::mutex mutex_;
  std::function<void(const Notice &)> noticeHandler_;
  // What was said of the document, so that it is said once while it stays.
  mutable std::string saidUnreadable_;
  mutable std::string saidRemovalsIgnored_;
};

} // namespace vesk::platform

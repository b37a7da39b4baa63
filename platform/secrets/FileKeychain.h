#pragma once

// The credential store of this host: one JSON document that maps
// (service, account) to a secret, in a folder only its user may enter
// (mode 0700), the document itself mode 0600 and always written whole and
// atomically. It is looked at on every call, and read again whenever the
// file changed (FileIdentity), so several instances over one folder agree;
// within a process a lock keeps read-modify-write whole.
//
// Beside the secrets it keeps removals another store still owes (the
// desktop's keyring, which keeps an item asked to be deleted while it is
// locked): each a (service, account) without its secret, until that store
// has carried it out or the key is saved again.
//
// Every key that reads is used, whatever else the document holds
// (CredentialDocument.h); what does not read is left out, and kept: the
// first write that would drop it first sets the document as it was aside,
// beside itself ("credentials.json.partly-read-<seconds>", or
// ".unreadable-<seconds>" when no key in it reads), and a document that
// cannot be read at all (no regular file, no access) is never written.
//
// What a person should know of the document (it does not read, some of it
// was ignored, a write failed) goes to the notice handler: a document's
// fault once for as long as it stays the same, a failed write each time;
// never a byte of the document.

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/Time.h"
#include "platform/files/Files.h"
#include "platform/secrets/CredentialDocument.h"
#include "platform/secrets/Keychain.h"

namespace vesk::platform {

class FileKeychain final : public Keychain {
public:
  // Writes the whole document; writeFileAtomically unless a test counts.
  using Writer = std::function<core::Expected<void, FileError>(const std::filesystem::path &, std::string_view, mode_t)>;
  // Gives the file at the first path the second as a name of its own
  // (link(2)): 0, or errno. link unless a test answers as a file system
  // that gives none would.
  using SecondNamer = std::function<int(const std::filesystem::path &, const std::filesystem::path &)>;
  struct Options {
    // The one service whose owed removals are kept: the others are
    // dropped when read. None keeps every service's.
    std::optional<std::string> removalsService;
    Writer writer;
    // The wall clock that tells whether a document's change is old enough
    // for its parse to be kept (FileDerivationCache); the system's unless
    // a test sets it.
    core::WallClock now;
    SecondNamer secondName;
  };

  explicit FileKeychain(std::filesystem::path folder = defaultFolder());
  FileKeychain(std::filesystem::path folder, Options options);
  ~FileKeychain() override;

  // "Credentials" in the host's folder under the application support folder.
  static std::filesystem::path defaultFolder();

  std::optional<SecretBytes> read(std::string_view service, std::string_view account) const override;
  // A save that would make the document larger than a read accepts
  // (16 MiB) fails with writeFailed and EFBIG, and the document stays as
  // it was.
  core::Expected<void, KeychainError> save(std::span<const std::uint8_t> secret, std::string_view service,
                                           std::string_view account) override;
  void remove(std::string_view service, std::string_view account) override;

  struct Entry {
    std::string service;
    std::string account;
    SecretBytes secret;
  };
  // Every item that reads, in (service, account) order; none when the
  // document is missing or cannot be read.
  std::vector<Entry> entries() const;

  // Removes the item, and notes the removal as one another store still
  // owes, in one write; a save of the key forgets it. A document in which
  // no key reads is set aside as a save sets it aside, and the removal
  // noted in the one written in its place. Never fails: a document that
  // cannot be written keeps what it held, and the notice handler hears
  // that the removal was not kept.
  void rememberRemoval(std::string_view service, std::string_view account);
  // The removals noted, in (service, account) order.
  std::vector<CredentialKey> removals() const;
  // Whether the removal of this one is noted.
  bool isRemovalOwed(std::string_view service, std::string_view account) const;
  void forgetRemoval(std::string_view service, std::string_view account);
  // Forgets them all in one write.
  void forgetRemovals(const std::vector<CredentialKey> &removals);

  struct Notice {
    enum class Kind {
      // The document exists and no key in it reads (or it cannot be read
      // at all): its keys are not used.
      unreadable,
      // Its keys read, and only removals owed to the keyring were left out.
      removalsIgnored,
      // Its keys read, and something else of it beside them (an item, a
      // field, text after it; its removals too, maybe) was left out.
      partlyRead,
      // A write that nobody waits for (a removal, a forgotten removal)
      // failed; what the document held stays.
      notWritten,
    };
    Kind kind;
    std::string sentence;
    // A removal owed to the keyring was not kept (notWritten, from
    // rememberRemoval): the removed controller's item stays in the
    // keyring, which the sentence says. Where the removal was asked for
    // (the window's Forget) says so too.
    bool removalNotKept = false;
  };
  // `handler` hears each notice on the thread whose call found it, after
  // the store's lock is let go; it hands the news on and returns.
  void setNoticeHandler(std::function<void(const Notice &)> handler);
  // Reads the document for what the handler should hear of it now (the
  // start's look).
  void check() const;

  // How many times the document was parsed: once per change of its
  // bytes, however many calls read it, also within the seconds after a
  // write when its identity cannot tell a change. For tests and tools.
  std::uint64_t documentParses() const;

  const std::filesystem::path &folder() const { return folder_; }
  std::filesystem::path documentPath() const { return folder_ / "credentials.json"; }

private:
  struct Loaded;
  struct Parsed;
  class Telling;
  // Reads and parses the document at `path`, for the cache to keep: the
  // parse of `previous` where the bytes are the same, else a new one,
  // counted in `parses`.
  static std::shared_ptr<const Loaded> readDocument(const std::filesystem::path &path,
                                                    const std::optional<std::string> &removalsService,
                                                    const Loaded *previous, std::atomic<std::uint64_t> &parses);
  Loaded load(Telling &telling) const;
  // Writes `text` in place of the loaded document, having first set it
  // aside when the write would drop what was not read of it; errno.
  core::Expected<void, int> replace(const Loaded &loaded, std::string_view text);
  // Writes a document nobody waits for: a failure is told, not returned,
  // as one that lost a removal owed where `removalOwed` says it noted one.
  void writeTold(const Loaded &loaded, Telling &telling, bool removalOwed = false);

  std::filesystem::path folder_;
  Options options_;
  std::unique_ptr<Parsed> parsed_;
  mutable std::mutex mutex_;
  std::function<void(const Notice &)> noticeHandler_;
  // What was said of the document, so that it is said once while it stays.
  mutable std::string saidUnreadable_;
  mutable std::string saidIgnored_;
};

} // namespace vesk::platform

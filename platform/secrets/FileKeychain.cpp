#include "platform/secrets/FileKeychain.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/Files.h"
#include "platform/paths/Paths.h"

namespace vesk::platform {

namespace {

KeychainError failure(KeychainFailure kind, const std::filesystem::path &path, int number) {
  return KeychainError(kind, path.string() + ": " + core::systemErrorText(number), number);
}

// What follows a failed write of a removal owed to the keyring: it is lost,
// and what that means.
constexpr std::string_view removalNotKept =
    "; a removal owed to the keyring is not kept, so a controller removed now may connect again after a restart, once "
    "the keyring is unlocked";

// Keeps the document as it is, beside itself, under its name with
// "." + `why` + "-" and the seconds since 1970 (and "-2", "-3"... when that
// is taken), where the write that follows cannot touch it: a second name
// for the same file, or, where the file system has no such names, the file
// renamed. Gives the name and whether it is a second name, or errno.
struct SetAside {
  std::filesystem::path path;
  bool linked = false;
};
core::Expected<SetAside, int> setDocumentAside(const std::filesystem::path &path, std::string_view why) {
  const auto stamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::filesystem::path aside = path;
    aside += "." + std::string(why) + "-" + std::to_string(stamp) + (attempt > 1 ? "-" + std::to_string(attempt) : "");
    if (::link(path.c_str(), aside.c_str()) == 0)
      return SetAside{aside, true};
    if (errno == EEXIST)
      continue;
    struct stat info {};
    if (::lstat(aside.c_str(), &info) == 0)
      continue;
    if (::rename(path.c_str(), aside.c_str()) == 0)
      return SetAside{aside, false};
    return core::Unexpected(errno);
  }
  return core::Unexpected(EEXIST);
}

// The folder must be ours alone: made with 0700, and narrowed back to 0700
// if something widened it.
core::Expected<void, KeychainError> preparePrivateFolder(const std::filesystem::path &folder) {
  if (auto made = createDirectories(folder, 0700); !made) {
    int number = made.error().errorNumber != 0 ? made.error().errorNumber : ENOTDIR;
    return core::Unexpected(failure(KeychainFailure::storeUnavailable, folder, number));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0)
    return core::Unexpected(failure(KeychainFailure::storeUnavailable, folder, errno));
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return core::Unexpected(failure(KeychainFailure::storeUnavailable, folder, errno));
  return {};
}

} // namespace

struct FileKeychain::Loaded {
  // unreadable: no key reads (what else does, its removals, is kept);
  // refused: it cannot be read at all, and is never written.
  enum class Outcome { loaded, missing, unreadable, refused };
  Outcome outcome = Outcome::missing;
  CredentialDocument document;
  // What the document is set aside as before a write replaces it, since
  // the write would drop what was not read: "unreadable", "partly-read";
  // empty when it holds nothing that was not read.
  std::string setAsideAs;
  // Why it was refused.
  int errorNumber = 0;
  std::string refusal;
};

// Notices found under the store's lock, told once it is let go: declared
// before the lock, it ends after it.
class FileKeychain::Telling {
public:
  explicit Telling(const FileKeychain &owner) : owner_(owner) {}
  ~Telling() {
    for (const auto &notice : notices_)
      handler_(notice);
  }
  Telling(const Telling &) = delete;
  Telling &operator=(const Telling &) = delete;
  // Under the lock.
  void tell(Notice::Kind kind, std::string sentence) {
    if (!owner_.noticeHandler_)
      return;
    handler_ = owner_.noticeHandler_;
    notices_.push_back({kind, std::move(sentence)});
  }

private:
  const FileKeychain &owner_;
  std::function<void(const Notice &)> handler_;
  std::vector<Notice> notices_;
};

FileKeychain::FileKeychain(std::filesystem::path folder) : FileKeychain(std::move(folder), Options{}) {}

FileKeychain::FileKeychain(std::filesystem::path folder, Options options)
    : folder_(std::move(folder)), options_(std::move(options)) {
  if (!options_.writer)
    options_.writer = [](const std::filesystem::path &path, std::string_view text, mode_t mode) {
      return writeFileAtomically(path, text, mode);
    };
}

std::filesystem::path FileKeychain::defaultFolder() {
  return applicationSupportDirectory() / "VESK Nimbo" / "Credentials";
}

void FileKeychain::setNoticeHandler(std::function<void(const Notice &)> handler) {
  std::lock_guard lock(mutex_);
  noticeHandler_ = std::move(handler);
}

// Under the lock.
FileKeychain::Loaded FileKeychain::load(Telling &telling) const {
  const auto path = documentPath();
  Loaded loaded;
  std::string unreadable;
  std::string ignored;
  auto text = readFile(path, maximumCredentialDocumentBytes);
  if (!text) {
    switch (text.error().kind) {
    case FileFailure::notFound:
      loaded.outcome = Loaded::Outcome::missing;
      break;
    case FileFailure::tooLarge:
      loaded.outcome = Loaded::Outcome::unreadable;
      unreadable = "it is larger than the 16 MiB a key file may be";
      break;
    case FileFailure::notRegularFile:
      loaded.outcome = Loaded::Outcome::refused;
      loaded.refusal = unreadable = "it is not a regular file";
      break;
    default:
      loaded.outcome = Loaded::Outcome::refused;
      loaded.errorNumber = text.error().errorNumber != 0 ? text.error().errorNumber : EIO;
      loaded.refusal = unreadable = core::systemErrorText(loaded.errorNumber);
      break;
    }
  } else if (auto read = readCredentialDocument(*text, options_.removalsService); !read) {
    loaded.outcome = Loaded::Outcome::unreadable;
    unreadable = read.error();
  } else {
    loaded.document = std::move(read->document);
    const auto keys = loaded.document.items.size();
    if (keys == 0 && read->keysLeftOut) {
      // What may have held keys does not read, and no key does: what it
      // held is not used. Its removals that read are kept all the same.
      loaded.outcome = Loaded::Outcome::unreadable;
      unreadable = "it holds no key that reads: " + read->ignored;
      if (!read->removalsIgnored.empty())
        unreadable += "; " + read->removalsIgnored;
    } else {
      loaded.outcome = Loaded::Outcome::loaded;
      if (!read->ignored.empty())
        ignored = "The key file " + path.string() + " holds what this host does not read, beside the " +
                  std::to_string(keys) + (keys == 1 ? " key" : " keys") + " it uses: " + read->ignored +
                  (read->removalsIgnored.empty() ? "" : "; " + read->removalsIgnored);
      else if (!read->removalsIgnored.empty())
        ignored = "The key file " + path.string() +
                  " holds removals owed to the keyring that are not carried out: " + read->removalsIgnored;
      if (!ignored.empty())
        loaded.setAsideAs = "partly-read";
    }
  }
  if (loaded.outcome == Loaded::Outcome::unreadable)
    loaded.setAsideAs = "unreadable";
  if (unreadable.empty()) {
    saidUnreadable_.clear();
  } else if (unreadable != saidUnreadable_) {
    saidUnreadable_ = unreadable;
    telling.tell(Notice::Kind::unreadable,
                 "The key file " + path.string() + " does not read; its keys are not used: " + unreadable);
  }
  if (ignored.empty()) {
    saidIgnored_.clear();
  } else if (ignored != saidIgnored_) {
    saidIgnored_ = ignored;
    telling.tell(Notice::Kind::removalsIgnored, ignored);
  }
  return loaded;
}

// Under the lock.
core::Expected<void, int> FileKeychain::replace(const Loaded &loaded, std::string_view text) {
  const auto path = documentPath();
  if (text.empty())
    return core::Unexpected(EINVAL);
  // Never write what load would refuse: every key in the store would be
  // lost at the next read.
  if (text.size() > maximumCredentialDocumentBytes)
    return core::Unexpected(EFBIG);
  // What was not read is kept as it was before the write drops it; once
  // written, the document holds nothing unread, so this happens once.
  std::optional<SetAside> aside;
  if (!loaded.setAsideAs.empty()) {
    auto set = setDocumentAside(path, loaded.setAsideAs);
    if (!set)
      return core::Unexpected(set.error());
    aside = std::move(*set);
  }
  if (auto written = options_.writer(path, text, 0600); !written) {
    // The document stays where it was, and nothing is left aside twice.
    if (aside && aside->linked)
      ::unlink(aside->path.c_str());
    else if (aside)
      ::rename(aside->path.c_str(), path.c_str());
    return core::Unexpected(written.error().errorNumber != 0 ? written.error().errorNumber : EIO);
  }
  return {};
}

// Under the lock.
void FileKeychain::writeTold(const Loaded &loaded, Telling &telling, std::string_view consequence) {
  if (auto written = replace(loaded, writeCredentialDocument(loaded.document)); !written)
    telling.tell(Notice::Kind::notWritten, "The key file " + documentPath().string() +
                                               " could not be written: " + core::systemErrorText(written.error()) +
                                               std::string(consequence));
}

void FileKeychain::check() const {
  Telling telling(*this);
  std::lock_guard lock(mutex_);
  (void)load(telling);
}

std::optional<SecretBytes> FileKeychain::read(std::string_view service, std::string_view account) const {
  Telling telling(*this);
  std::lock_guard lock(mutex_);
  auto loaded = load(telling);
  if (loaded.outcome != Loaded::Outcome::loaded)
    return std::nullopt;
  auto it = loaded.document.items.find({std::string(service), std::string(account)});
  if (it == loaded.document.items.end())
    return std::nullopt;
  return it->second;
}

core::Expected<void, KeychainError> FileKeychain::save(std::span<const std::uint8_t> secret,
                                                       std::string_view service, std::string_view account) {
  Telling telling(*this);
  std::lock_guard lock(mutex_);
  if (auto prepared = preparePrivateFolder(folder_); !prepared)
    return prepared;
  auto path = documentPath();
  auto loaded = load(telling);
  // A document we cannot read is never overwritten: the other
  // controllers' keys in it would be lost without a trace.
  if (loaded.outcome == Loaded::Outcome::refused)
    return core::Unexpected(
        KeychainError(KeychainFailure::storeUnavailable, path.string() + ": " + loaded.refusal, loaded.errorNumber));
  CredentialKey key{std::string(service), std::string(account)};
  // Saved again: nothing is owed any more for the old one, whose item the
  // new one replaces wherever it goes.
  loaded.document.removals.erase(key);
  loaded.document.items[std::move(key)] = SecretBytes(secret.begin(), secret.end());
  if (auto written = replace(loaded, writeCredentialDocument(loaded.document)); !written)
    return core::Unexpected(failure(KeychainFailure::writeFailed, path, written.error()));
  return {};
}

std::vector<FileKeychain::Entry> FileKeychain::entries() const {
  Telling telling(*this);
  std::lock_guard lock(mutex_);
  auto loaded = load(telling);
  std::vector<Entry> entries;
  if (loaded.outcome != Loaded::Outcome::loaded)
    return entries;
  for (auto &[key, secret] : loaded.document.items)
    entries.push_back({key.first, key.second, std::move(secret)});
  return entries;
}

void FileKeychain::remove(std::string_view service, std::string_view account) {
  Telling telling(*this);
  std::lock_guard lock(mutex_);
  auto loaded = load(telling);
  if (loaded.outcome == Loaded::Outcome::refused)
    return;
  if (loaded.document.items.erase({std::string(service), std::string(account)}) == 0)
    return;
  writeTold(loaded, telling);
}

void FileKeychain::rememberRemoval(std::string_view service, std::string_view account) {
  Telling telling(*this);
  std::lock_guard lock(mutex_);
  if (auto prepared = preparePrivateFolder(folder_); !prepared) {
    telling.tell(Notice::Kind::notWritten, "The key file " + documentPath().string() +
                                               " could not be written: " + prepared.error().detail +
                                               std::string(removalNotKept));
    return;
  }
  auto loaded = load(telling);
  // Never overwritten when it cannot be read (see save); one that reads
  // no key is set aside as save sets it aside, and the removal kept in the
  // document written in its place.
  if (loaded.outcome == Loaded::Outcome::refused) {
    telling.tell(Notice::Kind::notWritten, "The key file " + documentPath().string() +
                                               " could not be written: " + loaded.refusal +
                                               std::string(removalNotKept));
    return;
  }
  CredentialKey key{std::string(service), std::string(account)};
  const bool hadItem = loaded.document.items.erase(key) > 0;
  if (!loaded.document.removals.insert(std::move(key)).second && !hadItem)
    return;
  writeTold(loaded, telling, removalNotKept);
}

std::vector<CredentialKey> FileKeychain::removals() const {
  Telling telling(*this);
  std::lock_guard lock(mutex_);
  auto loaded = load(telling);
  return {loaded.document.removals.begin(), loaded.document.removals.end()};
}

void FileKeychain::forgetRemoval(std::string_view service, std::string_view account) {
  forgetRemovals({{std::string(service), std::string(account)}});
}

void FileKeychain::forgetRemovals(const std::vector<CredentialKey> &removals) {
  Telling telling(*this);
  std::lock_guard lock(mutex_);
  auto loaded = load(telling);
  if (loaded.outcome == Loaded::Outcome::refused)
    return;
  std::size_t forgotten = 0;
  for (const auto &removal : removals)
    forgotten += loaded.document.removals.erase(removal);
  if (forgotten > 0)
    writeTold(loaded, telling);
}

} // namespace vesk::platform

#include "platform/secrets/FileKeychain.h"

#include <cerrno>
#include <sys/stat.h>

#include "platform/files/Files.h"
#include "platform/paths/Paths.h"

namespace vesk::platform {

namespace {

// A handful of controllers at a few hundred bytes each, and their owed
// removals; anything near this is not a document this host wrote.
constexpr std::size_t maximumDocumentBytes = 1 << 20;

KeychainError failure(KeychainFailure kind, const std::filesystem::path &path, int number) {
  return KeychainError(kind, path.string() + ": " + core::systemErrorText(number), number);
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
  enum class Outcome { loaded, missing, unreadable, refused };
  Outcome outcome = Outcome::missing;
  CredentialDocument document;
  int errorNumber = 0;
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
  std::string removalsIgnored;
  auto text = readFile(path, maximumDocumentBytes);
  if (!text) {
    switch (text.error().kind) {
    case FileFailure::notFound:
      loaded.outcome = Loaded::Outcome::missing;
      break;
    case FileFailure::tooLarge:
      loaded.outcome = Loaded::Outcome::unreadable;
      unreadable = "it is larger than the 1 MiB a key file may be";
      break;
    default:
      loaded.outcome = Loaded::Outcome::refused;
      loaded.errorNumber = text.error().errorNumber != 0 ? text.error().errorNumber : EIO;
      unreadable = core::systemErrorText(loaded.errorNumber);
      break;
    }
  } else if (auto read = readCredentialDocument(*text, options_.removalsService)) {
    loaded.outcome = Loaded::Outcome::loaded;
    loaded.document = std::move(read->document);
    removalsIgnored = std::move(read->removalsIgnored);
  } else {
    loaded.outcome = Loaded::Outcome::unreadable;
    unreadable = "it is not a document of keys (" + read.error() + ")";
  }
  if (unreadable.empty()) {
    saidUnreadable_.clear();
  } else if (unreadable != saidUnreadable_) {
    saidUnreadable_ = unreadable;
    telling.tell(Notice::Kind::unreadable,
                 "The key file " + path.string() + " does not read; its keys are not used: " + unreadable);
  }
  if (removalsIgnored.empty()) {
    saidRemovalsIgnored_.clear();
  } else if (removalsIgnored != saidRemovalsIgnored_) {
    saidRemovalsIgnored_ = removalsIgnored;
    telling.tell(Notice::Kind::removalsIgnored, "The key file " + path.string() +
                                                    " holds removals owed to the keyring that are not carried out: " +
                                                    removalsIgnored);
  }
  return loaded;
}

// Under the lock.
void FileKeychain::writeTold(const Loaded &loaded, Telling &telling) {
  const auto path = documentPath();
  auto text = writeCredentialDocument(loaded.document);
  int number = 0;
  if (text.empty())
    number = EINVAL;
  else if (text.size() > maximumDocumentBytes)
    number = EFBIG; // never written: the next read would refuse every key
  else if (auto written = options_.writer(path, text, 0600); !written)
    number = written.error().errorNumber != 0 ? written.error().errorNumber : EIO;
  if (number != 0)
    telling.tell(Notice::Kind::notWritten,
                 "The key file " + path.string() + " could not be written: " + core::systemErrorText(number));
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
  // A document we cannot read is never overwritten in place: the other
  // controllers' keys in it would be lost without a trace.
  if (loaded.outcome == Loaded::Outcome::refused)
    return core::Unexpected(failure(KeychainFailure::storeUnavailable, path, loaded.errorNumber));
  CredentialKey key{std::string(service), std::string(account)};
  // Saved again: nothing is owed any more for the old one, whose item the
  // new one replaces wherever it goes.
  loaded.document.removals.erase(key);
  loaded.document.items[std::move(key)] = SecretBytes(secret.begin(), secret.end());
  auto text = writeCredentialDocument(loaded.document);
  if (text.empty())
    return core::Unexpected(failure(KeychainFailure::writeFailed, path, EINVAL));
  // Never write what load would refuse: every key in the store would be
  // lost at the next read.
  if (text.size() > maximumDocumentBytes)
    return core::Unexpected(failure(KeychainFailure::writeFailed, path, EFBIG));
  if (loaded.outcome == Loaded::Outcome::unreadable)
    setUnreadableFileAside(path);
  if (auto written = options_.writer(path, text, 0600); !written) {
    int number = written.error().errorNumber != 0 ? written.error().errorNumber : EIO;
    return core::Unexpected(failure(KeychainFailure::writeFailed, path, number));
  }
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
  if (loaded.outcome != Loaded::Outcome::loaded)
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
                                               " could not be written: " + prepared.error().detail);
    return;
  }
  auto loaded = load(telling);
  // Never overwritten when it cannot be read (see save).
  if (loaded.outcome == Loaded::Outcome::refused || loaded.outcome == Loaded::Outcome::unreadable)
    return;
  CredentialKey key{std::string(service), std::string(account)};
  const bool hadItem = loaded.document.items.erase(key) > 0;
  if (!loaded.document.removals.insert(std::move(key)).second && !hadItem)
    return;
  writeTold(loaded, telling);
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
  if (loaded.outcome != Loaded::Outcome::loaded)
    return;
  std::size_t forgotten = 0;
  for (const auto &removal : removals)
    forgotten += loaded.document.removals.erase(removal);
  if (forgotten > 0)
    writeTold(loaded, telling);
}

} // namespace vesk::platform

#include "platform/secrets/FileKeychain.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileIdentity.h"
#include "platform/files/Files.h"
#include "platform/files/UniqueFd.h"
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

// Writes `bytes` to a file made at `path`, which must not exist yet, and
// flushes it to the disk; errno, and nothing left at `path`, when it fails.
core::Expected<void, int> writeNewFile(const std::filesystem::path &path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid())
    return core::Unexpected(errno);
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t wrote = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0) {
      const int number = wrote < 0 ? errno : EIO;
      ::unlink(path.c_str());
      return core::Unexpected(number);
    }
    written += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd.get()) != 0) {
    const int number = errno;
    ::unlink(path.c_str());
    return core::Unexpected(number);
  }
  return {};
}

// The same, with the bytes of the file at `from`, read a piece at a time.
core::Expected<void, int> copyToNewFile(const std::filesystem::path &from, const std::filesystem::path &path,
                                        mode_t mode) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!source.valid())
    return core::Unexpected(errno);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid())
    return core::Unexpected(errno);
  auto fail = [&path](int number) -> core::Expected<void, int> {
    ::unlink(path.c_str());
    return core::Unexpected(number);
  };
  std::string piece(std::size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t got = ::read(source.get(), piece.data(), piece.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return fail(errno);
    if (got == 0)
      break;
    for (ssize_t written = 0; written < got;) {
      const ssize_t wrote = ::write(fd.get(), piece.data() + written, static_cast<std::size_t>(got - written));
      if (wrote < 0 && errno == EINTR)
        continue;
      if (wrote <= 0)
        return fail(wrote < 0 ? errno : EIO);
      written += wrote;
    }
  }
  if (::fsync(fd.get()) != 0)
    return fail(errno);
  return {};
}

// Keeps the document as it is, beside itself, under its name with
// "." + `why` + "-" and the seconds since 1970 (and "-2", "-3"... when that
// is taken), where the write that follows cannot touch it: a second name
// for the same file, or, where the file system gives none (no hard links
// there, the file at its most names), a copy written from `bytes` (the
// bytes the document was read as; none when it was too large to read, and
// then copied from the file). The document itself never leaves its name:
// a kill between this and the write that follows leaves it where it was.
// Gives the name, or errno.
core::Expected<std::filesystem::path, int> setDocumentAside(const std::filesystem::path &path, std::string_view why,
                                                            const std::string *bytes,
                                                            const FileKeychain::SecondNamer &secondName) {
  const auto stamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::filesystem::path aside = path;
    aside += "." + std::string(why) + "-" + std::to_string(stamp) + (attempt > 1 ? "-" + std::to_string(attempt) : "");
    const int named = secondName(path, aside);
    if (named == 0)
      return aside;
    if (named == EEXIST)
      continue;
    auto copied = bytes ? writeNewFile(aside, *bytes, 0600) : copyToNewFile(path, aside, 0600);
    if (copied)
      return aside;
    if (copied.error() == EEXIST)
      continue;
    return core::Unexpected(copied.error());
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
  // The bytes it was read as, which a copy set aside is written from; none
  // when it was not read.
  std::shared_ptr<const std::string> bytes;
  // Why it was refused.
  int errorNumber = 0;
  std::string refusal;
  // What a person is told of it: why it does not read, what of it was left
  // out; empty when nothing.
  std::string unreadable;
  std::string ignored;
  // Whether only removals were left out (else an item, a field, ...).
  bool onlyRemovalsIgnored = false;
};

// The document as read and parsed, kept until the file changes: a file of
// megabytes is parsed once, not once for every key read from it.
struct FileKeychain::Parsed {
  FileDerivationCache<std::shared_ptr<const Loaded>> cache;
  std::atomic<std::uint64_t> parses = 0;
  explicit Parsed(core::WallClock now) : cache(std::move(now)) {}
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
  void tell(Notice::Kind kind, std::string sentence, bool removalNotKept = false) {
    if (!owner_.noticeHandler_)
      return;
    handler_ = owner_.noticeHandler_;
    notices_.push_back({kind, std::move(sentence), removalNotKept});
  }

private:
  const FileKeychain &owner_;
  std::function<void(const Notice &)> handler_;
  std::vector<Notice> notices_;
};

FileKeychain::FileKeychain(std::filesystem::path folder) : FileKeychain(std::move(folder), Options{}) {}

FileKeychain::FileKeychain(std::filesystem::path folder, Options options)
    : folder_(std::move(folder)), options_(std::move(options)),
      parsed_(std::make_unique<Parsed>(options_.now ? options_.now : core::systemWallClock())) {
  if (!options_.writer)
    options_.writer = [](const std::filesystem::path &path, std::string_view text, mode_t mode) {
      return writeFileAtomically(path, text, mode);
    };
  if (!options_.secondName)
    options_.secondName = [](const std::filesystem::path &from, const std::filesystem::path &to) {
      return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
}

FileKeychain::~FileKeychain() = default;

std::uint64_t FileKeychain::documentParses() const { return parsed_->parses; }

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
  const auto parsed = parsed_->cache.value(path, [&](const std::optional<FileIdentity> &, const auto *previous) {
    return readDocument(path, options_.removalsService, previous ? previous->value.get() : nullptr, parsed_->parses);
  });
  Loaded loaded = *parsed;
  if (loaded.unreadable.empty()) {
    saidUnreadable_.clear();
  } else if (loaded.unreadable != saidUnreadable_) {
    saidUnreadable_ = loaded.unreadable;
    telling.tell(Notice::Kind::unreadable,
                 "The key file " + path.string() + " does not read; its keys are not used: " + loaded.unreadable);
  }
  if (loaded.ignored.empty()) {
    saidIgnored_.clear();
  } else if (loaded.ignored != saidIgnored_) {
    saidIgnored_ = loaded.ignored;
    telling.tell(loaded.onlyRemovalsIgnored ? Notice::Kind::removalsIgnored : Notice::Kind::partlyRead, loaded.ignored);
  }
  return loaded;
}

std::shared_ptr<const FileKeychain::Loaded> FileKeychain::readDocument(const std::filesystem::path &path,
                                                                      const std::optional<std::string> &removalsService,
                                                                      const Loaded *previous,
                                                                      std::atomic<std::uint64_t> &parses) {
  auto made = std::make_shared<Loaded>();
  Loaded &loaded = *made;
  std::string &unreadable = loaded.unreadable;
  std::string &ignored = loaded.ignored;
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
  } else if (previous && previous->bytes && *previous->bytes == *text) {
    // The same bytes as the last read, whose change was too recent for its
    // identity to vouch for them: its parse stands. A start reads the file
    // several times within a second of its write (the look, the keyring's
    // load, each controller's key), and a parse of megabytes is no cost to
    // pay each time.
    return std::make_shared<const Loaded>(*previous);
  } else {
    ++parses;
    loaded.bytes = std::make_shared<const std::string>(std::move(*text));
    if (auto read = readCredentialDocument(*loaded.bytes, removalsService); !read) {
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
        else if (!read->removalsIgnored.empty()) {
          ignored = "The key file " + path.string() +
                    " holds removals owed to the keyring that are not carried out: " + read->removalsIgnored;
          loaded.onlyRemovalsIgnored = true;
        }
        if (!ignored.empty())
          loaded.setAsideAs = "partly-read";
      }
    }
  }
  if (loaded.outcome == Loaded::Outcome::unreadable)
    loaded.setAsideAs = "unreadable";
  return made;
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
  // What was not read is kept as it was before the write drops it;
  // once written, the document holds nothing unread, so this happens once.
  std::optional<std::filesystem::path> aside;
  if (!loaded.setAsideAs.empty()) {
    auto set = setDocumentAside(path, loaded.setAsideAs, loaded.bytes.get(), options_.secondName);
    if (!set)
      return core::Unexpected(set.error());
    aside = std::move(*set);
  }
  if (auto written = options_.writer(path, text, 0600); !written) {
    // The document stays where it was, and nothing is left aside twice.
    if (aside)
      ::unlink(aside->c_str());
    return core::Unexpected(written.error().errorNumber != 0 ? written.error().errorNumber : EIO);
  }
  return {};
}

// Under the lock.
void FileKeychain::writeTold(const Loaded &loaded, Telling &telling, bool removalOwed) {
  if (auto written = replace(loaded, writeCredentialDocument(loaded.document)); !written)
    telling.tell(Notice::Kind::notWritten,
                 "The key file " + documentPath().string() + " could not be written: " +
                     core::systemErrorText(written.error()) + std::string(removalOwed ? removalNotKept : ""),
                 removalOwed);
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
    telling.tell(Notice::Kind::notWritten,
                 "The key file " + documentPath().string() + " could not be written: " + prepared.error().detail +
                     std::string(removalNotKept),
                 true);
    return;
  }
  auto loaded = load(telling);
  // Never overwritten when it cannot be read (see save); one that reads
  // no key is set aside as save sets it aside, and the removal kept in the
  // document written in its place.
  if (loaded.outcome == Loaded::Outcome::refused) {
    telling.tell(Notice::Kind::notWritten,
                 "The key file " + documentPath().string() + " could not be written: " + loaded.refusal +
                     std::string(removalNotKept),
                 true);
    return;
  }
  CredentialKey key{std::string(service), std::string(account)};
  const bool hadItem = loaded.document.items.erase(key) > 0;
  if (!loaded.document.removals.insert(std::move(key)).second && !hadItem)
    return;
  writeTold(loaded, telling, true);
}

std::vector<CredentialKey> FileKeychain::removals() const {
  Telling telling(*this);
  std::lock_guard lock(mutex_);
  auto loaded = load(telling);
  return {loaded.document.removals.begin(), loaded.document.removals.end()};
}

bool FileKeychain::isRemovalOwed(std::string_view service, std::string_view account) const {
  Telling telling(*this);
  std::lock_guard lock(mutex_);
  return load(telling).document.removals.contains({std::string(service), std::string(account)});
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

#include "platform/secrets/FileKeychain.h"

#include <cerrno>
#include <map>
#include <set>
#include <sys/stat.h>

#include "core/Base64.h"
#include "core/JsonCoding.h"
#include "platform/files/Files.h"
#include "platform/paths/Paths.h"

namespace vesk::platform {

namespace {

// A handful of controllers at a few hundred bytes each; anything near this
// is not a document this host wrote.
constexpr std::size_t maximumDocumentBytes = 1 << 20;
constexpr int documentVersion = 1;

using Key = std::pair<std::string, std::string>;
using Items = std::map<Key, SecretBytes>;

// One item of the document as stored: keys sorted, the secret in Base64.
struct CredentialItem {
  std::string account;
  core::Data secret;
  std::string service;
};
VESK_JSON_CODABLE(CredentialItem);
VESK_JSON_FIELDS(CredentialItem, account, secret, service)

// A removal another store still owes: the key alone.
struct CredentialRemoval {
  std::string account;
  std::string service;
};
VESK_JSON_CODABLE(CredentialRemoval);
VESK_JSON_FIELDS(CredentialRemoval, account, service)

// "removals" is left out when there are none, so a document without any is
// what it always was; a reader that knows none ignores them.
struct CredentialDocument {
  std::vector<CredentialItem> items;
  std::optional<std::vector<CredentialRemoval>> removals;
  std::int64_t version = documentVersion;
};
VESK_JSON_CODABLE(CredentialDocument);
VESK_JSON_FIELDS(CredentialDocument, items, removals, version)

enum class LoadOutcome { loaded, missing, unreadable, refused };

struct Loaded {
  LoadOutcome outcome = LoadOutcome::missing;
  Items items;
  std::set<Key> removals;
  int errorNumber = 0;
};

std::optional<Loaded> parseDocument(const std::string &text) {
  auto document = json::decode<CredentialDocument>(text);
  if (!document)
    return std::nullopt;
  Loaded loaded{LoadOutcome::loaded, {}, {}, 0};
  for (auto &item : document->items)
    loaded.items[{std::move(item.service), std::move(item.account)}] = std::move(item.secret.bytes);
  for (auto &removal : document->removals.value_or(std::vector<CredentialRemoval>{}))
    loaded.removals.insert({std::move(removal.service), std::move(removal.account)});
  return loaded;
}

Loaded load(const std::filesystem::path &path) {
  auto text = readFile(path, maximumDocumentBytes);
  if (!text) {
    switch (text.error().kind) {
    case FileFailure::notFound:
      return {LoadOutcome::missing, {}, {}, 0};
    case FileFailure::tooLarge:
      return {LoadOutcome::unreadable, {}, {}, 0};
    default:
      return {LoadOutcome::refused, {}, {}, text.error().errorNumber != 0 ? text.error().errorNumber : EIO};
    }
  }
  auto loaded = parseDocument(*text);
  if (!loaded)
    return {LoadOutcome::unreadable, {}, {}, 0};
  return std::move(*loaded);
}

std::string serialize(const Loaded &loaded) {
  CredentialDocument document;
  for (const auto &[key, secret] : loaded.items)
    document.items.push_back({key.second, core::Data(secret), key.first});
  if (!loaded.removals.empty()) {
    document.removals.emplace();
    for (const auto &[service, account] : loaded.removals)
      document.removals->push_back({account, service});
  }
  // Strings from our own map are valid UTF-8 only if the callers' were; a
  // refusal here surfaces as a failed write rather than a broken document.
  auto text = json::encode(document, json::Style::plain);
  return text ? *text : std::string();
}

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

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileKeychain::defaultFolder() {
  return applicationSupportDirectory() / "VESK Nimbo" / "Credentials";
}

std::optional<SecretBytes> FileKeychain::read(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto loaded = load(documentPath());
  if (loaded.outcome != LoadOutcome::loaded)
    return std::nullopt;
  auto it = loaded.items.find({std::string(service), std::string(account)});
  if (it == loaded.items.end())
    return std::nullopt;
  return it->second;
}

core::Expected<void, KeychainError> FileKeychain::save(std::span<const std::uint8_t> secret,
                                                       std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto prepared = preparePrivateFolder(folder_); !prepared)
    return prepared;
  auto path = documentPath();
  auto loaded = load(path);
  // A document we cannot read is never overwritten in place: the other
  // controllers' keys in it would be lost without a trace.
  if (loaded.outcome == LoadOutcome::refused)
    return core::Unexpected(failure(KeychainFailure::storeUnavailable, path, loaded.errorNumber));
  Key key{std::string(service), std::string(account)};
  // Saved again: nothing is owed any more for the old one, whose item the
  // new one replaces wherever it goes.
  loaded.removals.erase(key);
  loaded.items[std::move(key)] = SecretBytes(secret.begin(), secret.end());
  auto text = serialize(loaded);
  if (text.empty())
    return core::Unexpected(failure(KeychainFailure::writeFailed, path, EINVAL));
  // Never write what load would refuse: every key in the store would be
  // lost at the next read.
  if (text.size() > maximumDocumentBytes)
    return core::Unexpected(failure(KeychainFailure::writeFailed, path, EFBIG));
  if (loaded.outcome == LoadOutcome::unreadable)
    setUnreadableFileAside(path);
  if (auto written = writeFileAtomically(path, text, 0600); !written) {
    int number = written.error().errorNumber != 0 ? written.error().errorNumber : EIO;
    return core::Unexpected(failure(KeychainFailure::writeFailed, path, number));
  }
  return {};
}

std::vector<FileKeychain::Entry> FileKeychain::entries() const {
  std::lock_guard lock(mutex_);
  auto loaded = load(documentPath());
  std::vector<Entry> entries;
  if (loaded.outcome != LoadOutcome::loaded)
    return entries;
  for (auto &[key, secret] : loaded.items)
    entries.push_back({key.first, key.second, std::move(secret)});
  return entries;
}

void FileKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto path = documentPath();
  auto loaded = load(path);
  if (loaded.outcome != LoadOutcome::loaded)
    return;
  if (loaded.items.erase({std::string(service), std::string(account)}) == 0)
    return;
  if (auto text = serialize(loaded); !text.empty())
    (void)writeFileAtomically(path, text, 0600);
}

void FileKeychain::rememberRemoval(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (!preparePrivateFolder(folder_))
    return;
  auto path = documentPath();
  auto loaded = load(path);
  // Never overwritten when it cannot be read (see save).
  if (loaded.outcome == LoadOutcome::refused || loaded.outcome == LoadOutcome::unreadable)
    return;
  Key key{std::string(service), std::string(account)};
  const bool hadItem = loaded.items.erase(key) > 0;
  if (!loaded.removals.insert(std::move(key)).second && !hadItem)
    return;
  auto text = serialize(loaded);
  if (!text.empty() && text.size() <= maximumDocumentBytes)
    (void)writeFileAtomically(path, text, 0600);
}

std::vector<std::pair<std::string, std::string>> FileKeychain::removals() const {
  std::lock_guard lock(mutex_);
  auto loaded = load(documentPath());
  return {loaded.removals.begin(), loaded.removals.end()};
}

void FileKeychain::forgetRemoval(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto path = documentPath();
  auto loaded = load(path);
  if (loaded.outcome != LoadOutcome::loaded || loaded.removals.erase({std::string(service), std::string(account)}) == 0)
    return;
  if (auto text = serialize(loaded); !text.empty())
    (void)writeFileAtomically(path, text, 0600);
}

} // namespace vesk::platform

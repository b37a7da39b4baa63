#include "platform/secrets/FileKeychain.h"

#include <cerrno>
#include <map>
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

using Items = std::map<std::pair<std::string, std::string>, SecretBytes>;

// One item of the document as stored: keys sorted, the secret in Base64.
struct CredentialItem {
  std::string account;
  core::Data secret;
  std::string service;
};
VESK_JSON_CODABLE(CredentialItem);
VESK_JSON_FIELDS(CredentialItem, account, secret, service)

struct CredentialDocument {
  std::vector<CredentialItem> items;
  std::int64_t version = documentVersion;
};
VESK_JSON_CODABLE(CredentialDocument);
VESK_JSON_FIELDS(CredentialDocument, items, version)

enum class LoadOutcome { loaded, missing, unreadable, refused };

struct Loaded {
  LoadOutcome outcome = LoadOutcome::missing;
  Items items;
  int errorNumber = 0;
};

std::optional<Items> parseItems(const std::string &text) {
  auto document = json::decode<CredentialDocument>(text);
  if (!document)
    return std::nullopt;
  Items items;
  for (auto &item : document->items)
    items[{std::move(item.service), std::move(item.account)}] = std::move(item.secret.bytes);
  return items;
}

Loaded load(const std::filesystem::path &path) {
  auto text = readFile(path, maximumDocumentBytes);
  if (!text) {
    switch (text.error().kind) {
    case FileFailure::notFound:
      return {LoadOutcome::missing, {}, 0};
    case FileFailure::tooLarge:
      return {LoadOutcome::unreadable, {}, 0};
    default:
      return {LoadOutcome::refused, {}, text.error().errorNumber != 0 ? text.error().errorNumber : EIO};
    }
  }
  auto items = parseItems(*text);
  if (!items)
    return {LoadOutcome::unreadable, {}, 0};
  return {LoadOutcome::loaded, std::move(*items), 0};
}

std::string serialize(const Items &items) {
  CredentialDocument document;
  for (const auto &[key, secret] : items)
    document.items.push_back({key.second, core::Data(secret), key.first});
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
  loaded.items[{std::string(service), std::string(account)}] = SecretBytes(secret.begin(), secret.end());
  auto text = serialize(loaded.items);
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
  if (auto text = serialize(loaded.items); !text.empty())
    (void)writeFileAtomically(path, text, 0600);
}

} // namespace vesk::platform

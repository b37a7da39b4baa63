#include "platform/settings/FileUserDefaults.h"

#include <utility>

#include "core/JsonCoding.h"
#include "platform/paths/Paths.h"

namespace vesk::platform {

namespace {

// Settings are small; a larger document is not ours to load.
constexpr std::size_t maximumDocumentBytes = 16 << 20;
// The JSON reader's nesting limit, which a written document must keep too.
constexpr std::size_t maximumDocumentDepth = 512;

// Whether the containers in `value` nest deeper than `limit`; looks no
// deeper than one level past it.
bool nestsDeeperThan(const json::Value &value, std::size_t limit) {
  if (!value.is_structured())
    return false;
  if (limit == 0)
    return true;
  for (const auto &item : value)
    if (nestsDeeperThan(item, limit - 1))
      return true;
  return false;
}

} // namespace

FileUserDefaults::FileUserDefaults(std::filesystem::path path) : path_(std::move(path)) {
  auto text = readFile(path_, maximumDocumentBytes);
  if (!text) {
    if (text.error().kind == FileFailure::notFound)
      return;
  } else if (auto document = json::parse(*text); document && document->is_object()) {
    values_.addMembers(*document);
    return;
  }
  // Unreadable, too large or not an object: keep it for the user to inspect.
  setAside_ = setUnreadableFileAside(path_);
}

FileUserDefaults::~FileUserDefaults() = default;

std::filesystem::path FileUserDefaults::defaultPath(std::string_view bundleIdentifier) {
  std::string name(bundleIdentifier.empty() ? "com.tarnel.vesknimbo.helper" : bundleIdentifier);
  return configurationDirectory() / "vesk-nimbo" / (name + ".json");
}

std::optional<json::Value> FileUserDefaults::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return values_.find(key);
}

void FileUserDefaults::setValue(std::string_view key, const json::Value &value) {
  std::lock_guard lock(mutex_);
  // A refresh stores its selection on every pass; rewriting and syncing the
  // whole document for a value it already holds would cost a write a second.
  // After a failed write the file is behind memory, so any set writes again.
  if (values_.holds(key, value) && !lastWriteError_)
    return;
  auto previous = values_.set(key, value);
  // Kept in memory, a refused value would make every later write fail too.
  if (persistLocked() == Persisted::refused)
    values_.restore(key, std::move(previous));
}

void FileUserDefaults::removeValue(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (values_.remove(key))
    persistLocked();
}

std::optional<FileError> FileUserDefaults::lastWriteError() const {
  std::lock_guard lock(mutex_);
  return lastWriteError_;
}

std::optional<std::filesystem::path> FileUserDefaults::setAsidePath() const {
  std::lock_guard lock(mutex_);
  return setAside_;
}

FileUserDefaults::Persisted FileUserDefaults::persistLocked() {
  json::Value document = values_.document();
  // A document that this store's own reader would refuse is never written:
  // the next start would put it aside and lose every setting at once.
  if (nestsDeeperThan(document, maximumDocumentDepth)) {
    lastWriteError_ = FileError(FileFailure::tooLarge, path_.string() + ": nested too deeply");
    return Persisted::refused;
  }
  auto text = json::serialize(document, json::Style::plain);
  if (!text) {
    lastWriteError_ = FileError(FileFailure::ioFailure, text.error().message());
    return Persisted::failed;
  }
  if (text->size() > maximumDocumentBytes) {
    lastWriteError_ = FileError(FileFailure::tooLarge, path_.string());
    return Persisted::refused;
  }
  if (auto created = createDirectories(path_.parent_path(), 0700); !created) {
    lastWriteError_ = created.error();
    return Persisted::failed;
  }
  auto written = writeFileAtomically(path_, *text, 0600);
  if (!written) {
    lastWriteError_ = written.error();
    return Persisted::failed;
  }
  lastWriteError_.reset();
  return Persisted::written;
}

} // namespace vesk::platform

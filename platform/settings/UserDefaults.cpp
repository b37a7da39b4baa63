#include "platform/settings/UserDefaults.h"

#include <chrono>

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

template <class T>
std::optional<T> typed(const std::optional<json::Value> &value) {
  if (!value)
    return std::nullopt;
  auto decoded = json::fromValue<T>(*value);
  if (!decoded)
    return std::nullopt;
  return std::move(*decoded);
}

template <class T>
json::Value encoded(const T &value) {
  auto tree = json::toValue(value);
  return tree ? std::move(*tree) : json::Value();
}

} // namespace

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  return typed<std::string>(value(key));
}
std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  return typed<bool>(value(key));
}
std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
  return typed<std::int64_t>(value(key));
}
std::optional<double> UserDefaults::real(std::string_view key) const {
  return typed<double>(value(key));
}
std::optional<std::vector<std::string>> UserDefaults::stringArray(std::string_view key) const {
  return typed<std::vector<std::string>>(value(key));
}
std::optional<core::Data> UserDefaults::data(std::string_view key) const {
  return typed<core::Data>(value(key));
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
  setValue(key, json::Value(std::string(value)));
}
void UserDefaults::setBool(std::string_view key, bool value) { setValue(key, json::Value(value)); }
void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
  setValue(key, json::Value(value));
}
void UserDefaults::setReal(std::string_view key, double value) { setValue(key, encoded(value)); }
void UserDefaults::setStringArray(std::string_view key, const std::vector<std::string> &value) {
  setValue(key, encoded(value));
}
void UserDefaults::setData(std::string_view key, const core::Data &value) {
  setValue(key, encoded(value));
}

MemoryUserDefaults::MemoryUserDefaults() = default;
MemoryUserDefaults::~MemoryUserDefaults() = default;

std::optional<json::Value> MemoryUserDefaults::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

void MemoryUserDefaults::setValue(std::string_view key, const json::Value &value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = value;
}

void MemoryUserDefaults::removeValue(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(key); it != values_.end())
    values_.erase(it);
}

FileUserDefaults::FileUserDefaults(std::filesystem::path path) : path_(std::move(path)) {
  auto text = readFile(path_, maximumDocumentBytes);
  if (!text) {
    if (text.error().kind == FileFailure::notFound)
      return;
  } else if (auto document = json::parse(*text); document && document->is_object()) {
    for (const auto &[key, item] : document->items())
      values_[key] = item;
    return;
  }
  // Unreadable, too large or not an object: keep it for the user to inspect.
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::filesystem::path aside = path_;
  aside += ".unreadable-" + std::to_string(stamp);
  std::error_code error;
  std::filesystem::rename(path_, aside, error);
  if (!error)
    setAside_ = aside;
}

FileUserDefaults::~FileUserDefaults() = default;

std::filesystem::path FileUserDefaults::defaultPath(std::string_view bundleIdentifier) {
  std::string name(bundleIdentifier.empty() ? "com.tarnel.vesknimbo.helper" : bundleIdentifier);
  return configurationDirectory() / "vesk-nimbo" / (name + ".json");
}

std::optional<json::Value> FileUserDefaults::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

void FileUserDefaults::setValue(std::string_view key, const json::Value &value) {
  std::lock_guard lock(mutex_);
  std::optional<json::Value> previous;
  auto [it, inserted] = values_.try_emplace(std::string(key));
  if (!inserted)
    previous = std::move(it->second);
  it->second = value;
  if (persistLocked() == Persisted::refused) {
    // Kept in memory, the value would make every later write fail too.
    if (previous)
      it->second = std::move(*previous);
    else
      values_.erase(it);
  }
}

void FileUserDefaults::removeValue(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end())
    return;
  values_.erase(it);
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
  json::Value document = json::Value::object();
  for (const auto &[key, item] : values_)
    document[key] = item;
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

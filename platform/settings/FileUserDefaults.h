#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/JsonFwd.h"
#include "platform/files/Files.h"
#include "platform/settings/UserDefaults.h"
#include "platform/settings/UserDefaultsValues.h"

namespace vesk::platform {

// The host's settings on file: one JSON document, written whole and
// atomically (mode 0600) on every change; a set of the value a key already
// holds (same JSON types) writes nothing.
class FileUserDefaults final : public UserDefaults {
public:
  // Reads the document at `path`. A missing one reads as empty; one that
  // does not parse is renamed aside (".unreadable-" and the time) so that the
  // next write cannot destroy it, and the store starts empty.
  explicit FileUserDefaults(std::filesystem::path path);
  ~FileUserDefaults() override;

  // Where the host's settings live: the configuration folder's "vesk-nimbo"
  // folder, in a document named after the bundle identifier.
  static std::filesystem::path defaultPath(std::string_view bundleIdentifier);

  std::optional<json::Value> value(std::string_view key) const override;
  void setValue(std::string_view key, const json::Value &value) override;
  void removeValue(std::string_view key) override;

  const std::filesystem::path &path() const { return path_; }
  // The failure of the last write, if it failed. The value stays in memory
  // and the next change writes the whole document again; except that a
  // change that would make the document one the reader refuses (over its
  // 16 MiB, or nested deeper than 512) fails with tooLarge, is not kept and
  // leaves the file untouched.
  std::optional<FileError> lastWriteError() const;
  // Where an unreadable document was put aside, if one was.
  std::optional<std::filesystem::path> setAsidePath() const;

private:
  enum class Persisted { written, failed, refused };
  Persisted persistLocked();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  UserDefaultsValues values_;
  std::optional<FileError> lastWriteError_;
  std::optional<std::filesystem::path> setAside_;
};

} // namespace vesk::platform

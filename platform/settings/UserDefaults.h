#pragma once

// User defaults: the host's settings by dotted key. The real store is one
// JSON document, read tolerantly and written whole and atomically on every
// change; the in-memory store serves tests and the simulated desktop.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Base64.h"
#include "core/JsonFwd.h"
#include "platform/files/Files.h"

namespace vesk::platform {

class UserDefaults {
public:
  virtual ~UserDefaults() = default;

  virtual std::optional<json::Value> value(std::string_view key) const = 0;
  virtual void setValue(std::string_view key, const json::Value &value) = 0;
  virtual void removeValue(std::string_view key) = 0;

  // Typed access: a value of another type reads as absent.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<double> real(std::string_view key) const;
  std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
  std::optional<core::Data> data(std::string_view key) const;

  void setString(std::string_view key, std::string_view value);
  void setBool(std::string_view key, bool value);
  void setInteger(std::string_view key, std::int64_t value);
  void setReal(std::string_view key, double value);
  void setStringArray(std::string_view key, const std::vector<std::string> &value);
  void setData(std::string_view key, const core::Data &value);
};

class MemoryUserDefaults final : public UserDefaults {
public:
  MemoryUserDefaults();
  ~MemoryUserDefaults() override;
  std::optional<json::Value> value(std::string_view key) const override;
  void setValue(std::string_view key, const json::Value &value) override;
  void removeValue(std::string_view key) override;

private:
  mutable std::mutex mutex_;
  std::map<std::string, json::Value, std::less<>> values_;
};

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
  std::map<std::string, json::Value, std::less<>> values_;
  std::optional<FileError> lastWriteError_;
  std::optional<std::filesystem::path> setAside_;
};

} // namespace vesk::platform

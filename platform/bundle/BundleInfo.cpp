/*
 * Reads a JSON object into typed entries, answers lookups on them, and keeps one instance for the
 * whole process behind a mutex. The first mainBundle call picks a path, loads it and stores the
 * outcome; later calls copy what is stored, so an edit of the file goes unseen by a running
 * process. A bundle put in place earlier with setMainBundle keeps that load from happening.
 */
#include "platform/bundle/BundleInfo.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/JsonCoding.h"

namespace vesk::platform {

namespace {

// An information dictionary is a handful of short strings.
constexpr std::size_t maximumInfoBytes = 1 << 20;

std::mutex mainMutex;
std::optional<BundleInfo> mainInstance;

BundleInfo loadMainBundle() {
  std::filesystem::path path;
  // A variable that is set but empty counts as unset, and the program's folder is used.
  if (const char *named = std::getenv("VESK_NIMBO_INFO_PLIST"); named && *named) {
    path = named;
  } else {
    auto folder = programDirectory();
    if (!folder)
      return {};
    path = *folder / "Info.json";
  }
  auto loaded = BundleInfo::load(path);
  // The load's error is dropped here. mainBundle stores the empty bundle like any other, so a
  // failed read is not tried again.
  return loaded ? std::move(*loaded) : BundleInfo();
}

} // namespace

core::Expected<BundleInfo, FileError> BundleInfo::load(const std::filesystem::path &path) {
  auto text = readFile(path, maximumInfoBytes);
  if (!text)
    return core::Unexpected(std::move(text).error());
  auto document = json::parse(*text);
  if (!document || !document->is_object())
    return core::Unexpected(FileError(FileFailure::ioFailure, path.string() + ": not a JSON object"));
  BundleInfo info;
  for (const auto &[key, value] : document->items()) {
    if (value.is_string())
      info.values_[key] = InfoValue{InfoValue::Kind::string, value.get<std::string>()};
    else if (value.is_boolean())
      info.values_[key] = InfoValue::boolean(value.get<bool>());
    else
      info.values_[key] = InfoValue{InfoValue::Kind::other, {}};
  }
  return info;
}

BundleInfo BundleInfo::withStrings(const std::map<std::string, std::string> &values) {
  BundleInfo info;
  for (const auto &[key, text] : values)
    info.values_[key] = InfoValue{InfoValue::Kind::string, text};
  return info;
}

void BundleInfo::setValue(std::string_view key, InfoValue value) {
  values_[std::string(key)] = std::move(value);
}

InfoValue BundleInfo::value(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? InfoValue{} : it->second;
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.kind != InfoValue::Kind::string)
    return std::nullopt;
  return it->second.text;
}

bool BundleInfo::claimsURLScheme(std::string_view scheme) const {
  // Folds A to Z alone, so the locale plays no part. The sizes are compared first because
  // std::equal gets no end for `scheme`.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto &claimed : urlSchemes_)
    if (claimed.size() == scheme.size() &&
        std::equal(claimed.begin(), claimed.end(), scheme.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
      return true;
  return false;
}

std::optional<std::filesystem::path> programDirectory() {
  std::error_code error;
  // The link names the running binary, so neither the working directory nor argv[0] matters.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty())
    return std::nullopt;
  return executable.parent_path();
}

BundleInfo mainBundle() {
  std::lock_guard lock(mainMutex);
  if (!mainInstance)
    mainInstance = loadMainBundle();
  // The copy is made while the lock is held, so a setMainBundle on another thread cannot change it
  // halfway.
  return *mainInstance;
}

void setMainBundle(BundleInfo bundle) {
  std::lock_guard lock(mainMutex);
  mainInstance = std::move(bundle);
}

} // namespace vesk::platform

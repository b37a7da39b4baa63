#pragma once

// The application's identity: what a macOS bundle's information dictionary
// holds. Here it is a JSON object in "Info.json", installed beside the
// program. Values that are not strings stay distinguishable from missing
// ones, because several settings fall back differently in the two cases.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "platform/files/Files.h"

namespace vesk::platform {

inline constexpr std::string_view bundleIdentifierKey = "CFBundleIdentifier";
inline constexpr std::string_view bundleNameKey = "CFBundleName";
inline constexpr std::string_view bundleDisplayNameKey = "CFBundleDisplayName";
inline constexpr std::string_view bundleShortVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view bundleVersionKey = "CFBundleVersion";
inline constexpr std::string_view keychainServiceKey = "VESKKeychainService";
inline constexpr std::string_view networkServiceTypeKey = "VESKNetworkServiceType";
inline constexpr std::string_view releaseManifestURLKey = "VESKReleaseManifestURL";

struct InfoValue {
  enum class Kind { missing, string, other };
  Kind kind = Kind::missing;
  std::string text; // the string, when kind is string

  bool isMissing() const { return kind == Kind::missing; }
  const std::string *string() const { return kind == Kind::string ? &text : nullptr; }
};

class BundleInfo {
public:
  BundleInfo() = default;

  // Reads an information dictionary from a JSON object (at most 1 MiB).
  static core::Expected<BundleInfo, FileError> load(const std::filesystem::path &path);
  // For tests: every entry is a string.
  static BundleInfo withStrings(const std::map<std::string, std::string> &values);
  void setValue(std::string_view key, InfoValue value);

  InfoValue value(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::string> identifier() const { return string(bundleIdentifierKey); }

private:
  std::map<std::string, InfoValue, std::less<>> values_;
};

// The process's own bundle. Loaded on first use from the file named by
// VESK_NIMBO_INFO_PLIST, else "Info.json" beside the executable; empty when
// neither can be read. Tests replace it with setMainBundle.
BundleInfo mainBundle();
void setMainBundle(BundleInfo bundle);

} // namespace vesk::platform

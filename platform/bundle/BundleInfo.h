#pragma once

// The application's identity: what a macOS bundle's information dictionary
// holds. The host's own is a JSON object in "Info.json", installed beside the
// program; other applications' come from their bundle folders
// (ApplicationBundle.h). Values keep their types: several settings fall back
// differently for a missing value and for one that is not a string, and a
// flag counts only as a true boolean (the string "1" is not one).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Error.h"
#include "platform/files/Files.h"

namespace vesk::platform {

inline constexpr std::string_view bundleIdentifierKey = "CFBundleIdentifier";
inline constexpr std::string_view bundleNameKey = "CFBundleName";
inline constexpr std::string_view bundleDisplayNameKey = "CFBundleDisplayName";
inline constexpr std::string_view bundleShortVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view bundleVersionKey = "CFBundleVersion";
// An array of dictionaries, each naming in its "CFBundleURLSchemes" array
// the URL schemes the application opens.
inline constexpr std::string_view bundleURLTypesKey = "CFBundleURLTypes";
inline constexpr std::string_view bundleURLSchemesKey = "CFBundleURLSchemes";
inline constexpr std::string_view keychainServiceKey = "VESKKeychainService";
inline constexpr std::string_view networkServiceTypeKey = "VESKNetworkServiceType";
inline constexpr std::string_view releaseManifestURLKey = "VESKReleaseManifestURL";

struct InfoValue {
  enum class Kind { missing, string, boolean, other };
  Kind kind = Kind::missing;
  std::string text;  // the string, when kind is string
  bool flag = false; // the boolean, when kind is boolean

  static InfoValue boolean(bool value) { return InfoValue{Kind::boolean, {}, value}; }

  bool isMissing() const { return kind == Kind::missing; }
  const std::string *string() const { return kind == Kind::string ? &text : nullptr; }
  // A boolean that is true; a string or number never is.
  bool isTrue() const { return kind == Kind::boolean && flag; }

  friend bool operator==(const InfoValue &, const InfoValue &) = default;
};

class BundleInfo {
public:
  BundleInfo() = default;

  // Reads an information dictionary from a JSON object (at most 1 MiB).
  static core::Expected<BundleInfo, FileError> load(const std::filesystem::path &path);
  // For tests: every entry is a string.
  static BundleInfo withStrings(const std::map<std::string, std::string> &values);
  void setValue(std::string_view key, InfoValue value);

  bool empty() const { return values_.empty(); }
  InfoValue value(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::string> identifier() const { return string(bundleIdentifierKey); }

  // The URL schemes the application claims, as its dictionary's URL types
  // name them (the value of the key itself reads as `other`).
  const std::vector<std::string> &urlSchemes() const { return urlSchemes_; }
  void setURLSchemes(std::vector<std::string> schemes) { urlSchemes_ = std::move(schemes); }
  // Whether one of them is `scheme`, ignoring ASCII case as schemes do.
  bool claimsURLScheme(std::string_view scheme) const;

private:
  std::map<std::string, InfoValue, std::less<>> values_;
  std::vector<std::string> urlSchemes_;
};

// The folder that holds the running program, where its resources lie beside
// it; none when the system cannot say.
std::optional<std::filesystem::path> programDirectory();

// The process's own bundle. Loaded on first use from the file named by
// VESK_NIMBO_INFO_PLIST, else "Info.json" beside the executable; empty when
// neither can be read. Tests replace it with setMainBundle.
BundleInfo mainBundle();
void setMainBundle(BundleInfo bundle);

} // namespace vesk::platform

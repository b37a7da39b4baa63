#pragma once

// The release manifest that the release server publishes beside the host's
// builds, and the rules a response must pass before the host offers its
// download. Pure functions: the update manager runs them on the main
// executor with the body its transfer read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"

namespace vesk::window {

// Every rejected response or manifest is this one error; its detail says
// which rule refused it, for tests, and never reaches the user.
enum class UpdateFailure { invalidResponse };
std::string_view describe(UpdateFailure failure);
using UpdateError = core::Error<UpdateFailure>;

// An absolute URL as libcurl's URL parser reads it: the parts the rules
// compare, and the whole address written back by the parser (dot segments
// of the path resolved), which is what the host fetches or hands on.
struct HostReleaseURL {
  std::string text;
  std::string scheme;
  std::string host;
  // The port given, else the scheme's default (443 for "https"); 0 when
  // the scheme has none.
  std::uint32_t port = 0;
  // As written (not percent-decoded), "/" when empty.
  std::string path;

  // None when `text` is not an absolute URL with a host.
  static std::optional<HostReleaseURL> read(std::string_view text);

  friend bool operator==(const HostReleaseURL &, const HostReleaseURL &) = default;
};

// The manifest URL of the bundle's "VESKReleaseManifestURL": blanks and
// line breaks trimmed at both ends, then read. Update checks are HTTPS
// only, so a URL of another scheme counts as none.
std::optional<HostReleaseURL> manifestURLFromSetting(std::string_view setting);

struct HostReleaseManifest {
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  // Required, not evaluated.
  std::string minimumSystemVersion;
};
void decodeJson(const json::Value &in, HostReleaseManifest &value);

// What an accepted manifest offers.
struct HostReleaseOffer {
  std::string version;
  // The download address as the parser wrote it back.
  std::string url;

  friend bool operator==(const HostReleaseOffer &, const HostReleaseOffer &) = default;
};

// Accepts a response to the manifest request, in order: an HTTP status
// from 200 to 299; a body that decodes as the manifest (every member
// present with its JSON type, "url" an absolute URL); the download's scheme
// exactly "https"; its host the manifest URL's host, the same text, on the
// same effective port; its path beginning with "/downloads/mac/v" (exact
// case); "sha256" 64 lower-case hexadecimal digits; "size" at least 1.
core::Expected<HostReleaseOffer, UpdateError> acceptReleaseResponse(const HostReleaseURL &manifestURL, long status,
                                                                     std::string_view body);

} // namespace vesk::window

/*
 * Turns an HTTP status and a body into either an offer or an error whose detail names the first
 * rule that failed. Both the manifest's own address and the download address go through
 * HostReleaseURL::read(), so their hosts and ports are compared in the same form. Nothing is kept
 * between calls.
 */
#include "VESK_Nimbo_Helper/window/HostReleaseManifest.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::window {

std::string_view describe(UpdateFailure) { return "The release manifest response is invalid"; }

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// libcurl allocates the text it returns, so it is copied and handed back through curl_free(). A
// part the URL lacks gives an error code and so none.
std::optional<std::string> urlPart(CURLU *url, CURLUPart part, unsigned int flags = 0) {
  char *value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr)
    return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

constexpr std::string_view downloadPathPrefix = "/downloads/mac/v";

bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64)
    return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

core::Unexpected<UpdateError> refused(std::string why) {
  return core::Unexpected(UpdateError(UpdateFailure::invalidResponse, std::move(why)));
}

} // namespace

std::optional<HostReleaseURL> HostReleaseURL::read(std::string_view text) {
  // The parser takes a C string: a NUL inside would cut the text short.
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url)
    return std::nullopt;
  // A string_view need not end in NUL, which the C call below relies on.
  std::string owned(text);
  // Any scheme parses, so that a download URL of another scheme is refused
  // by the rules rather than passing for a malformed one.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
  auto host = urlPart(url.get(), CURLUPART_HOST);
  auto whole = urlPart(url.get(), CURLUPART_URL);
  if (!scheme || !host || host->empty() || !whole)
    return std::nullopt;
  HostReleaseURL read;
  read.text = std::move(*whole);
  read.scheme = std::move(*scheme);
  read.host = std::move(*host);
  // The flag makes libcurl answer 443 for an "https" URL that names no port, so the same address
  // with ":443" written out gets an equal port.
  if (auto port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    std::uint32_t number = 0;
    auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
    // Digits must fill the whole text; otherwise the port stays 0.
    if (error == std::errc() && end == port->data() + port->size())
      read.port = number;
  }
  read.path = urlPart(url.get(), CURLUPART_PATH).value_or("/");
  return read;
}

std::optional<HostReleaseURL> manifestURLFromSetting(std::string_view setting) {
  auto url = HostReleaseURL::read(core::unicode::trimmed(setting));
  if (!url || url->scheme != "https")
    return std::nullopt;
  return url;
}

void decodeJson(const json::Value &in, HostReleaseManifest &value) {
  json::ObjectReader reader(in);
  reader.field("version", value.version)
      .field("url", value.url)
      .field("sha256", value.sha256)
      .field("size", value.size)
      .field("minimumSystemVersion", value.minimumSystemVersion);
  // Comes after the fields are read, as it needs value.url filled. The parsed URL is dropped here,
  // and acceptReleaseResponse() reads it again for its parts.
  json::atKey("url", [&] {
    if (!HostReleaseURL::read(value.url))
      json::fail(json::CodingFailure::dataCorrupted, "Invalid URL string.");
  });
}

core::Expected<HostReleaseOffer, UpdateError> acceptReleaseResponse(const HostReleaseURL &manifestURL, long status,
                                                                     std::string_view body) {
  // Checked before the body, so that an error page is reported by its status and not as bad JSON.
  if (status < 200 || status > 299)
    return refused("HTTP status " + std::to_string(status));
  // The body is bounded by its transfer (1 MiB).
  auto manifest = json::decode<HostReleaseManifest>(body);
  if (!manifest)
    return refused(manifest.error().message());
  auto download = HostReleaseURL::read(manifest->url);
  if (!download)
    return refused("the download URL does not parse");
  if (download->scheme != "https")
    return refused("the download URL is not https");
  if (download->host != manifestURL.host || download->port != manifestURL.port)
    return refused("the download URL is on another host");
  // The path is compared with its dot segments already resolved:
  // "/downloads/mac/v1/../../../private/VESK.zip" has become "/private/VESK.zip" and fails.
  if (!download->path.starts_with(downloadPathPrefix))
    return refused("the download URL is outside the downloads");
  if (!isLowerHexDigest(manifest->sha256))
    return refused("the digest is not 64 lower-case hexadecimal digits");
  if (manifest->size < 1)
    return refused("the size is not positive");
  return HostReleaseOffer{std::move(manifest->version), std::move(download->text)};
}

} // namespace vesk::window

/*
 * Splits a URL into scheme, host and decoded path components with libcurl's parser. Text that
 * can't be parsed yields no value, while a missing host is a normal result. The path is fetched
 * still encoded, cut at each "/", and only then decoded piece by piece.
 */
#include "core/URLReader.h"

#include <curl/curl.h>

#include <memory>

namespace vesk::core {

namespace {

struct URLHandleDeleter {
  void operator()(CURLU *handle) const { curl_url_cleanup(handle); }
};

struct CurlTextDeleter {
  void operator()(char *text) const { curl_free(text); }
};

// Gives no value both when the URL lacks the part and when libcurl fails to deliver it.
std::optional<std::string> part(CURLU *handle, CURLUPart which) {
  char *raw = nullptr;
  if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK || !raw)
    return std::nullopt;
  // Owned before the copy is made, so the buffer goes back to libcurl even if building the string
  // throws.
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9')
    return digit - '0';
  if (digit >= 'a' && digit <= 'f')
    return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F')
    return digit - 'A' + 10;
  return -1;
}

// "%" and two hex digits become that byte; any other "%" stays as it is.
std::string percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
    if (text[index] == '%' && index + 2 < text.size()) {
      const int high = hexValue(text[index + 1]);
      const int low = hexValue(text[index + 2]);
      if (high >= 0 && low >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the byte for "/".
        decoded.push_back(static_cast<char>(high * 16 + low));
        // Steps over the digits, and the loop steps over the "%". Output is never read again, so
        // "%2541" becomes "%41", not "A".
        index += 2;
        continue;
      }
    }
    decoded.push_back(text[index]);
  }
  return decoded;
}

} // namespace

std::optional<ReadURL> readURL(std::string_view text) {
  // The parser reads a C string: a text holding a NUL is no URL.
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::unique_ptr<CURLU, URLHandleDeleter> handle(curl_url());
  if (!handle)
    return std::nullopt;
  // A string_view need not end in a NUL, which the C parser requires.
  const std::string copy(text);
  // Without this flag libcurl rejects schemes it has no support for.
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  std::optional<std::string> scheme = part(handle.get(), CURLUPART_SCHEME);
  if (!scheme)
    return std::nullopt;
  ReadURL url;
  url.scheme = std::move(*scheme);
  url.host = part(handle.get(), CURLUPART_HOST);
  const std::string path = part(handle.get(), CURLUPART_PATH).value_or("");
  std::size_t start = 0;
  // For "/a//b" the pieces are empty, "a", empty and "b", and two are kept. At the end of the text
  // `end` becomes the size, so `start` passes it and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    if (end > start)
      url.pathComponents.push_back(percentDecoded(std::string_view(path).substr(start, end - start)));
    start = end + 1;
  }
  return url;
}

} // namespace vesk::core

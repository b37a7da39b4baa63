#pragma once

// Reads the parts of a URL that the host compares: its scheme, its host and
// its path's components, percent-decoded. The text is parsed by libcurl's
// URL parser, which accepts any scheme ("claude://", "https://"), so a
// URL an application reports and one the host builds read alike.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::core {

struct ReadURL {
  // Lower-cased, as the parser reports it.
  std::string scheme;
  // None for a URL without a host ("file:///tmp").
  std::optional<std::string> host;
  // The path split at "/", empty pieces dropped, each piece
  // percent-decoded on its own (an encoded "/" stays inside its piece).
  std::vector<std::string> pathComponents;

  friend bool operator==(const ReadURL &, const ReadURL &) = default;
};

// None when the text is not an absolute URL with a scheme, or does not
// parse.
std::optional<ReadURL> readURL(std::string_view text);

} // namespace vesk::core

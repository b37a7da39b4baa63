/*
 * Takes the scheme from a URL, holds it against the caller's list and passes the whole URL to the
 * stored opener. open() returns at the first failure, so the opener is not called for a URL
 * without a scheme or with one not listed.
 */
#include "automation/DeepLinkOpener.h"

#include <utility>

namespace vesk::automation {

namespace {

// Plain ranges, since std::isalpha depends on the locale and is undefined for negative char
// values.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

DeepLinkOpener::DeepLinkOpener(platform::URLOpener open) : open_(std::move(open)) {}

std::optional<std::string> DeepLinkOpener::scheme(std::string_view url) {
  auto colon = url.find(':');
  // Refusing a leading colon also keeps front() below off an empty view.
  if (colon == std::string_view::npos || colon == 0)
    return std::nullopt;
  std::string_view candidate = url.substr(0, colon);
  if (!isAsciiLetter(candidate.front()))
    return std::nullopt;
  for (char c : candidate)
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  return std::string(candidate);
}

AutomationResult<void>
DeepLinkOpener::open(std::string_view url,
                     const std::optional<std::set<std::string>> &allowedSchemes) const {
  auto found = scheme(url);
  if (!found)
    return automationFailure(AutomationFailure::invalidRequest, "The URL has no scheme");
  if (allowedSchemes && allowedSchemes->count(*found) == 0)
    return automationFailure(AutomationFailure::invalidRequest,
                             "URL scheme " + *found + " is not allowed");
  // Without an opener a refusal with no reason stands in, so it ends in the same launchFailed
  // answer.
  auto opened = open_ ? open_(url) : platform::URLOpening(core::Unexpected(platform::URLRefusal{}));
  if (!opened) {
    // A desktop that says why (no application registered for the scheme)
    // is quoted; one that gives no reason is answered with this.
    return automationFailure(AutomationFailure::launchFailed,
                             opened.error().reason.value_or("The desktop could not open the URL"));
  }
  return {};
}

} // namespace vesk::automation

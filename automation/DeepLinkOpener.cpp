#include "automation/DeepLinkOpener.h"

namespace vesk::automation {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

DeepLinkOpener::DeepLinkOpener(OpenOperation open, RefusalReason refusal)
    : open_(std::move(open)), refusal_(std::move(refusal)) {}

DeepLinkOpener::OpenOperation DeepLinkOpener::workspaceOpen(platform::Workspace &workspace) {
  return [&workspace](std::string_view url) { return workspace.openURL(url); };
}

DeepLinkOpener::RefusalReason DeepLinkOpener::workspaceRefusal(platform::Workspace &workspace) {
  return [&workspace](std::string_view url) { return workspace.urlRefusalReason(url); };
}

std::optional<std::string> DeepLinkOpener::scheme(std::string_view url) {
  auto colon = url.find(':');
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
  if (!open_ || !open_(url)) {
    // A desktop that says why (no application registered for the scheme)
    // is quoted; the system's generic refusal otherwise.
    if (auto reason = refusal_ ? refusal_(url) : std::nullopt)
      return automationFailure(AutomationFailure::launchFailed, *reason);
    return automationFailure(AutomationFailure::launchFailed, "macOS rejected the URL");
  }
  return {};
}

} // namespace vesk::automation

#include "clients/chatgpt/ChatGPTThreadOpener.h"

#include <utility>

#include "core/Unicode.h"

namespace vesk::clients {

namespace {

core::Expected<void, domain::CodexActionError> opened(const platform::URLOpener &open, std::string_view url,
                                                      domain::CodexActionFailure refused) {
  // An opener that is not set counts as a refusal without a reason, so it ends in the caller's
  // failure kind with an empty detail.
  auto opening = open ? open(url) : platform::URLOpening(core::Unexpected(platform::URLRefusal{}));
  if (!opening)
    return core::Unexpected(domain::CodexActionError(refused, opening.error().reason.value_or("")));
  return {};
}

bool staysInPathSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

ChatGPTThreadOpener::OpenURL ChatGPTThreadOpener::workspaceOpenURL(platform::Workspace &workspace) {
  return platform::workspaceURLOpener(workspace);
}

ChatGPTThreadOpener::ChatGPTThreadOpener(OpenURL openURL) : openURL_(std::move(openURL)) {}

std::optional<std::string> ChatGPTThreadOpener::threadURL(std::string_view threadID) {
  if (!core::unicode::isValidUtf8(threadID))
    return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "codex://threads/";
  // Reserves for the worst case, in which each byte becomes three characters.
  url.reserve(url.size() + threadID.size() * 3);
  for (char c : threadID) {
    // A plain char may be negative, which would make the shift below index outside the hex table.
    // As unsigned, 0xC3 gives hex[12] and hex[3], so "%C3".
    auto byte = static_cast<unsigned char>(c);
    if (staysInPathSegment(byte)) {
      url += c;
    } else {
      url += '%';
      url += hex[byte >> 4];
      url += hex[byte & 0x0F];
    }
  }
  return url;
}

core::Expected<void, domain::CodexActionError>
ChatGPTThreadOpener::openThread(std::string_view threadID) const {
  auto url = threadURL(threadID);
  if (!url)
    return core::Unexpected(domain::CodexActionError(domain::CodexActionFailure::threadUnavailable));
  return opened(openURL_, *url, domain::CodexActionFailure::threadUnavailable);
}

core::Expected<void, domain::CodexActionError> ChatGPTThreadOpener::openNewThread() const {
  return opened(openURL_, newThreadURL, domain::CodexActionFailure::chatGPTMissing);
}

} // namespace vesk::clients

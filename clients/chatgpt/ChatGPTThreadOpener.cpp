#include "clients/chatgpt/ChatGPTThreadOpener.h"

#include <utility>

#include "core/Unicode.h"

namespace vesk::clients {

namespace {

bool staysInPathSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

ChatGPTThreadOpener::OpenURL ChatGPTThreadOpener::workspaceOpenURL(platform::Workspace &workspace) {
  return [&workspace](std::string_view url) { return workspace.openURL(url); };
}

ChatGPTThreadOpener::ChatGPTThreadOpener(OpenURL openURL) : openURL_(std::move(openURL)) {}

std::optional<std::string> ChatGPTThreadOpener::threadURL(std::string_view threadID) {
  if (!core::unicode::isValidUtf8(threadID))
    return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "codex://threads/";
  url.reserve(url.size() + threadID.size() * 3);
  for (char c : threadID) {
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
  if (!url || !openURL_ || !openURL_(*url))
    return core::Unexpected(domain::CodexActionError(domain::CodexActionFailure::threadUnavailable));
  return {};
}

core::Expected<void, domain::CodexActionError> ChatGPTThreadOpener::openNewThread() const {
  if (!openURL_ || !openURL_(newThreadURL))
    return core::Unexpected(domain::CodexActionError(domain::CodexActionFailure::chatGPTMissing));
  return {};
}

} // namespace vesk::clients

#pragma once

// Brings a Codex thread, or a new empty thread, to the front of the ChatGPT
// desktop application through its "codex://" deep links. Nothing checks
// that the application then shows the thread: the system only says whether
// it accepted the link. Used on the main executor.

#include <optional>
#include <string>
#include <string_view>

#include "core/Expected.h"
#include "domain/CodexActionResult.h"
#include "platform/workspace/URLOpener.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

// Opens threads of the desktop application by deep link, as a client opens
// them. A refused thread link fails with `threadUnavailable`, a refused
// new-thread link with `chatGPTMissing`; either carries the desktop's
// sentence why as its detail, where the desktop gives one.
class ChatGPTThreadOpening {
public:
  virtual ~ChatGPTThreadOpening() = default;
  virtual core::Expected<void, domain::CodexActionError> openThread(std::string_view threadID) const = 0;
  virtual core::Expected<void, domain::CodexActionError> openNewThread() const = 0;
};

class ChatGPTThreadOpener final : public ChatGPTThreadOpening {
public:
  // Opens the URL (platform/workspace/URLOpener.h).
  using OpenURL = platform::URLOpener;

  // The host's: the workspace's, which must outlive the function.
  static OpenURL workspaceOpenURL(platform::Workspace &workspace);

  explicit ChatGPTThreadOpener(OpenURL openURL);

  // "codex://threads/" and the id as one path segment: every byte but
  // ASCII letters, digits and -._~!$&'()*+,;=:@ percent-encoded with
  // upper-case hex, so "/" and "%" cannot change which thread is meant.
  // None when the id is not valid UTF-8.
  static std::optional<std::string> threadURL(std::string_view threadID);
  static constexpr std::string_view newThreadURL = "codex://threads/new";

  // threadUnavailable when the link cannot be built or is refused.
  core::Expected<void, domain::CodexActionError> openThread(std::string_view threadID) const override;
  // chatGPTMissing when the link is refused.
  core::Expected<void, domain::CodexActionError> openNewThread() const override;

private:
  OpenURL openURL_;
};

} // namespace vesk::clients

#pragma once

// How the Accessibility bridge to Claude Desktop fails: one of its own ten
// kinds, each with the one sentence the user reads, or an error it only
// passes on (the workspace's, when a launch fails), which keeps its own
// description.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/Error.h"
#include "core/Expected.h"
#include "platform/workspace/Workspace.h"

namespace vesk::clients {

enum class ClaudeDesktopControlFailure {
  desktopMissing,
  accessibilityDenied,
  sessionUnavailable,
  composerUnavailable,
  composerNavigationUnavailable,
  noApprovalRequest,
  fastModeRequiresUsageCredits,
  fastToggleUnavailable,
  voiceChatUnavailable,
  actionFailed,
};
std::string_view describe(ClaudeDesktopControlFailure failure);

// The bridge's own error. Its text is `describe`'s sentence alone: the
// bridge gives none of its errors a detail.
using ClaudeDesktopControlError = core::Error<ClaudeDesktopControlFailure>;

struct ClaudeDesktopBridgeError {
  using Cause = std::variant<ClaudeDesktopControlError, platform::WorkspaceError>;

  // For core::Expected's storage only: no operation fails with it.
  ClaudeDesktopBridgeError() = default;
  ClaudeDesktopBridgeError(ClaudeDesktopControlFailure kind) : cause(ClaudeDesktopControlError(kind)) {}
  ClaudeDesktopBridgeError(ClaudeDesktopControlError error) : cause(std::move(error)) {}
  ClaudeDesktopBridgeError(platform::WorkspaceError error) : cause(std::move(error)) {}

  // The bridge's own kind; none for an error passed on.
  std::optional<ClaudeDesktopControlFailure> kind() const;
  // What the user reads: the bridge's sentence, or the passed-on error's
  // own description (the system's text of a failed open).
  std::string description() const;

  friend bool operator==(const ClaudeDesktopBridgeError &, const ClaudeDesktopBridgeError &) = default;

  Cause cause;
};

// A failure is made with `core::fail(ClaudeDesktopControlFailure::...)`.
template <class T = void>
using ClaudeDesktopResult = core::Expected<T, ClaudeDesktopBridgeError>;

} // namespace vesk::clients

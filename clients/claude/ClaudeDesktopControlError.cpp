/*
 * Puts a failed bridge operation into words and tells whether the failure began in the bridge or
 * was passed on from the workspace. Both methods of the error ask which alternative its variant
 * holds, and the sentences of describe() are the text behind the bridge's own kinds.
 */
#include "clients/claude/ClaudeDesktopControlError.h"

namespace vesk::clients {

std::string_view describe(ClaudeDesktopControlFailure failure) {
  switch (failure) {
  case ClaudeDesktopControlFailure::desktopMissing:
    return "Claude Desktop is not installed";
  case ClaudeDesktopControlFailure::accessibilityDenied:
    return "Allow VESK Nimbo Host to control Claude in Accessibility settings";
  case ClaudeDesktopControlFailure::sessionUnavailable:
    return "Claude Desktop could not open that session";
  case ClaudeDesktopControlFailure::composerUnavailable:
    return "Claude's visible composer could not be found";
  case ClaudeDesktopControlFailure::composerNavigationUnavailable:
    return "Claude's live composer menu is unavailable";
  case ClaudeDesktopControlFailure::noApprovalRequest:
    return "Claude is not showing an approval request";
  case ClaudeDesktopControlFailure::fastModeRequiresUsageCredits:
    return "Claude Fast mode requires usage credits";
  case ClaudeDesktopControlFailure::fastToggleUnavailable:
    return "Claude's Fast mode toggle could not be activated";
  case ClaudeDesktopControlFailure::voiceChatUnavailable:
    return "Claude did not expose a normal Chat with Voice mode";
  case ClaudeDesktopControlFailure::actionFailed:
    return "Claude Desktop did not accept the control action";
  }
  // Reached by a value outside the enumerators, since each case returns. The switch has no
  // default, so a compiler that warns about unhandled enumerators can point at a new kind that has
  // no sentence yet.
  return "Claude Desktop did not accept the control action";
}

std::optional<ClaudeDesktopControlFailure> ClaudeDesktopBridgeError::kind() const {
  if (const auto *own = std::get_if<ClaudeDesktopControlError>(&cause))
    return own->kind;
  return std::nullopt;
}

std::string ClaudeDesktopBridgeError::description() const {
  // With two alternatives, ruling out the bridge's own error leaves the workspace's. A third kind
  // of cause would need a branch of its own here, or std::get below would throw.
  if (const auto *own = std::get_if<ClaudeDesktopControlError>(&cause))
    return own->message();
  // The workspace keeps the system's own description of a failed open as
  // its detail.
  const auto &passedOn = std::get<platform::WorkspaceError>(cause);
  return passedOn.detail.empty() ? passedOn.message() : passedOn.detail;
}

} // namespace vesk::clients

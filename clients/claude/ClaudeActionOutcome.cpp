/*
 * Turns the ways a Claude action can go wrong into one report of failure code, message and
 * diagnostic line. A task error first passes through claudeThrownFrom, which keeps a cancellation
 * recognisable, and reportOf later picks the rule by the variant's alternative. Bridge errors with
 * a kind of their own get their code from actionFailureOf.
 */
#include "clients/claude/ClaudeActionOutcome.h"

namespace vesk::clients {

using domain::ClaudeActionFailure;

domain::ClaudeActionFailure actionFailureOf(ClaudeDesktopControlFailure failure) {
  switch (failure) {
  case ClaudeDesktopControlFailure::desktopMissing:
    return ClaudeActionFailure::claudeDesktopMissing;
  case ClaudeDesktopControlFailure::accessibilityDenied:
    return ClaudeActionFailure::accessibilityDenied;
  case ClaudeDesktopControlFailure::sessionUnavailable:
    return ClaudeActionFailure::sessionUnavailable;
  case ClaudeDesktopControlFailure::composerUnavailable:
    return ClaudeActionFailure::composerUnavailable;
  case ClaudeDesktopControlFailure::composerNavigationUnavailable:
    return ClaudeActionFailure::composerNavigationUnavailable;
  case ClaudeDesktopControlFailure::noApprovalRequest:
    return ClaudeActionFailure::noApprovalRequest;
  // These four have no failure code of their own here; the bridge's description, which reportOf
  // keeps, still tells them apart.
  case ClaudeDesktopControlFailure::fastModeRequiresUsageCredits:
  case ClaudeDesktopControlFailure::fastToggleUnavailable:
  case ClaudeDesktopControlFailure::voiceChatUnavailable:
  case ClaudeDesktopControlFailure::actionFailed:
    return ClaudeActionFailure::desktopControlFailed;
  }
  // Reached only by a value outside the listed kinds.
  return ClaudeActionFailure::desktopControlFailed;
}

ClaudeActionThrown claudeThrownFrom(const core::TaskError &error) {
  if (error.kind == core::TaskFailure::cancelled)
    return error;
  // Only the message survives, so reportOf later gives it as internalFailure.
  return ClaudeActionOtherError{error.message()};
}

ClaudeActionFailureReport reportOf(const ClaudeActionThrown &thrown) {
  if (const auto *task = std::get_if<core::TaskError>(&thrown)) {
    if (task->kind == core::TaskFailure::cancelled)
      return {ClaudeActionFailure::timeout, claudeSupersededMessage, 0};
    return {ClaudeActionFailure::internalFailure, task->message(), claudeOtherErrorLine};
  }
  if (const auto *bridge = std::get_if<ClaudeDesktopBridgeError>(&thrown)) {
    if (auto kind = bridge->kind())
      return {actionFailureOf(*kind), bridge->description(), claudeBridgeErrorLine};
    // An error the bridge passed on (the workspace's, when a launch failed)
    // keeps its own description.
    return {ClaudeActionFailure::internalFailure, bridge->description(), claudeOtherErrorLine};
  }
  if (const auto *failure = std::get_if<ClaudeActionFailure>(&thrown))
    return {*failure, std::string(domain::failureMessage(*failure)), 0};
  // The three other alternatives have returned by now, so this std::get cannot throw.
  return {ClaudeActionFailure::internalFailure, std::get<ClaudeActionOtherError>(thrown).description,
          claudeOtherErrorLine};
}

} // namespace vesk::clients

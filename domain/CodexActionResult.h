#pragma once

// The Codex service's answer to each action: success or a stable failure
// code, a sentence for the user, the snapshot after the action and, for a
// preview request, the task preview.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/EnumNames.h"
#include "core/Error.h"
#include "core/JsonFwd.h"
#include "core/Uuid.h"
#include "domain/AgentTaskPreview.h"
#include "domain/ClientAction.h"
#include "domain/CodexStateSnapshot.h"

namespace vesk::domain {

enum class CodexActionFailure {
  desktopRuntimeMissing,
  authenticationRequired,
  threadUnavailable,
  chatGPTMissing,
  accessibilityDenied,
  staleAgentMapping,
  shortcutVerificationFailed,
  appServerFailure,
  transcriptionUnavailable,
  microphonePermissionDenied,
  noPendingTranscript,
  composerNavigationUnavailable,
  threadSettingsUnavailable,
  noApprovalRequest,
  unsupportedApprovalRequest,
  approvalResponseFailed,
  messagePreviewUnavailable,
  keyboardShortcutUnavailable,
  incompatibleVersion,
  timeout,
  internalFailure,
};
constexpr auto enumNames(CodexActionFailure) {
  using F = CodexActionFailure;
  using N = core::EnumName<F>;
  return std::array{N{F::desktopRuntimeMissing, "desktopRuntimeMissing"},
                    N{F::authenticationRequired, "authenticationRequired"},
                    N{F::threadUnavailable, "threadUnavailable"},
                    N{F::chatGPTMissing, "chatGPTMissing"},
                    N{F::accessibilityDenied, "accessibilityDenied"},
                    N{F::staleAgentMapping, "staleAgentMapping"},
                    N{F::shortcutVerificationFailed, "shortcutVerificationFailed"},
                    N{F::appServerFailure, "appServerFailure"},
                    N{F::transcriptionUnavailable, "transcriptionUnavailable"},
                    N{F::microphonePermissionDenied, "microphonePermissionDenied"},
                    N{F::noPendingTranscript, "noPendingTranscript"},
                    N{F::composerNavigationUnavailable, "composerNavigationUnavailable"},
                    N{F::threadSettingsUnavailable, "threadSettingsUnavailable"},
                    N{F::noApprovalRequest, "noApprovalRequest"},
                    N{F::unsupportedApprovalRequest, "unsupportedApprovalRequest"},
                    N{F::approvalResponseFailed, "approvalResponseFailed"},
                    N{F::messagePreviewUnavailable, "messagePreviewUnavailable"},
                    N{F::keyboardShortcutUnavailable, "keyboardShortcutUnavailable"},
                    N{F::incompatibleVersion, "incompatibleVersion"},
                    N{F::timeout, "timeout"},
                    N{F::internalFailure, "internalFailure"}};
}

// The error model's sentence for the failure.
std::string_view describe(CodexActionFailure failure);
// The text a failed action's result carries when the step that failed had
// no message of its own; worded for the controller's screen, so it differs
// from `describe`.
std::string_view defaultMessage(CodexActionFailure failure);

using CodexActionError = core::Error<CodexActionFailure>;

// A failure with a message of its own, which replaces the default message
// (where `CodexActionError::message()` would append a detail to it).
struct CodexActionMessageError {
  CodexActionFailure failure{};
  std::string message;
  friend bool operator==(const CodexActionMessageError &, const CodexActionMessageError &) = default;
};

struct CodexActionResult {
  core::Uuid requestID;
  bool success = false;
  // The producer leaves it out on success; nothing here enforces that.
  std::optional<CodexActionFailure> failure;
  std::string message;
  std::optional<CodexStateSnapshot> resultingState;
  std::optional<AgentTaskPreview> threadPreview;

  friend bool operator==(const CodexActionResult &, const CodexActionResult &) = default;
};
VESK_JSON_CODABLE(CodexActionResult);

// The client failure code under which a failed Codex action reaches the
// controller.
ClientActionFailure clientActionFailure(CodexActionFailure failure);

} // namespace vesk::domain

#pragma once

// The Claude Desktop service's answer to each action, with the Claude state
// after it and, for a preview request, the task preview.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/EnumNames.h"
#include "core/Error.h"
#include "core/JsonFwd.h"
#include "core/Uuid.h"
#include "domain/AgentTaskPreview.h"
#include "domain/ClaudeStateSnapshot.h"
#include "domain/ClientAction.h"

namespace vesk::domain {

enum class ClaudeActionFailure {
  claudeDesktopMissing,
  sessionUnavailable,
  staleSessionMapping,
  accessibilityDenied,
  composerUnavailable,
  noApprovalRequest,
  messagePreviewUnavailable,
  composerNavigationUnavailable,
  sessionSettingsUnavailable,
  desktopControlFailed,
  incompatibleVersion,
  timeout,
  internalFailure,
};
constexpr auto enumNames(ClaudeActionFailure) {
  using F = ClaudeActionFailure;
  using N = core::EnumName<F>;
  return std::array{N{F::claudeDesktopMissing, "claudeDesktopMissing"},
                    N{F::sessionUnavailable, "sessionUnavailable"},
                    N{F::staleSessionMapping, "staleSessionMapping"},
                    N{F::accessibilityDenied, "accessibilityDenied"},
                    N{F::composerUnavailable, "composerUnavailable"},
                    N{F::noApprovalRequest, "noApprovalRequest"},
                    N{F::messagePreviewUnavailable, "messagePreviewUnavailable"},
                    N{F::composerNavigationUnavailable, "composerNavigationUnavailable"},
                    N{F::sessionSettingsUnavailable, "sessionSettingsUnavailable"},
                    N{F::desktopControlFailed, "desktopControlFailed"},
                    N{F::incompatibleVersion, "incompatibleVersion"},
                    N{F::timeout, "timeout"},
                    N{F::internalFailure, "internalFailure"}};
}

std::string_view describe(ClaudeActionFailure failure);
// The text a controller shows for a failed action (a result's message),
// which is not `describe`'s sentence.
std::string_view failureMessage(ClaudeActionFailure failure);

using ClaudeActionError = core::Error<ClaudeActionFailure>;

struct ClaudeActionResult {
  core::Uuid requestID;
  bool success = false;
  std::optional<ClaudeActionFailure> failure;
  std::string message;
  std::optional<ClaudeStateSnapshot> resultingState;
  std::optional<AgentTaskPreview> taskPreview;

  friend bool operator==(const ClaudeActionResult &, const ClaudeActionResult &) = default;
};
VESK_JSON_CODABLE(ClaudeActionResult);

// The client failure code under which a failed Claude action reaches the
// controller.
ClientActionFailure clientActionFailure(ClaudeActionFailure failure);

} // namespace vesk::domain

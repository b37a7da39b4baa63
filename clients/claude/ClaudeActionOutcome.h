#pragma once

// What a Claude action's work ends in when it does not succeed: the four
// kinds of error the service's lanes turn into a failed result, each with
// its own rule for the failure code, the message and the diagnostic.

#include <cstdint>
#include <string>
#include <variant>

#include "clients/claude/ClaudeDesktopControlError.h"
#include "core/Expected.h"
#include "core/Task.h"
#include "domain/ClaudeActionResult.h"

namespace vesk::clients {

// An error of a collaborator that is none of the others: it becomes
// `internalFailure` with this description.
struct ClaudeActionOtherError {
  std::string description;
  friend bool operator==(const ClaudeActionOtherError &, const ClaudeActionOtherError &) = default;
};

// - a `core::TaskError` of kind `cancelled`: the action was cancelled or
//   superseded; any other task error counts as another error;
// - the bridge's error: its own kinds map to failure codes and keep the
//   bridge's text; an error it passed on (a failed launch) is another error;
// - a bare failure the service raised itself, with its `failureMessage`.
using ClaudeActionThrown =
    std::variant<core::TaskError, ClaudeDesktopBridgeError, domain::ClaudeActionFailure, ClaudeActionOtherError>;

template <class T>
using ClaudeActionOutcome = core::Expected<T, ClaudeActionThrown>;

// Call-site numbers of the service's diagnostics: a bridge error, any other
// error, and a settings change, which no composer control carries out.
inline constexpr std::uint32_t claudeBridgeErrorLine = 379;
inline constexpr std::uint32_t claudeOtherErrorLine = 396;
inline constexpr std::uint32_t claudeSessionSettingsLine = 521;

inline constexpr const char *claudeSupersededMessage = "Superseded by a newer Claude task selection";

// How each kind of error reads on the controller.
struct ClaudeActionFailureReport {
  domain::ClaudeActionFailure failure{};
  std::string message;
  // The call-site number of its diagnostic; 0 for none.
  std::uint32_t diagnosticLine = 0;
  friend bool operator==(const ClaudeActionFailureReport &, const ClaudeActionFailureReport &) = default;
};
ClaudeActionFailureReport reportOf(const ClaudeActionThrown &thrown);

// The failure code a bridge error of this kind becomes.
domain::ClaudeActionFailure actionFailureOf(ClaudeDesktopControlFailure failure);

// A bridge command's end as the dispatcher passes it on: a cancelled wait
// stays a cancellation.
ClaudeActionThrown claudeThrownFrom(const core::TaskError &error);

inline core::Unexpected<ClaudeActionThrown> actionFailure(domain::ClaudeActionFailure failure) {
  return core::Unexpected<ClaudeActionThrown>(ClaudeActionThrown(failure));
}

} // namespace vesk::clients

#pragma once

// What a Codex action's work ends in when it does not succeed: the five
// kinds of error the action queue turns into a failed result, each with
// its own rule for the failure code and the message.

#include <string>
#include <variant>

#include "core/Expected.h"
#include "core/Task.h"
#include "dictation/CodexDictationControlling.h"
#include "dictation/LocalTranscriptionService.h"
#include "domain/CodexActionResult.h"

namespace vesk::clients {

// An error of a collaborator that is none of the others: it becomes
// `internalFailure` with this description.
// The dictation service's own type, so that a dictation action's error
// reaches it unchanged.
using CodexActionOtherError = dictation::CodexDictationOtherError;

// A `core::TaskError` of kind `cancelled` is a superseded selection; any
// other task error counts as another error.
using CodexActionThrown = std::variant<core::TaskError, domain::CodexActionMessageError, domain::CodexActionFailure,
                                       dictation::LocalTranscriptionError, CodexActionOtherError>;

template <class T>
using CodexActionOutcome = core::Expected<T, CodexActionThrown>;

// How each kind of error reads on the controller.
struct CodexActionFailureReport {
  domain::CodexActionFailure failure{};
  std::string message;
  // The call-site number of its diagnostic; 0 for none.
  std::uint32_t diagnosticLine = 0;
  friend bool operator==(const CodexActionFailureReport &, const CodexActionFailureReport &) = default;
};
CodexActionFailureReport reportOf(const CodexActionThrown &thrown);

// A channel's error as the dispatcher passes it on: a cancelled wait stays a
// cancellation, an action error without detail is a bare failure.
CodexActionThrown thrownFrom(const domain::CodexActionError &error);
CodexActionThrown thrownFrom(const core::TaskError &error);

// A failed outcome with the failure's default message, or with a message of
// its own.
inline core::Unexpected<CodexActionThrown> actionFailure(domain::CodexActionFailure failure) {
  return core::Unexpected<CodexActionThrown>(CodexActionThrown(failure));
}
inline core::Unexpected<CodexActionThrown> actionFailure(domain::CodexActionFailure failure, std::string message) {
  return core::Unexpected<CodexActionThrown>(
      CodexActionThrown(domain::CodexActionMessageError{failure, std::move(message)}));
}

} // namespace vesk::clients

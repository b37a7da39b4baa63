/*
 * Translates a Codex failure code into three forms: a coarser client failure code, a sentence for
 * the error model and a text for the controller's screen. Each translation is a switch over the
 * enum with no default branch, which lets a compiler that checks enum switches point out a new
 * enumerator lacking a case. All three keep a fallback return after the switch for values outside
 * the enum. The functions hold no state and may be called in any order.
 */
#include "domain/CodexActionResult.h"

#include "core/JsonCoding.h"
#include "domain/InputAvailability.h"

namespace vesk::domain {

// Maps many codes to few, so the original cannot be recovered from the result; the precise code
// stays in `CodexActionResult::failure`.
ClientActionFailure clientActionFailure(CodexActionFailure failure) {
  switch (failure) {
  case CodexActionFailure::authenticationRequired:
    return ClientActionFailure::authenticationRequired;
  // A task that is gone and a slot mapping that has moved on look the same to the client: what it
  // pointed at is no longer there.
  case CodexActionFailure::threadUnavailable:
  case CodexActionFailure::staleAgentMapping:
    return ClientActionFailure::targetNotFound;
  // The only code reported as a permission problem; `microphonePermissionDenied` is in the
  // internal group below.
  case CodexActionFailure::accessibilityDenied:
    return ClientActionFailure::permissionDenied;
  case CodexActionFailure::incompatibleVersion:
    return ClientActionFailure::incompatibleVersion;
  case CodexActionFailure::timeout:
    return ClientActionFailure::timeout;
  // These have no closer client code here, so they share the general one. They are listed singly
  // instead of using a default branch, so that a new failure calls for a decision.
  case CodexActionFailure::desktopRuntimeMissing:
  case CodexActionFailure::chatGPTMissing:
  case CodexActionFailure::shortcutVerificationFailed:
  case CodexActionFailure::appServerFailure:
  case CodexActionFailure::transcriptionUnavailable:
  case CodexActionFailure::microphonePermissionDenied:
  case CodexActionFailure::noPendingTranscript:
  case CodexActionFailure::composerNavigationUnavailable:
  case CodexActionFailure::threadSettingsUnavailable:
  case CodexActionFailure::noApprovalRequest:
  case CodexActionFailure::unsupportedApprovalRequest:
  case CodexActionFailure::approvalResponseFailed:
  case CodexActionFailure::messagePreviewUnavailable:
  case CodexActionFailure::keyboardShortcutUnavailable:
  case CodexActionFailure::internalFailure:
    return ClientActionFailure::internalFailure;
  }
  // Reached only when the argument holds a value that is not a named enumerator, for example after
  // a cast from an integer; without it, control would run off the end of a non-void function.
  return ClientActionFailure::internalFailure;
}

// The literals have static storage, so the returned view of one stays valid after the call. The
// sentences have no closing full stop, which matters to callers that append a detail.
std::string_view describe(CodexActionFailure failure) {
  switch (failure) {
  case CodexActionFailure::desktopRuntimeMissing:
    return "The Codex runtime of the desktop application is not available";
  case CodexActionFailure::authenticationRequired:
    return "A ChatGPT sign-in is required";
  case CodexActionFailure::threadUnavailable:
    return "The task is not available";
  case CodexActionFailure::chatGPTMissing:
    return "The ChatGPT desktop application could not be opened";
  case CodexActionFailure::accessibilityDenied:
    // Uses the shared constant so that the wording for unavailable input is kept in one place;
    // `defaultMessage` has its own text for this case.
    return inputNotAvailableSentence;
  case CodexActionFailure::staleAgentMapping:
    return "The task slots changed; refresh and try again";
  // Concerns sending a dictation, not shortcuts in general; a missing shortcut has its own code,
  // `keyboardShortcutUnavailable`.
  case CodexActionFailure::shortcutVerificationFailed:
    return "The send could not be confirmed for the dictation's task";
  case CodexActionFailure::appServerFailure:
    return "The Codex app-server request failed";
  case CodexActionFailure::transcriptionUnavailable:
    return "Local dictation is unavailable";
  case CodexActionFailure::microphonePermissionDenied:
    return "The sound server has no microphone";
  case CodexActionFailure::noPendingTranscript:
    return "No transcript is ready to send";
  case CodexActionFailure::composerNavigationUnavailable:
    return "No Codex composer is visible";
  case CodexActionFailure::threadSettingsUnavailable:
    return "The task's settings could not be changed";
  case CodexActionFailure::noApprovalRequest:
    return "The task is not waiting on a request";
  case CodexActionFailure::unsupportedApprovalRequest:
    return "The task's request needs a written answer in the desktop application";
  case CodexActionFailure::approvalResponseFailed:
    return "The desktop application did not accept the approval answer";
  case CodexActionFailure::messagePreviewUnavailable:
    return "The task's latest assistant message could not be read";
  case CodexActionFailure::keyboardShortcutUnavailable:
    return "The desktop application's keyboard shortcut is not available";
  case CodexActionFailure::incompatibleVersion:
    return "The host must be updated for the installed desktop application";
  case CodexActionFailure::timeout:
    return "The Codex action did not finish in time";
  case CodexActionFailure::internalFailure:
    return "The Codex action failed";
  }
  // Same text as `internalFailure`, so an unnamed value reads as a general failure.
  return "The Codex action failed";
}

// Covers the same codes as `describe`, often telling the user what to do instead of what went
// wrong. A stale mapping gives "Acrylic slot order changed; try again" here and "The task slots
// changed; refresh and try again" there. Change the two separately, and add a new code to both.
std::string_view defaultMessage(CodexActionFailure failure) {
  switch (failure) {
  case CodexActionFailure::desktopRuntimeMissing:
    return "ChatGPT's Codex runtime is unavailable";
  case CodexActionFailure::authenticationRequired:
    return "ChatGPT authentication is required";
  case CodexActionFailure::threadUnavailable:
    return "The selected task is unavailable";
  case CodexActionFailure::chatGPTMissing:
    return "ChatGPT could not be opened";
  case CodexActionFailure::accessibilityDenied:
    return "Allow VESK Nimbo Host in Accessibility settings";
  case CodexActionFailure::staleAgentMapping:
    return "Acrylic slot order changed; try again";
  case CodexActionFailure::shortcutVerificationFailed:
    return "Return to the task where dictation started and try Send again";
  case CodexActionFailure::appServerFailure:
    return "Codex App Server failed";
  case CodexActionFailure::transcriptionUnavailable:
    return "Local Whisper dictation is unavailable";
  case CodexActionFailure::microphonePermissionDenied:
    return "Allow VESK Nimbo Host to use the microphone";
  case CodexActionFailure::noPendingTranscript:
    return "There is no transcript ready to send";
  case CodexActionFailure::composerNavigationUnavailable:
    return "Open Codex with a visible composer";
  case CodexActionFailure::threadSettingsUnavailable:
    // One text for four settings, since the failure code does not say which of them was refused.
    return "Model, reasoning, permissions, or Fast mode could not be changed";
  case CodexActionFailure::noApprovalRequest:
    return "No request is awaiting approval";
  case CodexActionFailure::unsupportedApprovalRequest:
    return "This task needs a written response in ChatGPT";
  case CodexActionFailure::approvalResponseFailed:
    return "ChatGPT did not accept the approval response";
  case CodexActionFailure::messagePreviewUnavailable:
    return "The latest assistant message is unavailable";
  case CodexActionFailure::keyboardShortcutUnavailable:
    return "The Codex keyboard shortcut is unavailable";
  case CodexActionFailure::incompatibleVersion:
    return "Host update required";
  case CodexActionFailure::timeout:
    return "Codex action timed out";
  case CodexActionFailure::internalFailure:
    return "Codex action failed";
  }
  return "Codex action failed";
}

// `failure`, `resultingState` and `threadPreview` are optional members, so a result can lack any
// of them.
VESK_JSON_FIELDS(CodexActionResult, requestID, success, failure, message, resultingState,
                 threadPreview)

} // namespace vesk::domain

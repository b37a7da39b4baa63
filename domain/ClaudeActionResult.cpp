/*
 * Translates a Claude failure into a broader client failure code and into two separate sets of
 * sentences, and lists the JSON fields of an action result. The three switches do not call one
 * another, so a new failure needs a case in each of them. None has a default label, which lets a
 * compiler that warns about unhandled enumerators point to each place.
 */
#include "domain/ClaudeActionResult.h"

#include "core/JsonCoding.h"
#include "domain/InputAvailability.h"

namespace vesk::domain {

// Thirteen failures become five codes: eight of them end up as internalFailure, so code that needs
// the exact reason must keep the ClaudeActionFailure itself.
ClientActionFailure clientActionFailure(ClaudeActionFailure failure) {
  switch (failure) {
  // A session that is gone and a slot mapping that is out of date give the same code.
  case ClaudeActionFailure::sessionUnavailable:
  case ClaudeActionFailure::staleSessionMapping:
    return ClientActionFailure::targetNotFound;
  case ClaudeActionFailure::accessibilityDenied:
    return ClientActionFailure::permissionDenied;
  case ClaudeActionFailure::incompatibleVersion:
    return ClientActionFailure::incompatibleVersion;
  case ClaudeActionFailure::timeout:
    return ClientActionFailure::timeout;
  case ClaudeActionFailure::claudeDesktopMissing:
  case ClaudeActionFailure::composerUnavailable:
  case ClaudeActionFailure::noApprovalRequest:
  case ClaudeActionFailure::messagePreviewUnavailable:
  case ClaudeActionFailure::composerNavigationUnavailable:
  case ClaudeActionFailure::sessionSettingsUnavailable:
  case ClaudeActionFailure::desktopControlFailed:
  case ClaudeActionFailure::internalFailure:
    return ClientActionFailure::internalFailure;
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return ClientActionFailure::internalFailure;
}

std::string_view describe(ClaudeActionFailure failure) {
  switch (failure) {
  case ClaudeActionFailure::claudeDesktopMissing:
    return "Claude Desktop is not installed";
  case ClaudeActionFailure::sessionUnavailable:
    return "The session is no longer available";
  case ClaudeActionFailure::staleSessionMapping:
    return "Claude's tasks changed order; refresh and try again";
  case ClaudeActionFailure::accessibilityDenied:
    // The wording is shared through InputAvailability.h, so a change there shows up here but not
    // in failureMessage.
    return inputNotAvailableSentence;
  case ClaudeActionFailure::composerUnavailable:
    return "Claude's visible composer was not found";
  case ClaudeActionFailure::noApprovalRequest:
    return "Claude shows no approval request";
  case ClaudeActionFailure::messagePreviewUnavailable:
    return "The session's latest response is unavailable";
  case ClaudeActionFailure::composerNavigationUnavailable:
    return "The composer control is unavailable";
  case ClaudeActionFailure::sessionSettingsUnavailable:
    return "The session's settings are unavailable";
  case ClaudeActionFailure::desktopControlFailed:
    return "Claude Desktop did not accept the control action";
  case ClaudeActionFailure::incompatibleVersion:
    return "The controller and the host versions do not work together";
  case ClaudeActionFailure::timeout:
    return "Claude Desktop did not respond in time";
  case ClaudeActionFailure::internalFailure:
    return "Control of Claude Desktop failed";
  }
  return "Control of Claude Desktop failed";
}

// Returns string literals throughout, so the view stays valid for the whole run. Three sentences
// equal those of describe (Claude Desktop missing, control action not accepted, timeout), but they
// are separate literals and an edit to one does not reach the other.
std::string_view failureMessage(ClaudeActionFailure failure) {
  switch (failure) {
  case ClaudeActionFailure::claudeDesktopMissing:
    return "Claude Desktop is not installed";
  case ClaudeActionFailure::sessionUnavailable:
    return "That Claude Desktop task is no longer available";
  case ClaudeActionFailure::staleSessionMapping:
    return "Claude's task order changed; refresh and try again";
  case ClaudeActionFailure::accessibilityDenied:
    return "Allow VESK Nimbo Host to control Claude in Accessibility settings";
  case ClaudeActionFailure::composerUnavailable:
    return "Claude's visible composer could not be found";
  case ClaudeActionFailure::noApprovalRequest:
    return "Claude is not showing an approval request";
  case ClaudeActionFailure::messagePreviewUnavailable:
    return "Claude's latest response is unavailable";
  case ClaudeActionFailure::composerNavigationUnavailable:
    return "That Claude composer control is unavailable";
  case ClaudeActionFailure::sessionSettingsUnavailable:
    return "Claude's session settings are unavailable";
  case ClaudeActionFailure::desktopControlFailed:
    return "Claude Desktop did not accept the control action";
  case ClaudeActionFailure::incompatibleVersion:
    return "VESK Nimbo and its Host need the same version";
  case ClaudeActionFailure::timeout:
    return "Claude Desktop did not respond in time";
  case ClaudeActionFailure::internalFailure:
    return "Claude Desktop control failed";
  }
  return "Claude Desktop control failed";
}

// Optional fields without a value are left out when written: a timeout with no state or preview
// has just requestID, success, failure and message.
VESK_JSON_FIELDS(ClaudeActionResult, requestID, success, failure, message, resultingState,
                 taskPreview)

} // namespace vesk::domain

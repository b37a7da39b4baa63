/*
 * Checks the shape of actions and turns failure codes into sentences. Both action types hand their
 * fields to one shared check, which bounds the lengths of the ids and asks the interaction whether
 * it carries the right values for its type. The checks only answer true or false: they do not look
 * up the client or behaviour, and they leave the mapping revision and the action's value
 * unexamined.
 */
#include "domain/ClientAction.h"

#include <cmath>

#include "core/JsonCoding.h"
#include "core/Unicode.h"

namespace vesk::domain {

namespace {

bool isJoystickComponent(double value) {
  // Refuses NaN and both infinities. The bounds are inclusive, so 1.0 passes and 1.0001 does not.
  return std::isfinite(value) && value >= -1.0 && value <= 1.0;
}

} // namespace

bool ClientInteraction::isValid() const {
  switch (type) {
  case ClientInteractionType::activate:
  case ClientInteractionType::press:
  case ClientInteractionType::release:
  case ClientInteractionType::doubleTap:
  case ClientInteractionType::joystickRelease:
    // This asks whether the optionals are present, not what they hold, so a joystickRelease with x
    // = 0.0 is refused.
    return !delta && !x && !y && !optionID;
  case ClientInteractionType::dial:
    // Any present delta passes, 0 and the most negative 64-bit value included, so code that
    // negates a delta has to allow for overflow.
    return delta && !x && !y && !optionID;
  case ClientInteractionType::select:
    return !delta && !x && !y && optionID && !optionID->empty();
  case ClientInteractionType::joystickMove:
    // The presence tests come first, so short-circuiting keeps an absent x or y from being
    // dereferenced.
    return !delta && x && y && !optionID && isJoystickComponent(*x) && isJoystickComponent(*y);
  }
  // Reached only when type holds a number that is no enumerator.
  return false;
}

namespace {

bool isValidAction(const std::string &behaviorID, const std::optional<std::string> &targetID,
                   const ClientInteraction &interaction) {
  // Byte counts bound the grapheme count from above, so a short text skips
  // the segmentation and a huge one is refused after one bounded pass.
  auto withinLimit = [](const std::string &text, std::size_t limit) {
    // For example, 128 copies of a three-byte character are 384 bytes, over the limit of 128, so
    // they are segmented, counted as 128 and accepted.
    return text.size() <= limit || core::unicode::graphemeCount(text) <= limit;
  };
  if (behaviorID.empty() || !withinLimit(behaviorID, ClientAction::maximumBehaviorIDLength))
    return false;
  if (!interaction.isValid())
    return false;
  return !targetID || withinLimit(*targetID, ClientAction::maximumTargetIDLength);
}

} // namespace

bool ClientAction::isValid() const { return isValidAction(behaviorID, targetID, interaction); }

bool ClientRealtimeAction::isValid() const { return isValidAction(behaviorID, targetID, interaction); }

VESK_JSON_FIELDS(ClientInteraction, type, delta, x, y, optionID)
VESK_JSON_FIELDS(ClientAction, clientID, behaviorID, targetID, expectedMappingRevision, interaction,
                 value)
VESK_JSON_FIELDS(ClientRealtimeAction, clientID, behaviorID, targetID, expectedMappingRevision,
                 interaction)

std::string_view describe(ClientActionFailure failure) {
  switch (failure) {
  case ClientActionFailure::unknownClient:
    return "The client is not registered on the host";
  case ClientActionFailure::unsupportedAction:
    return "The client does not support the action";
  case ClientActionFailure::unavailable:
    return "The client cannot act now";
  case ClientActionFailure::permissionDenied:
    return "A system permission is missing";
  case ClientActionFailure::authenticationRequired:
    return "The application needs the user to sign in";
  case ClientActionFailure::incompatibleVersion:
    return "The application's version is not supported";
  case ClientActionFailure::invalidRequest:
    return "The client request is invalid";
  case ClientActionFailure::targetNotFound:
    return "The target does not exist";
  case ClientActionFailure::messagePreviewUnavailable:
    return "The task's message preview is unavailable";
  case ClientActionFailure::timeout:
    return "The action did not finish in time";
  case ClientActionFailure::verificationFailed:
    return "A verification check failed";
  case ClientActionFailure::controllerBusy:
    return "Another controller holds what the action needs";
  case ClientActionFailure::internalFailure:
    return "The client failed internally";
  }
  // Gives a value outside the enumerators a text too.
  return "The client action failed";
}

VESK_JSON_FIELDS(ClientActionResult, requestID, clientID, success, detail, failure, resultingState,
                 taskPreview)
VESK_JSON_FIELDS(ClientAssetRequest, clientID, token)
VESK_JSON_FIELDS(ClientAsset, clientID, token, mediaType, data)

} // namespace vesk::domain

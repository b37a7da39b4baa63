/*
 * Turns a failed Mac control into the result that clients receive. macControlFailureResult takes
 * one ControllerActionFailure and fills in two views of it: a sentence from describe for people
 * and a coarser code from clientActionFailure for programs. The mapping loses detail, so the
 * sentence is what still tells some failures apart.
 */
#include "domain/ControllerActionResult.h"

#include "core/JsonCoding.h"
#include "domain/InputAvailability.h"

namespace vesk::domain {

std::string_view describe(ControllerActionFailure failure) {
  switch (failure) {
  case ControllerActionFailure::applicationMissing:
    return "The requested application is not installed";
  case ControllerActionFailure::focusedApplicationUnavailable:
    return "No frontmost application or window is available to act on";
  case ControllerActionFailure::keyEventUnavailable:
    return "The keyboard or media-key event could not be posted";
  case ControllerActionFailure::unsupportedOutput:
    return "The default audio output offers no settable volume or mute";
  // Uses the shared sentence from InputAvailability.h, so the wording is changed there.
  case ControllerActionFailure::permissionDenied:
    return inputNotAvailableSentence;
  case ControllerActionFailure::timeout:
    return "The operation took too long";
  case ControllerActionFailure::incompatibleVersion:
    return "The peers share no protocol version";
  case ControllerActionFailure::unauthorized:
    return "The peer is not authorised to do this";
  case ControllerActionFailure::pairingUnavailable:
    return "Pairing cannot complete";
  case ControllerActionFailure::controllerBusy:
    return "Another controller holds the resource";
  case ControllerActionFailure::internalFailure:
    return "The Mac control failed";
  }
  // Covers a value outside the enumerators with the same text as internalFailure.
  return "The Mac control failed";
}

// Eleven failures map onto seven client codes, so the original cannot be recovered from the code.
ClientActionFailure clientActionFailure(ControllerActionFailure failure) {
  switch (failure) {
  case ControllerActionFailure::applicationMissing:
    return ClientActionFailure::targetNotFound;
  case ControllerActionFailure::permissionDenied:
    return ClientActionFailure::permissionDenied;
  case ControllerActionFailure::timeout:
    return ClientActionFailure::timeout;
  case ControllerActionFailure::incompatibleVersion:
    return ClientActionFailure::incompatibleVersion;
  case ControllerActionFailure::unauthorized:
    return ClientActionFailure::authenticationRequired;
  case ControllerActionFailure::controllerBusy:
    return ClientActionFailure::controllerBusy;
  // These five have no closer client code and share internalFailure; their sentences still differ.
  // For unsupportedOutput the detail speaks of the audio output while the code says only
  // internalFailure.
  case ControllerActionFailure::focusedApplicationUnavailable:
  case ControllerActionFailure::keyEventUnavailable:
  case ControllerActionFailure::unsupportedOutput:
  case ControllerActionFailure::pairingUnavailable:
  case ControllerActionFailure::internalFailure:
    return ClientActionFailure::internalFailure;
  }
  return ClientActionFailure::internalFailure;
}

ClientActionResult macControlFailureResult(const core::Uuid &requestID,
                                           ControllerActionFailure failure) {
  ClientActionResult result;
  // Repeats the id of the request, so the caller can match this answer to it.
  result.requestID = requestID;
  result.clientID = ClientID::mac();
  result.success = false;
  // The detail reaches a person (the controller shows it): a sentence, not
  // the case's name.
  result.detail = std::string(describe(failure));
  // Derived from the same failure as the detail: applicationMissing gives targetNotFound beside
  // the sentence about an application that is not installed.
  result.failure = clientActionFailure(failure);
  return result;
}

// These names are the JSON keys, so renaming a member changes the format.
VESK_JSON_FIELDS(ControllerActionResult, requestID, success, failure, resultingState, detail)
VESK_JSON_FIELDS(ControllerBusyNotice, resource, ownerName)

} // namespace vesk::domain

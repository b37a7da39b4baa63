/*
 * Turns one protocol line into an envelope and back, and sorts a decoded envelope by which of its
 * keys are present. Decoding checks the shape of the JSON only, so a message that decodes can
 * still be malformed and needs classify to tell.
 */
#include "adapters/AdapterRPCMessage.h"

#include "adapters/AdapterLimits.h"
#include "core/JsonCoding.h"
#include "core/Uuid.h"

namespace vesk::adapters {

VESK_JSON_FIELDS(AdapterRPCError, code, message)
VESK_JSON_FIELDS(AdapterRPCMessage, id, method, params, result, error, traceContext)

AdapterMessageKind classify(const AdapterRPCMessage &message) {
  // Presence decides, not content: an empty object as result still answers. With a method and a
  // result together, both branches below are passed over and the message ends as malformed.
  const bool answers = message.result || message.error;
  if (!message.method && answers) {
    if (!message.id || message.params || (message.result && message.error))
      return AdapterMessageKind::malformed;
    return AdapterMessageKind::response;
  }
  if (message.method && !answers)
    return message.id ? AdapterMessageKind::request : AdapterMessageKind::notification;
  return AdapterMessageKind::malformed;
}

core::Expected<AdapterRPCMessage, json::CodingError> decodeAdapterMessage(std::string_view line) {
  return json::decode<AdapterRPCMessage>(line, json::DateForm::secondsSince2001);
}

std::string_view describe(AdapterLineFailure failure) {
  switch (failure) {
  case AdapterLineFailure::messageTooLarge:
    return "The adapter message is larger than 1 MiB";
  case AdapterLineFailure::encodingFailed:
    return "The adapter message could not be encoded";
  }
  return "The adapter message could not be encoded";
}

core::Expected<std::string, AdapterLineError> encodeAdapterLine(const AdapterRPCMessage &message) {
  auto text = json::encode(message, json::Style::wire, json::DateForm::secondsSince2001);
  if (!text)
    return core::fail(AdapterLineFailure::encodingFailed, text.error().message());
  // Measured before the line feed is added, so an accepted line can be one byte longer than the
  // limit.
  if (text->size() > AdapterLimits::maximumMessageBytes)
    return core::fail(AdapterLineFailure::messageTooLarge);
  text->push_back('\n');
  return std::move(*text);
}

std::string newAdapterRequestID() { return core::Uuid::random().string(); }

} // namespace vesk::adapters

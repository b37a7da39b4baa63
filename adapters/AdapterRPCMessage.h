#pragma once

// The envelope of every message between the host and an adapter, how a
// received one is told apart, and one message as a line of the protocol:
// one compact JSON object ended by a line feed, at most 1 MiB without it.
//
// The protocol's JSON differs from the controller link's in two ways:
// dates are seconds since 2001-01-01T00:00:00Z (json::DateForm), and keys
// come in no fixed order (a reader must not depend on it). A "/" is
// written as "\/", as on the link.

#include <optional>
#include <string>
#include <string_view>

#include "core/Error.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"
#include "domain/ClientValue.h"
#include "observability/vocabulary/ObservabilityEvent.h"

namespace vesk::adapters {

// An error response's failure; when "error" is present both texts are.
struct AdapterRPCError {
  std::string code;
  std::string message;

  friend bool operator==(const AdapterRPCError &, const AdapterRPCError &) = default;
};
VESK_JSON_CODABLE(AdapterRPCError);

// Every key is optional and left out when absent; null reads as absent and
// unknown keys are ignored. A non-string "id", an "error" without both
// texts or a "traceContext" that does not read fails the whole message.
struct AdapterRPCMessage {
  std::optional<std::string> id;
  std::optional<std::string> method;
  std::optional<domain::ClientValue> params;
  std::optional<domain::ClientValue> result;
  std::optional<AdapterRPCError> error;
  std::optional<observability::ObservabilityTraceContext> traceContext;

  friend bool operator==(const AdapterRPCMessage &, const AdapterRPCMessage &) = default;
};
VESK_JSON_CODABLE(AdapterRPCMessage);

enum class AdapterMessageKind { response, request, notification, malformed };

// In this order: a response has no method and a result or an error (and,
// to be valid, an id, no params and not both); a request has a method and
// an id and neither result nor error; a notification a method, no id and
// neither. Anything else is malformed. Since null reads as absent,
// {"id":"A","result":null} is malformed.
AdapterMessageKind classify(const AdapterRPCMessage &message);

// One received line (without its line feed; a carriage return before it is
// white space JSON allows) as a message.
core::Expected<AdapterRPCMessage, json::CodingError> decodeAdapterMessage(std::string_view line);

enum class AdapterLineFailure { messageTooLarge, encodingFailed };
std::string_view describe(AdapterLineFailure failure);
using AdapterLineError = core::Error<AdapterLineFailure>;

// The message as one line ready to write: compact, "/" escaped, refused
// with messageTooLarge when the JSON exceeds 1 MiB, then a line feed.
core::Expected<std::string, AdapterLineError> encodeAdapterLine(const AdapterRPCMessage &message);

// A fresh id for a host request: a random UUID's text, upper-case.
std::string newAdapterRequestID();

} // namespace vesk::adapters

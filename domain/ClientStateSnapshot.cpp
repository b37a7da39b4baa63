#include "domain/ClientStateSnapshot.h"

#include <cmath>

#include "core/JsonCoding.h"

namespace vesk::domain {

VESK_JSON_FIELDS(ClientResource, id, title, subtitle, updatedAt, phase, source, iconToken, metadata)

void encodeJson(json::Value &out, const ClosedRange &value) {
  // NaN compares false both ways; writeDouble refuses it below.
  if (value.lowerBound > value.upperBound)
    json::fail(json::CodingFailure::invalidValue,
               "A range's lower bound cannot exceed its upper bound");
  out = json::Value::array();
  json::writeDouble(out.emplace_back(), value.lowerBound);
  json::writeDouble(out.emplace_back(), value.upperBound);
}

void decodeJson(const json::Value &in, ClosedRange &value) {
  if (!in.is_array())
    json::failTypeMismatch("an array", in);
  if (in.size() != 2)
    json::fail(json::CodingFailure::dataCorrupted,
               "A range must be an array of exactly two bounds");
  double lower = 0;
  double upper = 0;
  json::atKey("[0]", [&] { lower = json::readDouble(in[0]); });
  json::atKey("[1]", [&] { upper = json::readDouble(in[1]); });
  if (lower > upper)
    json::fail(json::CodingFailure::dataCorrupted,
               "Cannot make a range whose lower bound exceeds its upper bound");
  value = ClosedRange{lower, upper};
}

VESK_JSON_FIELDS(ClientBehaviorState, behaviorID, isAvailable, isActive, value, displayValue,
                 options, selectedOptionID, range)

VESK_JSON_FIELDS(ClientStateSnapshot, clientID, servicePhase, detail, runtimeVersion, resources,
                 selectedResourceID, mappingRevision, behaviorStates, sequence)

} // namespace vesk::domain

/*
 * Codes a paired controller by hand instead of from a field list, because its date is stored as a
 * plain number of seconds. The two list functions code whole vectors of such records and turn a
 * failure into an empty optional, so the caller learns that it failed but not why.
 */
#include "domain/PairedControllerRecord.h"

#include <cmath>

#include "core/JsonCoding.h"

namespace vesk::domain {

void encodeJson(json::Value &out, const PairedControllerRecord &value) {
  json::ObjectWriter writer(out);
  writer.field("id", value.id).field("name", value.name);
  // Written as a double as the list always was ("1.0", not "1"), so that a
  // list rewritten unchanged keeps its bytes.
  double seconds = core::secondsSinceReferenceDate(value.pairedAt);
  // JSON has no number for infinity or NaN, so such a date is refused.
  if (!std::isfinite(seconds))
    json::fail(json::CodingFailure::invalidValue, "Unable to encode a non-finite number");
  out["pairedAt"] = seconds;
}

void decodeJson(const json::Value &in, PairedControllerRecord &value) {
  json::ObjectReader reader(in);
  double seconds = 0;
  reader.field("id", value.id).field("name", value.name).field("pairedAt", seconds);
  value.pairedAt = core::dateFromSecondsSinceReferenceDate(seconds);
}

std::optional<std::string> encodePairedControllerList(const std::vector<PairedControllerRecord> &records) {
  auto document = json::encode(records, json::Style::plain);
  if (!document)
    return std::nullopt;
  // Moved explicitly, since returning the dereferenced result would copy the string.
  return std::move(*document);
}

std::optional<std::vector<PairedControllerRecord>> decodePairedControllerList(std::string_view document) {
  auto records = json::decode<std::vector<PairedControllerRecord>>(document);
  if (!records)
    return std::nullopt;
  return std::move(*records);
}

} // namespace vesk::domain

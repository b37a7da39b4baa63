/*
 * Maps the records sent as parameters to and from JSON. The plain ones need just a field list; the
 * two transcript records are written by hand because they carry the adapter's own values, in which
 * null must survive a round trip.
 */
#include "adapters/AdapterRPCRecords.h"

#include "core/JsonCoding.h"

namespace vesk::adapters {

VESK_JSON_FIELDS(AdapterInitialization, adapterProtocolVersion, clientID, adapterVersion, dataDirectory)
VESK_JSON_FIELDS(AdapterActionInvocation, requestID, action)
VESK_JSON_FIELDS(AdapterDictationCaptureRequest, requestID)

namespace {

// The kit reads null as absent; these values are the adapter's own and
// null is one of them, so a key that is present is read as it stands.
domain::ClientValue presentValue(const json::Value &in, std::string_view key) {
  auto found = in.find(key);
  if (found == in.end()) {
    // A missing key is a failure that names the key, whereas a key holding null goes on to be read
    // as the null value.
    json::Failure failure(json::CodingFailure::keyNotFound,
                          "No value associated with key \"" + std::string(key) + "\"");
    failure.prependKey(key);
    throw failure;
  }
  domain::ClientValue value;
  json::atKey(key, [&] { json::read(*found, value); });
  return value;
}

} // namespace

void encodeJson(json::Value &out, const AdapterTranscriptPreparationRequest &value) {
  json::ObjectWriter(out).field("requestID", value.requestID).field("transcript", value.transcript).field(
      "target", value.target);
}

void decodeJson(const json::Value &in, AdapterTranscriptPreparationRequest &value) {
  json::ObjectReader(in).field("requestID", value.requestID).field("transcript", value.transcript);
  value.target = presentValue(in, "target");
}

void encodeJson(json::Value &out, const AdapterTranscriptDeliveryRequest &value) {
  json::ObjectWriter writer(out);
  writer.field("requestID", value.requestID).field("transcript", value.transcript).field("target", value.target);
  // Tests the optional, not the value in it, so a preparation that holds null is still written.
  if (value.preparation)
    writer.field("preparation", *value.preparation);
}

void decodeJson(const json::Value &in, AdapterTranscriptDeliveryRequest &value) {
  json::ObjectReader(in).field("requestID", value.requestID).field("transcript", value.transcript);
  value.target = presentValue(in, "target");
  // The caller's record may already hold a preparation; without the reset, input lacking the key
  // would leave the old one in place.
  value.preparation.reset();
  if (in.contains("preparation"))
    value.preparation = presentValue(in, "preparation");
}

} // namespace vesk::adapters

#pragma once

// The records the host sends an adapter as parameters. Keys are the field
// names and every key is required unless optional; UUIDs are written in
// upper case and read in either.

#include <cstdint>
#include <optional>
#include <string>

#include "adapters/AdapterLimits.h"
#include "core/JsonFwd.h"
#include "core/Uuid.h"
#include "domain/ClientAction.h"
#include "domain/ClientID.h"
#include "domain/ClientValue.h"

namespace vesk::adapters {

// "adapter.initialize": what the adapter needs to know of itself.
struct AdapterInitialization {
  std::int64_t adapterProtocolVersion = adapters::adapterProtocolVersion;
  domain::ClientID clientID;
  std::string adapterVersion;
  std::string dataDirectory; // absolute; also in VESK_NIMBO_ADAPTER_DATA_DIR

  friend bool operator==(const AdapterInitialization &, const AdapterInitialization &) = default;
};
VESK_JSON_CODABLE(AdapterInitialization);

// "adapter.execute".
struct AdapterActionInvocation {
  core::Uuid requestID;
  domain::ClientAction action;

  friend bool operator==(const AdapterActionInvocation &, const AdapterActionInvocation &) = default;
};
VESK_JSON_CODABLE(AdapterActionInvocation);

// "adapter.dictation.capture".
struct AdapterDictationCaptureRequest {
  core::Uuid requestID;

  friend bool operator==(const AdapterDictationCaptureRequest &, const AdapterDictationCaptureRequest &) = default;
};
VESK_JSON_CODABLE(AdapterDictationCaptureRequest);

// "adapter.dictation.prepare": `target` is what the adapter answered to the
// capture, handed back untouched (null included).
struct AdapterTranscriptPreparationRequest {
  core::Uuid requestID;
  std::string transcript;
  domain::ClientValue target;

  friend bool operator==(const AdapterTranscriptPreparationRequest &,
                         const AdapterTranscriptPreparationRequest &) = default;
};
VESK_JSON_CODABLE(AdapterTranscriptPreparationRequest);

// "adapter.dictation.deliver": without a preparation there is no
// "preparation" key; a preparation that is the null value is written as
// "preparation": null (and read back as that value).
struct AdapterTranscriptDeliveryRequest {
  core::Uuid requestID;
  std::string transcript;
  domain::ClientValue target;
  std::optional<domain::ClientValue> preparation;

  friend bool operator==(const AdapterTranscriptDeliveryRequest &,
                         const AdapterTranscriptDeliveryRequest &) = default;
};
VESK_JSON_CODABLE(AdapterTranscriptDeliveryRequest);

} // namespace vesk::adapters

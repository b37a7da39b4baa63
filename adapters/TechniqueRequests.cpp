/*
 * Turns the loosely typed params of an adapter request into one of the typed records. The field
 * lists drive the codec, which does the decoding, and a single template wraps its outcome, so a
 * decoding error leaves here as an automation error.
 */
#include "adapters/TechniqueRequests.h"

#include "adapters/ClientValueCodec.h"
#include "core/JsonCoding.h"

namespace vesk::adapters {

// The order listed is the order read, so it decides which mistake gets reported: if x is the
// string "1" and button is -1, the failure names x and button is never reached.
VESK_JSON_FIELDS(InputTechniqueRequest, operation, processIdentifier, strokes, x, y, horizontal, vertical, button,
                 mediaKey)
VESK_JSON_FIELDS(AccessibilityTechniqueRequest, operation, processIdentifier, maximumDepth, maximumVisited, attributes,
                 handle, name, value)
VESK_JSON_FIELDS(CLITechniqueRequest, executable, arguments, environment, inputBase64, timeout)
VESK_JSON_FIELDS(URLTechniqueRequest, url, allowedSchemes, targetBundleIdentifier)
VESK_JSON_FIELDS(OSTechniqueRequest, operation, bundleIdentifier, text, transactionID, expectedChangeCount, number,
                 flag, seconds)
VESK_JSON_FIELDS(StorageTechniqueRequest, operation, path, offset, maximumBytes, sql, bindings, maximumRows)
VESK_JSON_FIELDS(EndpointTechniqueRequest, operation, path, payloadBase64, maximumBytes, timeout)
VESK_JSON_FIELDS(HookTechniqueRequest, operation, inboxID, maximumEvents, maximumBytes)

template <class Record> automation::AutomationResult<Record> readTechniqueRequest(const domain::ClientValue &params) {
  auto record = ClientValueCodec::decode<Record>(params);
  // Only the codec's message survives; whatever was wrong, the caller sees the same invalidRequest
  // kind.
  if (!record)
    return automation::automationFailure(automation::AutomationFailure::invalidRequest, record.error().message());
  return std::move(*record);
}

// The template's body is visible only in this source file, so a record without an instantiation
// here fails at link time when used elsewhere. Callers must name the record explicitly, since the
// argument's type doesn't reveal it.
template automation::AutomationResult<InputTechniqueRequest> readTechniqueRequest(const domain::ClientValue &);
template automation::AutomationResult<AccessibilityTechniqueRequest> readTechniqueRequest(const domain::ClientValue &);
template automation::AutomationResult<CLITechniqueRequest> readTechniqueRequest(const domain::ClientValue &);
template automation::AutomationResult<URLTechniqueRequest> readTechniqueRequest(const domain::ClientValue &);
template automation::AutomationResult<OSTechniqueRequest> readTechniqueRequest(const domain::ClientValue &);
template automation::AutomationResult<StorageTechniqueRequest> readTechniqueRequest(const domain::ClientValue &);
template automation::AutomationResult<EndpointTechniqueRequest> readTechniqueRequest(const domain::ClientValue &);
template automation::AutomationResult<HookTechniqueRequest> readTechniqueRequest(const domain::ClientValue &);

} // namespace vesk::adapters

#include "wire/WireDocument.h"

#include <atomic>
#include <string>

#include "core/JsonCoding.h"
#include "wire/WireReader.h"

namespace vesk::wire {

namespace {

std::atomic<std::uint64_t> refusedDocuments{0};

} // namespace

json::CodingError wireDocumentError(const WireCheck &check) {
  switch (check.failure) {
  case WireCheckFailure::tooManyValues:
    // Counted here; the connection that met the refusal reports it (the
    // wire layer has no diagnostics of its own).
    refusedDocuments.fetch_add(1);
    return json::CodingError(json::CodingFailure::invalidJSON, std::string(tooManyValuesDetail));
  case WireCheckFailure::numberTooLong:
    refusedDocuments.fetch_add(1);
    return json::CodingError(json::CodingFailure::invalidJSON, std::string(tooLongNumberDetail));
  case WireCheckFailure::tooDeep:
    return json::CodingError(json::CodingFailure::invalidJSON, std::string(tooDeepDetail));
  case WireCheckFailure::syntax:
  case WireCheckFailure::none:
    break;
  }
  // Never the document's text: it may hold a pairing code or a key.
  return json::CodingError(json::CodingFailure::invalidJSON,
                           "The document is not valid JSON at byte " + std::to_string(check.offset));
}

core::Expected<json::Value, json::CodingError> parseWireDocument(std::string_view document,
                                                                 const WireDocumentOptions &options) {
  WireCheck check = checkWireDocument(document, options.maximumValues);
  if (!check)
    return core::Unexpected(wireDocumentError(check));
  WireCursor cursor(document.data() + document.size());
  json::Value root;
  cursor.build(check.root, root, WireCursor::kind(check.root) == WireCursor::Kind::object ? options.rootMembers
                                                                                           : nullptr);
  return root;
}

std::uint64_t refusedWireDocumentCount() { return refusedDocuments.load(); }

} // namespace vesk::wire

/*
 * Answers three questions about dictation with fixed tables: what an action is called, what it
 * needs of the lease, and which sentence explains a failure. The first two dispatch on the type
 * the action variant holds and ignore its payload. The rest turns actions and results into JSON,
 * by hand where the key cannot be a member name.
 */
#include "domain/DictationAction.h"

#include <type_traits>

#include "core/JsonCoding.h"
#include "domain/InputAvailability.h"

namespace vesk::domain {

namespace {

// Merges several lambdas into one callable for std::visit. The using-declaration brings every
// base's call operator into one overload set; without it, a call would be ambiguous between the
// bases.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Lets `Overloaded{...}` deduce its base types from the lambdas, whose types cannot be written
// out.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

} // namespace

// Has one handler per alternative and no catch-all, so a new action does not compile until it is
// named here. The views point at string literals and stay valid for the whole run.
std::string_view actionName(const DictationAction &action) {
  return std::visit(
      Overloaded{
          [](const DictationActionStart &) { return std::string_view("start"); },
          [](const DictationActionStop &) { return std::string_view("stop"); },
          [](const DictationActionCancel &) { return std::string_view("cancel"); },
          [](const DictationActionStartFromController &) {
            return std::string_view("start (controller mic)");
          },
          [](const DictationActionFinishFromController &) {
            return std::string_view("finish (controller mic)");
          },
          [](const DictationActionSendPending &) { return std::string_view("send"); },
          [](const DictationActionSelectInput &) { return std::string_view("select microphone"); },
          [](const DictationActionSelectEngine &) { return std::string_view("select engine"); },
          [](const DictationActionSelectModel &) { return std::string_view("select model"); },
          [](const DictationActionDownloadModel &) { return std::string_view("download model"); },
          [](const DictationActionRemoveModel &) { return std::string_view("remove model"); },
      },
      action);
}

// Unlike actionName(), this ends in a generic handler, which takes the five selection and model
// actions. Overload resolution prefers the exact handlers above it. A new action that needs the
// lease must get its own handler, or it silently counts as `none`.
DictationLeaseUse dictationLeaseUse(const DictationAction &action) {
  return std::visit(
      Overloaded{
          [](const DictationActionStart &) { return DictationLeaseUse::takes; },
          [](const DictationActionStartFromController &) { return DictationLeaseUse::takes; },
          [](const DictationActionStop &) { return DictationLeaseUse::freeOrSenders; },
          [](const DictationActionCancel &) { return DictationLeaseUse::freeOrSenders; },
          [](const DictationActionFinishFromController &) {
            return DictationLeaseUse::freeOrSenders;
          },
          [](const DictationActionSendPending &) { return DictationLeaseUse::freeOrSenders; },
          [](const auto &) { return DictationLeaseUse::none; },
      },
      action);
}

// The switch has no default, so compilers that check enum switches can warn about a failure
// without a sentence.
std::string_view describe(DictationActionFailure failure) {
  switch (failure) {
  case DictationActionFailure::unavailable:
    return "Dictation is unavailable";
  case DictationActionFailure::microphoneDenied:
    return "The sound server has no microphone";
  case DictationActionFailure::noPendingTranscript:
    return "No transcript is waiting to be delivered";
  case DictationActionFailure::composerUnavailable:
    return "The target application's composer cannot be reached";
  case DictationActionFailure::targetChanged:
    return "The dictation target has gone or changed";
  case DictationActionFailure::clientUnsupported:
    return "The client has no dictation path on the host";
  case DictationActionFailure::accessibilityDenied:
    // The one text not written out here: it is a shared constant, so an edit there changes this
    // answer as well.
    return inputNotAvailableSentence;
  case DictationActionFailure::focusedFieldUnavailable:
    return "No focused text field can take the text";
  case DictationActionFailure::secureField:
    return "The focused field is a secure field";
  case DictationActionFailure::insertionUnverified:
    return "The text could not be pasted into the application";
  case DictationActionFailure::submissionUnverified:
    return "The composer action was not confirmed";
  case DictationActionFailure::controllerBusy:
    return "Another controller is using dictation";
  case DictationActionFailure::internalFailure:
    return "Dictation failed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it keeps the
  // function from ending without a return.
  return "Dictation failed";
}

// Written by hand because `for` is a C++ keyword and cannot name a member, while VESK_JSON_FIELDS
// uses the member's name as the key.
void encodeJson(json::Value &out, const DictationActionStart &value) {
  json::ObjectWriter(out).field("for", value.forClient);
}
// Must read the same key that the encoder above writes, or a start would not survive a round trip.
void decodeJson(const json::Value &in, DictationActionStart &value) {
  json::ObjectReader(in).field("for", value.forClient);
}
// Shares the key "for" with DictationActionStart, so the payload alone does not tell the two
// starts apart.
void encodeJson(json::Value &out, const DictationActionStartFromController &value) {
  json::ObjectWriter(out).field("for", value.forClient);
}
void decodeJson(const json::Value &in, DictationActionStartFromController &value) {
  json::ObjectReader(in).field("for", value.forClient);
}

// Stop, cancel and send-pending have no line here because they hold no fields.
VESK_JSON_FIELDS(DictationActionFinishFromController, audioData, fileExtension)
VESK_JSON_FIELDS(DictationActionSelectInput, deviceID)
VESK_JSON_FIELDS(DictationActionSelectEngine, providerID)
VESK_JSON_FIELDS(DictationActionSelectModel, modelID)
VESK_JSON_FIELDS(DictationActionDownloadModel, modelID)
VESK_JSON_FIELDS(DictationActionRemoveModel, modelID)
VESK_JSON_FIELDS(DictationActionResult, requestID, success, detail, failure)

} // namespace vesk::domain

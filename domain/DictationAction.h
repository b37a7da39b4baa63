#pragma once

// What a controller asks of dictation, and the host's answer. The audio
// file extension and the model and device ids come from the controller
// unchecked; the dictation service validates them before they name a file,
// a process or a download.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/Base64.h"
#include "core/EnumNames.h"
#include "core/Error.h"
#include "core/JsonFwd.h"
#include "core/Uuid.h"
#include "domain/ClientID.h"
#include "domain/TranscriptionStateSnapshot.h"

namespace vesk::domain {

// Starts recording on the Mac for the client that will receive the
// transcript. `forClient` is written under the key "for".
struct DictationActionStart {
  static constexpr std::string_view caseName = "start";
  ClientID forClient;
  friend bool operator==(const DictationActionStart &, const DictationActionStart &) = default;
};
VESK_JSON_CODABLE(DictationActionStart);

struct DictationActionStop {
  static constexpr std::string_view caseName = "stop";
  friend bool operator==(const DictationActionStop &, const DictationActionStop &) = default;
};

struct DictationActionCancel {
  static constexpr std::string_view caseName = "cancel";
  friend bool operator==(const DictationActionCancel &, const DictationActionCancel &) = default;
};

// Starts dictation that the controller records itself.
struct DictationActionStartFromController {
  static constexpr std::string_view caseName = "startFromController";
  ClientID forClient;
  friend bool operator==(const DictationActionStartFromController &,
                         const DictationActionStartFromController &) = default;
};
VESK_JSON_CODABLE(DictationActionStartFromController);

struct DictationActionFinishFromController {
  static constexpr std::string_view caseName = "finishFromController";
  core::Data audioData;
  std::string fileExtension;
  friend bool operator==(const DictationActionFinishFromController &,
                         const DictationActionFinishFromController &) = default;
};
VESK_JSON_CODABLE(DictationActionFinishFromController);

struct DictationActionSendPending {
  static constexpr std::string_view caseName = "sendPending";
  friend bool operator==(const DictationActionSendPending &,
                         const DictationActionSendPending &) = default;
};

struct DictationActionSelectInput {
  static constexpr std::string_view caseName = "selectInput";
  std::string deviceID;
  friend bool operator==(const DictationActionSelectInput &,
                         const DictationActionSelectInput &) = default;
};
VESK_JSON_CODABLE(DictationActionSelectInput);

struct DictationActionSelectEngine {
  static constexpr std::string_view caseName = "selectEngine";
  TranscriptionProviderID providerID{};
  friend bool operator==(const DictationActionSelectEngine &,
                         const DictationActionSelectEngine &) = default;
};
VESK_JSON_CODABLE(DictationActionSelectEngine);

struct DictationActionSelectModel {
  static constexpr std::string_view caseName = "selectModel";
  std::string modelID;
  friend bool operator==(const DictationActionSelectModel &,
                         const DictationActionSelectModel &) = default;
};
VESK_JSON_CODABLE(DictationActionSelectModel);

struct DictationActionDownloadModel {
  static constexpr std::string_view caseName = "downloadModel";
  std::string modelID;
  friend bool operator==(const DictationActionDownloadModel &,
                         const DictationActionDownloadModel &) = default;
};
VESK_JSON_CODABLE(DictationActionDownloadModel);

struct DictationActionRemoveModel {
  static constexpr std::string_view caseName = "removeModel";
  std::string modelID;
  friend bool operator==(const DictationActionRemoveModel &,
                         const DictationActionRemoveModel &) = default;
};
VESK_JSON_CODABLE(DictationActionRemoveModel);

using DictationAction =
    std::variant<DictationActionStart, DictationActionStop, DictationActionCancel,
                 DictationActionStartFromController, DictationActionFinishFromController,
                 DictationActionSendPending, DictationActionSelectInput,
                 DictationActionSelectEngine, DictationActionSelectModel,
                 DictationActionDownloadModel, DictationActionRemoveModel>;

// The name by which a failed result's detail refers to the action
// ("start (controller mic)", "select microphone").
std::string_view actionName(const DictationAction &action);

// What an action needs of the dictation lease before it runs: only one
// controller at a time may dictate.
enum class DictationLeaseUse {
  takes,          // takes the lease for the sender
  freeOrSenders,  // runs only when no other controller holds it
  none,           // selections and model actions need no lease
};
DictationLeaseUse dictationLeaseUse(const DictationAction &action);

enum class DictationActionFailure {
  unavailable,
  microphoneDenied,
  noPendingTranscript,
  composerUnavailable,
  targetChanged,
  clientUnsupported,
  accessibilityDenied,
  focusedFieldUnavailable,
  secureField,
  insertionUnverified,
  submissionUnverified,
  controllerBusy,
  internalFailure,
};
constexpr auto enumNames(DictationActionFailure) {
  using F = DictationActionFailure;
  using N = core::EnumName<F>;
  return std::array{N{F::unavailable, "unavailable"},
                    N{F::microphoneDenied, "microphoneDenied"},
                    N{F::noPendingTranscript, "noPendingTranscript"},
                    N{F::composerUnavailable, "composerUnavailable"},
                    N{F::targetChanged, "targetChanged"},
                    N{F::clientUnsupported, "clientUnsupported"},
                    N{F::accessibilityDenied, "accessibilityDenied"},
                    N{F::focusedFieldUnavailable, "focusedFieldUnavailable"},
                    N{F::secureField, "secureField"},
                    N{F::insertionUnverified, "insertionUnverified"},
                    N{F::submissionUnverified, "submissionUnverified"},
                    N{F::controllerBusy, "controllerBusy"},
                    N{F::internalFailure, "internalFailure"}};
}

std::string_view describe(DictationActionFailure failure);

using DictationActionError = core::Error<DictationActionFailure>;

struct DictationActionResult {
  // The message id of the envelope that carried the action.
  core::Uuid requestID;
  bool success = false;
  std::optional<std::string> detail;
  std::optional<DictationActionFailure> failure;

  friend bool operator==(const DictationActionResult &, const DictationActionResult &) = default;
};
VESK_JSON_CODABLE(DictationActionResult);

} // namespace vesk::domain

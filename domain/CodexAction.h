/*
 * Models a request as one variant whose alternatives are small value types, one for each kind of
 * action. An alternative carries a `caseName` string as its textual tag and just the data that
 * action needs, and compares by value. Alternatives with members are also declared JSON codable.
 * Because the types are distinct, two actions with the same members stay different requests. A
 * default-constructed `CodexAction` holds the first alternative, slot 0 without focusing the
 * window, so it is not an empty state.
 */
#pragma once

// The requests that the Codex service carries out, one at a time. The
// server builds them from the Codex client's behaviours and the dictation
// service builds the dictation ones when Codex is the dictation target.
// `fileExtension`, the model ids and the device id come from the controller
// unchecked; whoever turns them into paths or processes validates them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/Base64.h"
#include "core/EnumNames.h"
#include "core/JsonFwd.h"
#include "domain/TranscriptionStateSnapshot.h"

namespace vesk::domain {

// The answer to a pending approval request; there is no third value for leaving it undecided.
enum class CodexApprovalDecision { approve, decline };
// Found by overload on the enum type; the argument's value is not used. A new decision needs a row
// here too.
constexpr auto enumNames(CodexApprovalDecision) {
  using E = core::EnumName<CodexApprovalDecision>;
  // The array's size is deduced from its rows, so adding one needs no count to be changed.
  return std::array{E{CodexApprovalDecision::approve, "approve"},
                    E{CodexApprovalDecision::decline, "decline"}};
}

// Opens whatever task stands in the slot now.
struct CodexActionActivateVisibleSlot {
  // Static, so it belongs to the type, takes no space in the action and plays no part in equality.
  static constexpr std::string_view caseName = "activateVisibleSlot";
  // Signed and not range-checked here, so a negative or too large index can be represented;
  // whoever carries out the action has to handle it.
  std::int64_t slotIndex = 0;
  bool focusWindow = false;
  // Compares member by member, so requests for the same slot that differ in `focusWindow` are
  // unequal.
  friend bool operator==(const CodexActionActivateVisibleSlot &,
                         const CodexActionActivateVisibleSlot &) = default;
};
VESK_JSON_CODABLE(CodexActionActivateVisibleSlot);

// Opens one particular task, only while the slot mapping is the one the
// requester saw.
struct CodexActionActivateAgentSlot {
  // Must stay unlike the visible-slot name: both actions carry a slot index, and the name is what
  // marks this one as bound to a task.
  static constexpr std::string_view caseName = "activateAgentSlot";
  std::int64_t slotIndex = 0;
  // Names the intended task independently of the slot, which may have come to hold another one
  // since the request was made.
  std::string threadID;
  // The revision of the slot mapping the requester saw. `CodexActionFailure::staleAgentMapping` is
  // the failure worded for slots that have changed since.
  std::uint64_t mappingRevision = 0;
  bool focusWindow = false;
  friend bool operator==(const CodexActionActivateAgentSlot &,
                         const CodexActionActivateAgentSlot &) = default;
};
VESK_JSON_CODABLE(CodexActionActivateAgentSlot);

// Has no members, so any two values compare equal and the variant's active alternative is the
// entire message.
struct CodexActionOpenNewTask {
  static constexpr std::string_view caseName = "openNewTask";
  friend bool operator==(const CodexActionOpenNewTask &, const CodexActionOpenNewTask &) = default;
};

// Carries no text or task id, so the request itself does not say which composer is meant.
struct CodexActionSubmitComposer {
  static constexpr std::string_view caseName = "submitComposer";
  friend bool operator==(const CodexActionSubmitComposer &,
                         const CodexActionSubmitComposer &) = default;
};

// Kept apart from the iPhone variant below: here neither the start nor the stop carries audio.
struct CodexActionStartDictation {
  static constexpr std::string_view caseName = "startDictation";
  friend bool operator==(const CodexActionStartDictation &,
                         const CodexActionStartDictation &) = default;
};

// Counterpart of the start above; with no session id, it cannot name which dictation it ends.
struct CodexActionStopDictation {
  static constexpr std::string_view caseName = "stopDictation";
  friend bool operator==(const CodexActionStopDictation &,
                         const CodexActionStopDictation &) = default;
};

// Opens the flow whose finishing action brings the recording along in the request.
struct CodexActionStartIPhoneDictation {
  static constexpr std::string_view caseName = "startIPhoneDictation";
  friend bool operator==(const CodexActionStartIPhoneDictation &,
                         const CodexActionStartIPhoneDictation &) = default;
};

// The recording travels whole inside the action, so copying the action copies the audio too; move
// it where it may be large.
struct CodexActionFinishIPhoneDictation {
  static constexpr std::string_view caseName = "finishIPhoneDictation";
  core::Data audioData;
  // Describes the format of `audioData`; the two belong together and nothing here checks that they
  // agree.
  std::string fileExtension;
  friend bool operator==(const CodexActionFinishIPhoneDictation &,
                         const CodexActionFinishIPhoneDictation &) = default;
};
VESK_JSON_CODABLE(CodexActionFinishIPhoneDictation);

// The one cancel action for dictation: it does not say whether the plain or the iPhone flow is
// meant.
struct CodexActionCancelDictation {
  static constexpr std::string_view caseName = "cancelDictation";
  friend bool operator==(const CodexActionCancelDictation &,
                         const CodexActionCancelDictation &) = default;
};

// Carries no transcript; the text must already be held elsewhere.
// `CodexActionFailure::noPendingTranscript` is the failure for having none.
struct CodexActionSendPendingDictation {
  static constexpr std::string_view caseName = "sendPendingDictation";
  friend bool operator==(const CodexActionSendPendingDictation &,
                         const CodexActionSendPendingDictation &) = default;
};

struct CodexActionSelectTranscriptionInput {
  static constexpr std::string_view caseName = "selectTranscriptionInput";
  // An empty string is representable and is not told apart here from a real id.
  std::string deviceID;
  friend bool operator==(const CodexActionSelectTranscriptionInput &,
                         const CodexActionSelectTranscriptionInput &) = default;
};
VESK_JSON_CODABLE(CodexActionSelectTranscriptionInput);

struct CodexActionSelectTranscriptionEngine {
  static constexpr std::string_view caseName = "selectTranscriptionEngine";
  // Value-initialised, so a default-constructed action does not hold an indeterminate provider.
  TranscriptionProviderID providerID{};
  friend bool operator==(const CodexActionSelectTranscriptionEngine &,
                         const CodexActionSelectTranscriptionEngine &) = default;
};
VESK_JSON_CODABLE(CodexActionSelectTranscriptionEngine);

// Shares its shape with the download and remove actions below. Only the type separates them:
// selecting "x" and removing "x" are unequal because the variant compares the active alternative
// before its members.
struct CodexActionSelectTranscriptionModel {
  static constexpr std::string_view caseName = "selectTranscriptionModel";
  std::string modelID;
  friend bool operator==(const CodexActionSelectTranscriptionModel &,
                         const CodexActionSelectTranscriptionModel &) = default;
};
VESK_JSON_CODABLE(CodexActionSelectTranscriptionModel);

struct CodexActionDownloadTranscriptionModel {
  static constexpr std::string_view caseName = "downloadTranscriptionModel";
  std::string modelID;
  friend bool operator==(const CodexActionDownloadTranscriptionModel &,
                         const CodexActionDownloadTranscriptionModel &) = default;
};
VESK_JSON_CODABLE(CodexActionDownloadTranscriptionModel);

// Takes the same id as the download action, so mixing up the two types compiles and reverses the
// meaning.
struct CodexActionRemoveTranscriptionModel {
  static constexpr std::string_view caseName = "removeTranscriptionModel";
  std::string modelID;
  friend bool operator==(const CodexActionRemoveTranscriptionModel &,
                         const CodexActionRemoveTranscriptionModel &) = default;
};
VESK_JSON_CODABLE(CodexActionRemoveTranscriptionModel);

// Both settings are plain strings rather than optionals, so a request meant to change one still
// carries a value for the other.
struct CodexActionUpdateThreadSettings {
  static constexpr std::string_view caseName = "updateThreadSettings";
  std::string modelID;
  std::string reasoningEffort;
  friend bool operator==(const CodexActionUpdateThreadSettings &,
                         const CodexActionUpdateThreadSettings &) = default;
};
VESK_JSON_CODABLE(CodexActionUpdateThreadSettings);

struct CodexActionUpdatePermissions {
  static constexpr std::string_view caseName = "updatePermissions";
  std::string permissionID;
  friend bool operator==(const CodexActionUpdatePermissions &,
                         const CodexActionUpdatePermissions &) = default;
};
VESK_JSON_CODABLE(CodexActionUpdatePermissions);

struct CodexActionUpdateFastMode {
  static constexpr std::string_view caseName = "updateFastMode";
  // The wanted state rather than a toggle, so repeating the request asks for the same outcome.
  bool enabled = false;
  friend bool operator==(const CodexActionUpdateFastMode &,
                         const CodexActionUpdateFastMode &) = default;
};
VESK_JSON_CODABLE(CodexActionUpdateFastMode);

struct CodexActionRespondToApproval {
  static constexpr std::string_view caseName = "respondToApproval";
  // Value-initialisation gives the first enumerator, `approve`, so the order of the enum matters
  // and the sender should set this explicitly.
  CodexApprovalDecision decision{};
  friend bool operator==(const CodexActionRespondToApproval &,
                         const CodexActionRespondToApproval &) = default;
};
VESK_JSON_CODABLE(CodexActionRespondToApproval);

// The answer comes back in `CodexActionResult::threadPreview`, not in the state snapshot.
struct CodexActionRequestThreadPreview {
  static constexpr std::string_view caseName = "requestThreadPreview";
  std::string threadID;
  friend bool operator==(const CodexActionRequestThreadPreview &,
                         const CodexActionRequestThreadPreview &) = default;
};
VESK_JSON_CODABLE(CodexActionRequestThreadPreview);

struct CodexActionNavigateComposer {
  static constexpr std::string_view caseName = "navigateComposer";
  // A signed relative step: the sign gives the direction, and the default 0 asks for no movement.
  std::int64_t delta = 0;
  friend bool operator==(const CodexActionNavigateComposer &,
                         const CodexActionNavigateComposer &) = default;
};
VESK_JSON_CODABLE(CodexActionNavigateComposer);

// Names no control, so it depends on where earlier navigation has left the composer.
struct CodexActionActivateComposerControl {
  static constexpr std::string_view caseName = "activateComposerControl";
  friend bool operator==(const CodexActionActivateComposerControl &,
                         const CodexActionActivateComposerControl &) = default;
};

struct CodexActionCancelComposerControl {
  static constexpr std::string_view caseName = "cancelComposerControl";
  friend bool operator==(const CodexActionCancelComposerControl &,
                         const CodexActionCancelComposerControl &) = default;
};

// An open-ended action: the command is chosen by id at run time, so the compiler cannot check that
// it exists.
struct CodexActionInvokeDesktopCommand {
  static constexpr std::string_view caseName = "invokeDesktopCommand";
  std::string commandID;
  friend bool operator==(const CodexActionInvokeDesktopCommand &,
                         const CodexActionInvokeDesktopCommand &) = default;
};
VESK_JSON_CODABLE(CodexActionInvokeDesktopCommand);

using CodexAction =
    std::variant<CodexActionActivateVisibleSlot, CodexActionActivateAgentSlot,
                 CodexActionOpenNewTask, CodexActionSubmitComposer, CodexActionStartDictation,
                 CodexActionStopDictation, CodexActionStartIPhoneDictation,
                 CodexActionFinishIPhoneDictation, CodexActionCancelDictation,
                 CodexActionSendPendingDictation, CodexActionSelectTranscriptionInput,
                 CodexActionSelectTranscriptionEngine, CodexActionSelectTranscriptionModel,
                 CodexActionDownloadTranscriptionModel, CodexActionRemoveTranscriptionModel,
                 CodexActionUpdateThreadSettings, CodexActionUpdatePermissions,
                 CodexActionUpdateFastMode, CodexActionRespondToApproval,
                 CodexActionRequestThreadPreview, CodexActionNavigateComposer,
                 CodexActionActivateComposerControl, CodexActionCancelComposerControl,
                 CodexActionInvokeDesktopCommand>;

} // namespace vesk::domain

/*
 * Holds controller state as a plain comparable value and describes changes to it as a closed set
 * of event types. A snapshot is built in one constructor call, its fields stay public, and its
 * member functions work out answers from them without changing anything. Those answers depend on
 * fields that refer to one another by id or position, and the type does not keep them consistent.
 * Events are small structs joined in one variant, so code that handles them can branch on the case
 * held.
 */
#pragma once

// The controller's whole state in one record, and the vocabulary of what can
// happen to it. Applying an event to a snapshot is the controller's own
// business; this module only holds the two and the values derived from a
// snapshot.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "controller/ChatSlot.h"
#include "controller/ClientProfileState.h"
#include "controller/ControllerClientConfiguration.h"
#include "controller/ControllerClientPresentation.h"
#include "controller/ControllerKeySlot.h"
#include "controller/ControllerOptions.h"
#include "controller/ControllerPreferences.h"
#include "controller/HostRegistry.h"
#include "core/Base64.h"
#include "domain/AgentTaskPreview.h"
#include "domain/ClientID.h"
#include "domain/ClientManifest.h"
#include "domain/ClientStateSnapshot.h"
#include "domain/ControlInput.h"
#include "domain/ControlTypes.h"
#include "domain/TranscriptionStateSnapshot.h"

namespace vesk::controller {

// Declaring a constructor removes the default one, so a snapshot cannot be made without the first
// fifteen values. The initialisers on constructor-set fields are therefore overridden by its
// arguments.
struct ControllerSnapshot {
  std::optional<domain::ClientID> activeClient;
  // Ids may repeat: selectedChatSlot takes the first match, while isSelectedSlot looks at them
  // all.
  std::vector<ChatSlot> chatSlots;
  // A slot's id, not its position in chatSlots. It may name a slot that is not there, in which
  // case nothing counts as selected.
  std::optional<std::int64_t> selectedSlotID;
  bool fastModeEnabled = false;
  MicrophonePhase microphonePhase = MicrophonePhase::idle;
  std::vector<ComposerControl> composerControls;
  // A zero-based position in composerControls. The default 0 is out of range while that list is
  // empty, and focusedComposerControl then returns nothing.
  std::int64_t composerFocusIndex = 0;
  // While this is false no option is highlighted, even if composerMenuOptionIndex still holds a
  // value.
  bool isComposerMenuOpen = false;
  // A position in the focused control's options, so moving composerFocusIndex changes what the
  // same number refers to.
  std::optional<std::int64_t> composerMenuOptionIndex;
  std::vector<ReasoningEffort> reasoningEfforts;
  // Stored as a full value beside the list of efforts; nothing here requires it to be one of them.
  ReasoningEffort reasoningEffort;
  ControllerPreferences preferences;
  bool isDemoRunning = false;
  std::optional<std::string> lastEventDescription;
  // The presentation's connection holds a capability of its own. The constructor does not copy one
  // to the other, so whoever changes this must consider both.
  ConnectionCapability connectionCapability = ConnectionCapability::standalone;
  HostConnectionState hostState;
  // An absent profile is not the same as an empty one: MacClientProfileState::empty() already has
  // six unassigned slots, and the two compare unequal.
  std::optional<MacClientProfileState> macProfile;
  std::optional<CodexClientProfileState> codexProfile;
  std::optional<ClaudeClientProfileState> claudeProfile;
  std::optional<domain::AgentTaskPreview> clientTaskPreview;
  std::vector<domain::ClientManifest> clientManifests;
  std::map<domain::ClientID, domain::ClientStateSnapshot> clientStates;
  // Not set by the constructor: empty until assets arrive.
  std::map<std::string, core::Data> clientAssets;
  // Not set by the constructor: absent until the host sends it.
  std::optional<domain::TranscriptionStateSnapshot> dictation;
  ControllerClientConfiguration clientConfiguration;
  ControllerClientPresentation presentation;
  // Set independently of the three profiles above. The constructor neither derives it from them
  // nor checks that they agree.
  ControllerClientDetailState detailState;

  // The first fifteen fields, then the ten that start from the controller's
  // initial values when not given.
  ControllerSnapshot(std::optional<domain::ClientID> activeClient, std::vector<ChatSlot> chatSlots,
                     std::optional<std::int64_t> selectedSlotID, bool fastModeEnabled, MicrophonePhase microphonePhase,
                     std::vector<ComposerControl> composerControls, std::int64_t composerFocusIndex,
                     bool isComposerMenuOpen, std::optional<std::int64_t> composerMenuOptionIndex,
                     std::vector<ReasoningEffort> reasoningEfforts, ReasoningEffort reasoningEffort,
                     ControllerPreferences preferences, bool isDemoRunning,
                     std::optional<std::string> lastEventDescription, ConnectionCapability connectionCapability,
                     HostConnectionState hostState = HostConnectionState::initial(),
                     std::optional<MacClientProfileState> macProfile = std::nullopt,
                     std::optional<CodexClientProfileState> codexProfile = std::nullopt,
                     std::optional<ClaudeClientProfileState> claudeProfile = std::nullopt,
                     std::optional<domain::AgentTaskPreview> clientTaskPreview = std::nullopt,
                     std::vector<domain::ClientManifest> clientManifests = {},
                     std::map<domain::ClientID, domain::ClientStateSnapshot> clientStates = {},
                     ControllerClientConfiguration clientConfiguration =
                         ControllerClientConfiguration::defaultConfiguration(),
                     ControllerClientPresentation presentation = ControllerClientPresentation::local(),
                     ControllerClientDetailState detailState = ControllerClientDetailStateLocal{});

  // Tells only whether a client is set, not whether the configuration or clientStates knows that
  // client.
  bool hasNoActiveClient() const { return !activeClient; }
  // The first chat slot with the selected id.
  std::optional<ChatSlot> selectedChatSlot() const;
  // Selected, and holding a chat: a slot with that id whose status is not
  // `unassigned`.
  bool isSelectedSlot(std::int64_t slotID) const;
  // Returns a copy of the control at composerFocusIndex, or nothing if the index is negative or
  // not below the count. Editing the result does not change the snapshot.
  std::optional<ComposerControl> focusedComposerControl() const;
  // The option under the open menu's index in the focused control.
  std::optional<ComposerOption> highlightedComposerOption() const;
  // Returns a reference into this snapshot, unlike the lookups above, which return copies. It must
  // not be kept after the snapshot is destroyed or its presentation replaced.
  const std::vector<ControllerKeySlot> &keySlots() const { return presentation.keySlots; }

  // Compares every field, including the two the constructor leaves out, so two snapshots that
  // differ only in received assets or dictation are unequal. Asset bytes are compared as well,
  // which can cost time when they are large. A new field joins the comparison by itself but needs
  // an equality of its own.
  friend bool operator==(const ControllerSnapshot &, const ControllerSnapshot &) = default;
};

// The events: compared by case and values; no JSON form.
struct ControllerEventControlInput {
  domain::ControlID controlID = domain::ControlID::acrylic0;
  domain::ControlInput input;
  friend bool operator==(const ControllerEventControlInput &, const ControllerEventControlInput &) = default;
};
struct ControllerEventActivateAgentSlot {
  std::int64_t slotIndex = 0;
  // Absent and empty text are different values here, and events that differ only in that are
  // unequal.
  std::optional<std::string> resourceID;
  bool focusWindow = false;
  friend bool operator==(const ControllerEventActivateAgentSlot &, const ControllerEventActivateAgentSlot &) = default;
};
struct ControllerEventRequestThreadPreview {
  std::string threadID;
  friend bool operator==(const ControllerEventRequestThreadPreview &,
                         const ControllerEventRequestThreadPreview &) = default;
};
// Refers to a slot by id, as selectedSlotID does, and the event can name an id that no slot has.
struct ControllerEventSelectChat {
  std::int64_t slotID = 0;
  bool focusWindow = false;
  friend bool operator==(const ControllerEventSelectChat &, const ControllerEventSelectChat &) = default;
};
struct ControllerEventSelectMicrophoneInput {
  std::string id;
  friend bool operator==(const ControllerEventSelectMicrophoneInput &,
                         const ControllerEventSelectMicrophoneInput &) = default;
};
struct ControllerEventSelectDictationEngine {
  domain::TranscriptionProviderID providerID = domain::TranscriptionProviderID::localWhisper;
  friend bool operator==(const ControllerEventSelectDictationEngine &,
                         const ControllerEventSelectDictationEngine &) = default;
};
struct ControllerEventSelectDictationModel {
  std::string modelID;
  friend bool operator==(const ControllerEventSelectDictationModel &,
                         const ControllerEventSelectDictationModel &) = default;
};
struct ControllerEventDialTurn {
  // Signed, so one event type covers both directions and several steps at once. Zero can be
  // expressed and is the default.
  std::int64_t delta = 0;
  friend bool operator==(const ControllerEventDialTurn &, const ControllerEventDialTurn &) = default;
};
// Carries one discrete direction; proportional movement has x and y and travels as a ControlInput
// instead.
struct ControllerEventJoystick {
  domain::JoystickDirection _0 = domain::JoystickDirection::up;
  friend bool operator==(const ControllerEventJoystick &, const ControllerEventJoystick &) = default;
};
struct ControllerEventInvokeCommand {
  std::string id;
  friend bool operator==(const ControllerEventInvokeCommand &, const ControllerEventInvokeCommand &) = default;
};
// Both ids are plain strings, so swapping them compiles; keep the order of behavior first and
// option second when building one with braces.
struct ControllerEventSelectClientBehaviorOption {
  std::string behaviorID;
  std::string optionID;
  friend bool operator==(const ControllerEventSelectClientBehaviorOption &,
                         const ControllerEventSelectClientBehaviorOption &) = default;
};
// The client is not optional, so this event cannot ask for no active client, although a snapshot
// can be in that state.
struct ControllerEventChangeClient {
  domain::ClientID _0;
  friend bool operator==(const ControllerEventChangeClient &, const ControllerEventChangeClient &) = default;
};
// Carries a whole configuration and not a difference, so a sender has to start from the current
// one or the values it leaves out are lost from the event.
struct ControllerEventUpdateClientConfiguration {
  ControllerClientConfiguration _0;
  friend bool operator==(const ControllerEventUpdateClientConfiguration &,
                         const ControllerEventUpdateClientConfiguration &) = default;
};
// Like the configuration event, this holds the full set of preferences rather than the one that
// changed.
struct ControllerEventUpdatePreferences {
  ControllerPreferences _0;
  friend bool operator==(const ControllerEventUpdatePreferences &, const ControllerEventUpdatePreferences &) = default;
};
// Two strings again: the host's id comes first and the code second, and the compiler cannot tell
// them apart.
struct ControllerEventPairHost {
  std::string hostID;
  std::string code;
  friend bool operator==(const ControllerEventPairHost &, const ControllerEventPairHost &) = default;
};
struct ControllerEventSelectHost {
  std::string id;
  friend bool operator==(const ControllerEventSelectHost &, const ControllerEventSelectHost &) = default;
};
// Has the same single field as the select event but is a type of its own, which is what keeps
// selecting host "A" and forgetting host "A" unequal in the variant.
struct ControllerEventForgetHost {
  std::string id;
  friend bool operator==(const ControllerEventForgetHost &, const ControllerEventForgetHost &) = default;
};
struct ControllerEventRequestMacAppIcon {
  std::string token;
  friend bool operator==(const ControllerEventRequestMacAppIcon &, const ControllerEventRequestMacAppIcon &) = default;
};

// The twelve cases without values.
struct ControllerEventCancelComposerMenu {
  // Two values of an empty struct are always equal, yet the operator is still needed: comparing
  // variants requires one for each alternative, and these structs have none by default.
  friend bool operator==(const ControllerEventCancelComposerMenu &, const ControllerEventCancelComposerMenu &) = default;
};
struct ControllerEventToggleFastMode {
  friend bool operator==(const ControllerEventToggleFastMode &, const ControllerEventToggleFastMode &) = default;
};
struct ControllerEventApprove {
  friend bool operator==(const ControllerEventApprove &, const ControllerEventApprove &) = default;
};
struct ControllerEventDecline {
  friend bool operator==(const ControllerEventDecline &, const ControllerEventDecline &) = default;
};
struct ControllerEventForkChat {
  friend bool operator==(const ControllerEventForkChat &, const ControllerEventForkChat &) = default;
};
// Pressing, releasing, latching and stopping are four separate events without any state of their
// own, so the current phase has to be read from the snapshot's microphonePhase.
struct ControllerEventMicrophoneDown {
  friend bool operator==(const ControllerEventMicrophoneDown &, const ControllerEventMicrophoneDown &) = default;
};
struct ControllerEventMicrophoneUp {
  friend bool operator==(const ControllerEventMicrophoneUp &, const ControllerEventMicrophoneUp &) = default;
};
struct ControllerEventMicrophoneLatch {
  friend bool operator==(const ControllerEventMicrophoneLatch &, const ControllerEventMicrophoneLatch &) = default;
};
struct ControllerEventStopLatchedMicrophone {
  friend bool operator==(const ControllerEventStopLatchedMicrophone &, const ControllerEventStopLatchedMicrophone &) = default;
};
struct ControllerEventSendComposer {
  friend bool operator==(const ControllerEventSendComposer &, const ControllerEventSendComposer &) = default;
};
struct ControllerEventDialPress {
  friend bool operator==(const ControllerEventDialPress &, const ControllerEventDialPress &) = default;
};
struct ControllerEventBeginHostDiscovery {
  friend bool operator==(const ControllerEventBeginHostDiscovery &, const ControllerEventBeginHostDiscovery &) = default;
};

using ControllerEvent =
    std::variant<ControllerEventControlInput, ControllerEventActivateAgentSlot, ControllerEventRequestThreadPreview,
                 ControllerEventSelectChat, ControllerEventSelectMicrophoneInput,
                 ControllerEventSelectDictationEngine, ControllerEventSelectDictationModel, ControllerEventDialTurn,
                 ControllerEventJoystick, ControllerEventInvokeCommand, ControllerEventSelectClientBehaviorOption,
                 ControllerEventChangeClient, ControllerEventUpdateClientConfiguration,
                 ControllerEventUpdatePreferences, ControllerEventPairHost, ControllerEventSelectHost,
                 ControllerEventForgetHost, ControllerEventRequestMacAppIcon, ControllerEventCancelComposerMenu,
                 ControllerEventToggleFastMode, ControllerEventApprove, ControllerEventDecline,
                 ControllerEventForkChat, ControllerEventMicrophoneDown, ControllerEventMicrophoneUp,
                 ControllerEventMicrophoneLatch, ControllerEventStopLatchedMicrophone, ControllerEventSendComposer,
                 ControllerEventDialPress, ControllerEventBeginHostDiscovery>;
// Eighteen cases with values and twelve without make thirty. Adding or removing an alternative
// stops the build until this number is changed, but a struct that is declared and never put in the
// list above is not noticed.
static_assert(std::variant_size_v<ControllerEvent> == 30);

} // namespace vesk::controller

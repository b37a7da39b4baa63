/*
 * Builds the controller's state record and answers what is selected, focused and highlighted in
 * it. The constructor stores what it is given without checking that ids or indexes point at
 * anything, so each lookup does its own checking on every call and returns nothing when they do
 * not. The chat lookups search by id, while the composer lookups index by position, the
 * highlighted option building on the focused control. Nothing is cached, so a changed field shows
 * in the next call.
 */
#include "controller/ControllerSnapshot.h"

#include <algorithm>

namespace vesk::controller {

// Larger arguments are taken by value and moved into place. In each initialiser the outer name is
// the member and the inner one the parameter; the body must not read a moved parameter, as it
// shares the member's name and hides it.
ControllerSnapshot::ControllerSnapshot(
    std::optional<domain::ClientID> activeClient, std::vector<ChatSlot> chatSlots,
    std::optional<std::int64_t> selectedSlotID, bool fastModeEnabled, MicrophonePhase microphonePhase,
    std::vector<ComposerControl> composerControls, std::int64_t composerFocusIndex, bool isComposerMenuOpen,
    std::optional<std::int64_t> composerMenuOptionIndex, std::vector<ReasoningEffort> reasoningEfforts,
    ReasoningEffort reasoningEffort, ControllerPreferences preferences, bool isDemoRunning,
    std::optional<std::string> lastEventDescription, ConnectionCapability connectionCapability,
    HostConnectionState hostState, std::optional<MacClientProfileState> macProfile,
    std::optional<CodexClientProfileState> codexProfile, std::optional<ClaudeClientProfileState> claudeProfile,
    std::optional<domain::AgentTaskPreview> clientTaskPreview, std::vector<domain::ClientManifest> clientManifests,
    std::map<domain::ClientID, domain::ClientStateSnapshot> clientStates,
    ControllerClientConfiguration clientConfiguration, ControllerClientPresentation presentation,
    ControllerClientDetailState detailState)
    : activeClient(std::move(activeClient)), chatSlots(std::move(chatSlots)), selectedSlotID(selectedSlotID),
      fastModeEnabled(fastModeEnabled), microphonePhase(microphonePhase),
      composerControls(std::move(composerControls)), composerFocusIndex(composerFocusIndex),
      isComposerMenuOpen(isComposerMenuOpen), composerMenuOptionIndex(composerMenuOptionIndex),
      reasoningEfforts(std::move(reasoningEfforts)), reasoningEffort(std::move(reasoningEffort)),
      preferences(std::move(preferences)), isDemoRunning(isDemoRunning),
      lastEventDescription(std::move(lastEventDescription)), connectionCapability(connectionCapability),
      hostState(std::move(hostState)), macProfile(std::move(macProfile)), codexProfile(std::move(codexProfile)),
      claudeProfile(std::move(claudeProfile)), clientTaskPreview(std::move(clientTaskPreview)),
      clientManifests(std::move(clientManifests)), clientStates(std::move(clientStates)),
      clientConfiguration(std::move(clientConfiguration)), presentation(std::move(presentation)),
      detailState(std::move(detailState)) {}

std::optional<ChatSlot> ControllerSnapshot::selectedChatSlot() const {
  if (!selectedSlotID)
    return std::nullopt;
  auto found = std::find_if(chatSlots.begin(), chatSlots.end(),
                            [this](const ChatSlot &slot) { return slot.id == *selectedSlotID; });
  // An id that matches no slot, for instance after the list was replaced, gives the same answer as
  // no selection.
  if (found == chatSlots.end())
    return std::nullopt;
  return *found;
}

// With nothing selected the first comparison is false, since an empty optional equals no number.
// All slots with the id are searched, so this can be true while selectedChatSlot returns an
// unassigned placeholder that comes first.
bool ControllerSnapshot::isSelectedSlot(std::int64_t slotID) const {
  return selectedSlotID == slotID && std::any_of(chatSlots.begin(), chatSlots.end(), [slotID](const ChatSlot &slot) {
           return slot.id == slotID && slot.status != ChatStatus::unassigned;
         });
}

std::optional<ComposerControl> ControllerSnapshot::focusedComposerControl() const {
  // The size is made signed so that a negative index compares properly, and the check comes before
  // the cast below, which would turn -1 into a huge position.
  if (composerFocusIndex < 0 || composerFocusIndex >= static_cast<std::int64_t>(composerControls.size()))
    return std::nullopt;
  return composerControls[static_cast<std::size_t>(composerFocusIndex)];
}

std::optional<ComposerOption> ControllerSnapshot::highlightedComposerOption() const {
  if (!isComposerMenuOpen || !composerMenuOptionIndex)
    return std::nullopt;
  // Going through the focused control means a bad focus index also leaves nothing highlighted.
  auto control = focusedComposerControl();
  // The missing control is tested first because the last comparison reads its options. With no
  // options, index 0 already fails, as 0 >= 0.
  if (!control || *composerMenuOptionIndex < 0 ||
      *composerMenuOptionIndex >= static_cast<std::int64_t>(control->options.size()))
    return std::nullopt;
  return control->options[static_cast<std::size_t>(*composerMenuOptionIndex)];
}

} // namespace vesk::controller

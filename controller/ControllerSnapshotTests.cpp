// The controller's whole state and the values derived from it.

#include <gtest/gtest.h>

#include "controller/ControllerSnapshot.h"

namespace vesk::controller {
namespace {

// Exposes the slots, the selection and the composer fields, and fixes the rest of the fifteen
// required arguments. The ten with defaults are left out on purpose, so the first test can check
// what they become.
ControllerSnapshot snapshotWith(std::vector<ChatSlot> slots, std::optional<std::int64_t> selected,
                                std::vector<ComposerControl> controls = {}, std::int64_t focus = 0,
                                bool menuOpen = false, std::optional<std::int64_t> option = std::nullopt) {
  return ControllerSnapshot(std::nullopt, std::move(slots), selected, false, MicrophonePhase::idle,
                            std::move(controls), focus, menuOpen, option, ReasoningEffort::standardEfforts(),
                            ReasoningEffort::medium(), ControllerPreferences::defaultPreferences(), false,
                            std::nullopt, ConnectionCapability::standalone);
}

TEST(ControllerSnapshot, ANewSnapshotStartsFromTheInitialValues) {
  auto snapshot = snapshotWith({}, std::nullopt);
  EXPECT_TRUE(snapshot.hasNoActiveClient());
  EXPECT_EQ(snapshot.hostState, HostConnectionState::initial());
  // One expectation covers four optionals; if it fails, the output does not tell which of them was
  // set.
  EXPECT_FALSE(snapshot.macProfile || snapshot.codexProfile || snapshot.claudeProfile || snapshot.clientTaskPreview);
  // The assets are not a constructor argument, so this also checks the member's own empty start.
  EXPECT_TRUE(snapshot.clientManifests.empty() && snapshot.clientStates.empty() && snapshot.clientAssets.empty());
  EXPECT_FALSE(snapshot.dictation);
  EXPECT_EQ(snapshot.clientConfiguration, ControllerClientConfiguration::defaultConfiguration());
  // The label and the capability below come from ControllerClientPresentation::local(), the
  // default for that argument.
  EXPECT_EQ(snapshot.presentation.connection.label, "Local");
  EXPECT_EQ(snapshot.presentation.capabilities, std::set{domain::ControllerCapability::demo});
  EXPECT_EQ(snapshot.detailState, ControllerClientDetailState{ControllerClientDetailStateLocal{}});
  EXPECT_TRUE(snapshot.keySlots().empty());
}

// Two slots share id 3, the unassigned placeholder first and a real chat second, which is where
// the two lookups part ways.
TEST(ControllerSnapshot, TheSelectedSlotIsTheFirstWithItsIdAndCountsOnlyWithAChat) {
  auto placeholder = ChatSlot::unassigned(3);
  ChatSlot chat{3, "Second", "", ChatStatus::idle, false, 1};
  auto snapshot = snapshotWith({placeholder, chat}, 3);
  // The first match wins even though it holds no chat.
  EXPECT_EQ(snapshot.selectedChatSlot(), placeholder);
  EXPECT_TRUE(snapshot.isSelectedSlot(3)) << "the second slot of id 3 holds a chat";
  auto onlyPlaceholder = snapshotWith({placeholder}, 3);
  EXPECT_EQ(onlyPlaceholder.selectedChatSlot(), placeholder);
  // With the chat gone, the id is still selected and the slot still found, but it does not count
  // because its status is unassigned.
  EXPECT_FALSE(onlyPlaceholder.isSelectedSlot(3));
  // Nothing has id 4, so a selection that points nowhere gives no slot.
  EXPECT_FALSE(snapshotWith({chat}, 4).selectedChatSlot());
  // The slot exists and holds a chat, but without a selection that is not enough.
  EXPECT_FALSE(snapshotWith({chat}, std::nullopt).isSelectedSlot(3));
}

TEST(ControllerSnapshot, TheFocusedControlAndHighlightedOptionNeedValidIndexes) {
  // The first control has two options, so 0 and 1 are valid there. The second has none, so even
  // option 0 is out of range.
  const std::vector<ComposerControl> controls = {{"model", "Model", "cpu", {{"a", "A"}, {"b", "B"}}},
                                                 {"empty", "Empty", "circle", {}}};
  // The last two fields are the ids expected back, with nullopt for no result. The rows test each
  // limit from both sides: option 1 is found and 2 is not, and focus fails at -1 and at 2, the
  // number of controls. A closed menu or a bad option still leaves the control focused, while a
  // bad focus loses both.
  struct Case {
    const char *name;
    std::int64_t focus;
    bool open;
    std::optional<std::int64_t> option;
    std::optional<std::string> control;
    std::optional<std::string> highlighted;
  };
  const std::vector<Case> cases = {
      {"open on the second option", 0, true, 1, "model", "b"},
      {"closed", 0, false, 1, "model", std::nullopt},
      {"no option index", 0, true, std::nullopt, "model", std::nullopt},
      {"option past the end", 0, true, 2, "model", std::nullopt},
      {"negative option", 0, true, -1, "model", std::nullopt},
      {"a control without options", 1, true, 0, "empty", std::nullopt},
      {"focus -1", -1, true, 0, std::nullopt, std::nullopt},
      {"focus at the count", 2, true, 0, std::nullopt, std::nullopt},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    auto snapshot = snapshotWith({}, std::nullopt, controls, test.focus, test.open, test.option);
    auto focused = snapshot.focusedComposerControl();
    // The optional is tested before its id is read, so a missing control becomes nullopt and can
    // be compared with the expected value directly.
    EXPECT_EQ(focused ? std::optional(focused->id) : std::nullopt, test.control);
    auto highlighted = snapshot.highlightedComposerOption();
    EXPECT_EQ(highlighted ? std::optional(highlighted->id) : std::nullopt, test.highlighted);
  }
}

TEST(ControllerEvent, ComparesByCaseAndValues) {
  using domain::ControlInput;
  // The variant holds a struct that holds another choice of cases, so equality has to pass through
  // each layer down to the two coordinates.
  ControllerEvent move = ControllerEventControlInput{domain::ControlID::joystick0,
                                                     ControlInput{ControlInput::JoystickMove{1, 2}}};
  EXPECT_EQ(move, (ControllerEvent{ControllerEventControlInput{domain::ControlID::joystick0,
                                                               ControlInput{ControlInput::JoystickMove{1, 2}}}}));
  // Only the second coordinate differs, 3 instead of 2, and that alone must make the events
  // unequal.
  EXPECT_NE(move, (ControllerEvent{ControllerEventControlInput{domain::ControlID::joystick0,
                                                               ControlInput{ControlInput::JoystickMove{1, 3}}}}));
  // Both hold the same text, so only the case tells them apart.
  EXPECT_NE((ControllerEvent{ControllerEventSelectHost{"A"}}), (ControllerEvent{ControllerEventForgetHost{"A"}}));
  EXPECT_EQ((ControllerEvent{ControllerEventApprove{}}), (ControllerEvent{ControllerEventApprove{}}));
  // Neither case has any values, so the difference can come from nothing but the alternative held.
  EXPECT_NE((ControllerEvent{ControllerEventApprove{}}), (ControllerEvent{ControllerEventDecline{}}));
}

} // namespace
} // namespace vesk::controller

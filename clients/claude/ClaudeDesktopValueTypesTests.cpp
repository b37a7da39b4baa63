/*
 * Checks the equality of the composer values and the two forms of an open navigation session.
 * Simulated elements stand in for the popup, the slider and the menu row, so no running
 * application is needed.
 */
#include "clients/claude/ClaudeDesktopValueTypes.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/simulated/SimulatedElement.h"

namespace {

using namespace vesk;
using clients::ClaudeComposerTarget;
using clients::ClaudeDesktopComposerState;
using clients::ClaudeMenuOption;
using clients::ClaudeOpenNavigationSession;

// Starts from a state with every field filled and changes one field at a time. A field added to
// the struct needs its own entry in the list, or its part in the comparison goes untested.
TEST(ClaudeDesktopValueTypes, ComposerStatesAreEqualOnlyWhenAllSevenFieldsAre) {
  const ClaudeDesktopComposerState state{"Opus 4.5", "High", "Ask permissions", false,
                                         {"Opus 4.5", "Sonnet 4.5"}, {"Low", "High"}, {"Ask permissions"}};
  EXPECT_EQ(state, state);
  // The change to effortTitles only swaps the two titles, which shows that their order counts.
  const std::vector<std::function<void(ClaudeDesktopComposerState &)>> changes{
      [](auto &s) { s.modelTitle = "Sonnet 4.5"; },
      [](auto &s) { s.effortTitle.reset(); },
      [](auto &s) { s.permissionTitle.reset(); },
      [](auto &s) { s.isFastModeEnabled = true; },
      [](auto &s) { s.modelTitles.pop_back(); },
      [](auto &s) { s.effortTitles = {"High", "Low"}; },
      [](auto &s) { s.permissionTitles.clear(); },
  };
  for (std::size_t index = 0; index < changes.size(); ++index) {
    SCOPED_TRACE(index);
    // A fresh copy each round, so that an inequality can come from this one change alone.
    auto changed = state;
    changes[index](changed);
    EXPECT_NE(changed, state);
  }
}

// The targets compared are made separately, so the equality is one of content and not of identity.
TEST(ClaudeDesktopValueTypes, TwoNewTaskTargetsAreEqualAndSessionTargetsByTheirIds) {
  EXPECT_EQ(ClaudeComposerTarget::newTask(), ClaudeComposerTarget::newTask());
  EXPECT_EQ(ClaudeComposerTarget::session("local_1"), ClaudeComposerTarget::session("local_1"));
  EXPECT_NE(ClaudeComposerTarget::session("local_1"), ClaudeComposerTarget::session("local_2"));
  EXPECT_NE(ClaudeComposerTarget::session(""), ClaudeComposerTarget::newTask());
  EXPECT_TRUE(ClaudeComposerTarget::newTask().isNewTask());
  EXPECT_EQ(ClaudeComposerTarget::session("local_1").sessionID(), "local_1");
}

TEST(ClaudeDesktopValueTypes, ANavigationSessionHoldsASliderOrOptionsNeverBoth) {
  auto popup = platform::simulatedElement("AXPopUpButton");
  auto slider = platform::simulatedElement("AXSlider");
  auto row = platform::simulatedElement("AXRow");

  auto effort = ClaudeOpenNavigationSession::effortSlider("reasoning", ClaudeComposerTarget::newTask(), "Effort",
                                                          popup->reference(), slider->reference());
  EXPECT_EQ(effort.slider(), slider->reference());
  EXPECT_TRUE(effort.options().empty());

  // The control may be missing: a menu is still a full session without its popup button.
  auto model = ClaudeOpenNavigationSession::menu("model", ClaudeComposerTarget::session("local_1"), "Model",
                                                 std::nullopt, {ClaudeMenuOption{"Opus", row->reference(), true}});
  EXPECT_FALSE(model.slider());
  EXPECT_FALSE(model.control());
  ASSERT_EQ(model.options().size(), 1u);
  // Elements compare by the interface element they name.
  EXPECT_EQ(model.options()[0].element, platform::AccessibilityElement(row));
  EXPECT_EQ(model.composerTarget(), ClaudeComposerTarget::session("local_1"));
}

} // namespace

// The composer actions on the real bridge over the fake ChatGPT window:
// what reaches the application's process (the simulated event log) and
// what the service publishes and answers.

#include <gtest/gtest.h>

#include "clients/codex/testing/CodexDictationTestSupport.h"

namespace {

using namespace vesk::clients;
using vesk::clients::codex::testing::CodexDictationFixture;
using vesk::clients::chatgpt::testing::FakeChatGPTComposer;
using vesk::domain::CodexActionFailure;
using Keys = std::vector<std::pair<std::uint16_t, bool>>;

// Adds two controls to the fake composer, a menu and then a button. The initialisers run after the
// base is built, so the composer exists by then. The navigation test relies on a step of 1
// reaching the button and a step of -1 going back to the menu.
struct ComposerActions : CodexDictationFixture {
  vesk::platform::SimulatedElementRef reasoning = composer.addMenu({"Low", "Medium", "High"});
  vesk::platform::SimulatedElementRef permissions = composer.addButton("Permissions");

  // The processes the posted key-downs went to.
  std::vector<pid_t> keyTargets() const {
    // An event posted without a process counts as 0, which keeps it in the list and makes a
    // comparison with the window's process fail.
    std::vector<pid_t> targets;
    for (const auto &posted : desktop.postedEvents())
      if (const auto *key = std::get_if<vesk::platform::KeyboardEvent>(&posted.event.body); key && key->keyDown)
        targets.push_back(posted.process.value_or(0));
    return targets;
  }
};

// Takes submit through three states in one fixture: no target, a target with another application
// in front, and a target with Codex in front. Only the last may post a key.
TEST(CodexComposerActions, SubmitPostsPlainReturnToTheCodexProcessOnlyWithATargetInFront) {
  ComposerActions fixture;
  // No draft and no selection: nothing to send to.
  auto nothing = fixture.run(vesk::domain::CodexActionSubmitComposer{});
  EXPECT_EQ(nothing.failure, CodexActionFailure::threadUnavailable);

  // Opening a new task gives the submit a target, the new draft, which the acceptance at the end
  // names.
  ASSERT_TRUE(fixture.run(vesk::domain::CodexActionOpenNewTask{}).success);
  // These ids are expected back in the acceptance, which keeps the threads known at the time of
  // the send.
  fixture.service->setKnownThreadIDsForTesting({"t0", "t1"});
  fixture.putOtherApplicationInFront();
  auto background = fixture.run(vesk::domain::CodexActionSubmitComposer{});
  EXPECT_EQ(background.failure, CodexActionFailure::shortcutVerificationFailed);
  EXPECT_EQ(background.message, "Open Codex with the composer visible before pressing Send");
  EXPECT_TRUE(fixture.keyDowns().empty());
  // A refused submit must not leave the service waiting for a message that was never sent.
  EXPECT_FALSE(fixture.service->pendingForegroundSubmissionAcceptance());

  // Without the override Codex counts as frontmost again; the draft from before is still the
  // target.
  fixture.frontmostOverride.reset();
  fixture.composer.setText("Fix the build");
  auto sent = fixture.run(vesk::domain::CodexActionSubmitComposer{});
  ASSERT_TRUE(sent.success) << sent.message;
  EXPECT_EQ(sent.message, "Send requested in the visible Codex composer");
  EXPECT_EQ(fixture.keyDowns(), (Keys{{36, false}}));
  // The key goes to the window's own process, so no other application can receive it.
  EXPECT_EQ(fixture.keyTargets(), std::vector<pid_t>{fixture.window.processIdentifier()});
  EXPECT_EQ(fixture.composer.sent(), (std::vector<vesk::clients::chatgpt::testing::FakeComposerSend>{{"Fix the build", false}}));
  EXPECT_EQ(fixture.bridge->lastInspectionDetail(), "Posted the composer submit shortcut to the frontmost Codex process");
  auto acceptance = fixture.service->pendingForegroundSubmissionAcceptance();
  ASSERT_TRUE(acceptance);
  EXPECT_EQ(acceptance->first, CodexMessageTarget(CodexMessageTargetNewDraft{}));
  EXPECT_EQ(acceptance->second, (std::set<std::string>{"t0", "t1"}));
}

TEST(CodexComposerActions, SubmitToASelectedThreadWhoseProcessVanishedIsTheBareVerificationFailure) {
  ComposerActions fixture;
  ASSERT_TRUE(fixture.select(1).success);
  // The thread stays selected while the process is gone, so the failure comes from the process and
  // not from a missing target.
  fixture.running = false;
  auto vanished = fixture.run(vesk::domain::CodexActionSubmitComposer{});
  EXPECT_EQ(vanished.failure, CodexActionFailure::shortcutVerificationFailed);
  // Here the answer is the failure's default text, unlike the advice to open Codex given when
  // another application is in front.
  EXPECT_EQ(vanished.message, CodexDictationFixture::defaultMessage(CodexActionFailure::shortcutVerificationFailed));
  EXPECT_TRUE(fixture.keyDowns().empty());
  EXPECT_FALSE(fixture.service->pendingForegroundSubmissionAcceptance());

  fixture.running = true;
  // No second select is needed: the selection survived the failure, and the acceptance names that
  // thread with its title.
  ASSERT_TRUE(fixture.run(vesk::domain::CodexActionSubmitComposer{}).success);
  auto acceptance = fixture.service->pendingForegroundSubmissionAcceptance();
  ASSERT_TRUE(acceptance);
  EXPECT_EQ(acceptance->first, CodexMessageTarget(CodexMessageTargetExisting{"t1", "Task 1"}));
}

TEST(CodexComposerActions, NavigationAnswersWithTheControlAndPublishesIt) {
  ComposerActions fixture;
  // A step of 0 has no direction and is refused before the bridge is asked, as the count of
  // navigations shows.
  auto still = fixture.run(vesk::domain::CodexActionNavigateComposer{0});
  EXPECT_EQ(still.failure, CodexActionFailure::composerNavigationUnavailable);
  EXPECT_EQ(still.message, "Open Codex with a visible composer");
  EXPECT_EQ(fixture.bridgeComposer->navigations, 0);
  EXPECT_FALSE(fixture.service->snapshot().composerNavigation);

  auto moved = fixture.run(vesk::domain::CodexActionNavigateComposer{1});
  ASSERT_TRUE(moved.success) << moved.message;
  EXPECT_EQ(moved.message, "Composer: Permissions");
  ASSERT_TRUE(fixture.service->snapshot().composerNavigation);
  EXPECT_EQ(fixture.service->snapshot().composerNavigation->targetID, "permissions");
  // The answer carries the state after the move, so its control must equal the published one.
  ASSERT_TRUE(moved.resultingState);
  EXPECT_EQ(moved.resultingState->composerNavigation, fixture.service->snapshot().composerNavigation);

  auto pressed = fixture.run(vesk::domain::CodexActionActivateComposerControl{});
  EXPECT_EQ(pressed.message, "Selected Permissions");

  // Back on the menu, activating opens it instead of selecting, and the message names it "Low",
  // after its first entry.
  ASSERT_TRUE(fixture.run(vesk::domain::CodexActionNavigateComposer{-1}).success);
  auto opened = fixture.run(vesk::domain::CodexActionActivateComposerControl{});
  EXPECT_EQ(opened.message, "Opened Low");
  EXPECT_TRUE(FakeChatGPTComposer::isMenuOpen(fixture.reasoning));

  auto closed = fixture.run(vesk::domain::CodexActionCancelComposerControl{});
  EXPECT_EQ(closed.message, "Closed Low");
  // Closing the menu keeps the control published and changes only its open flag.
  EXPECT_FALSE(fixture.service->snapshot().composerNavigation->isMenuOpen);
}

TEST(CodexComposerActions, AMenuThatStaysOpenIsReportedAndStillPublished) {
  ComposerActions fixture;
  fixture.composer.openMenu(fixture.reasoning);
  auto requestID = vesk::core::Uuid::random();
  // Calls the service directly so that the test can step in before the action has finished.
  fixture.service->handle(vesk::domain::CodexActionCancelComposerControl{}, requestID);
  fixture.main.runUntilIdle();
  // The application reopens the menu while the bridge lets it settle.
  ASSERT_FALSE(FakeChatGPTComposer::isMenuOpen(fixture.reasoning));
  // The assertion above shows that the close did work at first. Reopening during the wait makes
  // the bridge find the menu open when it looks again.
  fixture.composer.openMenu(fixture.reasoning);
  fixture.settle();
  ASSERT_EQ(fixture.results.size(), 1u);
  EXPECT_EQ(fixture.results.back().message, "Could not close Low");
  ASSERT_TRUE(fixture.service->snapshot().composerNavigation);
  // The failed close is still published, so controllers see the menu as it really stands.
  EXPECT_TRUE(fixture.service->snapshot().composerNavigation->isMenuOpen);
}

TEST(CodexComposerActions, BridgeErrorsMapToTrustOrUnavailableAndPublishNothing) {
  struct Case {
    const char *name;
    bool trusted;
    CodexActionFailure failure;
  };
  for (const auto &c : std::vector<Case>{{"untrusted", false, CodexActionFailure::accessibilityDenied},
                                         {"background", true, CodexActionFailure::composerNavigationUnavailable}}) {
    SCOPED_TRACE(c.name);
    ComposerActions fixture;
    fixture.trusted = c.trusted;
    // In the untrusted case Codex stays in front, so each case has a single cause for its failure.
    if (c.trusted)
      fixture.putOtherApplicationInFront();
    // Counted after the setup, so that only what the three actions publish could change it.
    std::size_t before = fixture.published.size();
    for (vesk::domain::CodexAction action :
         std::vector<vesk::domain::CodexAction>{vesk::domain::CodexActionNavigateComposer{1},
                                                vesk::domain::CodexActionActivateComposerControl{},
                                                vesk::domain::CodexActionCancelComposerControl{}}) {
      auto failed = fixture.run(action);
      EXPECT_FALSE(failed.success);
      EXPECT_EQ(failed.failure, c.failure);
    }
    EXPECT_EQ(fixture.published.size(), before);
    EXPECT_TRUE(fixture.keyDowns().empty());
  }
}

} // namespace

// The Claude service as the dictation service's way into Claude Desktop:
// freezing the composer a dictation goes to, pasting the transcript there
// and sending it, on the fake Claude Desktop with real session files.

#include "clients/claude/ClaudeDesktopIntegrationService.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/testing/ClaudeServiceOnFake.h"

namespace {

using namespace vesk;
using clients::ClaudeDesktopIntegrationService;
using clients::claude::testing::ClaudeServiceOnFake;
using clients::claude::testing::FakeClaudeKey;
using dictation::ClaudeComposerTarget;
using dictation::ClaudeDictationTarget;
using domain::DictationActionFailure;

// A service built on the fake desktop, whose main queue moves only when a test runs it. By default
// it has already looked at Claude once; passing false for inspected leaves it in the state before
// that first look.
struct ClaudeDictationRoad {
  explicit ClaudeDictationRoad(bool withControls = false, bool inspected = true) {
    // The controls are switched on before set.dependencies() is called, so they are in place when
    // the service is made.
    if (withControls)
      set.useControls();
    service = ClaudeDesktopIntegrationService::make(set.defaults, set.environment(), set.dependencies());
    // The callback holds the road's address and writes into results, so the road must not be moved
    // or copied while the service can still report.
    service->onActionResult = [this](const domain::ClaudeActionResult &result) { results.push_back(result); };
    if (inspected)
      refresh();
  }
  ~ClaudeDictationRoad() {
    // The order matters: the service is stopped, then the road's reference is dropped, and then
    // whatever is still queued on the main queue runs while set and results are alive for it.
    service->stop();
    service.reset();
    set.main.runUntilIdle();
  }

  // The queue is drained before returning, so a test can read the refreshed snapshot on its next
  // line.
  void refresh() {
    service->refresh();
    set.main.runUntilIdle();
  }

  // Runs the operation to its end on virtual time; its result, or none
  // when it never ended.
  template <class T>
  std::optional<core::TaskResult<T>> finish(core::Task<T> task) {
    std::optional<core::TaskResult<T>> ended;
    core::start(set.main, std::move(task), [&](core::TaskResult<T> result) { ended = std::move(result); });
    set.runUntil([&] { return ended.has_value(); });
    return ended;
  }

  // The operation's dictation result; a failure of the task itself fails
  // the test.
  template <class T>
  dictation::ClaudeDictationResult<T> answer(core::Task<dictation::ClaudeDictationResult<T>> task) {
    auto ended = finish(std::move(task));
    // Two layers are checked here: an empty optional means the task never ended, and a false
    // TaskResult means the task itself failed. The dictation result inside may still be a refusal,
    // which goes back to the test to judge.
    if (!ended || !*ended) {
      ADD_FAILURE() << "the operation did not end with an answer";
      // A failed result is still returned, so the caller's own assertion stops the test instead of
      // a missing value being dereferenced.
      return core::Unexpected(domain::DictationActionError(DictationActionFailure::internalFailure));
    }
    return std::move(**ended);
  }

  bool inFront() {
    const auto front = set.desktop.frontmostApplication();
    return front && front->bundleIdentifier == "com.anthropic.claudefordesktop";
  }
  // Gives a test a known starting point: if inFront() holds afterwards, something must have
  // brought Claude forward since.
  void otherApplicationInFront() {
    auto &other = set.desktop.launch("com.example.editor", "Editor");
    set.desktop.bringToFront(other.processIdentifier());
  }

  // Declared before service and therefore destroyed after it, since the service is built from its
  // defaults, environment and dependencies.
  ClaudeServiceOnFake set;
  std::shared_ptr<ClaudeDesktopIntegrationService> service;
  std::vector<domain::ClaudeActionResult> results;
};

TEST(ClaudeDictation, ACaptureFreezesTheComposerShownAndBringsClaudeForward) {
  struct Case {
    const char *story;
    bool newTaskShown;
    ClaudeDictationTarget expected;
  };
  // The mapping revision cannot be written down in advance, so the 0 is replaced inside the loop
  // by the one the service reports.
  const Case cases[] = {
      {"a task on screen", false, {ClaudeComposerTarget::session("local_a"), "Fix the build", 0}},
      {"the new task's composer", true, {ClaudeComposerTarget::newTask(), "New Claude task", 0}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    ClaudeDictationRoad road;
    if (entry.newTaskShown)
      road.set.composer->showNewTask();
    // The road has refreshed once while being made, but the new task may have been shown after
    // that, so the snapshot has to be brought up to date.
    road.refresh();
    road.otherApplicationInFront();
    auto expected = entry.expected;
    // Read before the capture, so the comparison below also shows that the target carries the
    // revision of this snapshot. The check against 0 keeps a revision that was never set from
    // passing as a match.
    expected.mappingRevision = road.service->snapshot().mappingRevision;
    ASSERT_NE(expected.mappingRevision, 0u);

    auto target = road.answer(road.service->captureDictationTarget());
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_EQ(*target, expected);
    EXPECT_TRUE(road.inFront());
    // For a new task this asks with no session, which counts as selected while no task is.
    EXPECT_EQ(road.service->isSelectedSession(target->composerTarget.sessionID()), true);
  }
}

TEST(ClaudeDictation, ACaptureWaitsForTheActionsQueuedBeforeIt) {
  ClaudeDictationRoad road(true);
  // The delay keeps the new task's action unfinished when the capture is requested; the check of
  // actionTail() makes sure that something really is queued to wait for.
  road.set.controls->setNewTaskDelay(std::chrono::milliseconds(300));
  road.service->perform(domain::ClaudeActionOpenNewTask{}, core::Uuid::random());
  ASSERT_TRUE(road.service->actionTail());

  auto target = road.answer(road.service->captureDictationTarget());
  ASSERT_TRUE(target) << target.error().message();
  ASSERT_EQ(road.results.size(), 1u);
  EXPECT_TRUE(road.results[0].success) << road.results[0].message;
  // Frozen on the snapshot after the new task opened, not on the task shown
  // when the capture was asked for.
  EXPECT_EQ(target->composerTarget, ClaudeComposerTarget::newTask());
  EXPECT_EQ(target->title, "New Claude task");
}

TEST(ClaudeDictation, ACaptureWhileClaudeIsUnavailableBringsNothingForward) {
  // Before its first look the service knows Claude Desktop as unavailable.
  ClaudeDictationRoad road(false, false);
  road.otherApplicationInFront();
  ASSERT_EQ(road.service->snapshot().service.phase, domain::ClaudeServicePhase::unavailable);

  auto target = road.answer(road.service->captureDictationTarget());
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().kind, DictationActionFailure::unavailable);
  // The editor was put in front above, so finding it still there shows that the refused capture
  // did not activate Claude.
  EXPECT_FALSE(road.inFront());
}

TEST(ClaudeDictation, ASubmissionSendsOnlyWhileTheFrozenTargetIsStillSelected) {
  ClaudeDictationRoad road;
  auto target = road.answer(road.service->captureDictationTarget());
  ASSERT_TRUE(target);
  // The rest of the test depends on local_a being the frozen target, so that moving to local_b is
  // a real change.
  ASSERT_EQ(target->composerTarget, ClaudeComposerTarget::session("local_a"));

  // The user moved to another task meanwhile.
  road.set.composer->showTask("local_b");
  // The submission is judged by the selection in the service's snapshot, which follows the
  // composer after a refresh.
  road.refresh();
  ASSERT_EQ(road.service->snapshot().selectedSessionID, "local_b");
  auto moved = road.answer(road.service->submitDictationTranscript(target->composerTarget));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, DictationActionFailure::targetChanged);
  // No key at all arrived, so the refusal came before anything was sent to Claude.
  EXPECT_TRUE(road.set.claude.receivedKeys().empty());

  // A frozen new task's composer is sent while no task is selected.
  road.set.composer->showNewTask();
  road.refresh();
  ASSERT_EQ(road.service->snapshot().selectedSessionID, std::nullopt);
  auto sent = road.answer(road.service->submitDictationTranscript(ClaudeComposerTarget::newTask()));
  EXPECT_TRUE(sent) << sent.error().message();
  // The list holds the keys of the whole test, so its single entry shows both that this submission
  // was sent once and that the refused one added nothing.
  EXPECT_EQ(road.set.claude.receivedKeys(), (std::vector<FakeClaudeKey>{FakeClaudeKey{36, 0}}));
}

TEST(ClaudeDictation, TheSelectedSessionTestComparesWithTheSnapshotsSelection) {
  ClaudeDictationRoad road;
  EXPECT_TRUE(road.service->isSelectedSession("local_a"));
  EXPECT_FALSE(road.service->isSelectedSession("local_b"));
  // No session stands for the new task's composer. It is therefore refused while local_a is
  // selected and accepted after showNewTask() and a refresh, when the two answers swap.
  EXPECT_FALSE(road.service->isSelectedSession(std::nullopt));
  road.set.composer->showNewTask();
  road.refresh();
  EXPECT_TRUE(road.service->isSelectedSession(std::nullopt));
  EXPECT_FALSE(road.service->isSelectedSession("local_a"));
}

TEST(ClaudeDictation, AnInsertionPastesTheTrimmedTranscriptIntoTheComposerInFrontOnly) {
  ClaudeDictationRoad road;
  // White space goes from both ends, the newline included, while the spaces between the words
  // stay. The text reported as expected and the text in the composer must agree.
  auto prepared = road.answer(road.service->insertDictationTranscript("  fix the flaky test \n"));
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->expectedComposerText, "fix the flaky test");
  EXPECT_TRUE(prepared->isVerified);
  EXPECT_EQ(road.set.composer->text(), "fix the flaky test");

  // Claude Desktop is not brought forward for it.
  road.otherApplicationInFront();
  auto behind = road.answer(road.service->insertDictationTranscript("more"));
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().kind, DictationActionFailure::composerUnavailable);
  EXPECT_FALSE(road.inFront());
}

TEST(ClaudeDictation, RefusalsOfTheBridgeReachTheDictationServiceAsItsFailures) {
  ClaudeDictationRoad road;
  // Text of white space alone trims to nothing. It is tried while accessibility is still granted,
  // so its failure cannot be confused with the denial tested next.
  auto blank = road.answer(road.service->insertDictationTranscript(" \n\t"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind, DictationActionFailure::noPendingTranscript);

  // Replaced after the service was made, so the denial takes effect for calls on a service already
  // running. Both the paste and the submission must report it.
  road.set.bridge->accessibilityTrusted = [] { return false; };
  auto pasted = road.answer(road.service->insertDictationTranscript("hello"));
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().kind, DictationActionFailure::accessibilityDenied);
  auto submitted = road.answer(road.service->submitDictationTranscript(ClaudeComposerTarget::session("local_a")));
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().kind, DictationActionFailure::accessibilityDenied);
  // Neither refused operation may leave a trace: no key received and no text in the composer.
  EXPECT_TRUE(road.set.claude.receivedKeys().empty());
  EXPECT_EQ(road.set.composer->text(), "");
}

TEST(ClaudeDictation, BridgeErrorsMapToDictationFailures) {
  using K = clients::ClaudeDesktopControlFailure;
  using D = DictationActionFailure;
  // Lists all ten bridge kinds. Four have a dictation failure that fits them, and the other six
  // become internalFailure. The loop checks just what is listed, so a new kind needs a row here.
  const std::pair<K, D> mapped[] = {
      {K::desktopMissing, D::internalFailure},
      {K::accessibilityDenied, D::accessibilityDenied},
      {K::sessionUnavailable, D::targetChanged},
      {K::composerUnavailable, D::composerUnavailable},
      {K::composerNavigationUnavailable, D::internalFailure},
      {K::noApprovalRequest, D::internalFailure},
      {K::fastModeRequiresUsageCredits, D::internalFailure},
      {K::fastToggleUnavailable, D::internalFailure},
      {K::voiceChatUnavailable, D::internalFailure},
      {K::actionFailed, D::submissionUnverified},
  };
  for (const auto &[bridgeKind, failure] : mapped) {
    const auto error = ClaudeDesktopIntegrationService::dictationError(clients::ClaudeDesktopBridgeError(bridgeKind));
    EXPECT_EQ(error.kind, failure) << clients::describe(bridgeKind);
    // The detail keeps the bridge's sentence, which is what still tells apart the six kinds that
    // share internalFailure.
    EXPECT_EQ(error.detail, std::string(clients::describe(bridgeKind)));
  }
  // A launch failure passed on keeps the system's words.
  const auto launch = ClaudeDesktopIntegrationService::dictationError(
      clients::ClaudeDesktopBridgeError(platform::WorkspaceError(platform::WorkspaceFailure::openFailed, "busy")));
  EXPECT_EQ(launch.kind, D::internalFailure);
  // Searches for the word instead of comparing the whole detail, so text around the system's words
  // is allowed.
  EXPECT_NE(launch.detail.find("busy"), std::string::npos) << launch.detail;
}

} // namespace

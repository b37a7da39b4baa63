// Voice chat against the fake new-chat page, with the search reports read
// back from a real diagnostics journal.

#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/testing/FakeClaudeDesktop.h"
#include "clients/claude/testing/FakeClaudeVoicePage.h"
#include "core/JsonCoding.h"
#include "core/Uuid.h"
#include "observability/ObservabilityCenter.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using clients::ClaudeDesktopAccessibilityBridge;
using clients::ClaudeDesktopControlFailure;
using clients::ClaudeDesktopResult;
using clients::claude::testing::FakeClaudeDesktop;
using clients::claude::testing::FakeClaudeKey;
using clients::claude::testing::FakeClaudeVoicePage;
using observability::ObservabilityEvent;
using std::chrono::milliseconds;

// One voice search report as the journal holds it.
struct VoiceReport {
  std::string selectorID;
  std::string outcome;
  bool succeeded = false;
  std::int64_t attempts = 0;
  friend bool operator==(const VoiceReport &, const VoiceReport &) = default;
};

core::Task<ClaudeDesktopResult<void>> voiceStarterFailing(ClaudeDesktopControlFailure kind) {
  co_return core::fail(kind);
}

std::ostream &operator<<(std::ostream &stream, const VoiceReport &report) {
  return stream << report.selectorID << " " << report.outcome << (report.succeeded ? " succeeded" : " failed")
                << " attempts " << report.attempts;
}

class ClaudeVoiceChatTest : public ::testing::Test {
protected:
  ClaudeVoiceChatTest() {
    observability::ObservabilityCenter::setShared(center);
    claude.launch();
    claude.bringToFront();
    voicePage = std::make_unique<FakeClaudeVoicePage>(claude, main);
  }
  ~ClaudeVoiceChatTest() override { observability::ObservabilityCenter::setShared(nullptr); }

  struct Ended {
    ClaudeDesktopResult<void> result;
    core::Nanoseconds elapsed{};
  };

  // Runs the command to its end on virtual time, a millisecond at a time.
  Ended toggle() {
    std::optional<core::TaskResult<ClaudeDesktopResult<void>>> result;
    const core::Instant started = main.now();
    core::Instant ended{};
    core::start(main, bridge.toggleVoiceChat(trace), [&](core::TaskResult<ClaudeDesktopResult<void>> outcome) {
      result = std::move(outcome);
      ended = main.now();
    });
    main.runUntilIdle();
    for (int step = 0; step < 10'000 && !result; ++step)
      main.advance(milliseconds(1));
    if (!result || !*result) {
      ADD_FAILURE() << "the voice command did not end with a value";
      std::abort();
    }
    return Ended{std::move(**result), ended - started};
  }

  static std::optional<ClaudeDesktopControlFailure> failure(const ClaudeDesktopResult<void> &result) {
    return result ? std::nullopt : result.error().kind();
  }

  // The voice reports the journal holds, in order, each checked to carry
  // the command's trace.
  std::vector<VoiceReport> voiceReports() {
    main.runUntilIdle();
    main.advance(milliseconds(100));
    main.runUntilIdle();
    std::vector<VoiceReport> reports;
    std::ifstream file(folder.path() / "host.jsonl");
    for (std::string line; std::getline(file, line);) {
      auto event = json::decode<ObservabilityEvent>(line);
      EXPECT_TRUE(event) << line;
      if (!event || !event->accessibilityMetrics)
        continue;
      const auto &metrics = *event->accessibilityMetrics;
      if (!metrics.selectorID.rawValue().starts_with("voice."))
        continue;
      EXPECT_TRUE(event->trace && event->trace->traceID == requestID) << line;
      reports.push_back(VoiceReport{metrics.selectorID.rawValue(), metrics.searchOutcome.rawValue(),
                                    event->outcome == observability::ObservabilityOutcome::succeeded &&
                                        event->severity == observability::ObservabilitySeverity::info,
                                    metrics.attempts});
    }
    return reports;
  }

  int escapesReceived() const {
    int count = 0;
    for (const FakeClaudeKey &key : claude.receivedKeys())
      if (key == FakeClaudeKey{53, 0})
        ++count;
    return count;
  }

  vesk::testing::TemporaryDirectory folder;
  vesk::testing::TemporaryDirectory applications;
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  std::shared_ptr<observability::ObservabilityCenter> center = std::make_shared<observability::ObservabilityCenter>(
      main, main, main.clock().wallClock(), std::make_shared<platform::SimulatedSystemLog>(), platform::BundleInfo(),
      observability::ObservabilityRole::host, folder.path() / "host.jsonl");
  FakeClaudeDesktop claude{desktop, applications.path()};
  automation::PasteSequence pastes{main, desktop, desktop};
  ClaudeDesktopAccessibilityBridge bridge{desktop, desktop, desktop, main, pastes};
  // Built once Claude Desktop runs, so that it takes its keys.
  std::unique_ptr<FakeClaudeVoicePage> voicePage;
  FakeClaudeVoicePage &page() { return *voicePage; }
  const core::Uuid requestID = *core::Uuid::parse("5D2C3B4A-1F0E-4D9C-8B7A-6F5E4D3C2B1A");
  const std::optional<observability::ObservabilityTraceContext> trace =
      observability::ObservabilityTraceContext(requestID, std::nullopt, std::nullopt, std::string("claude"));
};

TEST_F(ClaudeVoiceChatTest, AStartOpensTheNewChatSelectsChatAndPressesVoiceModeUntilItShows) {
  auto ended = toggle();
  EXPECT_TRUE(ended.result);
  EXPECT_EQ(claude.openedURLs(), std::vector<std::string>{"claude://claude.ai/new"});
  EXPECT_EQ(page().chatPresses(), 1);
  EXPECT_EQ(page().voicePresses(), 1);
  EXPECT_TRUE(page().isVoiceActive());
  EXPECT_TRUE(bridge.nextVoiceActionIsStop);
  EXPECT_EQ(voiceReports(), (std::vector<VoiceReport>{{"voice.chat", "matched", true, 1},
                                                      {"voice.chatSelected", "matched", true, 1},
                                                      {"voice.start", "matched", true, 1}}));

  // The next command stops with Escape, and the one after starts again.
  EXPECT_TRUE(toggle().result);
  EXPECT_EQ(escapesReceived(), 1);
  EXPECT_FALSE(page().isVoiceActive());
  EXPECT_FALSE(bridge.nextVoiceActionIsStop);
  EXPECT_TRUE(toggle().result);
  EXPECT_EQ(claude.openedURLs().size(), 2u);
}

TEST_F(ClaudeVoiceChatTest, ChatReadsSelectedFromABoolOrANumberElseItIsPressed) {
  struct Case {
    const char *story;
    platform::AccessibilityValue value;
    int presses;
  };
  const std::vector<Case> cases{
      {"true", platform::AccessibilityValue(true), 0},
      {"the number 1", platform::AccessibilityValue(1.0), 0},
      {"false", platform::AccessibilityValue(false), 1},
      {"the number 0", platform::AccessibilityValue(0.0), 1},
  };
  // A text value ("yes", "1") would read as selected too, but the lookup
  // joins "AXValue" into the button's label ("Chat yes"), so such a button
  // is never found by its label in the first place.
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    page().setChatValue(entry.value);
    const int before = page().chatPresses();
    bridge.nextVoiceActionIsStop = false;
    page().endVoice();
    EXPECT_TRUE(toggle().result);
    EXPECT_EQ(page().chatPresses() - before, entry.presses);
  }
  // Only the presses wait for the selection: two of the four starts.
  int selectedReports = 0;
  for (const auto &report : voiceReports())
    selectedReports += report.selectorID == "voice.chatSelected" ? 1 : 0;
  EXPECT_EQ(selectedReports, 2);
}

TEST_F(ClaudeVoiceChatTest, AFocusOutsideTheNewChatFindsNothingForTwoSecondsAndReportsNothing) {
  // The page opens, but the focus stays in the sidebar.
  page().show();
  page().focusOutsidePage();
  bridge.urlOpener = [](std::string_view) { return platform::URLOpening{}; };
  auto ended = toggle();
  EXPECT_EQ(failure(ended.result), ClaudeDesktopControlFailure::voiceChatUnavailable);
  EXPECT_GE(ended.elapsed, ClaudeDesktopAccessibilityBridge::chatModeWait);
  EXPECT_LT(ended.elapsed, ClaudeDesktopAccessibilityBridge::chatModeWait + milliseconds(50));
  EXPECT_EQ(page().chatPresses(), 0);
  EXPECT_TRUE(voiceReports().empty());
  EXPECT_TRUE(bridge.nextVoiceActionIsStop) << "a failed start is followed by a stop";

  // The next command posts Escape and opens nothing.
  EXPECT_TRUE(toggle().result);
  EXPECT_EQ(escapesReceived(), 1);
  EXPECT_TRUE(claude.openedURLs().empty());
}

TEST_F(ClaudeVoiceChatTest, TwoVoiceButtonsAreAmbiguousInEveryAttemptAndNothingIsPressed) {
  page().setChatValue(platform::AccessibilityValue(true));
  page().addSecondVoiceButton();
  auto ended = toggle();
  EXPECT_EQ(failure(ended.result), ClaudeDesktopControlFailure::voiceChatUnavailable);
  EXPECT_EQ(ended.result.error().description(), "Claude did not expose a normal Chat with Voice mode");
  EXPECT_EQ(page().voicePresses(), 0);
  // Four pauses between the five lookups.
  EXPECT_GE(ended.elapsed, 4 * ClaudeDesktopAccessibilityBridge::voiceLookupPause);
  EXPECT_EQ(voiceReports(), (std::vector<VoiceReport>{{"voice.chat", "matched", true, 1},
                                                      {"voice.start", "ambiguous", false, 5}}));
}

TEST_F(ClaudeVoiceChatTest, VoiceModeAlreadyOnStartsWithoutAPress) {
  page().setChatValue(platform::AccessibilityValue(true));
  page().setStopLabel("Turn off  microphone");
  page().startVoice();
  EXPECT_TRUE(toggle().result);
  EXPECT_EQ(page().voicePresses(), 0);
  // The probe reports nothing, and no lookup of the button ran.
  EXPECT_EQ(voiceReports(), (std::vector<VoiceReport>{{"voice.chat", "matched", true, 1}}));
}

TEST_F(ClaudeVoiceChatTest, UnconfirmedPressesGoOnAtOnceAndOnlyTheFifthWaitsASecond) {
  page().setChatValue(platform::AccessibilityValue(true));
  // A label in other case and spacing still names the button.
  FakeClaudeDesktop::setLabel(page().voiceButton(), " use VOICE   mode", clients::claude::testing::FakeClaudeLabel::help);

  // Never confirmed: five presses, each followed by its 0.1 s window, then
  // the last wait.
  page().setVoiceStartDelay(std::nullopt);
  auto never = toggle();
  EXPECT_EQ(failure(never.result), ClaudeDesktopControlFailure::voiceChatUnavailable);
  EXPECT_EQ(page().voicePresses(), 5);
  const auto windows = 5 * ClaudeDesktopAccessibilityBridge::voiceConfirmationWindow;
  EXPECT_GE(never.elapsed, windows + ClaudeDesktopAccessibilityBridge::voiceFinalWait);
  EXPECT_LT(never.elapsed, windows + ClaudeDesktopAccessibilityBridge::voiceFinalWait + milliseconds(50));

  // Confirmed 0.25 s after the first press: within the third press's window.
  bridge.nextVoiceActionIsStop = false;
  page().setVoiceStartDelay(milliseconds(250));
  auto late = toggle();
  EXPECT_TRUE(late.result);
  EXPECT_EQ(page().voicePresses(), 5 + 3);
  auto reports = voiceReports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[1], (VoiceReport{"voice.start", "matched", false, 5}));
  EXPECT_EQ(reports[3], (VoiceReport{"voice.start", "matched", true, 3}));
}

TEST_F(ClaudeVoiceChatTest, AChatThatDoesNotSelectFailsAfterHalfASecond) {
  page().setChatSelectsOnPress(false);
  auto ended = toggle();
  EXPECT_EQ(failure(ended.result), ClaudeDesktopControlFailure::voiceChatUnavailable);
  EXPECT_EQ(page().chatPresses(), 1);
  EXPECT_EQ(page().voicePresses(), 0);
  EXPECT_GE(ended.elapsed, ClaudeDesktopAccessibilityBridge::chatSelectedWait);
  EXPECT_EQ(voiceReports(), (std::vector<VoiceReport>{{"voice.chat", "matched", true, 1},
                                                      {"voice.chatSelected", "matched", false, 1}}));
}

TEST_F(ClaudeVoiceChatTest, TheCommandsOtherEnds) {
  // A refused link: Claude Desktop is missing, and the flag says stop next.
  bridge.urlOpener = [](std::string_view) -> platform::URLOpening {
    return core::Unexpected(platform::URLRefusal{});
  };
  EXPECT_EQ(failure(toggle().result), ClaudeDesktopControlFailure::desktopMissing);
  EXPECT_TRUE(bridge.nextVoiceActionIsStop);

  // A stop with Claude not running: the flag is already false.
  claude.quit();
  EXPECT_EQ(failure(toggle().result), ClaudeDesktopControlFailure::voiceChatUnavailable);
  EXPECT_FALSE(bridge.nextVoiceActionIsStop);

  // Without trust nothing happens and the flag stays.
  bridge.accessibilityTrusted = [] { return false; };
  bridge.nextVoiceActionIsStop = true;
  EXPECT_EQ(failure(toggle().result), ClaudeDesktopControlFailure::accessibilityDenied);
  EXPECT_TRUE(bridge.nextVoiceActionIsStop);

  // The starter hook replaces it all: no trust check, the flag untouched,
  // its error the command's.
  int started = 0;
  bridge.voiceChatStarter = [&started]() -> core::Task<ClaudeDesktopResult<void>> {
    ++started;
    return voiceStarterFailing(ClaudeDesktopControlFailure::actionFailed);
  };
  EXPECT_EQ(failure(toggle().result), ClaudeDesktopControlFailure::actionFailed);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(bridge.nextVoiceActionIsStop);
  EXPECT_EQ(escapesReceived(), 0);
}

} // namespace

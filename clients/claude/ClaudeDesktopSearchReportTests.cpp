/*
 * Checks what the bridge leaves in the diagnostics by sending it reports and reading the recorded
 * events back from a journal file. Reports wait on a manual executor, so nothing reaches the
 * journal until a test runs that executor, which the fixture's reader does. The fixture installs
 * its center as the process-wide shared one and clears it afterwards; the last test runs without
 * the fixture to cover the case of no center.
 */
#include "clients/claude/ClaudeDesktopSearchReport.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "core/JsonCoding.h"
#include "core/Uuid.h"
#include "observability/ObservabilityCenter.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/TemporaryDirectory.h"

namespace {

using namespace vesk;
using automation::AccessibilitySearchMetrics;
using automation::AccessibilitySearchOutcome;
using clients::ClaudeDesktopAccessibilityBridge;
using clients::ClaudeDesktopSearchReport;
using observability::ObservabilityEvent;
using observability::ObservabilityOutcome;
using observability::ObservabilitySeverity;

// Arguments are positional and four of them share one type, so a swapped pair would still compile.
// The time is in nanoseconds: 3'000'000 is 3 ms.
AccessibilitySearchMetrics metrics(std::uint64_t nanoseconds, std::int64_t visited, std::int64_t reads,
                                   std::int64_t failures, std::int64_t attempts, bool exhausted) {
  return AccessibilitySearchMetrics{nanoseconds, visited, reads, failures, attempts, exhausted};
}

// The bridge as the host builds it, recording through a shared center
// whose journal is a real file in a temporary folder.
class ClaudeSearchDiagnosticsTest : public ::testing::Test {
protected:
  // The constructor body runs after every member is built, so the center already exists here. The
  // destructor body runs before any member is destroyed, so the shared center is cleared while the
  // executor and folder it was given are still alive.
  ClaudeSearchDiagnosticsTest() { observability::ObservabilityCenter::setShared(center); }
  ~ClaudeSearchDiagnosticsTest() override { observability::ObservabilityCenter::setShared(nullptr); }

  // The journal's events, once the center has written them.
  std::vector<ObservabilityEvent> journal() {
    // The first run delivers the queued reports, the 100 ms step lets delayed work fall due, and
    // the second run carries that work out before the file is opened.
    main.runUntilIdle();
    main.advance(std::chrono::milliseconds(100));
    main.runUntilIdle();
    std::vector<ObservabilityEvent> events;
    std::ifstream file(folder / "host.jsonl");
    // Each line holds one JSON event. A line that does not decode fails the test but is skipped,
    // so the later ones are still read. A file that cannot be opened yields an empty list, not an
    // error.
    for (std::string line; std::getline(file, line);) {
      auto event = json::decode<ObservabilityEvent>(line);
      EXPECT_TRUE(event) << line;
      if (event)
        events.push_back(std::move(*event));
    }
    return events;
  }

  // Members are built in declaration order and later ones take earlier ones: the center needs the
  // folder and executor, the bridge needs the desktop and paste sequence. Keep that order when
  // adding a member.
  vesk::testing::TemporaryDirectory folder;
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  std::shared_ptr<observability::ObservabilityCenter> center = std::make_shared<observability::ObservabilityCenter>(
      main, main, main.clock().wallClock(), std::make_shared<platform::SimulatedSystemLog>(), platform::BundleInfo(),
      observability::ObservabilityRole::host, folder / "host.jsonl");
  automation::PasteSequence pastes{main, desktop, desktop};
  ClaudeDesktopAccessibilityBridge bridge{desktop, desktop, desktop, main, pastes};
  const core::Uuid requestID = *core::Uuid::parse("0B5E1D3C-7A2F-4C1E-9D8B-6E5F4A3B2C1D");
  const observability::ObservabilityTraceContext trace{requestID, std::nullopt, std::nullopt, std::string("claude")};
};

TEST_F(ClaudeSearchDiagnosticsTest, EachReportIsJournalledWithItsSeverityOutcomeAndCode) {
  struct Case {
    const char *name;
    ClaudeDesktopSearchReport report;
    ObservabilitySeverity severity;
    ObservabilityOutcome outcome;
    std::optional<std::string> failureCode;
  };
  // The cases vary success, search outcome and budget separately. In the fourth the search matched
  // and the lookup succeeded, yet the spent budget still makes it a warning whose code ends in
  // "matched". In the last the search matched but the lookup failed, so the outcome is failed with
  // that same ending.
  const std::vector<Case> cases{
      {"the composer found within its budget",
       {"composer", true, AccessibilitySearchOutcome::matched, metrics(3'000'000, 40, 120, 0, 1, false)},
       ObservabilitySeverity::info, ObservabilityOutcome::succeeded, std::nullopt},
      {"no sidebar rows",
       {"sidebar.rows", false, AccessibilitySearchOutcome::noMatch, metrics(2'000'000, 512, 900, 2, 1, false)},
       ObservabilitySeverity::warning, ObservabilityOutcome::failed, "accessibility.search.sidebar.rows.noMatch"},
      {"rows found with the budget spent",
       {"sidebar.rows", true, AccessibilitySearchOutcome::budgetExhausted, metrics(0, 512, 1024, 0, 1, true)},
       ObservabilitySeverity::warning, ObservabilityOutcome::succeeded,
       "accessibility.search.sidebar.rows.budgetExhausted"},
      {"all rows matched as the budget ran out",
       {"sidebar.rows", true, AccessibilitySearchOutcome::matched, metrics(0, 512, 1024, 0, 1, true)},
       ObservabilitySeverity::warning, ObservabilityOutcome::succeeded, "accessibility.search.sidebar.rows.matched"},
      {"two unfocused composers",
       {"composer", false, AccessibilitySearchOutcome::matched, metrics(0, 80, 200, 0, 1, false)},
       ObservabilitySeverity::warning, ObservabilityOutcome::failed, "accessibility.search.composer.matched"},
  };
  // All cases are reported before the journal is read, so the pairing by index below also checks
  // that events keep the order of their reports.
  for (const auto &c : cases)
    bridge.reportSearch(c.report, trace);

  const auto events = journal();
  // A fatal check, because the loop indexes the events by case number and would run past the end
  // if one were absent.
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto &c = cases[index];
    const auto &event = events[index];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event.name, observability::ObservabilityEventName::techniqueCompleted);
    EXPECT_EQ(event.domain, observability::ObservabilityDomain::claude);
    EXPECT_EQ(event.stage, observability::ObservabilityStage::client);
    EXPECT_EQ(event.technique, observability::ObservabilityTechnique::accessibility);
    EXPECT_EQ(event.severity, c.severity);
    EXPECT_EQ(event.outcome, c.outcome);
    // Both sides become optional strings, so a clean report must have no code at all, not merely
    // an empty one.
    EXPECT_EQ(event.failureCode ? std::optional(std::string(event.failureCode->rawValue())) : std::nullopt,
              c.failureCode);
    ASSERT_TRUE(event.trace);
    EXPECT_EQ(event.trace->traceID, requestID);
    EXPECT_EQ(event.durationMilliseconds, static_cast<std::int64_t>(c.report.metrics.elapsedNanoseconds / 1'000'000));
    ASSERT_TRUE(event.accessibilityMetrics);
    EXPECT_EQ(event.accessibilityMetrics,
              observability::ObservabilityAccessibilityMetrics(
                  c.report.selectorID, core::enumName(c.report.outcome), c.report.metrics.visitedCount,
                  c.report.metrics.attributeReadCount, c.report.metrics.attributeFailureCount,
                  c.report.metrics.attempts, c.report.metrics.budgetExhausted));
  }
}

TEST_F(ClaudeSearchDiagnosticsTest, AReportArrivesAfterTheCallReturnedWithItsDurationInWholeMilliseconds) {
  // 1'999'999 ns is one short of 2 ms, so rounding to nearest would give 2 where 1 is expected.
  // The visit count of -3 covers the lower bound.
  bridge.reportSearch({"sidebar", false, AccessibilitySearchOutcome::noMatch,
                       metrics(1'999'999, -3, 7, 0, 1, false)},
                      std::nullopt);
  // The executor has not run yet, so an event here would mean the report was recorded inside the
  // call.
  EXPECT_TRUE(center->events().empty()) << "the search does not wait for its record";

  const auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].durationMilliseconds, 1);
  EXPECT_FALSE(events[0].trace);
  EXPECT_EQ(events[0].accessibilityMetrics->visitedCount, 0) << "a negative count is raised to 0";
  EXPECT_EQ(events[0].failureCode->rawValue(), "accessibility.search.sidebar.noMatch");
}

TEST_F(ClaudeSearchDiagnosticsTest, AVoiceStartTallyOfNoAttemptsRecordsNothing) {
  bridge.reportVoiceStartSearch(metrics(0, 0, 0, 0, 0, false), AccessibilitySearchOutcome::noMatch, false, trace);
  EXPECT_TRUE(journal().empty());

  // The journal is read from its start again, so a single event also shows that the empty tally
  // left nothing behind. The call passes no selector; the bridge supplies "voice.start" itself.
  bridge.reportVoiceStartSearch(metrics(45'000'000, 120, 360, 1, 3, false), AccessibilitySearchOutcome::matched, true,
                                trace);
  const auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].severity, ObservabilitySeverity::info);
  EXPECT_EQ(events[0].accessibilityMetrics->selectorID.rawValue(), "voice.start");
  EXPECT_EQ(events[0].accessibilityMetrics->attempts, 3);
  EXPECT_EQ(events[0].durationMilliseconds, 45);
}

TEST(ClaudeSearchReport, WithoutASharedCenterNothingIsRecordedAndNothingFails) {
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  automation::PasteSequence pastes{main, desktop, desktop};
  ClaudeDesktopAccessibilityBridge bridge{desktop, desktop, desktop, main, pastes};
  bridge.reportSearch({"composer", false, AccessibilitySearchOutcome::rootUnavailable, {}}, std::nullopt);
  // One task is expected to run: the report is still queued, and must cope with finding no center
  // once it executes.
  EXPECT_EQ(main.runUntilIdle(), 1u);
}

} // namespace

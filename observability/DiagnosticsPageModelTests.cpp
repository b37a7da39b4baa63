#include "observability/DiagnosticsPageModel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "observability/testing/DiagnosticsTestEvents.h"

namespace observability = vesk::observability;
using observability::DiagnosticsOperation;
using observability::DiagnosticsPageModel;
using observability::DiagnosticsRowDetail;
using observability::ObservabilityAccessibilityMetrics;
using observability::ObservabilityDomain;
using observability::ObservabilityEvent;
using observability::ObservabilityEventName;
using observability::ObservabilityOutcome;
using observability::testing::diagnosticsTestTrace;
using observability::testing::DiagnosticsTestEvent;
using observability::testing::makeDiagnosticsEvent;

namespace {

// 2025-03-04T15:04:05Z.
constexpr double afternoon = 1741100645;

// A trace id that differs in its last digits.
std::string pageTraceID(int index) {
  char text[37];
  std::snprintf(text, sizeof text, "1A2B3C4D-0000-4000-8000-%012d", index);
  return text;
}

DiagnosticsPageModel pageModel(std::vector<DiagnosticsTestEvent> written = {}) {
  DiagnosticsPageModel model("en_US", "GMT");
  for (const auto &fields : written)
    model.eventSnapshot.push_back(makeDiagnosticsEvent(fields));
  return model;
}

std::vector<std::string> visibleTitles(const DiagnosticsPageModel &model) {
  std::vector<std::string> titles;
  for (const auto &operation : model.visibleOperations())
    titles.push_back(operation.title());
  return titles;
}

TEST(DiagnosticsPageModel, EmptyTextLooksAtTheQueryAloneAndControlsNeedEvents) {
  struct Case {
    const char *what;
    std::vector<DiagnosticsTestEvent> events;
    std::optional<ObservabilityDomain> domain;
    std::string query;
    bool controlsEnabled;
    std::size_t visible;
    std::string_view emptyText;
  };
  const DiagnosticsTestEvent hostEvent{.name = ObservabilityEventName::diagnostic};
  for (const Case &c : {
           Case{"no events", {}, std::nullopt, "", false, 0, "No diagnostics yet."},
           Case{"no events, a query", {}, std::nullopt, "failed", false, 0, "No matching diagnostics."},
           Case{"an area that hides everything", {hostEvent}, ObservabilityDomain::codex, "", true, 0, "No diagnostics yet."},
           Case{"a query that matches nothing", {hostEvent}, std::nullopt, "zebra", true, 0, "No matching diagnostics."},
           Case{"the query cleared again", {hostEvent}, std::nullopt, "", true, 1, "No diagnostics yet."},
       }) {
    DiagnosticsPageModel model = pageModel(c.events);
    model.domain = c.domain;
    model.query = c.query;
    EXPECT_EQ(model.controlsEnabled(), c.controlsEnabled) << c.what;
    EXPECT_EQ(model.visibleOperations().size(), c.visible) << c.what;
    EXPECT_EQ(model.emptyText(), c.emptyText) << c.what;
  }
  EXPECT_EQ(DiagnosticsPageModel::footer,
            "Stored on this computer for seven days. Never includes task titles, transcripts, or credentials.");
}

TEST(DiagnosticsPageModel, FiltersByAnyEventsAreaAndByTheQueryAsTyped) {
  auto traced = diagnosticsTestTrace(pageTraceID(1), "codex", "acrylic0", "composer.submit");
  auto other = diagnosticsTestTrace(pageTraceID(2), "claude", "command1", "approval.approve");
  DiagnosticsPageModel model = pageModel({
      // Composer Submit: a Codex technique, then the host's result last.
      {.seconds = 1, .domain = ObservabilityDomain::codex, .name = ObservabilityEventName::techniqueCompleted,
       .trace = traced, .outcome = ObservabilityOutcome::failed},
      {.seconds = 2, .domain = ObservabilityDomain::host, .name = ObservabilityEventName::resultSent,
       .trace = traced, .outcome = ObservabilityOutcome::failed},
      // Approval Approve: succeeded in Claude.
      {.seconds = 3, .domain = ObservabilityDomain::claude, .name = ObservabilityEventName::techniqueCompleted,
       .trace = other, .outcome = ObservabilityOutcome::succeeded},
      // Diagnostic: a failure reported by the Mac controls, without outcome.
      {.seconds = 4, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::diagnostic,
       .failureCode = "mac.keys.line7.error"},
      // Pairing Completed, whose search text ends in "network".
      {.seconds = 5, .domain = ObservabilityDomain::connection, .name = ObservabilityEventName::pairingCompleted,
       .outcome = ObservabilityOutcome::failed, .technique = observability::ObservabilityTechnique::network},
  });

  struct Case {
    const char *what;
    std::optional<ObservabilityDomain> domain;
    std::string query;
    std::vector<std::string> titles;
  };
  for (const Case &c : {
           Case{"everything, newest first", std::nullopt, "",
                {"Pairing Completed", "Diagnostic", "Approval Approve", "Composer Submit"}},
           Case{"an area some earlier event is in", ObservabilityDomain::codex, "", {"Composer Submit"}},
           Case{"an area of the last event", ObservabilityDomain::host, "", {"Composer Submit"}},
           Case{"an area without events", ObservabilityDomain::audio, "", {}},
           Case{"a failed outcome in capitals", std::nullopt, "FAILED", {"Pairing Completed", "Composer Submit"}},
           Case{"the query within the area", ObservabilityDomain::connection, "FAILED", {"Pairing Completed"}},
           Case{"a word of the title", std::nullopt, "approval approve", {"Approval Approve"}},
           Case{"a failure code", std::nullopt, "keys.LINE7", {"Diagnostic"}},
           Case{"a trace id's start", std::nullopt, "trace 1a2b", {"Approval Approve", "Composer Submit"}},
           Case{"a query ending in its last word", std::nullopt, "network", {"Pairing Completed"}},
           Case{"a trailing blank is kept", std::nullopt, "network ", {}},
           Case{"two blanks find the empty subtitles", std::nullopt, "  ", {"Pairing Completed", "Diagnostic"}},
       }) {
    model.domain = c.domain;
    model.query = c.query;
    EXPECT_EQ(visibleTitles(model), c.titles) << c.what;
  }

  EXPECT_FALSE(model.matches(DiagnosticsOperation{"empty", {}}));
}

TEST(DiagnosticsPageModel, ListsOnlyTheNewestHundredMatchingOperations) {
  DiagnosticsPageModel model = pageModel();
  for (int index = 0; index < 150; ++index)
    model.eventSnapshot.push_back(makeDiagnosticsEvent({.seconds = 1000.0 + index}));
  // Operations that do not match are passed over, not counted.
  for (int index = 0; index < 20; ++index)
    model.eventSnapshot.push_back(makeDiagnosticsEvent({.seconds = 2000.0 + index, .domain = ObservabilityDomain::mac}));
  model.domain = ObservabilityDomain::host;

  auto visible = model.visibleOperations();
  ASSERT_EQ(visible.size(), 100u);
  EXPECT_EQ(vesk::core::secondsSince1970(visible.front().latestDate()), 1149);
  EXPECT_EQ(vesk::core::secondsSince1970(visible.back().latestDate()), 1050);
}

TEST(DiagnosticsPageModel, MetricsLinePluralisesOnlyAttempts) {
  struct Case {
    ObservabilityAccessibilityMetrics metrics;
    std::string line;
  };
  for (const Case &c : {
           Case{{"sidebar.row", "found", 12, 30, 0, 1, false}, "sidebar.row: found, 12 visited, 30 reads, 0 failures, 1 attempt"},
           Case{{"sidebar.row", "noMatch", 1, 1, 1, 2, false}, "sidebar.row: noMatch, 1 visited, 1 reads, 1 failures, 2 attempts"},
           Case{{"composer", "ambiguous", 1234567, 0, 0, 0, true},
                "composer: ambiguous, 1234567 visited, 0 reads, 0 failures, 0 attempts, budget exhausted"},
       }) {
    EXPECT_EQ(observability::metricsLine(c.metrics), c.line);
  }
  EXPECT_EQ(observability::durationText(1234567), "1234567 ms");
}

TEST(DiagnosticsPageModel, RowsShowTimeTitleDomainDetailOutcomeAndDuration) {
  auto trace = diagnosticsTestTrace(pageTraceID(3), "codex", "acrylic0", "composer.submit");
  ObservabilityAccessibilityMetrics metrics("composer", "noMatch", 3, 4, 0, 2, false);
  struct Case {
    const char *what;
    std::vector<DiagnosticsTestEvent> events;
    std::optional<DiagnosticsRowDetail> detail;
    std::optional<observability::DiagnosticsOutcomeText> outcome;
    std::optional<std::string> duration;
  };
  for (const Case &c : {
           Case{"metrics before a failure code",
                {{.seconds = afternoon, .trace = trace, .outcome = ObservabilityOutcome::failed,
                  .failureCode = "accessibility.search.composer.noMatch", .durationMilliseconds = 40,
                  .accessibilityMetrics = metrics}},
                DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::metrics,
                                     "composer: noMatch, 3 visited, 4 reads, 0 failures, 2 attempts"},
                observability::DiagnosticsOutcomeText{"Failed", true},
                "40 ms"},
           Case{"a failure's recorded cause before its code",
                {{.seconds = afternoon, .trace = trace, .outcome = ObservabilityOutcome::failed,
                  .failureCode = "internalFailure", .failureCause = "Lock screen is not available: no screensaver"}},
                DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::failureCause,
                                     "Lock screen is not available: no screensaver"},
                observability::DiagnosticsOutcomeText{"Failed", true},
                std::nullopt},
           Case{"a failure code before the subtitle",
                {{.seconds = afternoon, .trace = trace, .outcome = ObservabilityOutcome::blocked, .failureCode = "controllerBusy"}},
                DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::failureCode, "Controller Busy"},
                observability::DiagnosticsOutcomeText{"Blocked", true},
                std::nullopt},
           Case{"the subtitle",
                {{.seconds = afternoon, .trace = trace, .outcome = ObservabilityOutcome::succeeded, .durationMilliseconds = 0}},
                DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::subtitle, "Codex, Acrylic0, Trace 1A2B3C4D"},
                observability::DiagnosticsOutcomeText{"Succeeded", false},
                "0 ms"},
           Case{"nothing, without outcome", {{.seconds = afternoon}}, std::nullopt, std::nullopt, std::nullopt},
       }) {
    DiagnosticsPageModel model = pageModel(c.events);
    auto operations = model.visibleOperations();
    ASSERT_EQ(operations.size(), 1u) << c.what;
    auto row = model.row(operations[0]);
    EXPECT_EQ(row.id, operations[0].id) << c.what;
    EXPECT_EQ(row.time, "3:04:05\xE2\x80\xAFPM") << c.what;
    EXPECT_EQ(row.title, operations[0].title()) << c.what;
    EXPECT_EQ(row.domain, "Host") << c.what;
    EXPECT_EQ(row.detail, c.detail) << c.what;
    EXPECT_EQ(row.outcome, c.outcome) << c.what;
    EXPECT_EQ(row.duration, c.duration) << c.what;
    EXPECT_FALSE(row.hasDisclosure()) << c.what;
  }
}

TEST(DiagnosticsPageModel, AFailureCodeReadsAsASentenceAndStaysSearchable) {
  for (const auto &[code, sentence] : std::vector<std::pair<std::string, std::string>>{
           {"codex.integration.line518.error", "The Codex runtime was not found"},
           {"codex.integration.line521.error", "The Codex runtime could not be started"},
           {"mac.applications.line245.error", "Mac Applications reported an error"},
           {"mac.keepAwake.line12.warning", "Mac Keep Awake reported a warning"},
           {"host.reply.line3.fault", "Host Reply reported a fault"},
           // The key file's notices, from whichever line of the program.
           {"keychain.fileReadInPart.line426.warning",
            "Part of the key file does not read and was left out; its keys are used"},
           {"keychain.removalsIgnored.line1.warning",
            "Removals owed to the keyring in the key file do not read and are not carried out"},
           {"keychain.fileUnreadable.line420.warning", "The key file does not read; its keys are not used"},
           {"keychain.fileNotWritten.line426.warning",
            "A change to the key file could not be written; the file holds what it held"},
           {"keychain.itemsPassedOver.line442.warning",
            "Items of the host's in the keyring that do not open were passed over; the keys beside them are used"},
           // Where keys go, as it changes: to the file or nowhere (a
           // warning), back to the keyring (an event that succeeded, with
           // no line).
           {"keychain.file.line551.warning", "Keys go to the key file: the keyring does not take them now"},
           {"keychain.nowhere.line560.warning",
            "No key can be stored: the keyring takes none now, and the key file cannot be written"},
           {"keychain.secretService", "Keys go to the keyring: it takes them now"},
           {"accessibility.search.composer.notFound", "Accessibility Search Composer Not Found"},
           // Not a component's report: no line number, or nothing before it.
           {"codex.lineup.error", "Codex Lineup Error"},
           {"line5.error", "Line5 Error"},
       }) {
    EXPECT_EQ(observability::failureSentence(code), sentence) << code;
    DiagnosticsPageModel model = pageModel({{.seconds = afternoon, .outcome = ObservabilityOutcome::failed,
                                             .failureCode = code}});
    auto operations = model.visibleOperations();
    ASSERT_EQ(operations.size(), 1u) << code;
    EXPECT_EQ(model.row(operations[0]).detail,
              (DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::failureCode, sentence}));
    model.query = code;
    EXPECT_EQ(model.visibleOperations().size(), 1u) << code << ": the code is still searched";
  }
}

// Keys going to the keyring again is journalled as an event that
// succeeded: its row says so in words, and nothing on it reads as a
// problem.
TEST(DiagnosticsPageModel, KeysGoingToTheKeyringAgainReadsAsASuccess) {
  DiagnosticsPageModel model = pageModel({{.seconds = afternoon, .outcome = ObservabilityOutcome::succeeded,
                                           .failureCode = "keychain.secretService"}});
  auto operations = model.visibleOperations();
  ASSERT_EQ(operations.size(), 1u);
  const auto row = model.row(operations[0]);
  EXPECT_EQ(row.detail, (DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::failureCode,
                                              "Keys go to the keyring: it takes them now"}));
  ASSERT_TRUE(row.outcome);
  EXPECT_FALSE(row.outcome->isProblem);
}

// A stop someone asked for (a signal, the tray's Quit) is an ordinary
// event of the host that succeeded: its row says its cause, nothing on it
// reads as a problem, and a search for "failed" does not find it, while
// its cause's words do. The display going away stays a warning diagnostic
// with its sentence, found as failed; a stop's code on a step that failed
// is not read as a stop.
TEST(DiagnosticsPageModel, AStopAskedForReadsAsItsCauseAndIsNotFoundAsFailed) {
  using Outcome = observability::DiagnosticsOutcomeText;
  const auto stop = [](const char *code) {
    return DiagnosticsTestEvent{.seconds = afternoon, .name = ObservabilityEventName::clientStateChanged,
                                .stage = observability::ObservabilityStage::host,
                                .outcome = ObservabilityOutcome::succeeded, .failureCode = code};
  };
  struct Case {
    DiagnosticsTestEvent event;
    std::string title;
    std::optional<DiagnosticsRowDetail> detail;
    Outcome outcome;
    bool foundAsFailed;
    // Words of the row that find it.
    std::string found;
  };
  for (const Case &c : {
           Case{stop("host.stop.signal"), "Stopped on SIGTERM", std::nullopt, Outcome{"Succeeded", false}, false,
                "sigterm"},
           Case{stop("host.stop.interrupt"), "Stopped on SIGINT (Ctrl-C)", std::nullopt,
                Outcome{"Succeeded", false}, false, "ctrl-c"},
           Case{stop("host.stop.hangUp"), "Stopped as its terminal closed (SIGHUP)", std::nullopt,
                Outcome{"Succeeded", false}, false, "terminal closed"},
           Case{stop("host.stop.quit"), "Stopped from the tray's Quit", std::nullopt, Outcome{"Succeeded", false},
                false, "tray's quit"},
           Case{stop("host.stop.sessionEnded"), "Stopped as the desktop session ended", std::nullopt,
                Outcome{"Succeeded", false}, false, "session ended"},
           Case{{.seconds = afternoon, .name = ObservabilityEventName::diagnostic,
                 .stage = observability::ObservabilityStage::client, .outcome = ObservabilityOutcome::failed,
                 .failureCode = "host.stop.displayLost.line104.warning"},
                "Diagnostic",
                DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::failureCode,
                                     "The display went away, and the host stopped"},
                Outcome{"Failed", true}, true, "displayLost"},
           Case{{.seconds = afternoon, .name = ObservabilityEventName::diagnostic,
                 .stage = observability::ObservabilityStage::client, .outcome = ObservabilityOutcome::failed,
                 .failureCode = "host.stop.startFailed.line93.error"},
                "Diagnostic",
                DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::failureCode, "The host could not start, and stopped"},
                Outcome{"Failed", true}, true, "startFailed"},
           Case{{.seconds = afternoon, .name = ObservabilityEventName::techniqueCompleted,
                 .outcome = ObservabilityOutcome::failed, .failureCode = "host.stop.signal"},
                "Technique Completed",
                DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::failureCode, "Host Stop Signal"},
                Outcome{"Failed", true}, true, "host.stop.signal"},
       }) {
    const std::string code = *c.event.failureCode;
    SCOPED_TRACE(code);
    DiagnosticsPageModel model = pageModel({c.event});
    auto operations = model.visibleOperations();
    ASSERT_EQ(operations.size(), 1u);
    auto row = model.row(operations[0]);
    EXPECT_EQ(row.title, c.title);
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_EQ(row.outcome, c.outcome);
    ASSERT_EQ(row.events.size(), 1u);
    EXPECT_EQ(row.events[0].outcome, c.outcome);
    model.query = "FAILED";
    EXPECT_EQ(model.visibleOperations().size(), c.foundAsFailed ? 1u : 0u);
    model.query = c.found;
    EXPECT_EQ(model.visibleOperations().size(), 1u) << "not found by \"" << c.found << "\"";
  }
}

TEST(DiagnosticsPageModel, SeveralEventsDiscloseTheirLinesOldestFirst) {
  auto trace = diagnosticsTestTrace(pageTraceID(4), "mac", "acrylic0", "mac.keepAwake");
  DiagnosticsPageModel model = pageModel({
      {.seconds = afternoon + 1, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::techniqueCompleted,
       .trace = trace, .outcome = ObservabilityOutcome::unavailable},
      {.seconds = afternoon, .name = ObservabilityEventName::commandReceived, .trace = trace,
       .outcome = ObservabilityOutcome::started},
  });
  auto operations = model.visibleOperations();
  ASSERT_EQ(operations.size(), 1u);
  auto row = model.row(operations[0]);
  EXPECT_TRUE(row.hasDisclosure());
  EXPECT_EQ(row.title, "Mac Keep Awake");
  EXPECT_EQ(row.time, "3:04:06\xE2\x80\xAFPM");
  EXPECT_EQ(row.domain, "Mac");
  EXPECT_EQ(row.outcome, (observability::DiagnosticsOutcomeText{"Unavailable", true}));
  EXPECT_EQ(row.events, (std::vector<observability::DiagnosticsEventLine>{
                            {operations[0].events[0].id, "3:04:05\xE2\x80\xAFPM", "Host received command",
                             observability::DiagnosticsOutcomeText{"Started", false}},
                            {operations[0].events[1].id, "3:04:06\xE2\x80\xAFPM", "Client execution finished",
                             observability::DiagnosticsOutcomeText{"Unavailable", true}},
                        }));
}

// A failed control's cause, recorded once on the step that failed: its
// row says it in place of the result's code, its event's line carries it,
// and the search finds the operation by its words.
TEST(DiagnosticsPageModel, AFailuresRecordedCauseIsTheRowsLineAndItsEventsAndIsSearched) {
  auto trace = diagnosticsTestTrace(pageTraceID(5), "mac", "command2", "mac.lockScreen");
  const std::string cause = "The screensaver refused to lock the screen: not now";
  DiagnosticsPageModel model = pageModel({
      {.seconds = afternoon, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::techniqueCompleted,
       .trace = trace, .outcome = ObservabilityOutcome::failed, .failureCode = "internalFailure",
       .failureCause = cause},
      {.seconds = afternoon + 1, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::resultSent,
       .trace = trace, .outcome = ObservabilityOutcome::failed, .failureCode = "internalFailure"},
  });
  auto operations = model.visibleOperations();
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].failureCause(), cause);
  EXPECT_EQ(operations[0].failureCode()->rawValue(), "internalFailure") << "the result keeps its failure";
  auto row = model.row(operations[0]);
  EXPECT_EQ(row.detail, (DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::failureCause, cause}));
  ASSERT_EQ(row.events.size(), 2u);
  EXPECT_EQ(row.events[0].failureCode, "internalFailure");
  EXPECT_EQ(row.events[0].failureCause, cause);
  EXPECT_EQ(row.events[1].failureCause, std::nullopt);

  model.query = "SCREENSAVER refused";
  EXPECT_EQ(model.visibleOperations().size(), 1u);
  model.query = "screensaver agreed";
  EXPECT_TRUE(model.visibleOperations().empty());
}

TEST(DiagnosticsPageModel, TimeOfDayFollowsTheLocaleAndZoneGiven) {
  struct Case {
    const char *locale;
    const char *timeZone;
    std::string text;
  };
  for (const Case &c : {
           // ICU writes a narrow no-break space before the day period.
           Case{"en_US", "GMT", "3:04:05\xE2\x80\xAFPM"},
           Case{"en_US", "America/Los_Angeles", "7:04:05\xE2\x80\xAF" "AM"},
           Case{"de_DE", "Europe/Berlin", "16:04:05"},
       }) {
    DiagnosticsPageModel model(c.locale, c.timeZone);
    EXPECT_EQ(model.timeOfDay(vesk::core::dateFromSecondsSince1970(afternoon)), c.text) << c.locale << " " << c.timeZone;
  }
  // An unknown zone falls back to the system's, which still writes a time.
  DiagnosticsPageModel unknownZone("en_US", "Mars/Olympus_Mons");
  EXPECT_NE(unknownZone.timeOfDay(vesk::core::dateFromSecondsSince1970(afternoon)).find(":04:05"), std::string::npos);
}

TEST(DiagnosticsPageModel, FilterMenuOffersAllAreasThenEveryDomain) {
  std::vector<std::string> titles;
  for (const auto &option : DiagnosticsPageModel::filterOptions())
    titles.push_back(option.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"All Areas", "App", "Connection", "Control", "Wire", "Host", "Mac",
                                              "Codex", "Claude", "Cursor", "Dictation", "Audio", "Haptics"}));
  auto options = DiagnosticsPageModel::filterOptions();
  EXPECT_EQ(options.front().domain, std::nullopt);
  EXPECT_EQ(options[7].domain, ObservabilityDomain::codex);
}

} // namespace

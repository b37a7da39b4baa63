/*
 * Checks how events are grouped and ordered, and what an operation says about itself. The first
 * two tests go through DiagnosticsOperation::group; the later ones on summaries, titles and search
 * text build an operation directly with operationOf, so the order in which events are written
 * there is the order the summaries see. Most checks are tables of cases whose text is printed on
 * failure, and the expected strings are spelled out in full so that a change in spacing or order
 * shows.
 */
#include "observability/DiagnosticsOperation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observability/testing/DiagnosticsTestEvents.h"

namespace observability = vesk::observability;
using observability::DiagnosticsOperation;
using observability::ObservabilityDomain;
using observability::ObservabilityEvent;
using observability::ObservabilityEventName;
using observability::ObservabilityOutcome;
using observability::testing::diagnosticsTestTrace;
using observability::testing::DiagnosticsTestEvent;
using observability::testing::makeDiagnosticsEvent;

namespace {

// The two ids differ within their first 8 characters, the part a subtitle shows. They are in upper
// case because the expected texts are compared with the form that string() gives.
const std::string firstTraceID = "1A2B3C4D-0000-4000-8000-000000000001";
const std::string secondTraceID = "5E6F7A8B-0000-4000-8000-000000000002";

// Reduces operations to their ids, so that a failed comparison of order prints short strings and
// not whole events.
std::vector<std::string> operationIDs(const std::vector<DiagnosticsOperation> &operations) {
  std::vector<std::string> ids;
  for (const auto &operation : operations)
    ids.push_back(operation.id);
  return ids;
}

// Turns a date back into the seconds the test events are written with.
double secondsOf(vesk::core::Date date) { return vesk::core::secondsSince1970(date); }

TEST(DiagnosticsOperation, GroupsATraceOldestFirstIntoOneOperationDatedByItsNewestEvent) {
  auto trace = diagnosticsTestTrace(firstTraceID);
  // The newer event is also passed first, so the expected order of older, then newer, differs from
  // the order written.
  ObservabilityEvent newer = makeDiagnosticsEvent({.seconds = 20, .name = ObservabilityEventName::resultSent, .trace = trace});
  ObservabilityEvent older = makeDiagnosticsEvent({.seconds = 10, .trace = trace});

  auto operations = DiagnosticsOperation::group(observability::ObservabilityEventList{newer, older});

  // An assertion and not an expectation, because the lines below index the first operation and
  // must not run on an empty list.
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].id, "trace-" + firstTraceID);
  EXPECT_EQ(operations[0].events, (std::vector<ObservabilityEvent>{older, newer}));
  // The operation's date is that of its newest event, 20, and not that of the first one in the
  // trace.
  EXPECT_EQ(secondsOf(operations[0].latestDate()), 20);
  EXPECT_EQ(operations[0].latestEvent(), newer);
}

TEST(DiagnosticsOperation, ListsOperationsNewestFirstKeepingTheWalkingOrderOfEqualDates) {
  auto first = diagnosticsTestTrace(firstTraceID);
  auto second = diagnosticsTestTrace(secondTraceID);
  // The dates 1, 3 and 2 are neither rising nor falling, so neither keeping the input order nor
  // reversing it would give the expected 3, 2, 1.
  ObservabilityEvent untracedA = makeDiagnosticsEvent({.seconds = 1});
  ObservabilityEvent untracedB = makeDiagnosticsEvent({.seconds = 3});
  ObservabilityEvent untracedC = makeDiagnosticsEvent({.seconds = 2});
  // Shares its date with untracedAt5 and is passed before it, which shows that the untraced
  // operation goes ahead by rule and not by walking order.
  ObservabilityEvent tracedAt5 = makeDiagnosticsEvent({.seconds = 5, .trace = first});
  ObservabilityEvent untracedAt5 = makeDiagnosticsEvent({.seconds = 5});
  // Shares its date with firstAt7, so both traces have 7 as their latest date and only the order
  // in which they were first met can decide between them.
  ObservabilityEvent secondAt7 = makeDiagnosticsEvent({.seconds = 7, .trace = second});
  ObservabilityEvent firstAt7 = makeDiagnosticsEvent({.seconds = 7, .trace = first});
  // These two differ in name, so the comparison of events at the end can tell which of the equal
  // dates came first.
  ObservabilityEvent sameDateA = makeDiagnosticsEvent({.seconds = 9, .name = ObservabilityEventName::techniqueStarted, .trace = second});
  ObservabilityEvent sameDateB = makeDiagnosticsEvent({.seconds = 9, .name = ObservabilityEventName::techniqueCompleted, .trace = second});

  struct Case {
    const char *what;
    std::vector<ObservabilityEvent> events;
    std::vector<std::string> ids;
  };
  for (const Case &c : {
           // In the two cases with both traces, tracedAt5 opens the first trace although firstAt7
           // sets its date. Moving tracedAt5 behind secondAt7 is therefore enough to swap the
           // expected ids.
           Case{"no events", {}, {}},
           Case{"three untraced events",
                {untracedA, untracedB, untracedC},
                {"event-" + untracedB.id.string(), "event-" + untracedC.id.string(), "event-" + untracedA.id.string()}},
           Case{"an untraced operation stays ahead of a traced one of the same date",
                {tracedAt5, untracedAt5},
                {"event-" + untracedAt5.id.string(), "trace-" + firstTraceID}},
           Case{"traces of the same date keep the order they were first met",
                {tracedAt5, secondAt7, firstAt7},
                {"trace-" + firstTraceID, "trace-" + secondTraceID}},
           Case{"traces of the same date, met the other way round",
                {secondAt7, tracedAt5, firstAt7},
                {"trace-" + secondTraceID, "trace-" + firstTraceID}},
       }) {
    // Compares the whole list, so a missing or extra operation fails as well as a wrong order.
    EXPECT_EQ(operationIDs(DiagnosticsOperation::group(c.events)), c.ids) << c.what;
  }

  // Within a trace, events of the same date keep the order they were walked.
  auto operations = DiagnosticsOperation::group(std::vector{sameDateA, secondAt7, sameDateB});
  ASSERT_EQ(operations.size(), 1u);
  // The event at 7 was walked between the two at 9 and has to move to the front, while those two
  // keep their order.
  EXPECT_EQ(operations[0].events, (std::vector<ObservabilityEvent>{secondAt7, sameDateA, sameDateB}));
}

// Builds an operation without group, so the events are neither sorted nor split by trace. That
// allows events of different traces, or with and without a trace, in one operation. At least one
// event must be given, because the summaries read the last one.
DiagnosticsOperation operationOf(const std::vector<DiagnosticsTestEvent> &written) {
  std::vector<ObservabilityEvent> events;
  for (const auto &fields : written)
    events.push_back(makeDiagnosticsEvent(fields));
  return DiagnosticsOperation{"test", events};
}

TEST(DiagnosticsOperation, SummarisesOutcomeFailureCodeDurationAndMetrics) {
  using O = ObservabilityOutcome;
  struct OutcomeCase {
    const char *what;
    std::vector<std::optional<O>> outcomes;
    std::optional<O> outcome;
  };
  for (const OutcomeCase &c : {
           // Covers both ways out of outcome(). In "the newest of several" the walk back passes
           // the start and stops at cancelled, never reaching failed. In the last case nothing but
           // a start is found, so the last event's missing outcome is the answer and not the
           // start.
           OutcomeCase{"started then succeeded", {O::started, O::succeeded}, O::succeeded},
           OutcomeCase{"only started", {O::started, O::started}, O::started},
           OutcomeCase{"none", {std::nullopt, std::nullopt}, std::nullopt},
           OutcomeCase{"a failure before a later start", {O::failed, O::started}, O::failed},
           OutcomeCase{"the newest of several", {O::failed, std::nullopt, O::cancelled, O::started}, O::cancelled},
           OutcomeCase{"a start before an event without outcome", {O::started, std::nullopt}, std::nullopt},
       }) {
    std::vector<DiagnosticsTestEvent> written;
    // Sets the outcome alone, so nothing else can influence the result.
    for (const auto &outcome : c.outcomes)
      written.push_back({.outcome = outcome});
    EXPECT_EQ(operationOf(written).outcome(), c.outcome) << c.what;
  }

  // Only the selector id varies, so the comparison below depends on which events gave metrics and
  // in what order.
  auto selector = [](const char *id) {
    return observability::ObservabilityAccessibilityMetrics(id, "noMatch", 1, 2, 0, 1, false);
  };
  // Each summary has its answer in a different place: the failure code only in the first event,
  // the longest duration in the second, and the domain in the last.
  DiagnosticsOperation operation = operationOf({
      {.domain = ObservabilityDomain::codex, .failureCode = "accessibility.search.row.noMatch", .durationMilliseconds = 12,
       .accessibilityMetrics = selector("row")},
      {.domain = ObservabilityDomain::codex, .durationMilliseconds = 40},
      {.domain = ObservabilityDomain::host, .accessibilityMetrics = selector("composer")},
  });
  // Must hold before the next line dereferences the optional.
  ASSERT_TRUE(operation.failureCode());
  EXPECT_EQ(operation.failureCode()->rawValue(), "accessibility.search.row.noMatch");
  // The larger of 12 and 40; the third event has no duration and is passed over.
  EXPECT_EQ(operation.durationMilliseconds(), 40);
  // The middle event has no metrics and leaves no gap in the list.
  EXPECT_EQ(operation.accessibilityMetrics(),
            (std::vector<observability::ObservabilityAccessibilityMetrics>{selector("row"), selector("composer")}));
  // The first two events say codex, so this holds only if the last event decides.
  EXPECT_EQ(operation.domain(), ObservabilityDomain::host);
  EXPECT_EQ(operation.trace(), nullptr);

  // Two events with nothing set, for which the optional summaries must be empty rather than zero
  // or a default.
  DiagnosticsOperation bare = operationOf({{}, {}});
  EXPECT_EQ(bare.failureCode(), std::nullopt);
  EXPECT_EQ(bare.durationMilliseconds(), std::nullopt);
  EXPECT_TRUE(bare.accessibilityMetrics().empty());
  // A duration of 0 is a duration.
  EXPECT_EQ(operationOf({{.durationMilliseconds = 0}}).durationMilliseconds(), 0);

  // The trace is the first event's that has one.
  DiagnosticsOperation traced =
      operationOf({{}, {.trace = diagnosticsTestTrace(firstTraceID, "codex")}, {.trace = diagnosticsTestTrace(secondTraceID)}});
  // Stops the test on null, since the next line follows the pointer.
  ASSERT_NE(traced.trace(), nullptr);
  EXPECT_EQ(traced.trace()->traceID.string(), firstTraceID);
}

TEST(DiagnosticsOperation, PutsIdentifiersAndNamesIntoWords) {
  struct Case {
    std::string identifier;
    std::string words;
  };
  for (const Case &c : {
           // Between them the cases cover both separators, digits, which start no word, and an
           // underscore, which stays as it is. The last one has an accented capital inside the
           // word, which must split just as an ASCII one does.
           Case{"composer.togglePlanMode", "Composer Toggle Plan Mode"},
           Case{"mac.media.playPause", "Mac Media Play Pause"},
           Case{"client.slot.3", "Client Slot 3"},
           Case{"acrylic0", "Acrylic0"},
           Case{"mac.keepAwake", "Mac Keep Awake"},
           Case{"approval-approve", "Approval Approve"},
           Case{"x.Yes", "X Yes"},    // a capital after a space takes no second space
           Case{"URL", "U R L"},      // a space before each capital but the first
           Case{"snake_case", "Snake_case"},
           Case{"\xC3\xA9t\xC3\xA9\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9 \xC3\x89t\xC3\xA9"}, // "étéÉté"
       }) {
    EXPECT_EQ(observability::humanizedIdentifier(c.identifier), c.words) << c.identifier;
  }

  struct TitleCase {
    ObservabilityEventName name;
    std::string title;
  };
  using N = ObservabilityEventName;
  for (const TitleCase &c : {
           // The first three names have no sentence of their own and show the fallback to words;
           // the others each have a case in the switch.
           TitleCase{N::diagnostic, "Diagnostic"},
           TitleCase{N::pairingCompleted, "Pairing Completed"},
           TitleCase{N::clientStateChanged, "Client State Changed"},
           TitleCase{N::controlRouted, "Controller routed command"},
           TitleCase{N::controlBlocked, "Controller blocked command"},
           TitleCase{N::commandSent, "Controller sent command"},
           TitleCase{N::commandReceived, "Host received command"},
           TitleCase{N::techniqueStarted, "Client execution started"},
           TitleCase{N::techniqueCompleted, "Client execution finished"},
           TitleCase{N::verificationCompleted, "Client verification finished"},
           TitleCase{N::resultSent, "Host returned result"},
           TitleCase{N::resultReceived, "Controller received result"},
       }) {
    // Goes through the overload for an event, which passes the name on, so both overloads are
    // covered.
    EXPECT_EQ(observability::title(makeDiagnosticsEvent({.name = c.name})), c.title) << c.title;
  }
  // The same name titled "Host received command" above, here in plain words.
  EXPECT_EQ(observability::nameInWords(N::commandReceived), "Command Received");
}

TEST(DiagnosticsOperation, TitlesAndSubtitlesComeFromTheTrace) {
  // The first 8 characters of firstTraceID, which every traced case below uses.
  const std::string traceText = "Trace 1A2B3C4D";
  struct Case {
    const char *what;
    std::vector<DiagnosticsTestEvent> events;
    std::string title;
    std::string subtitle;
  };
  for (const Case &c : {
           // The cases go down the title's order of choice: behaviour, then control, then the last
           // event's name. Ids containing spaces serve as the invalid ones. The case without ids
           // has two events, and its title must come from the second, since the name is read from
           // the last event while the trace is read from the first.
           Case{"a behaviour",
                {{.trace = diagnosticsTestTrace(firstTraceID, "codex", "acrylic0", "composer.submit")}},
                "Composer Submit",
                "Codex, Acrylic0, " + traceText},
           Case{"an invalid behaviour falls back to the control",
                {{.trace = diagnosticsTestTrace(firstTraceID, std::nullopt, "command2", "not a behaviour")}},
                "Command2",
                "Command2, " + traceText},
           Case{"an invalid control is skipped in the title, not in the subtitle",
                {{.name = ObservabilityEventName::resultSent,
                  .trace = diagnosticsTestTrace(firstTraceID, "claude", "bad control", "bad behaviour")}},
                "Result Sent",
                "Claude, Invalid, " + traceText},
           Case{"a trace without ids",
                {{.name = ObservabilityEventName::commandReceived, .trace = diagnosticsTestTrace(firstTraceID)},
                 {.name = ObservabilityEventName::techniqueStarted, .trace = diagnosticsTestTrace(firstTraceID)}},
                "Technique Started",
                traceText},
           Case{"no trace", {{.name = ObservabilityEventName::diagnostic}}, "Diagnostic", ""},
       }) {
    // One operation gives both texts, so each case also shows where the two treat the same trace
    // differently.
    DiagnosticsOperation operation = operationOf(c.events);
    EXPECT_EQ(operation.title(), c.title) << c.what;
    EXPECT_EQ(operation.subtitle(), c.subtitle) << c.what;
  }
}

TEST(DiagnosticsOperation, SearchTextHoldsTitleSubtitleAndEveryEventsWords) {
  DiagnosticsOperation untraced = operationOf({{.domain = ObservabilityDomain::mac,
                                                .name = ObservabilityEventName::diagnostic,
                                                .stage = observability::ObservabilityStage::client,
                                                .failureCode = "mac.applications.line12.error"}});
  // The subtitle is empty here, so the space after the title and the one before the first event's
  // words stand side by side. The missing outcome and technique leave no extra space.
  EXPECT_EQ(untraced.searchText(), "Diagnostic  mac diagnostic client mac.applications.line12.error");

  // Both events share this trace, so its ids are expected once in each event's words, besides
  // their readable form in the title and subtitle.
  auto trace = diagnosticsTestTrace(firstTraceID, "codex", "acrylic0", "composer.submit");
  DiagnosticsOperation traced = operationOf({
      {.domain = ObservabilityDomain::host,
       .name = ObservabilityEventName::commandReceived,
       .trace = trace,
       .stage = observability::ObservabilityStage::host,
       .outcome = ObservabilityOutcome::started,
       .technique = observability::ObservabilityTechnique::network},
      {.domain = ObservabilityDomain::codex,
       .name = ObservabilityEventName::techniqueCompleted,
       .trace = trace,
       .stage = observability::ObservabilityStage::client,
       .outcome = ObservabilityOutcome::failed,
       .technique = observability::ObservabilityTechnique::accessibility,
       .failureCode = "accessibility.search.composer.noMatch",
       .durationMilliseconds = 40,
       .accessibilityMetrics = observability::ObservabilityAccessibilityMetrics("composer", "noMatch", 3, 4, 0, 2, true)},
  });
  // The first event has neither failure code nor metrics, so its words end with the trace id. The
  // second ends with the selector and search outcome of its metrics; its duration of 40 and the
  // metrics' numbers do not appear.
  EXPECT_EQ(traced.searchText(),
            "Composer Submit Codex, Acrylic0, Trace 1A2B3C4D "
            "host commandReceived host started network codex acrylic0 composer.submit " + firstTraceID + " "
            "codex techniqueCompleted client failed accessibility accessibility.search.composer.noMatch "
            "codex acrylic0 composer.submit " + firstTraceID + " composer noMatch");
}

TEST(DiagnosticsOperation, DomainsAndOutcomesTitleTheirRawValues) {
  EXPECT_EQ(observability::title(ObservabilityDomain::dictation), "Dictation");
  EXPECT_EQ(observability::title(ObservabilityDomain::haptics), "Haptics");
  // The flag is written out for each outcome and not computed, so that the test does not repeat
  // the rule it checks.
  struct Case {
    ObservabilityOutcome outcome;
    std::string title;
    bool isProblem;
  };
  using O = ObservabilityOutcome;
  // Cancelled is the case to watch: it is no success, yet it must not count as a problem.
  for (const Case &c : {Case{O::started, "Started", false}, Case{O::succeeded, "Succeeded", false},
                        Case{O::failed, "Failed", true}, Case{O::blocked, "Blocked", true},
                        Case{O::cancelled, "Cancelled", false}, Case{O::unavailable, "Unavailable", true}}) {
    EXPECT_EQ(observability::title(c.outcome), c.title);
    EXPECT_EQ(observability::isProblem(c.outcome), c.isProblem) << c.title;
  }
}

} // namespace

// The Diagnostics page offscreen, over a real observability center on the
// core's manual executor (its journal on a manual queue of its own): the
// center's events reaching the page throttled, the search field and the
// disclosures, "Clear" and "Export" with real files, and the page in the
// window's sidebar.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "VESK_Nimbo_Helper/window/DiagnosticsFailureText.h"
#include "VESK_Nimbo_Helper/window/DiagnosticsFeed.h"
#include "VESK_Nimbo_Helper/window/DiagnosticsPage.h"
#include "VESK_Nimbo_Helper/window/FormView.h"
#include "VESK_Nimbo_Helper/window/HostWindow.h"
#include "VESK_Nimbo_Helper/window/testing/WindowTestSupport.h"
#include "observability/ObservabilityCenter.h"
#include "observability/testing/DiagnosticsTestEvents.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::window {
namespace {

using observability::ObservabilityCenter;
using observability::ObservabilityDomain;
using observability::ObservabilityEventName;
using observability::ObservabilityOutcome;
using observability::testing::diagnosticsTestTrace;
using observability::testing::DiagnosticsTestEvent;
using observability::testing::makeDiagnosticsEvent;

std::string fileBytes(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct DiagnosticsPageOnServer : ::testing::Test, testing::ServerOnSimulatedDesktop {
  DiagnosticsPageOnServer() {
    testing::qtApplication();
    window.timeZone = "GMT";
    // The export's queue, kept so that a test waits for its write; or
    // refused, as a system short of threads refuses it.
    window.makeQueue = [this](std::string label) -> core::QueueMade {
      if (refuseQueues)
        return core::Unexpected(core::ThreadRefused{EAGAIN});
      auto made = core::makeSerialQueue(std::move(label));
      if (made)
        exportQueue = made->get();
      return made;
    };
    ObservabilityCenter::setShared(center);
  }
  ~DiagnosticsPageOnServer() override {
    page.reset();
    settle();
    ObservabilityCenter::setShared(nullptr);
  }

  // Runs the core's work and Qt's posted deliveries until neither has any.
  void settle() {
    do {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (main.runUntilIdle() > 0);
  }
  void advance(core::Nanoseconds by) {
    main.advance(by);
    settle();
  }
  // Until the export's write has ended and its outcome reached the page.
  void exportWritten() {
    if (exportQueue)
      exportQueue->sync();
    settle();
  }

  DiagnosticsPage &shown() {
    page = std::make_unique<DiagnosticsPage>(window);
    page->resize(560, 600);
    page->show();
    settle();
    return *page;
  }
  void publish(const DiagnosticsTestEvent &fields) { center->publish(makeDiagnosticsEvent(fields)); }

  QTreeWidget &list() const { return *page->findChild<QTreeWidget *>("operations"); }
  QString rowText(QTreeWidgetItem *item, const char *label, int column = 0) const {
    auto *widget = list().itemWidget(item, column);
    auto *found = widget ? widget->findChild<QLabel *>(label) : nullptr;
    return found ? found->text() : QString();
  }
  std::vector<QString> titles() const {
    std::vector<QString> made;
    for (int i = 0; i < list().topLevelItemCount(); ++i)
      made.push_back(rowText(list().topLevelItem(i), "title"));
    return made;
  }
  std::vector<bool> controlsEnabled() const {
    return {page->findChild<QToolButton *>("filter")->isEnabled(), page->findChild<QPushButton *>("clear")->isEnabled(),
            page->findChild<QPushButton *>("export")->isEnabled()};
  }

  vesk::testing::TemporaryDirectory folder;
  core::ManualExecutor journalQueue;
  std::filesystem::path journalFile = folder / "host.jsonl";
  std::shared_ptr<ObservabilityCenter> center = std::make_shared<ObservabilityCenter>(
      main, journalQueue, main.clock().wallClock(), std::make_shared<platform::SimulatedSystemLog>(),
      platform::BundleInfo(), observability::ObservabilityRole::host, journalFile);
  std::unique_ptr<DiagnosticsPage> page;
  bool refuseQueues = false;
  core::SerialQueue *exportQueue = nullptr;
};

TEST(DiagnosticsFailureText, KnownFailuresReadAsTheHostsSentencesAndOthersAsTheirWords) {
  const std::pair<std::string, std::string> cases[] = {
      // An adapter's failure: the adapter layer's sentence, where it
      // happened, and the adapter's id; the kind read from the left.
      {"org.newcomer.stamp:adapter.malformedMessage", "The adapter sent malformed protocol data (org.newcomer.stamp)"},
      {"adapter.timeout", "The adapter request timed out"},
      {"com.example.tool:adapter.launchFailed", "The adapter could not launch (com.example.tool)"},
      {"com.example.tool:adapter.timeout:adapter.refresh",
       "The adapter request timed out: adapter.refresh (com.example.tool)"},
      {"com.example.tool:adapter.malformedMessage:adapter.state.behaviorStates.stamp.options",
       "The adapter sent malformed protocol data: adapter.state.behaviorStates.stamp.options (com.example.tool)"},
      {"com.example.tool:adapter.exited.15", "The adapter exited with status 15 (com.example.tool)"},
      {"adapter.timeout:adapter.execute", "The adapter request timed out: adapter.execute"},
      {"org.adapter.tool:adapter.malformedMessage:tool.adapter.x:y",
       "The adapter sent malformed protocol data: tool.adapter.x:y (org.adapter.tool)"},
      {"com.example.tool:adapter.exited.x", observability::failureSentence("com.example.tool:adapter.exited.x")},
      // A Mac control's report site, whatever its severity.
      {"mac.keepAwake.line275.error", "Keep Awake could not be turned on"},
      {"mac.keepAwake.line313.warning", "Keep Awake could not be turned off"},
      {"mac.joystick.line55.error", "The input could not be sent to the desktop"},
      {"mac.return.line54.error", "No frontmost application or window is available to act on"},
      {"mac.applications.line173.error", "The requested application is not installed"},
      {"mac.applications.line245.error", "The application opened but did not come to the front"},
      {"mac.applications.noWindow.line245.error", "The application opened no window within 3 seconds"},
      {"mac.applications.line246.warning",
       "An application was opened; whether its window came forward cannot be seen on this desktop"},
      // A Mac control whose service could not act, by the service its
      // answer named.
      {"mac.unavailable.displaySleep", "Display sleep was not available"},
      {"mac.unavailable.mute", "Mute was not available"},
      {"mac.unavailable.mediaKeys", "Media keys were not available"},
      {"mac.unavailable.keepAwake", "Keep Awake was not available"},
      {"mac.unavailable.missionControl", "Mission Control was not available"},
      {"mac.unavailable.bluetooth", "Mac Unavailable Bluetooth"},
      // A pairing the host refused for its own cause, from any line.
      {"pairing.keyNotStored.line270.error", "A pairing was refused: the controller's key could not be stored"},
      {"pairing.tooManyWaiting.line255.error",
       "A pairing was refused: too many pairings waited while a key was stored"},
      // Everything else as its words.
      {"mac.keepAwake.line999.error", "Mac Keep Awake reported an error"},
      {"codex.integration.line518.error", "The Codex runtime was not found"},
      {"org.example:adapter.noSuchKind", observability::failureSentence("org.example:adapter.noSuchKind")},
      {"controllerBusy", "Controller Busy"},
      // A behaviour the client does not declare.
      {"unsupportedAction", "The client does not support the action"},
  };
  for (const auto &[code, sentence] : cases)
    EXPECT_EQ(diagnosticsFailureText(code), sentence) << code;
  // Only what the host knows more of than the code's words has a cause.
  EXPECT_EQ(diagnosticsCauseText("mac.unavailable.mute"), "Mute was not available");
  EXPECT_FALSE(diagnosticsCauseText("internalFailure"));
  EXPECT_FALSE(diagnosticsCauseText("mac.keepAwake.line999.error"));
}

// Where the page model's words would read raw: a behaviour the client
// does not declare keeps its id as sent, an adapter is named by its
// manifest's name (its id as sent where the window knows none), and the
// Codex runtime that is not installed is no failure.
TEST(DiagnosticsRowPresentation, RowsSayWhatTheModelsWordsWouldReadRaw) {
  using Detail = observability::DiagnosticsRowDetail;
  struct Case {
    const char *what;
    std::vector<DiagnosticsTestEvent> events;
    std::string title;
    std::optional<Detail> detail;
    std::optional<observability::DiagnosticsOutcomeText> outcome;
  };
  auto loadwatch = diagnosticsTestTrace("EEA92D48-0000-4000-8000-000000000001", "org.example.loadwatch", "command1",
                                        "loadwatch.bogus");
  auto declared = diagnosticsTestTrace("EEA92D48-0000-4000-8000-000000000002", "org.example.loadwatch", "command1",
                                       "loadwatch.sample");
  auto unnamed = diagnosticsTestTrace("EEA92D48-0000-4000-8000-000000000003", "org.other.tool", "command2",
                                      "tool.run");
  auto codex = diagnosticsTestTrace("1A2B3C4D-0000-4000-8000-000000000004", "codex", "acrylic0", "composer.submit");
  const Case cases[] = {
      {"an undeclared behaviour",
       {{.seconds = 1, .name = ObservabilityEventName::techniqueCompleted, .trace = loadwatch,
         .outcome = ObservabilityOutcome::failed, .failureCode = "unsupportedAction"}},
       "loadwatch.bogus",
       Detail{Detail::Kind::failureCode, "The client does not support the action"},
       observability::DiagnosticsOutcomeText{"Failed", true}},
      {"an adapter's action that succeeded",
       {{.seconds = 1, .name = ObservabilityEventName::techniqueCompleted, .trace = declared,
         .outcome = ObservabilityOutcome::succeeded}},
       "Loadwatch Sample",
       Detail{Detail::Kind::subtitle, "Load Watch, Command1, Trace EEA92D48"},
       observability::DiagnosticsOutcomeText{"Succeeded", false}},
      {"an adapter the window knows no name of",
       {{.seconds = 1, .name = ObservabilityEventName::techniqueCompleted, .trace = unnamed,
         .outcome = ObservabilityOutcome::succeeded}},
       "Tool Run",
       Detail{Detail::Kind::subtitle, "org.other.tool, Command2, Trace EEA92D48"},
       observability::DiagnosticsOutcomeText{"Succeeded", false}},
      {"a built-in client, as the model says it",
       {{.seconds = 1, .name = ObservabilityEventName::techniqueCompleted, .trace = codex,
         .outcome = ObservabilityOutcome::succeeded}},
       "Composer Submit",
       Detail{Detail::Kind::subtitle, "Codex, Acrylic0, Trace 1A2B3C4D"},
       observability::DiagnosticsOutcomeText{"Succeeded", false}},
      {"the Codex runtime not installed",
       {{.seconds = 1, .domain = ObservabilityDomain::codex, .name = ObservabilityEventName::diagnostic,
         .outcome = ObservabilityOutcome::failed, .failureCode = "codex.integration.line518.error"}},
       "Diagnostic",
       Detail{Detail::Kind::subtitle, "The Codex runtime was not found"},
       observability::DiagnosticsOutcomeText{"Not installed", false}},
  };
  observability::DiagnosticsPageModel model("en_US", "GMT");
  const DiagnosticsClientName names = [](std::string_view id) -> std::optional<std::string> {
    if (id == "org.example.loadwatch")
      return "Load Watch";
    return std::nullopt;
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<observability::ObservabilityEvent> events;
    for (const auto &fields : c.events)
      events.push_back(makeDiagnosticsEvent(fields));
    const auto operations = observability::DiagnosticsOperation::group(events);
    ASSERT_EQ(operations.size(), 1u);
    auto row = model.row(operations.front());
    presentDiagnosticsRow(operations.front(), row, names);
    EXPECT_EQ(row.title, c.title);
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_EQ(row.outcome, c.outcome);
  }
}

// A Mac control that failed because its service could not act, as a
// journal written before causes were kept in words holds it: the row
// keeps the result's code, and the disclosure's lines say, beside the
// event that holds it, which service it was.
TEST_F(DiagnosticsPageOnServer, AFailedMacControlsLinesSayWhichServiceCouldNotAct) {
  auto traced = diagnosticsTestTrace("5E6F7A8B-0000-4000-8000-000000000002", "mac", "command3", "mac.sleepDisplay");
  const DiagnosticsTestEvent events[] = {
      {.seconds = 20, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::commandReceived,
       .trace = traced, .outcome = ObservabilityOutcome::started},
      {.seconds = 20, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::techniqueStarted,
       .trace = traced, .outcome = ObservabilityOutcome::started},
      {.seconds = 21, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::diagnostic, .trace = traced,
       .outcome = ObservabilityOutcome::failed, .failureCode = "mac.unavailable.displaySleep"},
      {.seconds = 21, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::techniqueCompleted,
       .trace = traced, .outcome = ObservabilityOutcome::failed, .failureCode = "internalFailure"},
      {.seconds = 21, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::resultSent, .trace = traced,
       .outcome = ObservabilityOutcome::failed, .failureCode = "internalFailure", .durationMilliseconds = 12},
  };
  for (const auto &event : events)
    publish(event);
  shown();
  ASSERT_EQ(list().topLevelItemCount(), 1);
  auto *operation = list().topLevelItem(0);
  EXPECT_EQ(rowText(operation, "title"), "Mac Sleep Display");
  EXPECT_EQ(rowText(operation, "detail"), "Internal Failure") << "the row's line stays the result's code";
  EXPECT_EQ(rowText(operation, "outcome", 1), "Failed");
  operation->setExpanded(true);
  std::vector<QString> lines;
  for (int i = 0; i < operation->childCount(); ++i) {
    QString line = rowText(operation->child(i), "time") + " " + rowText(operation->child(i), "title") + " " +
                   rowText(operation->child(i), "outcome");
    if (QString cause = rowText(operation->child(i), "cause"); !cause.isEmpty())
      line += " | " + cause;
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<QString>{
                       QString::fromUtf8("12:00:20\u202fAM Host received command Started"),
                       QString::fromUtf8("12:00:20\u202fAM Client execution started Started"),
                       QString::fromUtf8("12:00:21\u202fAM Diagnostic Failed | Display sleep was not available"),
                       QString::fromUtf8("12:00:21\u202fAM Client execution finished Failed"),
                       QString::fromUtf8("12:00:21\u202fAM Host returned result Failed"),
                   }));
}

// Mac controls that failed for a reason the host said in words, as it now
// journals them (the sentence beside the result's code on the step that
// failed): a lock the screensaver refused and a window action on a
// Wayland window. Each row says its sentence, not "Internal Failure", in
// orange, and its event's line says it beside the event.
TEST_F(DiagnosticsPageOnServer, AFailedMacControlSaysItsRecordedCauseOnItsRowAndBesideItsEvent) {
  const std::string screensaver =
      "The screensaver refused to lock the screen: org.freedesktop.DBus.Error.AccessDenied: not now";
  const std::string wayland = "Window actions are not available: GNOME on Wayland does not tell other programs about "
                              "its windows; the window in front is not an X window";
  struct Failure {
    std::string traceID;
    std::string controlID;
    std::string behaviorID;
    std::string cause;
    double seconds;
  };
  const Failure failures[] = {
      {"5E6F7A8B-0000-4000-8000-000000000002", "command3", "mac.lockScreen", screensaver, 20},
      {"6F7A8B9C-0000-4000-8000-000000000003", "joystick", "mac.joystick", wayland, 30},
  };
  for (const auto &failure : failures) {
    auto traced = diagnosticsTestTrace(failure.traceID, "mac", failure.controlID, failure.behaviorID);
    const DiagnosticsTestEvent events[] = {
        {.seconds = failure.seconds, .domain = ObservabilityDomain::mac,
         .name = ObservabilityEventName::commandReceived, .trace = traced, .outcome = ObservabilityOutcome::started},
        {.seconds = failure.seconds + 1, .domain = ObservabilityDomain::mac,
         .name = ObservabilityEventName::techniqueCompleted, .trace = traced,
         .outcome = ObservabilityOutcome::failed, .failureCode = "internalFailure", .failureCause = failure.cause},
        {.seconds = failure.seconds + 1, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::resultSent,
         .trace = traced, .outcome = ObservabilityOutcome::failed, .failureCode = "internalFailure",
         .durationMilliseconds = 12},
    };
    for (const auto &event : events)
      publish(event);
  }
  shown();
  ASSERT_EQ(list().topLevelItemCount(), 2);
  for (int index = 0; index < 2; ++index) {
    const auto &failure = failures[1 - index]; // newest first
    SCOPED_TRACE(failure.behaviorID);
    auto *operation = list().topLevelItem(index);
    EXPECT_EQ(rowText(operation, "detail"), QString::fromStdString(failure.cause));
    auto *detail = list().itemWidget(operation, 0)->findChild<QLabel *>("detail");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->property("tint").toString(), "orange");
    operation->setExpanded(true);
    ASSERT_EQ(operation->childCount(), 3);
    EXPECT_EQ(rowText(operation->child(1), "title"), "Client execution finished");
    EXPECT_EQ(rowText(operation->child(1), "cause"), QString::fromStdString(failure.cause));
    EXPECT_EQ(rowText(operation->child(2), "cause"), QString()) << "said once";
  }
}

TEST_F(DiagnosticsPageOnServer, TakesTheCentersEventsWhenShownThenAtMostOneListPerQuarterSecond) {
  publish({.seconds = 1, .name = ObservabilityEventName::diagnostic});
  auto &shownPage = shown();
  EXPECT_EQ(shownPage.deliveries(), 1);
  EXPECT_EQ(shownPage.model().eventSnapshot, center->events());
  EXPECT_EQ(titles(), std::vector<QString>{"Diagnostic"});

  // 50 events over one second, one every 20 ms: the first goes at once,
  // then one list at the end of each quarter second that had any.
  for (int index = 0; index < 50; ++index) {
    publish({.seconds = 2.0 + index, .name = ObservabilityEventName::pairingCompleted});
    advance(std::chrono::milliseconds(20));
  }
  advance(DiagnosticsFeed::throttle);
  EXPECT_GE(shownPage.deliveries() - 1, 2);
  EXPECT_LE(shownPage.deliveries() - 1, 5);
  EXPECT_EQ(shownPage.model().eventSnapshot, center->events());
  EXPECT_EQ(list().topLevelItemCount(), 51);

  // A list already on its way when the page goes reaches nothing.
  advance(DiagnosticsFeed::throttle * 2);
  publish({.seconds = 100});
  page.reset();
  settle();
  publish({.seconds = 101});
  advance(DiagnosticsFeed::throttle);
  EXPECT_EQ(center->events().size(), 53u);
}

// The window keeps the list and takes what changed: after events dropped
// from the front (past the count), with changes that wait for one
// delivery, after a clock set back removed one in the middle, and after a
// clear, its list is the center's.
TEST_F(DiagnosticsPageOnServer, TheWindowsListIsTheCentersAfterEveryKindOfChange) {
  // A center that keeps 20 events, so that few rows are drawn.
  center = std::make_shared<ObservabilityCenter>(main, journalQueue, main.clock().wallClock(),
                                                 std::make_shared<platform::SimulatedSystemLog>(),
                                                 platform::BundleInfo(), observability::ObservabilityRole::host,
                                                 journalFile, 20);
  ObservabilityCenter::setShared(center);
  publish({.seconds = 1000});
  auto &shownPage = shown();
  auto sameAsTheCenter = [&] { return shownPage.model().eventSnapshot == center->events(); };
  const double week = 604'800;
  const struct {
    const char *what;
    std::function<void()> change;
    std::size_t count;
  } cases[] = {
      {"a few added", [&] { for (int i = 1; i <= 3; ++i) publish({.seconds = 1000.0 + i}); }, 4},
      {"more than the center keeps: the oldest dropped",
       [&] { for (int i = 0; i < 30; ++i) publish({.seconds = 2000.0 + i}); }, 20},
      {"changes merged before the window takes them",
       [&] {
         for (int i = 0; i < 25; ++i) {
           publish({.seconds = 3000.0 + i});
           if (i % 10 == 0)
             advance(DiagnosticsFeed::throttle);
         }
       },
       20},
      // An event from a clock set back, in the middle once later ones
      // came; one a week after the others' first removes it alone.
      {"one removed from the middle",
       [&] {
         publish({.seconds = 10});
         publish({.seconds = 4000});
         advance(DiagnosticsFeed::throttle);
         ASSERT_TRUE(sameAsTheCenter());
         publish({.seconds = 3000 + week});
       },
       20},
      {"a clear", [&] { center->clear(); }, 0},
      {"added after a clear", [&] { publish({.seconds = 5000}); }, 1},
  };
  for (const auto &c : cases) {
    c.change();
    advance(DiagnosticsFeed::throttle);
    EXPECT_EQ(center->events().size(), c.count) << c.what;
    EXPECT_TRUE(sameAsTheCenter()) << c.what;
  }
}

TEST_F(DiagnosticsPageOnServer, TypingFiltersTheListAndADisclosureExpandsToItsEvents) {
  auto traced = diagnosticsTestTrace("1A2B3C4D-0000-4000-8000-000000000001", "codex", "acrylic0", "composer.submit");
  publish({.seconds = 10, .name = ObservabilityEventName::commandReceived, .trace = traced,
           .outcome = ObservabilityOutcome::started});
  publish({.seconds = 11, .domain = ObservabilityDomain::codex, .name = ObservabilityEventName::techniqueCompleted,
           .trace = traced, .outcome = ObservabilityOutcome::failed, .durationMilliseconds = 40});
  publish({.seconds = 12, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::diagnostic,
           .failureCode = "mac.keys.line7.error"});
  shown();
  EXPECT_EQ(titles(), (std::vector<QString>{"Diagnostic", "Composer Submit"}));
  auto *diagnostic = list().topLevelItem(0);
  EXPECT_EQ(diagnostic->childCount(), 0) << "one event: no disclosure";
  EXPECT_EQ(rowText(diagnostic, "detail"), "Mac Keys reported an error") << "the code as a sentence";
  EXPECT_EQ(rowText(diagnostic, "time"), QString::fromUtf8("12:00:12\u202fAM"));

  auto *search = page->findChild<QLineEdit *>("search");
  QTest::keyClicks(search, "FAILED");
  ASSERT_EQ(titles(), std::vector<QString>{"Composer Submit"});
  auto *operation = list().topLevelItem(0);
  EXPECT_EQ(rowText(operation, "domain"), "Codex");
  EXPECT_EQ(rowText(operation, "detail"), "Codex, Acrylic0, Trace 1A2B3C4D");
  EXPECT_EQ(rowText(operation, "outcome", 1), "Failed");
  EXPECT_EQ(rowText(operation, "duration", 1), "40 ms");
  ASSERT_EQ(operation->childCount(), 2);
  EXPECT_FALSE(operation->isExpanded()) << "collapsed at first";

  // The disclosure opens from the keyboard, as a user would.
  list().setFocus();
  list().setCurrentItem(operation);
  QTest::keyClick(&list(), Qt::Key_Right);
  EXPECT_TRUE(operation->isExpanded());
  std::vector<QString> lines;
  for (int i = 0; i < operation->childCount(); ++i)
    lines.push_back(rowText(operation->child(i), "time") + " " + rowText(operation->child(i), "title") + " " +
                    rowText(operation->child(i), "outcome"));
  EXPECT_EQ(lines, (std::vector<QString>{QString::fromUtf8("12:00:10\u202fAM Host received command Started"),
                                         QString::fromUtf8("12:00:11\u202fAM Client execution finished Failed")}));

  // A new list keeps the row open.
  publish({.seconds = 13});
  advance(DiagnosticsFeed::throttle);
  ASSERT_EQ(titles(), std::vector<QString>{"Composer Submit"});
  EXPECT_TRUE(list().topLevelItem(0)->isExpanded());

  // The query is taken as typed, a trailing blank included.
  QTest::keyClick(search, Qt::Key_Space);
  EXPECT_EQ(page->model().query, "FAILED ");
  QTest::keyClicks(search, "zebra");
  EXPECT_TRUE(titles().empty());
  EXPECT_TRUE(page->findChild<QLabel *>("empty")->isVisibleTo(page.get()));
  EXPECT_EQ(page->findChild<QLabel *>("empty")->text(), "No matching diagnostics.");
  search->clear();
  EXPECT_EQ(titles().size(), 3u);
  EXPECT_FALSE(page->findChild<QLabel *>("empty")->isVisibleTo(page.get()));
  EXPECT_EQ(page->findChild<QLabel *>("footer")->text(),
            "Stored on this computer for seven days. Never includes task titles, transcripts, or credentials.");

  // The Filter menu: an area some earlier event of the operation is in.
  page->chooseArea(ObservabilityDomain::codex);
  EXPECT_EQ(titles(), std::vector<QString>{"Composer Submit"});
}

TEST_F(DiagnosticsPageOnServer, TheFilterNamesItsAreaTheEmptyTextStandsInTheListAndACodeReadsAsASentence) {
  shown();
  auto *empty = page->findChild<QLabel *>("empty");
  auto *filter = page->findChild<QToolButton *>("filter");
  // Where the rows would be: inside the list's frame, not under it.
  ASSERT_TRUE(list().isAncestorOf(empty));
  EXPECT_TRUE(empty->isVisibleTo(page.get()));
  EXPECT_TRUE(list().rect().contains(QRect(empty->mapTo(&list(), QPoint(0, 0)), empty->size())));
  EXPECT_EQ(empty->text(), "No diagnostics yet.");
  EXPECT_EQ(filter->text(), "Filter: All Areas");
  EXPECT_EQ(filter->accessibleName(), "Filter");

  publish({.seconds = 1, .domain = ObservabilityDomain::codex, .outcome = ObservabilityOutcome::failed,
           .failureCode = "codex.integration.line518.error"});
  publish({.seconds = 2, .outcome = ObservabilityOutcome::failed,
           .failureCode = "org.newcomer.stamp:adapter.malformedMessage"});
  advance(DiagnosticsFeed::throttle);
  ASSERT_EQ(list().topLevelItemCount(), 2);
  EXPECT_FALSE(empty->isVisibleTo(page.get()));
  EXPECT_EQ(rowText(list().topLevelItem(0), "detail"),
            "The adapter sent malformed protocol data (org.newcomer.stamp)");
  EXPECT_EQ(rowText(list().topLevelItem(1), "detail"), "The Codex runtime was not found");
  for (const char *code : {"codex.integration.line518.error", "org.newcomer.stamp:adapter.malformedMessage"})
    EXPECT_NE(center->exportJSONLines().find(code), std::string::npos) << code << ": the code stays in the events";

  // Chosen from the menu, as a user does.
  auto choose = [&](const QString &area) {
    for (auto *action : filter->menu()->actions())
      if (action->text() == area)
        action->trigger();
  };
  choose("Codex");
  EXPECT_EQ(filter->text(), "Filter: Codex");
  EXPECT_EQ(list().topLevelItemCount(), 1);
  choose("Mac");
  EXPECT_EQ(filter->text(), "Filter: Mac");
  EXPECT_EQ(list().topLevelItemCount(), 0);
  EXPECT_TRUE(empty->isVisibleTo(page.get()));
  EXPECT_EQ(empty->text(), "No diagnostics yet.");
  choose("All Areas");
  EXPECT_EQ(filter->text(), "Filter: All Areas");
}

TEST_F(DiagnosticsPageOnServer, ALineLongerThanItsRowEndsInAnEllipsisAndKeepsItsWholeText) {
  // An adapter's failure with its place and a long id (as long as a code
  // may be), and a short one.
  const std::string longCode = "org.example.long-adapter-name:adapter.malformedMessage:"
                               "adapter.state.behaviorStates.stamp";
  ASSERT_FALSE(observability::ObservabilityIdentifier(longCode).isInvalid());
  publish({.seconds = 1, .outcome = ObservabilityOutcome::failed, .failureCode = "org.example.x:adapter.exited.3"});
  publish({.seconds = 2, .outcome = ObservabilityOutcome::failed, .failureCode = longCode});
  shown();
  QCoreApplication::processEvents();
  ASSERT_EQ(list().topLevelItemCount(), 2);
  auto detailOf = [&](int index) {
    auto *widget = list().itemWidget(list().topLevelItem(index), 0);
    return widget ? widget->findChild<QLabel *>("detail") : nullptr;
  };
  auto *cut = detailOf(0);
  auto *whole = detailOf(1);
  ASSERT_TRUE(cut && whole);
  EXPECT_EQ(cut->text().toStdString(), diagnosticsFailureText(longCode)) << "the whole sentence stays the label's";
  const QString shown = cut->property("shownText").toString();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_LT(shown.size(), cut->text().size());
  EXPECT_EQ(cut->toolTip(), cut->text());
  EXPECT_LE(cut->mapTo(&list(), QPoint(cut->width(), 0)).x(), list().viewport()->width() + list().frameWidth())
      << "within the list";
  EXPECT_EQ(whole->property("shownText").toString(), whole->text());
  EXPECT_EQ(whole->text(), "The adapter exited with status 3 (org.example.x)");
  EXPECT_TRUE(whole->toolTip().isEmpty());
}

TEST_F(DiagnosticsPageOnServer, ClearEmptiesTheListAtOnceAndTheJournalOnceItsQueueRan) {
  shown();
  EXPECT_EQ(controlsEnabled(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(page->findChild<QLabel *>("empty")->text(), "No diagnostics yet.");

  publish({.seconds = 1});
  publish({.seconds = 2, .domain = ObservabilityDomain::codex});
  advance(DiagnosticsFeed::throttle);
  journalQueue.runUntilIdle();
  ASSERT_TRUE(std::filesystem::exists(journalFile));
  EXPECT_EQ(controlsEnabled(), (std::vector<bool>{true, true, true}));

  QTest::mouseClick(page->findChild<QPushButton *>("clear"), Qt::LeftButton);
  // At once, before the core has run anything.
  EXPECT_TRUE(page->model().eventSnapshot.empty());
  EXPECT_EQ(list().topLevelItemCount(), 0);
  EXPECT_EQ(controlsEnabled(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(page->findChild<QLabel *>("empty")->text(), "No diagnostics yet.");

  settle();
  EXPECT_TRUE(center->events().empty());
  EXPECT_TRUE(std::filesystem::exists(journalFile)) << "removed on the journal's queue";
  journalQueue.runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(journalFile));

  advance(DiagnosticsFeed::throttle * 4);
  EXPECT_EQ(controlsEnabled(), (std::vector<bool>{false, false, false}));
  publish({.seconds = 3});
  advance(DiagnosticsFeed::throttle);
  EXPECT_EQ(controlsEnabled(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(list().topLevelItemCount(), 1);
}

TEST_F(DiagnosticsPageOnServer, ExportWritesEveryEventTheCenterHeldAtThePressWhateverTheAreaAndQuery) {
  shown();
  struct Case {
    const char *what;
    std::vector<DiagnosticsTestEvent> events;
  };
  int index = 0;
  for (const Case &c : {
           Case{"no events", {}},
           Case{"events outside the area and the query",
                {{.seconds = 1, .domain = ObservabilityDomain::mac, .name = ObservabilityEventName::diagnostic},
                 {.seconds = 2, .domain = ObservabilityDomain::codex, .outcome = ObservabilityOutcome::failed},
                 {.seconds = 3, .domain = ObservabilityDomain::codex, .name = ObservabilityEventName::resultSent}}},
       }) {
    for (const auto &fields : c.events)
      publish(fields);
    advance(DiagnosticsFeed::throttle);
    page->chooseArea(ObservabilityDomain::codex);
    page->findChild<QLineEdit *>("search")->setText("failed");
    const auto path = folder / ("export" + std::to_string(index++) + ".jsonl");
    page->exportTo(path);
    settle();
    exportWritten();
    EXPECT_EQ(fileBytes(path), center->exportJSONLines()) << c.what;
    EXPECT_EQ(fileBytes(path).empty(), c.events.empty()) << c.what;
  }

  // Through the dialog: it opens without blocking, on the default name,
  // and the file holds what the center held when "Export" was pressed.
  const std::string atThePress = center->exportJSONLines();
  QTest::mouseClick(page->findChild<QPushButton *>("export"), Qt::LeftButton);
  settle();
  QPointer<QFileDialog> dialog = page->exportDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  ASSERT_EQ(dialog->selectedFiles().size(), 1);
  EXPECT_TRUE(dialog->selectedFiles().front().endsWith("/vesk-nimbo-host-diagnostics.jsonl"));
  publish({.seconds = 50});
  settle();
  const auto chosen = folder / "chosen.jsonl";
  dialog->selectFile(QString::fromStdString(chosen.string()));
  // As the dialog's Save button does.
  static_cast<QDialog *>(dialog.data())->accept();
  exportWritten();
  EXPECT_EQ(fileBytes(chosen), atThePress);
  EXPECT_NE(fileBytes(chosen), center->exportJSONLines());
  EXPECT_TRUE(dialog.isNull()) << "closed and deleted";
}

// The export dialog opens in the user's Documents folder, or in the home
// folder where there is none (not in the program's working folder, "/"
// for a host a user service started); once an export was saved through
// it, where that one went, also from a page made anew.
TEST_F(DiagnosticsPageOnServer, TheExportDialogOpensInDocumentsElseHomeThenWhereTheLastExportWent) {
  const std::filesystem::path home = folder / "home";
  std::filesystem::create_directories(home);
  vesk::testing::ScopedEnvironmentVariable homeVariable("HOME", home.string());
  // No user-dirs.dirs there: Documents is the home's "Documents".
  vesk::testing::ScopedEnvironmentVariable configVariable("XDG_CONFIG_HOME", (home / ".config").string());
  DiagnosticsPage::forgetExportFolder();
  publish({.seconds = 1});
  shown();
  QPointer<QFileDialog> dialog;
  auto open = [&] {
    QTest::mouseClick(page->findChild<QPushButton *>("export"), Qt::LeftButton);
    settle();
    dialog = page->exportDialog();
    return dialog ? dialog->directory().absolutePath().toStdString() : std::string("no dialog");
  };
  auto cancel = [&] {
    if (dialog)
      dialog->reject();
    settle();
  };
  EXPECT_EQ(open(), home.string()) << "without a Documents folder";
  cancel();
  std::filesystem::create_directories(home / "Documents");
  EXPECT_EQ(open(), (home / "Documents").string());
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->selectedFiles().front().endsWith("/Documents/vesk-nimbo-host-diagnostics.jsonl"))
      << dialog->selectedFiles().front().toStdString();

  std::filesystem::create_directories(folder / "elsewhere");
  dialog->selectFile(QString::fromStdString((folder / "elsewhere" / "kept.jsonl").string()));
  static_cast<QDialog *>(dialog.data())->accept();
  exportWritten();
  EXPECT_TRUE(std::filesystem::exists(folder / "elsewhere" / "kept.jsonl"));
  page.reset();
  settle();
  shown();
  EXPECT_EQ(open(), (folder / "elsewhere").string()) << "a page made anew";
  cancel();
  DiagnosticsPage::forgetExportFolder();
}

// An export that could not be written does not look saved: the page says
// so with the reason, and the journal has it as a diagnostic; a later
// export that is saved takes the sentence away.
TEST_F(DiagnosticsPageOnServer, AnExportThatCouldNotBeWrittenShowsItsFailure) {
  shown();
  publish({.seconds = 1, .name = ObservabilityEventName::diagnostic});
  settle();
  auto failureShown = [&] {
    auto *label = page->findChild<QLabel *>("exportFailure");
    return label && label->isVisible() ? label->text().toStdString() : std::string();
  };
  // Below a file: no folder to write in, whoever runs the test.
  std::ofstream(folder / "a file") << "x";
  struct Case {
    const char *what;
    bool refused;
    std::filesystem::path path;
    std::string shown;
  };
  for (const Case &c :
       {Case{"a folder that cannot be written", false, folder / "a file" / "export.jsonl",
             "The export could not be saved: "},
        Case{"no thread for the export's queue", true, folder / "refused.jsonl",
             "The export could not be saved: the system refused a new thread"}}) {
    SCOPED_TRACE(c.what);
    refuseQueues = c.refused;
    page.reset();
    settle();
    exportQueue = nullptr;
    shown();
    EXPECT_EQ(failureShown(), "");
    page->exportTo(c.path);
    settle();
    exportWritten();
    EXPECT_TRUE(failureShown().starts_with(c.shown)) << failureShown();
    EXPECT_FALSE(std::filesystem::exists(c.path));
    settle();
    EXPECT_NE(center->exportJSONLines().find("diagnostics.exportFailed"), std::string::npos);
  }
  refuseQueues = false;
  page->exportTo(folder / "saved.jsonl");
  settle();
  exportWritten();
  EXPECT_EQ(failureShown(), "");
  EXPECT_TRUE(std::filesystem::exists(folder / "saved.jsonl"));
}

TEST_F(DiagnosticsPageOnServer, TheSidebarShowsThePageInPlaceOfTheFormAndLeavingItEndsIt) {
  publish({.seconds = 1, .name = ObservabilityEventName::diagnostic});
  HostWindow hostWindow(window);
  hostWindow.show();
  auto items = hostWindow.sidebar().findItems("Diagnostics", Qt::MatchExactly);
  ASSERT_EQ(items.size(), 1);
  hostWindow.sidebar().setCurrentItem(items.front());
  settle();
  ASSERT_NE(hostWindow.diagnosticsPage(), nullptr);
  EXPECT_TRUE(hostWindow.diagnosticsPage()->isVisible());
  EXPECT_FALSE(hostWindow.page().isVisible());
  EXPECT_GT(hostWindow.diagnosticsPage()->width(), 400);
  EXPECT_EQ(hostWindow.diagnosticsPage()->model().eventSnapshot.size(), 1u);

  QPointer<DiagnosticsPage> left = hostWindow.diagnosticsPage();
  hostWindow.goBack();
  settle();
  EXPECT_EQ(hostWindow.diagnosticsPage(), nullptr);
  EXPECT_TRUE(left.isNull());
  EXPECT_TRUE(hostWindow.page().isVisible());
  EXPECT_GT(hostWindow.page().width(), 400);
  EXPECT_EQ(hostWindow.page().findChild<QLabel *>("title")->text(), "Overview");
}

} // namespace
} // namespace vesk::host::window

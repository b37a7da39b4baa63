/*
 * Drives a center through recording, delayed journal writes, clearing, flushing and reloading, and
 * checks the lines it sends to the system log. A manually driven executor stands for the main loop
 * and, unless a test passes a second one, also for the journal's queue, so a test decides when
 * timers fire and queued tasks run. Events enter through record() or through a log object that
 * reaches the shared center, and results are read back from the event list, the journal file, the
 * simulated log or a datagram socket. Where the queue is separate, the main executor usually has
 * to run first, because its tasks and timers hand the work over.
 */
#include "observability/ObservabilityCenter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/Executor.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "platform/systemlog/QueuedSystemLog.h"
#include "platform/systemlog/SyslogSystemLog.h"
#include "test_support/DatagramReceiver.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

using namespace vesk::observability;
namespace core = vesk::core;
namespace platform = vesk::platform;
using namespace std::chrono_literals;

namespace {

// Counts line feeds, which matches the number of events because the journal ends every encoded
// event with one. A last line lacking its line feed would not be counted.
std::size_t lineCount(const std::filesystem::path &path) {
  auto text = vesk::testing::readWholeFile(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The tests rely on this identifier twice: its .helper ending makes the derived role host, and the
// whole of it becomes the first part of the syslog tag, as in com.tarnel.vesknimbo.helper/codex.
platform::BundleInfo hostBundle() {
  return platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.tarnel.vesknimbo.helper"}});
}

// Members are initialized in the order they are declared, so folder has to stay ahead of file,
// whose path is computed from it.
class CenterTest : public ::testing::Test {
protected:
  vesk::testing::TemporaryDirectory folder;
  // Nothing in the fixture creates the Diagnostics folder; the journal does that itself before it
  // writes.
  std::filesystem::path file = folder / "Diagnostics" / "host.jsonl";
  core::ManualExecutor executor;
  std::shared_ptr<platform::SimulatedSystemLog> systemLog =
      std::make_shared<platform::SimulatedSystemLog>();

  // With the fixture's executor as the queue, one advance() both fires the delayed write and
  // carries it out. A test that passes another executor can stop between the two. The role is left
  // empty so that it is derived from hostBundle().
  std::shared_ptr<ObservabilityCenter> makeCenter(core::Executor &queue,
                                                  std::int64_t maximumEvents = 500) {
    return std::make_shared<ObservabilityCenter>(executor, queue, executor.clock().wallClock(),
                                                 systemLog, hostBundle(), std::nullopt, file,
                                                 maximumEvents);
  }
  std::shared_ptr<ObservabilityCenter> makeCenter() { return makeCenter(executor); }

  // Starts a new trace on each call, so two recorded commands never stand for the same operation;
  // tests that compare traces record their events themselves.
  void recordCommand(ObservabilityCenter &center) {
    center.record(ObservabilityEventName::commandReceived, ObservabilityDomain::codex,
                  ObservabilitySeverity::info, ObservabilityTraceContext::newTrace("codex"),
                  ObservabilityStage::host, ObservabilityOutcome::started,
                  ObservabilityTechnique::network);
  }

  // The shared center is global and would outlive the test, while it works with the fixture's
  // executor. Resetting it also keeps a test that expects no shared center independent of the
  // order in which tests run.
  void TearDown() override { ObservabilityCenter::setShared(nullptr); }
};

TEST_F(CenterTest, ABurstOfEventsIsWrittenOnceATenthOfASecondAfterTheLast) {
  auto center = makeCenter();
  for (int i = 0; i < 10; ++i) {
    recordCommand(*center);
    // A new event has to replace the timer of the one before; a second timer would mean a second
    // write for the same burst.
    EXPECT_LE(executor.pendingTimers(), 1u);
    // Events fall at 0, 10, up to 90 ms. Not advancing after the tenth keeps the clock at 90 ms,
    // so the write is due at 190 ms: the 99 ms step ends at 189 and the last step reaches it
    // exactly.
    if (i < 9)
      executor.advance(10ms);
  }
  // Without the postponement the first write would have happened 100 ms
  // after the first event, long before now.
  executor.advance(99ms);
  EXPECT_FALSE(std::filesystem::exists(file));
  executor.advance(1ms);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(lineCount(file), 10u);
  // The export and the file have to agree byte for byte, since both present the same events in the
  // same encoding.
  EXPECT_EQ(vesk::testing::readWholeFile(file), center->exportJSONLines());
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST_F(CenterTest, RecordingStampsTheEventAndKeepsTheListWithinTheCountLimit) {
  auto center = makeCenter(executor, 3);
  auto date = executor.clock().wallNow();
  // The failure text contains spaces, so it is not kept as a code: the event carries "invalid" in
  // its place.
  center->record(ObservabilityEventName::techniqueCompleted, ObservabilityDomain::codex,
                 ObservabilitySeverity::warning, std::nullopt, ObservabilityStage::client,
                 ObservabilityOutcome::failed, ObservabilityTechnique::keyboard,
                 "shortcut install failed", 12);
  // This reference is valid only until the list changes, so everything needed from the event is
  // read before more events are recorded, and its id is copied.
  const auto &event = center->events().back();
  EXPECT_EQ(event.role, ObservabilityRole::host);
  EXPECT_EQ(event.date, date);
  EXPECT_EQ(event.failureCode->rawValue(), "invalid");
  EXPECT_EQ(event.durationMilliseconds, 12);
  auto first = event.id;
  // One event plus four more makes five; with a limit of three the two oldest go, and the event
  // whose id was saved is one of them.
  for (int i = 0; i < 4; ++i)
    recordCommand(*center);
  ASSERT_EQ(center->events().size(), 3u);
  EXPECT_NE(center->events().front().id, first);
}

// Events are kept for seven days, measured back from the date of the newest one recorded. Setting
// the clock back puts an older date behind a newer one, so looking at the front of the list alone
// would miss it.
TEST_F(CenterTest, AfterTheClockWasSetBackExpiredEventsAreDroppedWhereverTheyAre) {
  auto center = makeCenter();
  auto &clock = executor.clock();
  const auto start = clock.wallNow();
  const auto day = core::Seconds(86'400);
  recordCommand(*center); // at the start
  clock.setWall(start - day * 10);
  recordCommand(*center); // ten days earlier, after the first in the list
  // The cutoff becomes start minus ten days plus one second, which is one second later than the
  // second event. The first event, dated at the start, lies well inside the limit.
  clock.setWall(start - day * 3 + core::Seconds(1));
  recordCommand(*center);
  // The second is now more than seven days old; the first is not.
  ASSERT_EQ(center->events().size(), 2u);
  EXPECT_EQ(center->events()[0].date, start);
  EXPECT_EQ(center->events()[1].date, start - day * 3 + core::Seconds(1));

  // Both go once they are old enough.
  clock.setWall(start + day * 7 + core::Seconds(2));
  recordCommand(*center);
  ASSERT_EQ(center->events().size(), 1u);
  EXPECT_EQ(center->events()[0].date, start + day * 7 + core::Seconds(2));
}

TEST_F(CenterTest, ClearCancelsAPendingWriteAndRemovesTheFile) {
  auto center = makeCenter();
  recordCommand(*center);
  executor.advance(100ms);
  ASSERT_TRUE(std::filesystem::exists(file));

  // Leaves a write due in 50 ms when clear() is called. Advancing a full second then passes that
  // moment: a timer left running would create the file again.
  recordCommand(*center);
  executor.advance(50ms);
  center->clear();
  executor.advance(1s);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(center->events().empty());
  EXPECT_EQ(center->exportJSONLines(), "");
}

TEST_F(CenterTest, AWriteAlreadyHandedToTheWriterFinishesBeforeTheDeletion) {
  // A queue of its own keeps the write waiting while clear() adds the deletion behind it. Run in
  // that order, the deletion comes last; the other way round, the file would come back.
  core::ManualExecutor queue;
  auto center = makeCenter(queue);
  recordCommand(*center);
  executor.advance(100ms); // the write is queued, not yet run
  center->clear();
  queue.runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// At exit the loop stops before the delayed write is due: flushing hands the
// last events to the writer at once, and the delayed write is gone.
TEST_F(CenterTest, FlushingWritesThePendingEventsNowAndOnlyOnce) {
  core::ManualExecutor queue;
  auto center = makeCenter(queue);
  // Flushing with no pending change must not post a task, or each exit would rewrite an unchanged
  // file.
  center->flush();
  EXPECT_EQ(queue.runUntilIdle(), 0u) << "nothing pending, nothing written";

  recordCommand(*center);
  executor.advance(20ms);
  recordCommand(*center);
  center->flush();
  // The number counts tasks, not lines: one task sends both waiting log lines and the other writes
  // both events to the journal.
  EXPECT_EQ(queue.runUntilIdle(), 2u) << "the system log's two lines, then the one write";
  EXPECT_EQ(lineCount(file), 2u);

  // One second is well past the 100 ms delay, so a timer that flush() had left running would show
  // up here as a further task.
  executor.advance(1s);
  EXPECT_EQ(queue.runUntilIdle(), 0u) << "the delayed write was cancelled";
  center->flush();
  EXPECT_EQ(queue.runUntilIdle(), 0u);

  // A clear cancels the pending write; flushing after it brings nothing back.
  recordCommand(*center);
  center->clear();
  center->flush();
  queue.runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The writer keeps each event's line from the write that first held it,
// and is handed only what changed since: after any run of changes (events
// dropped by count and by age, a clock set back, a clear, a flush, a loaded
// journal) the file is exactly the list, trimmed to the byte limit.
TEST_F(CenterTest, EveryWriteHoldsTheWholeListTrimmedWhateverChangedSinceTheLast) {
  core::ManualExecutor queue;
  auto &clock = executor.clock();
  const auto day = core::Seconds(86'400);
  // Few enough bytes that trimming drops some, few enough events that the
  // count limit does too.
  const std::int64_t maximumEvents = 12, maximumBytes = 2'500;
  // Has no file of its own: it serves to trim and encode the center's list by the same limits,
  // which gives the bytes the file should hold.
  ObservabilityJournal expected(std::nullopt, ObservabilityJournalConfiguration{maximumEvents, maximumBytes});
  // The fixed seed gives the same sequence of changes on every run, so the life and step in a
  // failure message can be reached again.
  std::mt19937 random(118);
  std::size_t writes = 0;
  for (int life = 0; life < 3; ++life) {
    // A new center each life loads what the last one wrote.
    // No system log: the queue runs the journal's work alone.
    auto center = std::make_shared<ObservabilityCenter>(executor, queue, clock.wallClock(), nullptr, hostBundle(),
                                                        std::nullopt, file, maximumEvents, maximumBytes);
    for (int step = 0; step < 150; ++step) {
      switch (random() % 12) {
      case 0:
        clock.setWall(clock.wallNow() - day * (random() % 9)); // set back, by up to eight days
        break;
      case 1:
        clock.setWall(clock.wallNow() + day * (random() % 9));
        break;
      case 2:
        // Clears in about one step of 48. More frequent clearing would keep the list too short for
        // the count and byte limits to matter.
        if (random() % 4 == 0)
          center->clear();
        break;
      case 3:
        center->flush();
        break;
      default:
        // Adds zero to three events whose failure text varies from 0 to 79 characters, so that the
        // byte limit cuts the list at differing lengths.
        for (auto count = random() % 4; count > 0; --count)
          center->record(ObservabilityEventName::techniqueCompleted, ObservabilityDomain::codex,
                         ObservabilitySeverity::info,
                         ObservabilityTraceContext::newTrace("codex", "acrylic" + std::to_string(random() % 6)),
                         ObservabilityStage::client, ObservabilityOutcome::succeeded, std::nullopt,
                         std::string(random() % 80, 'x'));
        break;
      }
      // The short step usually leaves a write pending, to be merged with later changes; the long
      // one goes past the 100 ms delay and lets it happen.
      executor.advance(random() % 2 == 0 ? 10ms : 150ms);
      // When the queue had no task the file was not touched, and the list may rightly be ahead of
      // it, so there is nothing to compare.
      if (queue.runUntilIdle() == 0)
        continue;
      ++writes;
      // A copy, because the byte limit applies to what is written and not to the center's own
      // list, which stays longer than the file.
      auto trimmed = center->events();
      expected.trim(trimmed);
      // The file may be missing only after a clear, and then the list has to be empty as well.
      if (std::filesystem::exists(file))
        ASSERT_EQ(vesk::testing::readWholeFile(file), expected.encodeLines(trimmed)) << "life " << life << " step " << step;
      else
        ASSERT_TRUE(center->events().empty());
    }
  }
  // Guards the test itself: if the steps seldom led to a write, the comparisons above would pass
  // without having checked much.
  EXPECT_GT(writes, 100u);
}

TEST_F(CenterTest, ANewCenterLoadsTheJournalBack) {
  auto first = makeCenter();
  for (int i = 0; i < 3; ++i)
    recordCommand(*first);
  executor.advance(100ms);
  // Copied before the first center is released, so that the comparison covers a full trip through
  // JSON, ids and dates included.
  auto recorded = first->events();
  first.reset();

  auto second = makeCenter();
  EXPECT_EQ(second->events(), recorded);
}

TEST_F(CenterTest, ObserversSeeEachPublishAndEachClear) {
  auto center = makeCenter();
  std::vector<std::size_t> seen;
  // Observers are called from within record() and clear(), without the executor running.
  // Registering makes no call of its own, as the first size seen is 1, and the event recorded
  // after removal adds nothing.
  auto token =
      center->addEventsObserver([&](const auto &events) { seen.push_back(events.size()); });
  recordCommand(*center);
  recordCommand(*center);
  center->clear();
  center->removeEventsObserver(token);
  recordCommand(*center);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 0}));
}

// The comparison is case-sensitive: .helper gives host, while .Helper, the bare product identifier
// and a missing identifier all give controller.
TEST_F(CenterTest, TheRoleComesFromTheBundleIdentifierWhenNoneIsGiven) {
  struct Case {
    std::optional<std::string> identifier;
    ObservabilityRole role;
  };
  const Case cases[] = {{"com.tarnel.vesknimbo.helper", ObservabilityRole::host},
                        {"com.tarnel.vesknimbo.Helper", ObservabilityRole::controller},
                        {"com.tarnel.vesknimbo", ObservabilityRole::controller},
                        {std::nullopt, ObservabilityRole::controller}};
  for (const auto &c : cases) {
    platform::BundleInfo bundle;
    if (c.identifier)
      bundle = platform::BundleInfo::withStrings({{"CFBundleIdentifier", *c.identifier}});
    ObservabilityCenter center(executor, executor, executor.clock().wallClock(), systemLog, bundle,
                               std::nullopt, file);
    EXPECT_EQ(center.role(), c.role);
  }
}

TEST_F(CenterTest, WithoutAFileTheJournalIsNamedAfterTheDerivedRole) {
  vesk::testing::TemporaryDirectory data;
  // Points the data directory into a temporary folder, so that the default path is predictable and
  // the user's own journal is left alone.
  vesk::testing::ScopedEnvironmentVariable variable("XDG_DATA_HOME", data.path());
  // The empty bundle information gives the role controller, and that role in turn gives the file
  // its name.
  ObservabilityCenter center(executor, executor, executor.clock().wallClock(), systemLog,
                             platform::BundleInfo());
  EXPECT_EQ(center.journal().fileURL(), data / "VESK Nimbo" / "Diagnostics" / "controller.jsonl");
}

TEST_F(CenterTest, ALogReportsADiagnosticLaterOnTheMainExecutorFromAnyThread) {
  auto center = makeCenter();
  ObservabilityCenter::setShared(center);
  ObservabilityLog log(ObservabilityDomain::mac, "mac.applications");
  // The thread is joined before the check, so the list is empty because log.error() merely posts
  // to the main executor and not because the thread had yet to run.
  std::thread([&] { log.error(173); }).join();
  EXPECT_TRUE(center->events().empty()); // recorded only when the main executor runs

  executor.runUntilIdle();
  ASSERT_EQ(center->events().size(), 1u);
  const auto &event = center->events().front();
  EXPECT_EQ(event.name, ObservabilityEventName::diagnostic);
  EXPECT_EQ(event.domain, ObservabilityDomain::mac);
  EXPECT_EQ(event.severity, ObservabilitySeverity::error);
  EXPECT_EQ(event.stage, ObservabilityStage::client);
  EXPECT_EQ(event.outcome, ObservabilityOutcome::failed);
  // The code is built from the log's own code, the line and the severity. Here the line is the 173
  // passed in; with no argument it is the line of the call.
  EXPECT_EQ(event.failureCode->rawValue(), "mac.applications.line173.error");
  EXPECT_FALSE(event.trace);
  EXPECT_FALSE(event.technique);
  EXPECT_FALSE(event.durationMilliseconds);

  // This call and the statement after it have to stay on adjacent lines, since the expected number
  // is computed as __LINE__ - 1.
  log.warning();
  auto line = __LINE__ - 1;
  executor.runUntilIdle();
  EXPECT_EQ(center->events().back().failureCode->rawValue(),
            "mac.applications.line" + std::to_string(line) + ".warning");
}

TEST_F(CenterTest, ADiagnosticCodeBeyond96ScalarsBecomesInvalidAndIsNeverShortened) {
  auto center = makeCenter();
  ObservabilityCenter::setShared(center);
  struct Case {
    std::string code;
    std::uint32_t line;
    ObservabilitySeverity severity;
    std::string expected;
  };
  const Case cases[] = {
      // 85 + ".line1234.error" (15) = 100 scalars.
      {std::string(85, 'c'), 1234, ObservabilitySeverity::error, "invalid"},
      // 81 + 15 = 96 scalars.
      {std::string(81, 'c'), 1234, ObservabilitySeverity::error,
       std::string(81, 'c') + ".line1234.error"},
      {"claude status", 7, ObservabilitySeverity::fault, "invalid.line7.fault"},
      {"mac.keepAwake", 0, ObservabilitySeverity::warning, "mac.keepAwake.line0.warning"},
  };
  // Each log object is gone by the end of its statement, before the executor runs, so what it
  // posted must not depend on it.
  for (const auto &c : cases)
    ObservabilityLog(ObservabilityDomain::host, c.code).log(c.severity, c.line);
  executor.runUntilIdle();
  ASSERT_EQ(center->events().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(center->events()[i].failureCode->rawValue(), cases[i].expected);
    EXPECT_EQ(center->events()[i].severity, cases[i].severity);
  }
}

TEST_F(CenterTest, ALogWithoutASharedCenterIsDropped) {
  ObservabilityLog(ObservabilityDomain::mac, "mac.applications").error();
  // Zero tasks shows that the event is given up at the call itself and does not wait for a center
  // to be set later.
  EXPECT_EQ(executor.runUntilIdle(), 0u);
}

// "<priority>Mmm dd hh:mm:ss tag[pid]: " then the message.
struct Datagram {
  int priority = -1;
  std::string tag;
  std::string message;
};
// For "<14>Mmm dd hh:mm:ss tag[7]: text" the bracket closes at 3, the priority is the two
// characters from 1, and the tag starts at 3 + 1 + 16 = 20. The date is skipped by its fixed
// width, and the tag itself must not contain an opening bracket.
Datagram parse(const std::string &text) {
  Datagram datagram;
  auto close = text.find('>');
  datagram.priority = std::stoi(text.substr(1, close - 1));
  auto tagStart = close + 1 + std::strlen("Mmm dd hh:mm:ss ");
  auto bracket = text.find('[', tagStart);
  datagram.tag = text.substr(tagStart, bracket - tagStart);
  datagram.message = text.substr(text.find("]: ", bracket) + 3);
  return datagram;
}

TEST_F(CenterTest, EachEventSendsOneSyslogLineTaggedWithItsDomainAtItsSeveritysLevel) {
  vesk::testing::DatagramReceiver socket(folder / "log");
  ASSERT_TRUE(socket.isBound());
  auto syslog =
      std::make_shared<platform::SyslogSystemLog>(folder / "log", executor.clock().wallClock());
  // The journal's queue apart from the main executor: what the core does
  // and what the queue does are seen apart.
  core::ManualExecutor journalQueue;
  ObservabilityCenter center(executor, journalQueue, executor.clock().wallClock(), syslog,
                             hostBundle(), std::nullopt, file);

  struct Case {
    ObservabilitySeverity severity;
    int priority; // facility user (8) + syslog severity
  };
  // Take away the 8 for the facility and the levels are 7, 6, 5, 3, 3 and 2: warning shares the
  // error level, and fault is sent as critical.
  const Case cases[] = {{ObservabilitySeverity::debug, 15},  {ObservabilitySeverity::info, 14},
                        {ObservabilitySeverity::notice, 13}, {ObservabilitySeverity::warning, 11},
                        {ObservabilitySeverity::error, 11},  {ObservabilitySeverity::fault, 10}};
  auto trace = ObservabilityTraceContext::newTrace("codex");
  for (const auto &c : cases)
    center.record(ObservabilityEventName::resultSent, ObservabilityDomain::codex, c.severity, trace,
                  ObservabilityStage::result, ObservabilityOutcome::failed,
                  ObservabilityTechnique::network, "controllerBusy");
  center.record(ObservabilityEventName::commandReceived, ObservabilityDomain::host,
                ObservabilitySeverity::info);
  // The core only handed the lines over: the socket has none until the
  // journal's queue runs, which a task of the core wakes once the work
  // under way is done, and one task there sends the whole burst.
  EXPECT_FALSE(socket.next());
  EXPECT_EQ(journalQueue.runUntilIdle(), 0u);
  executor.runUntilIdle();
  EXPECT_FALSE(socket.next());
  EXPECT_EQ(journalQueue.runUntilIdle(), 1u);

  // The lines arrive in the order they were recorded, so the cases can be walked again to check
  // them.
  for (const auto &c : cases) {
    auto datagram = socket.next();
    ASSERT_TRUE(datagram);
    auto parsed = parse(*datagram);
    EXPECT_EQ(parsed.priority, c.priority) << *datagram;
    EXPECT_EQ(parsed.tag, "com.tarnel.vesknimbo.helper/codex");
    EXPECT_EQ(parsed.message, "event=resultSent trace=" + trace.traceID.string() +
                                  " outcome=failed code=controllerBusy");
  }
  auto bare = parse(socket.next().value());
  EXPECT_EQ(bare.tag, "com.tarnel.vesknimbo.helper/host");
  EXPECT_EQ(bare.message, "event=commandReceived trace=none outcome=none code=none");
  EXPECT_FALSE(socket.next());

  // Without a bundle identifier the subsystem is the product's own.
  ObservabilityCenter anonymous(executor, journalQueue, executor.clock().wallClock(), syslog,
                                platform::BundleInfo(), ObservabilityRole::host, file);
  anonymous.record(ObservabilityEventName::pairingCompleted, ObservabilityDomain::connection,
                   ObservabilitySeverity::info);
  executor.runUntilIdle();
  journalQueue.runUntilIdle();
  EXPECT_EQ(parse(socket.next().value()).tag, "com.tarnel.vesknimbo/connection");
}

TEST_F(CenterTest, LinesStillWaitingAtTheEndAreWrittenByTheJournalQueuesLastTasks) {
  // As the program ends: events recorded just before the loop stopped (the
  // task that would wake the queue for them never runs), the center
  // flushed, then the journal's queue waited for. The center may be gone
  // by then.
  vesk::testing::DatagramReceiver socket(folder / "log");
  ASSERT_TRUE(socket.isBound());
  core::ManualExecutor journalQueue;
  {
    auto center = std::make_shared<ObservabilityCenter>(
        executor, journalQueue, executor.clock().wallClock(),
        std::make_shared<platform::SyslogSystemLog>(folder / "log", executor.clock().wallClock()),
        hostBundle(), std::nullopt, file);
    for (auto name : {ObservabilityEventName::commandReceived, ObservabilityEventName::resultSent})
      center->record(name, ObservabilityDomain::host, ObservabilitySeverity::info);
    // The main executor is not run in this test, so flush() alone has to put both the waiting log
    // lines and the journal write on the queue.
    center->flush();
  }
  journalQueue.runUntilIdle();
  EXPECT_EQ(parse(socket.next().value()).message,
            "event=commandReceived trace=none outcome=none code=none");
  EXPECT_EQ(parse(socket.next().value()).message,
            "event=resultSent trace=none outcome=none code=none");
  EXPECT_EQ(lineCount(file), 2u);
}

TEST_F(CenterTest, PastTheWaitingLinesBoundEveryEventLineStillEndsInItsCode) {
  // A log daemon that stops reading: the journal's queue does not run while
  // more events come than the system log lets wait.
  core::ManualExecutor journalQueue;
  auto center = makeCenter(journalQueue);
  const std::size_t bound = platform::QueuedSystemLog::defaultBound;
  const std::size_t over = 37;
  // Numbers the codes so that each surviving line shows which event it came from.
  auto recordFailure = [&](std::size_t index) {
    center->record(ObservabilityEventName::resultSent, ObservabilityDomain::mac, ObservabilitySeverity::error,
                   std::nullopt, ObservabilityStage::result, ObservabilityOutcome::failed,
                   ObservabilityTechnique::network, "code" + std::to_string(index));
  };
  // The first lines up to the bound wait, and the last 37 find no room. The newest are the ones
  // dropped, so the lines that remain are whole and consecutive.
  for (std::size_t index = 0; index < bound + over; ++index)
    recordFailure(index);
  executor.runUntilIdle();
  journalQueue.runUntilIdle();
  recordFailure(bound + over);
  executor.runUntilIdle();
  journalQueue.runUntilIdle();

  auto lines = systemLog->lines();
  // The bound's worth of lines that waited, one line with the dropped count, and the event
  // recorded afterwards.
  ASSERT_EQ(lines.size(), bound + 2);
  std::size_t events = 0;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto &message = lines[index].message;
    if (message.starts_with("event=")) {
      ++events;
      // The counter is already raised, so the nth event line carries code n - 1. The exception is
      // the one after the gap, number bound + 1, whose code is bound + over.
      EXPECT_TRUE(message.ends_with(" code=code" + std::to_string(events == bound + 1 ? bound + over : events - 1)))
          << message;
      continue;
    }
    // The count, in a line of its own, just before the first line sent
    // after the drop.
    EXPECT_EQ(index, bound);
    EXPECT_EQ(message, "dropped=" + std::to_string(over));
    EXPECT_EQ(lines[index].tag, "com.tarnel.vesknimbo.helper/mac");
  }
  EXPECT_EQ(events, bound + 1);
}

TEST_F(CenterTest, ARefusedSystemLogLineStillListsAndPersistsTheEvent) {
  auto center = makeCenter();
  // A refusing system log must not hold up the list or the journal, which take the event
  // independently of it.
  systemLog->setRefusing(true);
  recordCommand(*center);
  executor.advance(100ms);
  EXPECT_EQ(center->events().size(), 1u);
  EXPECT_EQ(lineCount(file), 1u);
}

} // namespace

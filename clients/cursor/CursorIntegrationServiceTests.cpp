// The Cursor service on a temporary home with the real task index, the
// real log observer and a file-backed defaults store, Cursor installed on
// the simulated desktop; the actions and the dictation steps through the
// real shortcut controller.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <utility>

#include "automation/PasteSequence.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/cursor/CursorIntegrationService.h"
#include "clients/cursor/testing/CursorFixtures.h"
#include "clients/cursor/testing/FakeCursor.h"
#include "core/JsonCoding.h"
#include "core/Task.h"
#include "domain/BuiltInClientManifests.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/workspace/DesktopEntryStandIns.h"
#include "platform/settings/FileUserDefaults.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::clients {
namespace {

using cursor::testing::CursorHeaderRow;
using cursor::testing::PostedKey;
using domain::ClientActionFailure;
using domain::ClientResourcePhase;
using domain::ClientServicePhase;
using namespace std::chrono_literals;
// The flag expected in the second field of a posted key when Command is held. The tests write 0
// there for a bare key, so {36, withCommand, pid} and {36, 0, pid} are Command-Return and Return
// on its own.
constexpr std::uint64_t withCommand = CursorAgentsShortcutController::commandFlag;

// Rows "t0".."t<n-1>", newest first, titled "Task <i>".
std::vector<CursorHeaderRow> rows(int count, const std::string &unreadID = {}) {
  // Row i is updated i seconds before "t0": 1'700'000'100'000 - i * 1000 milliseconds, so "t1"
  // stands at 1'700'000'099'000. The falling times make a row's number its position in the list,
  // and the tests rely on that when they read `resources.at(1)` as "t1".
  std::vector<CursorHeaderRow> made;
  for (int index = 0; index < count; ++index) {
    std::string id = "t" + std::to_string(index);
    CursorHeaderRow row(id, "w1", 1'700'000'000'000, 1'700'000'100'000 - index * 1000, 100 - index);
    std::string members = "\"name\":\"Task " + std::to_string(index) + "\"";
    // Without an unread id no row matches, since each id begins with "t".
    if (id == unreadID)
      members += ",\"hasUnreadMessages\":true";
    row.header = cursor::testing::agentHeader(id, members);
    made.push_back(row);
  }
  return made;
}

// Holds one simulated desktop and the service on it. A test writes Cursor's files, calls `make`,
// then `startAndSettle`, and moves on with `tick` or `perform`; what the service reports gathers
// in `published`, `results` and `realtime`. Time and tasks advance only while a helper pumps
// `main`. The executor and the desktop are declared before what refers to them, so they are
// destroyed after it.
struct CursorServiceTest : ::testing::Test {
  automation::testing::PumpedExecutor main;
  platform::SimulatedDesktop desktop{main};
  vesk::testing::TemporaryDirectory folder;
  cursor::testing::CursorHome home{folder / "home"};
  std::optional<cursor::testing::FakeCursor> cursor;
  automation::PasteSequence pastes{main, desktop, desktop};
  std::optional<platform::FileUserDefaults> defaults;
  // Read through a lambda at the time of the shortcut controller's check, so a test can change it
  // in mid-course without building a new service.
  bool trusted = true;
  // The service's lifecycle observer: the tear-down waits on its queue for
  // what the service's stop started there.
  std::shared_ptr<QueuedCursorLifecycleLogObserver> observer =
      std::make_shared<QueuedCursorLifecycleLogObserver>(
          std::make_unique<core::SerialQueue>(QueuedCursorLifecycleLogObserver::queueLabel), home.logsRoot());
  std::shared_ptr<CursorIntegrationService> service;
  std::vector<domain::ClientStateSnapshot> published;
  std::vector<domain::ClientActionResult> results;
  std::vector<domain::ClientRealtimeAction> realtime;
  // Taken while the fixture is constructed, before the test starts anything, so that the tear-down
  // can compare against it.
  const std::int64_t tasksBefore = core::startedTasksUnfinished();

  void SetUp() override {
    cursor.emplace(desktop, folder / "Cursor.app", "1.4.2");
    defaults.emplace(folder / "defaults.json");
  }
  void TearDown() override {
    // A test may end before it calls `make`, in which case there is no service to stop.
    if (service)
      service->stop();
    // The observer's queue answers the main executor: every poll and the
    // stop's reset have come back once a last reset has.
    bool drained = false;
    // This reset is queued behind the work that the service's stop put on the same serial queue,
    // so its answer marks the end of that work too. `observer` must therefore be the one the
    // service was given; a test that builds its own assigns it here.
    core::start(main, observer->reset(), [&](core::TaskResult<void>) { drained = true; });
    EXPECT_TRUE(main.pumpUntil([&] { return drained; }));
    main.runUntilIdle();
    // The service is released before the count is taken, and the executor is run once more so that
    // whatever its release ends can finish. Counting earlier would report tasks that are merely on
    // their way out.
    service.reset();
    main.runUntilIdle();
    EXPECT_EQ(core::startedTasksUnfinished(), tasksBefore) << "a task the test started outlives it";
  }

  // Builds the service without starting it. A null `index` makes the service use the real one
  // below the temporary home, and an empty `application` stands for the fake Cursor's bundle.
  void make(std::shared_ptr<const CursorTaskIndex> index = {}, std::filesystem::path application = {}) {
    // `main` serves as the worker too, so inspections and previews run on the test's own thread.
    // `InterruptedIndex` depends on this: it calls back into the service, which belongs to the
    // main executor, from inside an index read.
    CursorIntegrationService::Environment environment{main, main, desktop, *defaults};
    environment.applicationFolder = application.empty() ? cursor->bundleFolder() : application;
    environment.home = home.home();
    CursorIntegrationService::Parts parts;
    parts.agents = std::make_shared<CursorAgentsShortcutController>(desktop, desktop, pastes, [this] { return trusted; });
    parts.index = std::move(index);
    parts.lifecycleObserver = observer;
    parts.realtimeHandler = [this](const domain::ClientRealtimeAction &action) { realtime.push_back(action); };
    service = CursorIntegrationService::make(domain::BuiltInClientManifests::cursor(), std::move(environment),
                                             std::move(parts));
    // The callbacks are attached before `start`, so the first refresh's snapshot is the first
    // entry in `published`.
    service->setOnState([this](const domain::ClientStateSnapshot &state) { published.push_back(state); });
    service->setOnActionResult([this](const domain::ClientActionResult &result) { results.push_back(result); });
  }

  // Starts the service and waits for its first refresh to end.
  void startAndSettle() {
    service->start();
    settle();
  }
  void settle() {
    // A fatal failure here leaves this helper but not the test that called it, which goes on to
    // its own checks.
    ASSERT_TRUE(main.pumpUntil([&] { return !service->isRefreshing(); }));
  }
  // One tick of the polling timer and its refresh.
  void tick() {
    // This only does something on a started service; without `start` there is no polling timer,
    // and the call returns with no refresh made.
    main.advance(CursorIntegrationService::pollingInterval);
    settle();
  }

  // Sends the action and pumps until its result arrives. The returned pointer points into
  // `results`, so it must be read before the next action appends to the vector or the test clears
  // it.
  const domain::ClientActionResult *perform(domain::ClientAction action) {
    auto id = core::Uuid::random();
    if (action.clientID.rawValue.empty())
      action.clientID = domain::ClientID::cursor();
    service->perform(action, id);
    EXPECT_TRUE(main.pumpUntil([&] {
      // The condition itself moves the clock, 10 ms at each check, so an operation that waits
      // between steps gets on. On a started service 50 such checks add up to one polling interval,
      // so a poll can fall within an action.
      main.advance(10ms);
      return std::any_of(results.begin(), results.end(), [&](const auto &result) { return result.requestID == id; });
    }));
    // The whole list is searched, not just its end, so that a second answer to the same request is
    // counted and fails the check below.
    const domain::ClientActionResult *found = nullptr;
    int count = 0;
    for (const auto &result : results)
      if (result.requestID == id) {
        found = &result;
        ++count;
      }
    EXPECT_EQ(count, 1) << "one result per action";
    return found;
  }
  static domain::ClientAction action(std::string behavior, std::optional<std::string> target = std::nullopt) {
    domain::ClientAction made;
    made.clientID = domain::ClientID::cursor();
    made.behaviorID = std::move(behavior);
    made.targetID = std::move(target);
    return made;
  }
};

TEST_F(CursorServiceTest, ACursorThatIsNotInstalledIsPublishedUnavailable) {
  // The folder is named but never created, so the inspection finds no application there.
  make({}, folder / "Missing.app");
  EXPECT_EQ(service->state().servicePhase, ClientServicePhase::starting);
  EXPECT_EQ(service->state().detail, "Inspecting Cursor");
  startAndSettle();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].servicePhase, ClientServicePhase::unavailable);
  EXPECT_EQ(published[0].detail, "Cursor is not installed");
  // The first publication carries sequence 1 and mapping revision 1 even though there is no task
  // to show; being unavailable is a published state like the others.
  EXPECT_EQ(published[0].mappingRevision, 1u);
  EXPECT_EQ(published[0].sequence, 1u);
  EXPECT_EQ(service->mappingRevision(), 1u);

  // An action and the dictation target both answer with the published failure and its detail, so
  // the user reads the same reason whichever way Cursor was asked for.
  auto focus = perform(action("client.focus"));
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->failure, ClientActionFailure::unavailable);
  EXPECT_EQ(focus->detail, "Cursor is not installed");
  EXPECT_EQ(service->dictationTarget().error(),
            (dictation::CursorDictationError(domain::CursorIntegrationError{ClientActionFailure::unavailable,
                                                                            "Cursor is not installed"})));
}

TEST_F(CursorServiceTest, SevenTasksPublishSixAndUnchangedTicksPublishNothing) {
  // One more than `publishedLimit`, so that the published and the indexed list differ in length.
  home.writeRegistry(rows(7));
  make();
  startAndSettle();
  ASSERT_EQ(published.size(), 1u);
  const auto &state = published.back();
  EXPECT_EQ(state.servicePhase, ClientServicePhase::ready);
  EXPECT_EQ(state.detail, "Cursor connected");
  EXPECT_EQ(state.runtimeVersion, "1.4.2");
  EXPECT_EQ(state.resources.size(), 6u);
  // The index is read with its own, larger limit of 100. The seventh task is therefore known to
  // the service though it is not published and has no slot.
  EXPECT_EQ(service->indexedResources().size(), 7u);
  EXPECT_EQ(state.behaviorStates.size(), 2u);

  // Both polls come to the state already published, so neither the snapshot count nor the sequence
  // moves.
  tick();
  tick();
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(service->sequence(), 1u);

  // Slots count from 0, so the fifth task "t4" is slot 4, and the last valid one is 5. "t6" is
  // indexed at position 6 and still fails, while the new-task composer succeeds with no slot at
  // all.
  EXPECT_EQ(*service->resolveSlot("t4"), std::optional<std::int64_t>(4));
  EXPECT_EQ(*service->resolveSlot("__cursor_new_task__"), std::nullopt);
  EXPECT_EQ(service->resolveSlot("t6").error(),
            (CursorAgentsError(domain::CursorIntegrationError{ClientActionFailure::targetNotFound,
                                                              "That Cursor task is not in the first six task slots"})));

  // A selection outside the six is dropped by the next refresh; the
  // new-task composer's survives every refresh.
  service->selectResource("t6");
  // The selection is taken as given, without a check against the six published tasks; dropping a
  // stale one is left to the refresh.
  EXPECT_EQ(service->state().selectedResourceID, "t6");
  EXPECT_EQ(service->mappingRevision(), 1u) << "a selection leaves the mapping";
  service->refresh();
  settle();
  EXPECT_EQ(service->state().selectedResourceID, std::nullopt);
  service->selectResource("__cursor_new_task__");
  tick();
  EXPECT_EQ(service->state().selectedResourceID, "__cursor_new_task__");
  // Approval depends on the selected task awaiting attention, and the new-task composer is no task
  // in the list.
  EXPECT_FALSE(service->state().behaviorStates.at("approval.approve").isAvailable);
}

TEST_F(CursorServiceTest, AnAcknowledgementPublishesTheTaskIdleAndIsStored) {
  home.writeRegistry(rows(3, "t1"));
  make();
  startAndSettle();
  // The starting point matters: were the task not unread at first, finding it idle afterwards
  // would prove nothing.
  ASSERT_EQ(service->state().resources.at(1).phase, ClientResourcePhase::completedUnread);
  const auto revision = service->mappingRevision();
  const auto sequence = service->state().sequence;

  service->acknowledgeAndSelect("t1");
  EXPECT_EQ(service->state().resources.at(1).phase, ClientResourcePhase::idle);
  EXPECT_EQ(service->state().selectedResourceID, "t1");
  // The acknowledgement and the selection go out together in one snapshot, hence a step of one.
  // The mapping revision stays, since neither changes which task stands in which slot.
  EXPECT_EQ(service->state().sequence, sequence + 1);
  EXPECT_EQ(service->mappingRevision(), revision);
  auto stored = defaults->value(CursorIntegrationService::acknowledgementsKey);
  ASSERT_TRUE(stored);
  // The stored value is the task's own update time in seconds, not the time of the
  // acknowledgement: 1'700'000'100'000 - 1000 milliseconds for "t1" gives 1'700'000'099.0. An
  // update after that moment is thus not covered by it.
  EXPECT_DOUBLE_EQ(stored->at("t1").get<double>(), 1'700'000'099.0);
  tick();
  EXPECT_EQ(service->state().resources.at(1).phase, ClientResourcePhase::idle) << "kept idle by later refreshes";

  // An id that is not indexed is only selected.
  service->acknowledgeAndSelect("elsewhere");
  EXPECT_EQ(service->state().selectedResourceID, "elsewhere");
  // The stored map still holds just "t1"; selecting an unknown id adds no entry, as there is no
  // update time to record for it.
  EXPECT_EQ(defaults->value(CursorIntegrationService::acknowledgementsKey)->size(), 1u);
}

TEST_F(CursorServiceTest, AStoredMapWithOneValueThatIsNotANumberReadsAsEmpty) {
  // Stored before `make`, because that is when the acknowledgements are read. The value for "t1"
  // lies after its update at 1'700'000'099, so it would make the task idle if it were kept;
  // finding the task unread below shows that the bad value for "t2" voids the whole map.
  defaults->setValue(CursorIntegrationService::acknowledgementsKey,
                     json::Value::object({{"t1", 1'800'000'000.0}, {"t2", "soon"}}));
  home.writeRegistry(rows(3, "t1"));
  make();
  EXPECT_TRUE(service->acknowledgedUpdatedAtByResource().empty());
  startAndSettle();
  EXPECT_EQ(service->state().resources.at(1).phase, ClientResourcePhase::completedUnread);
}

// Only failures the real index cannot raise on a temporary home.
struct DeniedIndex final : CursorTaskIndex {
  // Set by the test after construction and used by each method that passes its call on, so it must
  // not be null by the time the service reads.
  std::shared_ptr<const CursorTaskIndex> real;
  bool deny = false;
  // Counts reads of the task list, which the tests use as a count of refreshes. It is mutable
  // because `entries` is const, and atomic because the interface allows calls from any thread.
  mutable std::atomic<int> reads{0};
  CursorTaskDataResult<std::shared_ptr<const std::vector<domain::ClientResource>>>
  entries(std::int64_t limit, const std::set<std::string> &active,
          const std::map<std::string, double> &acknowledged) const override {
    ++reads;
    if (deny)
      return cursorFailure(ClientActionFailure::permissionDenied, "Allow access to Cursor's files");
    return real->entries(limit, active, acknowledged);
  }
  CursorTaskDataResult<std::optional<std::string>> selectedComposerID() const override {
    return real->selectedComposerID();
  }
  CursorTaskDataResult<domain::AgentTaskPreview> preview(const std::string &id, bool active,
                                                         const std::optional<CursorRunTiming> &timing) const override {
    return real->preview(id, active, timing);
  }
};

// The real index's first list, standing as if nothing changed, with
// something done while a refresh reads it.
struct InterruptedIndex final : CursorTaskIndex {
  std::shared_ptr<const CursorTaskIndex> real;
  // Runs once, during the next read of the list. It is emptied before it is called, so a test can
  // tell from its being empty that the read took place.
  mutable std::function<void()> during;
  mutable std::shared_ptr<const std::vector<domain::ClientResource>> first;
  CursorTaskDataResult<std::shared_ptr<const std::vector<domain::ClientResource>>>
  entries(std::int64_t limit, const std::set<std::string> &active,
          const std::map<std::string, double> &acknowledged) const override {
    // The exchange takes the callback out first, so a read of the list that the callback might
    // bring about would not run it again.
    if (during)
      std::exchange(during, {})();
    // Later calls ignore the acknowledgements passed in and return this same pointer, which by the
    // interface means that nothing changed. The list keeps calling "t1" unread, so the service has
    // to lay its own acknowledgements over it.
    if (!first)
      first = *real->entries(limit, active, acknowledged);
    return first;
  }
  CursorTaskDataResult<std::optional<std::string>> selectedComposerID() const override {
    return real->selectedComposerID();
  }
  CursorTaskDataResult<domain::AgentTaskPreview> preview(const std::string &id, bool active,
                                                         const std::optional<CursorRunTiming> &timing) const override {
    return real->preview(id, active, timing);
  }
};

// A refresh under way reads the acknowledgements it was given, and the
// index hands it the list it made before; the acknowledgement made
// meanwhile still holds when it completes.
TEST_F(CursorServiceTest, AnAcknowledgementDuringARefreshOutlivesIt) {
  home.writeRegistry(rows(3, "t1"));
  auto index = std::make_shared<InterruptedIndex>();
  index->real = cursorComposerHeaderTaskIndex(home.home());
  make(index);
  startAndSettle();
  // A second refresh gets the same list pointer as the first, so the case under test starts from a
  // service that has already seen an unchanged list.
  tick();
  ASSERT_EQ(service->state().resources.at(1).phase, ClientResourcePhase::completedUnread);
  // The callback runs inside `entries`, after the refresh was handed the old acknowledgement map
  // and before it completes. Completing with that older map would turn the task back to unread.
  index->during = [this] { service->acknowledgeAndSelect("t1"); };
  tick();
  EXPECT_FALSE(index->during);
  EXPECT_EQ(service->state().resources.at(1).phase, ClientResourcePhase::idle);
  // Both lists are checked: the indexed one is what later actions and publications are made from,
  // so a correction to the published state alone would not last.
  EXPECT_EQ(service->indexedResources().at(1).phase, ClientResourcePhase::idle);
  // This refresh is handed the new map, yet the index still returns its first, unread list, so the
  // idle phase must again come from the service.
  tick();
  EXPECT_EQ(service->state().resources.at(1).phase, ClientResourcePhase::idle);
}

TEST_F(CursorServiceTest, AnIndexFailurePublishesItsPhaseAndKeepsTheIndexedTasks) {
  home.writeRegistry(rows(2));
  auto index = std::make_shared<DeniedIndex>();
  index->real = cursorComposerHeaderTaskIndex(home.home());
  make(index);
  startAndSettle();
  index->deny = true;
  tick();
  // The index's `permissionDenied` becomes the `permissionRequired` phase, with the index's own
  // wording as the detail. The published tasks are emptied while the indexed ones stay from the
  // last good read.
  EXPECT_EQ(service->state().servicePhase, ClientServicePhase::permissionRequired);
  EXPECT_EQ(service->state().detail, "Allow access to Cursor's files");
  EXPECT_TRUE(service->state().resources.empty());
  EXPECT_EQ(service->indexedResources().size(), 2u);
}

// The log tests use an id of this form in place of the short "t1", and the registry row and the
// log line must carry the same one for the task to be seen as running.
constexpr const char *runningID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// "t0" and a task with a composer id as Cursor's logs write them.
std::vector<CursorHeaderRow> rowsWithRunning() {
  auto made = rows(2);
  // Updated at 1'700'000'050'000, 50 seconds before "t0", so the running task is second in the
  // list and is found at `resources.at(1)`.
  made[1] = CursorHeaderRow(runningID, "w1", 1'700'000'000'000, 1'700'000'050'000, 10);
  made[1].header = cursor::testing::agentHeader(runningID, R"("name":"Running")");
  return made;
}

TEST_F(CursorServiceTest, StopThenStartReadsTheLogsAgain) {
  home.writeRegistry(rowsWithRunning());
  // The log shows the wakelock taken and has no line giving it back, which is what makes the task
  // active.
  cursor::testing::appendToFile(home.rendererLog("20250405T100000"),
                                cursor::testing::wakelockAcquiredLine("2025-04-05 10:00:00.000", "7", runningID) + "\n");
  make();
  startAndSettle();
  EXPECT_EQ(service->state().resources.at(1).phase, ClientResourcePhase::active);
  const auto count = published.size();
  service->stop();
  main.runUntilIdle();
  EXPECT_EQ(published.size(), count) << "a stop publishes nothing";
  // Nothing was added to the log since the stop. The task can be active again only if the
  // observer, reset by the stop, reads the existing lines afresh instead of going on from where it
  // was.
  startAndSettle();
  EXPECT_EQ(service->state().resources.at(1).phase, ClientResourcePhase::active);
  EXPECT_EQ(published.size(), count) << "unchanged after the restart";
}

TEST_F(CursorServiceTest, OnLinuxCursorsDesktopEntryAndItsFilesUnderTheConfigFolderAreFound) {
  // The fixtures as the Mac keeps them, moved to where Linux does.
  home.writeRegistry(rowsWithRunning());
  cursor::testing::appendToFile(home.rendererLog("20250405T100000"),
                                cursor::testing::wakelockAcquiredLine("2025-04-05 10:00:00.000", "7", runningID) + "\n");
  const auto linuxFolder = home.home() / ".config/Cursor";
  // Only the parent is created, as the rename itself puts the folder in place. The database and
  // the logs move together, and nothing is left at the Mac's location for the service to find by
  // accident.
  std::filesystem::create_directories(linuxFolder.parent_path());
  std::filesystem::rename(home.home() / "Library/Application Support/Cursor", linuxFolder);
  const auto entry = folder / "applications/cursor.desktop";
  std::filesystem::create_directories(entry.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the entry is complete on
  // disk before anything reads it.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Cursor\nExec=true\nStartupWMClass=Cursor\n"
                          "X-AppImage-Version=0.50.5\n";
  // The Linux workspace finds that entry for the identifier the client asks by.
  EXPECT_TRUE(platform::desktopEntryStandIn(cursorBundleIdentifier));

  CursorIntegrationService::Environment environment{main, main, desktop, *defaults};
  environment.applicationFolder = entry;
  environment.home = home.home();
  environment.dataFolder = linuxFolder;
  CursorIntegrationService::Parts parts;
  parts.agents = std::make_shared<CursorAgentsShortcutController>(desktop, desktop, pastes, [this] { return trusted; });
  // The lifecycle observer of the logs under the Linux folder, as the
  // service makes it. It takes the fixture's place, so that the tear-down
  // waits for the reset its stop starts on this observer's queue.
  observer = std::make_shared<QueuedCursorLifecycleLogObserver>(
      std::make_unique<core::SerialQueue>(QueuedCursorLifecycleLogObserver::queueLabel),
      CursorLifecycleLogObserver::logsRootInFolder(linuxFolder));
  parts.lifecycleObserver = observer;
  service = CursorIntegrationService::make(domain::BuiltInClientManifests::cursor(), std::move(environment),
                                           std::move(parts));
  // No callbacks are attached to this service, so the checks read `state()` and not `published`.
  startAndSettle();
  EXPECT_NE(service->state().servicePhase, ClientServicePhase::unavailable) << service->state().detail;
  ASSERT_EQ(service->state().resources.size(), 2u);
  // The active phase comes from the log, so it shows that the observer follows the moved folder,
  // just as the two tasks show it for the database.
  EXPECT_EQ(service->state().resources.at(1).phase, ClientResourcePhase::active);
  // The version is the entry's 0.50.5 and not the 1.4.2 of the fake bundle that the fixture also
  // installs.
  EXPECT_EQ(service->state().runtimeVersion, "0.50.5");

  service->stop();
  bool drained = false;
  core::start(main, observer->reset(), [&](core::TaskResult<void>) { drained = true; });
  EXPECT_TRUE(main.pumpUntil([&] { return drained; }));
}

TEST_F(CursorServiceTest, ImmediateFailuresAnswerAtOnce) {
  home.writeRegistry(rows(3));
  make();
  startAndSettle();
  // With "t1" selected, the approval cases part: "t2" fails for not being the selected task, while
  // "t1" passes that check and fails because it is not waiting for attention.
  service->selectResource("t1");
  struct Case {
    domain::ClientAction action;
    ClientActionFailure failure;
    std::string detail;
  };
  auto other = action("client.focus");
  other.clientID = domain::ClientID::codex();
  auto joystickWithout = action("client.navigationJoystick");
  auto joystickSelf = action("client.navigationJoystick");
  // A joystick action runs the behaviour named in its option. Naming the joystick itself would
  // lead back to the same place, so it is refused as unsupported.
  joystickSelf.interaction.optionID = "client.navigationJoystick";
  auto joystickSiri = action("client.navigationJoystick");
  joystickSiri.interaction.optionID = "mac.siri";
  const std::vector<Case> cases{
      {other, ClientActionFailure::unknownClient, "Cursor adapter received another client ID"},
      {action("resource.open"), ClientActionFailure::invalidRequest, "A Cursor task ID is required"},
      {action("client.slot.2"), ClientActionFailure::invalidRequest, "A Cursor task ID is required"},
      {action("resource.preview", "t9"), ClientActionFailure::targetNotFound, "That Cursor task is unavailable"},
      {action("approval.approve", "t2"), ClientActionFailure::targetNotFound, "Select the Cursor task that needs attention"},
      {action("approval.decline", "t1"), ClientActionFailure::verificationFailed,
       "The selected Cursor task is not awaiting attention"},
      {joystickWithout, ClientActionFailure::invalidRequest, "A Cursor joystick command is required"},
      {joystickSelf, ClientActionFailure::unsupportedAction, "Cursor does not support client.navigationJoystick"},
      {joystickSiri, ClientActionFailure::unsupportedAction, "Cursor does not support mac.siri"},
      {action("mac.siri"), ClientActionFailure::unsupportedAction, "Cursor does not support mac.siri"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.detail);
    results.clear();
    auto id = core::Uuid::random();
    // Calls the service directly and not through the fixture's `perform`, which pumps the
    // executor; here the result must be present when the call returns.
    service->perform(entry.action, id);
    ASSERT_EQ(results.size(), 1u) << "answered at once";
    EXPECT_EQ(results[0].requestID, id);
    EXPECT_EQ(results[0].failure, entry.failure);
    EXPECT_EQ(results[0].detail, entry.detail);
    EXPECT_EQ(results[0].resultingState, service->state());
  }
  // None of the refused actions reached Cursor.
  EXPECT_TRUE(cursor->keys().empty());
}

TEST_F(CursorServiceTest, OpeningATaskPostsItsSlotAndSelectsIt) {
  home.writeRegistry(rows(7));
  make();
  startAndSettle();
  auto opened = perform(action("client.slot.3", "t1"));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->success);
  EXPECT_EQ(opened->detail, "Opened Task 1");
  ASSERT_TRUE(cursor->processIdentifier());
  // Key 19 belongs to the second slot, where "t1" stands. The target decides the slot, not the 3
  // in the behaviour's name, so a press still opens the intended task after the list has been
  // reordered.
  EXPECT_EQ(cursor->keys(), (std::vector<PostedKey>{{19, withCommand, *cursor->processIdentifier()}}));
  EXPECT_EQ(service->state().selectedResourceID, "t1");

  // "t6" is indexed, so it is a known task, but it stands at position 6 and no shortcut reaches
  // it.
  auto seventh = perform(action("resource.open", "t6"));
  EXPECT_EQ(seventh->detail, "That Cursor task is not in the first six task slots");
  auto newTask = perform(action("resource.open", "__cursor_new_task__"));
  EXPECT_EQ(newTask->detail, "A new Cursor task does not have a numbered slot");

  // Two quick opens: the first is superseded.
  results.clear();
  auto first = core::Uuid::random();
  auto second = core::Uuid::random();
  service->perform(action("resource.open", "t2"), first);
  service->perform(action("resource.open", "t3"), second);
  // Both requests must be answered, the superseded one included. The order of the two answers is
  // left open, so each is recognised by its request id.
  ASSERT_TRUE(main.pumpUntil([&] {
    main.advance(10ms);
    return results.size() == 2;
  }));
  for (const auto &result : results) {
    if (result.requestID == first) {
      EXPECT_EQ(result.failure, ClientActionFailure::timeout);
      EXPECT_EQ(result.detail, "Superseded by a newer Cursor navigation action");
    } else {
      EXPECT_EQ(result.detail, "Opened Task 3");
    }
  }
}

TEST_F(CursorServiceTest, NewTaskThenSubmitPostsReturnAloneAndRefreshesAfterSuccessOnly) {
  home.writeRegistry(rows(2));
  auto index = std::make_shared<DeniedIndex>();
  index->real = cursorComposerHeaderTaskIndex(home.home());
  make(index);
  // Not started: no timer, so every refresh here is one an action started.
  service->refresh();
  settle();
  auto joystick = action("client.navigationJoystick");
  joystick.interaction.optionID = "newTask";
  auto opened = perform(joystick);
  EXPECT_EQ(opened->detail, "Opened a new Cursor task");
  EXPECT_EQ(service->state().selectedResourceID, "__cursor_new_task__");
  // Drops the shortcut that opened the new task, so that the next comparison sees the submission's
  // keys alone.
  cursor->clearKeys();
  settle();
  EXPECT_EQ(index->reads, 1) << "a navigation starts no refresh";

  // No target is named, so the submission goes to the selected new-task composer. That has no
  // slot, so no digit is posted before Return.
  auto submitted = perform(action("composer.submit"));
  EXPECT_TRUE(submitted->success);
  EXPECT_EQ(submitted->detail, "Cursor accepted the composer submission");
  EXPECT_EQ(cursor->keys(), (std::vector<PostedKey>{{36, 0, *cursor->processIdentifier()}}));
  settle();
  EXPECT_EQ(index->reads, 2) << "a successful submit starts a refresh";

  // The controller asks again for each action, so this takes effect at the next submission.
  trusted = false;
  auto denied = perform(action("composer.submit", "t0"));
  EXPECT_EQ(denied->failure, ClientActionFailure::permissionDenied);
  settle();
  EXPECT_EQ(index->reads, 2) << "no refresh after a failure";
}

TEST_F(CursorServiceTest, ApprovingAWaitingTaskPostsCommandReturn) {
  auto made = rows(2);
  // The blocking pending action in the header is what makes the task one that awaits attention.
  made[1].header = cursor::testing::agentHeader("t1", R"("name":"Task 1","hasBlockingPendingActions":true)");
  home.writeRegistry(made);
  make();
  startAndSettle();
  service->selectResource("t1");
  EXPECT_TRUE(service->state().behaviorStates.at("approval.approve").isAvailable);
  auto approved = perform(action("approval.approve", "t1"));
  EXPECT_EQ(approved->detail, "Sent Cursor's approval shortcut");
  const auto pid = *cursor->processIdentifier();
  // The task's slot shortcut comes first, so that Cursor shows "t1" before Command-Return arrives;
  // the approval would otherwise go to whichever task was in front.
  EXPECT_EQ(cursor->keys(), (std::vector<PostedKey>{{19, withCommand, pid}, {36, withCommand, pid}}));
}

TEST_F(CursorServiceTest, APreviewCarriesTheTaskAndItsActiveFlag) {
  home.writeRegistry(rowsWithRunning());
  // The preview reads the message from the transcript, so it must lie in the folder name derived
  // from the row's workspace "w1" and under the same composer id.
  home.writeTranscript(CursorComposerHeaderIndex::projectFolderName("w1", std::nullopt), runningID,
                       cursor::testing::assistantTextRecord("Working on it") + "\n");
  cursor::testing::appendToFile(home.rendererLog("20250405T100000"),
                                cursor::testing::wakelockAcquiredLine("2025-04-05 10:00:00.000", "7", runningID) + "\n");
  make();
  startAndSettle();
  auto preview = perform(action("resource.preview", runningID));
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->success) << preview->detail.value_or("");
  EXPECT_EQ(preview->detail, "Loaded task preview");
  ASSERT_TRUE(preview->taskPreview);
  EXPECT_EQ(preview->taskPreview->latestAssistantMessage, "Working on it");
  // Active: the running turn's start, and no end.
  EXPECT_TRUE(preview->taskPreview->turnStartedAt);
  EXPECT_FALSE(preview->taskPreview->turnCompletedAt);
}

TEST_F(CursorServiceTest, RealtimeInputGoesToTheHandlerAndAssetsAreNone) {
  make();
  domain::ClientRealtimeAction move;
  move.clientID = domain::ClientID::cursor();
  move.behaviorID = "client.joystick.pointer";
  service->handleRealtime(move);
  // The action is handed on unchanged, and the service need not have been started for it.
  EXPECT_EQ(realtime, std::vector<domain::ClientRealtimeAction>{move});
  bool answered = false;
  service->asset({domain::ClientID::cursor(), "x"}, [&](auto result) {
    answered = true;
    // Two layers: the request succeeds, and the asset it yields is empty. The answer comes within
    // the call, as nothing is pumped before the check below.
    EXPECT_TRUE(result && !*result);
  });
  EXPECT_TRUE(answered);
}

} // namespace
} // namespace vesk::clients

namespace vesk::clients {
namespace {

// Adds `run` to the service's fixture, for the dictation steps, which hand back a task to await
// and do not report through the action results.
struct CursorDictationTest : CursorServiceTest {
  template <class T>
  dictation::CursorDictationResult<T> run(core::Task<dictation::CursorDictationResult<T>> task) {
    // Three layers: the optional is filled when the task ends, the task result tells whether it
    // ended normally, and the dictation result inside may still hold an error, which is for the
    // calling test to judge.
    std::optional<core::TaskResult<dictation::CursorDictationResult<T>>> result;
    core::start(main, std::move(task), [&](auto done) { result = std::move(done); });
    EXPECT_TRUE(main.pumpUntil([&] {
      main.advance(10ms);
      return result.has_value();
    }));
    EXPECT_TRUE(result && *result);
    // A task that did not finish normally has already failed the check above; the made-up error
    // gives the test a value to go on with.
    return result && *result ? std::move(**result)
                             : dictation::CursorDictationResult<T>(core::Unexpected<CursorAgentsError>(
                                   dictation::CursorDictationOtherError{"never ended"}));
  }
};

TEST_F(CursorDictationTest, TheNewTaskComposerTakesThePasteWithoutADigitAndReturnAlone) {
  home.writeRegistry(rows(3));
  make();
  startAndSettle();
  // Nothing is selected after the first refresh, and the service does not choose a task by itself.
  EXPECT_EQ(service->dictationTarget().error(),
            (CursorAgentsError(domain::CursorIntegrationError{ClientActionFailure::targetNotFound,
                                                              "Select a Cursor task before dictating"})));
  service->selectResource("__cursor_new_task__");
  auto target = service->dictationTarget();
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "__cursor_new_task__");

  auto prepared = run(service->prepareTranscript("  add a test \n", *target, core::Uuid::random()));
  ASSERT_TRUE(prepared);
  const auto pid = *cursor->processIdentifier();
  // The preparation records the target, the process that took the paste and the text with its
  // outer blanks removed. Delivery compares the first two before it presses Return.
  EXPECT_EQ(*prepared, (dictation::CursorTranscriptPreparation{"__cursor_new_task__", pid, "add a test"}));
  auto delivered = run(service->deliverTranscript(*target, *prepared));
  EXPECT_TRUE(delivered);
  // The keys of both steps: the paste from the preparation, then Return from the delivery. Neither
  // step posts a digit, as the composer has no slot.
  EXPECT_EQ(cursor->keys(), (std::vector<PostedKey>{{9, withCommand, pid}, {36, 0, pid}}));

  // No preparation, or one for another task: nothing is posted.
  cursor->clearKeys();
  // Same process and text, another task: the target alone is enough to refuse it.
  auto other = *prepared;
  other.targetID = "t0";
  EXPECT_EQ(run(service->deliverTranscript(*target, other)).error(),
            CursorAgentsError(domain::DictationActionFailure::submissionUnverified));
  EXPECT_EQ(run(service->deliverTranscript(*target, std::nullopt)).error(),
            CursorAgentsError(domain::DictationActionFailure::submissionUnverified));
  EXPECT_TRUE(cursor->keys().empty());
}

TEST_F(CursorDictationTest, DeliveryChecksTheProcessAndResolvesTheSlotAgain) {
  home.writeRegistry(rows(3));
  make();
  startAndSettle();
  auto prepared = run(service->prepareTranscript("move it", "t2", core::Uuid::random()));
  ASSERT_TRUE(prepared);
  const auto pid = *cursor->processIdentifier();
  // "t2" is third in the list, so its slot key is 20, followed by the paste.
  EXPECT_EQ(cursor->keys(), (std::vector<PostedKey>{{20, withCommand, pid}, {9, withCommand, pid}}));

  // The task moves from third to second before delivery.
  home.execute("DELETE FROM composerHeaders WHERE composerId = 't1'");
  // Delivery looks the slot up in the service's index, so a refresh has to take in the deletion
  // first.
  tick();
  ASSERT_EQ(service->state().resources.at(1).id, "t2");
  cursor->clearKeys();
  EXPECT_TRUE(run(service->deliverTranscript("t2", *prepared)));
  // The preparation from before the move is still good, since it names the task and not its slot.
  // The lookup now gives the second slot, so key 19 replaces 20.
  EXPECT_EQ(cursor->keys(), (std::vector<PostedKey>{{19, withCommand, pid}, {36, 0, pid}}));

  // A relaunched Cursor is another process.
  cursor->quit();
  cursor->launch();
  EXPECT_EQ(run(service->deliverTranscript("t2", *prepared)).error(),
            CursorAgentsError(domain::DictationActionFailure::targetChanged));
}

TEST_F(CursorDictationTest, WithoutTrustThePasteHappensAndDeliveryIsDenied) {
  home.writeRegistry(rows(2));
  make();
  startAndSettle();
  trusted = false;
  // Comes first, while Cursor is not yet running, so that a missing process identifier shows the
  // blank text was refused before any activation.
  auto blank = run(service->prepareTranscript(" \n", "t0", core::Uuid::random()));
  EXPECT_EQ(blank.error(), CursorAgentsError(domain::DictationActionFailure::noPendingTranscript));
  EXPECT_EQ(cursor->processIdentifier(), std::nullopt) << "Cursor is not activated for a blank transcript";

  auto prepared = run(service->prepareTranscript("hello", "t0", core::Uuid::random()));
  ASSERT_TRUE(prepared);
  // The slot shortcut and the paste are both posted without trust; it is the delivery below that
  // asks for it.
  EXPECT_EQ(cursor->keys().size(), 2u);
  EXPECT_EQ(run(service->deliverTranscript("t0", *prepared)).error(),
            (CursorAgentsError(domain::CursorIntegrationError{
                ClientActionFailure::permissionDenied,
                "Allow VESK Nimbo Host to control Cursor in Accessibility settings"})));
}

} // namespace
} // namespace vesk::clients

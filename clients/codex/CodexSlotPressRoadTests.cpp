// The road of one slot press, end to end: the fake runtime as a child
// process lists three threads, the global state file and the thread
// database lie in a temporary home, the fake ChatGPT application runs on
// the simulated desktop with the same three rows in its sidebar, and the
// service opens a slot through the real shortcut controller and thread
// opener. The service's clock is virtual; the child answers from its own
// thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "clients/chatgpt/ChatGPTThreadOpener.h"
#include "clients/chatgpt/ChatGPTKeyboardShortcutController.h"
#include "clients/chatgpt/testing/FakeChatGPTApplication.h"
#include "clients/codex/CodexIntegrationService.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"
#include "clients/codex/testing/CodexSlotSourcesTestSupport.h"
#include "clients/codex/testing/CodexTestSupport.h"
#include "core/EventLoop.h"
#include "core/Task.h"
#include "core/Uuid.h"
#include "dictation/testing/FakeLocalTranscriptionService.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/SQLiteFiles.h"
#include "test_support/TemporaryDirectory.h"

namespace codex_slot_press_road {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using namespace vesk::clients::chatgpt::testing;
using vesk::automation::testing::PumpedExecutor;
using namespace std::chrono_literals;
using domain::CodexServicePhase;

// Sends one slot activation through the service and checks each effect in turn: the published
// selection, the posted key stroke, the action result and the later refresh. SetUp prepares the
// files and launches the application before it builds the service, because the readers and the
// controller work on both. The service reports through two callbacks that append to shared
// vectors, and the test compares these with counts taken before the press. Time moves only when
// the test advances the executor, first by 50 ms for the settle wait and then by 150 ms for the
// refresh.
const core::Date roadNow = core::dateFromSecondsSince1970(1'767'225'600.0);

// The model's default effort is low, so the high expected at the end has to come from the database
// row. The list is newest first, t2, t1, t0, the reverse of the sidebar; t1 is in the middle
// either way, which is why the test also asks which order was used.
constexpr const char *roadScript = R"({"methods":{
  "account/read":[{"result":{"requiresOpenaiAuth":true,"account":{"email":"a@example.com"}}}],
  "model/list":[{"result":{"data":[
    {"id":"gpt-a","displayName":"GPT A","isDefault":true,"defaultReasoningEffort":"low",
     "supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}]}]}}],
  "thread/list":[{"result":{"data":[
    {"id":"t2","name":"Task 2","recencyAt":30,"cwd":"/src"},
    {"id":"t1","name":"Task 1","recencyAt":20,"cwd":"/src"},
    {"id":"t0","name":"Task 0","recencyAt":10,"cwd":"/src"}]}}]}})";

class CodexSlotPressRoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    bundle.copyFake(bundle.runtime());
    bundle.writeScript(roadScript);
    bundle.install();
    std::filesystem::create_directories(codexHome);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the reader opens it.
    std::ofstream(codexHome / ".codex-global-state.json") << R"({"projectless-thread-ids":["t0","t1","t2"]})";
    vesk::testing::executeSQL(codexHome / "state_5.sqlite", R"(
        CREATE TABLE threads (id TEXT PRIMARY KEY, model TEXT, reasoning_effort TEXT);
        INSERT INTO threads VALUES ('t1', 'gpt-a', 'high');)");

    // The titles equal the thread names in the script, which is how a row is matched to its
    // thread. Their order here becomes the slot order, so Task 1 is slot 1.
    application.setSidebarItems({"Task 0", "Task 1", "Task 2"});
    bool launched = false;
    core::start(main, ChatGPTKeyboardShortcutController::launchChatGPT(desktop),
                [&launched](auto) { launched = true; });
    // A failed assertion here ends SetUp early and skips the test body, but TearDown still runs;
    // that is why TearDown asks whether there is a service.
    ASSERT_TRUE(main.pumpUntil([&] { return launched; }));
    ASSERT_TRUE(application.processIdentifier());

    client = CodexAppServerClient::make(CodexAppServerClientDependencies(bundle.workspace(), queue, main));
    CodexServiceHarness harness(main, desktop, defaults, log);
    auto &dependencies = harness.dependencies;
    dependencies.appServer = std::make_shared<CodexAppServerClientConnection>(client, queue);
    dependencies.desktopReader = std::make_shared<ChatGPTSidebarStateReader>(codexHome / ".codex-global-state.json");
    dependencies.sidebarAccessibilityReader = simulatedSidebarRows(desktop, main, desktop);
    dependencies.resolver = CodexAcrylicSlotResolver::resolve;
    dependencies.threadOpener = std::make_shared<ChatGPTThreadOpener>(ChatGPTThreadOpener::workspaceOpenURL(desktop));
    using Controller = ChatGPTKeyboardShortcutController;
    // executorSleep puts the controller's settle wait on the virtual clock, where the test can see
    // it armed and advance past it. The poster, launcher and activator act on the simulated
    // desktop.
    dependencies.keyboardShortcuts = std::make_shared<Controller>(
        codexHome, defaults, [] { return true; }, Controller::runningChatGPT(desktop),
        Controller::workspaceLaunch(desktop), Controller::AcceleratorIsUsable{}, Controller::inputEventPoster(desktop),
        Controller::executorSleep(), [] { return roadNow; }, Controller::workspaceActivate(desktop));
    dependencies.threadSettingsReader = std::make_shared<CodexQueuedThreadSettingsReader>(
        std::make_unique<core::SerialQueue>(CodexQueuedThreadSettingsReader::queueLabel), codexHome / "state_5.sqlite");
    // The environment and the dependencies have to be complete before make, which builds the
    // service from them.
    harness.environment.wallClock = [] { return roadNow; };
    service = harness.make();
    // The callback holds its own reference to the vector and not the fixture, so it stays valid
    // for as long as the service keeps it.
    service->onSnapshot = [published = published](const domain::CodexStateSnapshot &snapshot) {
      published->push_back(snapshot);
    };
    service->onActionResult = [results = results](const domain::CodexActionResult &result) {
      results->push_back(result);
    };
  }
  void TearDown() override {
    // The service is stopped while the client and the queue still exist. The client is let go
    // next, and the sync comes last so that work left on the queue ends before the members are
    // destroyed.
    if (service)
      (void)stopServiceAndChannels(*service, main, log, queue);
    service.reset();
    client.reset();
    queue.sync();
  }

  // Counts anew at each call from what the child received. Lines without an id are notifications
  // and are passed over.
  std::size_t threadListRequests() const {
    std::size_t found = 0;
    for (const auto &line : bundle.received())
      if (auto *object = line.asObject();
          object && object->count("id") && object->at("method") == domain::ClientValue::string("thread/list"))
        ++found;
    return found;
  }
  // The Command-digit strokes posted to the application's process.
  std::vector<std::uint16_t> commandDigitsPosted() const {
    std::vector<std::uint16_t> keys;
    for (const auto &posted : desktop.postedEvents()) {
      const auto *key = std::get_if<platform::KeyboardEvent>(&posted.event.body);
      // Key-up events are left out, or one stroke would count twice. The flag test looks at the
      // Command bit alone and lets other modifiers through.
      if (key && key->keyDown && posted.process == application.processIdentifier() &&
          (posted.event.flags & platform::eventFlags::command) != 0)
        keys.push_back(key->keyCode);
    }
    return keys;
  }

  vesk::testing::TemporaryDirectory home;
  vesk::testing::TemporaryDirectory applications;
  // Has to stand after home and before application: members are initialised in declaration order,
  // and each of these uses the one before it.
  std::filesystem::path codexHome = home.path() / ".codex";
  FakeCodexBundle bundle;
  PumpedExecutor main;
  platform::SimulatedDesktop desktop{main};
  FakeChatGPTApplication application{desktop, codexHome, applications.path()};
  platform::MemoryUserDefaults defaults;
  core::SerialQueue queue{"codex slot press road test"};
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<domain::CodexStateSnapshot>> published =
      std::make_shared<std::vector<domain::CodexStateSnapshot>>();
  std::shared_ptr<std::vector<domain::CodexActionResult>> results =
      std::make_shared<std::vector<domain::CodexActionResult>>();
  std::shared_ptr<CodexAppServerClient> client;
  std::shared_ptr<CodexIntegrationService> service;
};

TEST_F(CodexSlotPressRoadTest, APressSelectsTheSlotOpensItsSidebarRowAndRefreshesAfterwards) {
  service->start();
  ASSERT_TRUE(main.pumpUntil([&] {
    // The child answers in real time from its own thread, so the test pumps until both conditions
    // hold and does not count steps.
    return service->snapshot().service.phase == CodexServicePhase::ready && !service->snapshot().modelCatalog.empty();
  }));
  // The slots as the controller first sees them: the sidebar's order, read
  // through Accessibility from the application's rows.
  bool refreshed = false;
  core::start(main, service->refreshNow(), [&refreshed](core::TaskResult<void>) { refreshed = true; });
  ASSERT_TRUE(main.pumpUntil([&] { return refreshed; }));
  const auto before = service->snapshot();
  ASSERT_EQ(before.agentSlots.size(), 3u);
  EXPECT_EQ(before.agentSlots[1].id, "t1");
  ASSERT_TRUE(service->usesAccessibilityAcrylicOrder());
  const std::size_t listsBefore = threadListRequests();
  const std::size_t publishedBefore = published->size();

  auto requestID = core::Uuid::random();
  // Other waits of the same length may already be armed, so the test waits for one more than this
  // count and not for a fixed number.
  const std::size_t settlesBefore = main.armedCount(50ms);
  const std::size_t refreshesBefore = main.armedCount(150ms);
  // The action carries the slot index, the thread id and the mapping revision of the same
  // snapshot, so the three agree.
  service->handle(domain::CodexActionActivateAgentSlot{1, "t1", before.mappingRevision, true}, requestID);
  // The controller lets the activated window settle for 0.05 s before the
  // stroke.
  ASSERT_TRUE(main.pumpUntilArmed(50ms, settlesBefore + 1));
  main.advance(50ms);
  ASSERT_TRUE(main.pumpUntil([&] { return !results->empty(); }));

  const auto &result = results->front();
  EXPECT_EQ(result.requestID, requestID);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Opened Task 1");
  // The selection was published before the result; the application opened
  // its second row on Command-2.
  ASSERT_GT(published->size(), publishedBefore);
  // The index is the count before the press, so this is the first snapshot after it: with two
  // published earlier, element 2.
  EXPECT_EQ((*published)[publishedBefore].selectedThreadID, "t1");
  EXPECT_EQ(application.openedSidebarItems(), std::vector<std::string>{"Task 1"});
  EXPECT_EQ(commandDigitsPosted(), std::vector<std::uint16_t>{19});
  // The row was opened by the key stroke, so the thread opener had no link to open.
  EXPECT_TRUE(application.openedDeepLinks().empty());

  // One refresh follows the press, 0.15 s later, and publishes the slots
  // again.
  EXPECT_EQ(threadListRequests(), listsBefore);
  ASSERT_TRUE(main.pumpUntilArmed(150ms, refreshesBefore + 1));
  main.advance(150ms);
  // The request count rises as soon as the child has read the line, before its answer is applied;
  // the second condition waits for the refresh to end.
  ASSERT_TRUE(main.pumpUntil([&] { return threadListRequests() == listsBefore + 1 && !service->isRefreshing(); }));
  EXPECT_EQ(service->snapshot().agentSlots.size(), 3u);
  EXPECT_EQ(service->snapshot().selectedThreadID, "t1");
  // The refresh took the selected thread's settings from its database row.
  EXPECT_EQ(service->snapshot().selectedReasoningEffort, "high");
}

} // namespace codex_slot_press_road

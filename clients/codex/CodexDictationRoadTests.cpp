// The road of one dictation into a task, end to end: the fake runtime as a
// child process lists three threads, the global state file and a sessions
// folder lie in a temporary home, the fake ChatGPT window shows the rows and
// a composer, the real composer bridge pastes and sends, the real session
// observer follows the selected thread's log, and the scripted engine
// records. The service's clock is virtual; the child and the observer
// answer from threads of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "automation/PasteSequence.h"
#include "clients/chatgpt/ChatGPTForegroundComposerBridge.h"
#include "clients/chatgpt/testing/FakeChatGPTComposer.h"
#include "clients/chatgpt/testing/FakeChatGPTWindow.h"
#include "clients/codex/CodexIntegrationService.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"
#include "clients/codex/testing/CodexSessionLogTestSupport.h"
#include "clients/codex/testing/CodexSlotSourcesTestSupport.h"
#include "clients/codex/testing/CodexTestSupport.h"
#include "core/EventLoop.h"
#include "core/Uuid.h"
#include "dictation/testing/FakeLocalTranscriptionService.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/TemporaryDirectory.h"

namespace codex_dictation_road {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::codex::testing;
using namespace vesk::clients::chatgpt::testing;
using vesk::automation::testing::PumpedExecutor;
using namespace std::chrono_literals;
using domain::CodexServicePhase;
using domain::CodexThreadPhase;
using domain::TranscriptionPhase;

constexpr const char *dictationRoadScript = R"({"methods":{
  "account/read":[{"result":{"requiresOpenaiAuth":true,"account":{"email":"a@example.com"}}}],
  "model/list":[{"result":{"data":[
    {"id":"gpt-a","displayName":"GPT A","isDefault":true,"defaultReasoningEffort":"low",
     "supportedReasoningEfforts":[{"reasoningEffort":"low"}]}]}}],
  "thread/list":[{"result":{"data":[
    {"id":"t0","name":"Task 0","recencyAt":30,"cwd":"/src"},
    {"id":"t1","name":"Task 1","recencyAt":20,"cwd":"/src"},
    {"id":"t2","name":"Task 2","recencyAt":10,"cwd":"/src"}]}}]}})";

class CodexDictationRoadTest : public ::testing::Test {
protected:
  void SetUp() override {
    bundle.copyFake(bundle.runtime());
    bundle.writeScript(dictationRoadScript);
    bundle.install();
    std::filesystem::create_directories(codexHome);
    std::ofstream(codexHome / ".codex-global-state.json") << R"({"projectless-thread-ids":["t0","t1","t2"]})";
    // The first task's last turn has ended: its slot is idle.
    writeText(sessionLog(), joinedLines({userMessage(), taskStarted("turn1"), taskComplete("turn1")}));
    auto list = window.addList(window.addGroup(0, 280));
    for (int index = 0; index < 3; ++index)
      window.addRow(list, "Task " + std::to_string(index), 60 + 32.0 * index);
    desktop.setString("the user's clip", platform::plainTextPasteboardType);

    client = CodexAppServerClient::make(CodexAppServerClientDependencies(bundle.workspace(), queue, main));
    CodexServiceHarness harness(main, desktop, defaults, log);
    auto &dependencies = harness.dependencies;
    dependencies.appServer = std::make_shared<CodexAppServerClientConnection>(client, queue);
    dependencies.desktopReader = std::make_shared<ChatGPTSidebarStateReader>(codexHome / ".codex-global-state.json");
    dependencies.sidebarAccessibilityReader = simulatedSidebarRows(desktop, main, desktop);
    dependencies.resolver = CodexAcrylicSlotResolver::resolve;
    dependencies.threadOpener = std::make_shared<RefusingOpener>();
    dependencies.foregroundComposer = std::make_shared<ChatGPTForegroundComposerBridge>(
        ChatGPTForegroundComposerBridge::workspaceFrontmostBundleIdentifier(desktop), [] { return true; },
        ChatGPTForegroundComposerBridge::runningApplicationLookup(desktop), desktop, desktop, pastes, main,
        [](const ChatGPTComposerSearchEvent &) {});
    dependencies.sessionObserver = std::make_shared<CodexSessionLifecycleObserver>(
        std::make_unique<core::SerialQueue>(CodexSessionLifecycleObserver::queueLabel), codexHome / "sessions");
    dependencies.transcription = engine;
    service = harness.make();
    service->onActionResult = [results = results](const domain::CodexActionResult &result) {
      results->push_back(result);
    };
  }
  void TearDown() override {
    if (service)
      (void)stopServiceAndChannels(*service, main, log, queue);
    service.reset();
    client.reset();
    queue.sync();
    main.runUntilIdle();
  }

  std::filesystem::path sessionLog() const {
    return codexHome / "sessions" / "2026" / "01" / "01" / "rollout-2026-01-01T00-00-00-t0.jsonl";
  }

  // Hands the action to the queue and moves the virtual clock on in small
  // steps (pastes and key strokes settle on it) until its result comes.
  domain::CodexActionResult run(domain::CodexAction action) {
    auto requestID = core::Uuid::random();
    service->handle(std::move(action), requestID);
    auto found = [&]() -> const domain::CodexActionResult * {
      for (const auto &result : *results)
        if (result.requestID == requestID)
          return &result;
      return nullptr;
    };
    for (int step = 0; step < 500 && !found(); ++step) {
      main.pumpUntil([&] { return found() != nullptr || main.pendingTimers() > 0; });
      if (!found())
        main.advance(10ms);
    }
    if (!found()) {
      ADD_FAILURE() << "no result";
      return {};
    }
    return *found();
  }
  const domain::CodexThreadDescriptor *slot(const std::string &id) const {
    for (const auto &candidate : service->snapshot().agentSlots)
      if (candidate.id == id)
        return &candidate;
    return nullptr;
  }

  vesk::testing::TemporaryDirectory home;
  std::filesystem::path codexHome = home.path() / ".codex";
  FakeCodexBundle bundle;
  PumpedExecutor main;
  platform::SimulatedDesktop desktop{main};
  FakeChatGPTWindow window{desktop, {0, 25, 1440, 875}};
  FakeChatGPTComposer composer{window, desktop};
  automation::PasteSequence pastes{main, desktop, desktop};
  platform::MemoryUserDefaults defaults;
  core::SerialQueue queue{"codex dictation road test"};
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<dictation::testing::FakeLocalTranscriptionService> engine =
      std::make_shared<dictation::testing::FakeLocalTranscriptionService>();
  std::shared_ptr<std::vector<domain::CodexActionResult>> results =
      std::make_shared<std::vector<domain::CodexActionResult>>();
  std::shared_ptr<CodexAppServerClient> client;
  std::shared_ptr<CodexIntegrationService> service;
};

TEST_F(CodexDictationRoadTest, ADictationIsPastedSentAndEndsWhenTheTasksLogShowsItsNextTurn) {
  service->start();
  ASSERT_TRUE(main.pumpUntil([&] {
    return service->snapshot().service.phase == CodexServicePhase::ready && !service->snapshot().modelCatalog.empty();
  }));
  bool refreshed = false;
  core::start(main, service->refreshNow(), [&refreshed](core::TaskResult<void>) { refreshed = true; });
  ASSERT_TRUE(main.pumpUntil([&] { return refreshed; }));
  ASSERT_EQ(service->snapshot().selectedThreadID, "t0");
  // The observer has read the selected task's log: its turn has ended.
  ASSERT_TRUE(main.pumpUntil([&] { return service->observedPhasesByThreadID().count("t0") > 0; }));
  ASSERT_TRUE(slot("t0"));
  EXPECT_NE(slot("t0")->phase, CodexThreadPhase::active);

  auto started = run(domain::CodexActionStartDictation{});
  ASSERT_TRUE(started.success) << started.message;
  engine->finishAnswers.push_back(std::string("Run the tests"));
  auto stopped = run(domain::CodexActionStopDictation{});
  ASSERT_TRUE(stopped.success) << stopped.message;
  EXPECT_EQ(stopped.message, "Transcript ready in the visible Codex composer");
  EXPECT_EQ(composer.text(), "Run the tests");

  auto ready = engine->state();
  ready.phase = TranscriptionPhase::ready;
  engine->publish(ready);
  auto sent = run(domain::CodexActionSendPendingDictation{});
  ASSERT_TRUE(sent.success) << sent.message;
  EXPECT_EQ(sent.message, "Send requested in the visible Codex composer");
  EXPECT_EQ(composer.sent(), (std::vector<FakeComposerSend>{{"Run the tests", false}}));
  ASSERT_TRUE(service->pendingForegroundSubmissionAcceptance());

  // The runtime starts the next turn of that task: the log says so, the
  // observer reports it, and the send is taken as done.
  writeText(sessionLog(), joinedLines({userMessage("Run the tests"), taskStarted("turn2")}), true);
  ASSERT_TRUE(main.pumpUntil([&] { return !service->pendingForegroundSubmissionAcceptance(); }));
  // The report also asked for a refresh; a refresh already under way may
  // publish the phase it started from, and the one after it the new one.
  auto active = [&] { return slot("t0") && slot("t0")->phase == CodexThreadPhase::active; };
  for (int step = 0; step < 100 && !active(); ++step) {
    main.advance(10ms);
    main.pumpUntil([&] { return active() || !service->isRefreshing(); });
  }
  ASSERT_TRUE(active());
  EXPECT_EQ(service->snapshot().transcription.phase, TranscriptionPhase::idle);
  EXPECT_EQ(service->snapshot().transcription.detail, "Local Whisper ready");
  EXPECT_FALSE(service->dictationTarget());
}

} // namespace codex_dictation_road

// The host's parts as the program builds them, on a manual executor, a
// temporary home folder and the simulated desktop.

#include "VESK_Nimbo_Helper/app/HostAssembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VESK_Nimbo_Helper/testing/ControllerOnServer.h"
#include "VESK_Nimbo_Helper/testing/CountingWorkspace.h"
#include "VESK_Nimbo_Helper/testing/HostTestSupport.h"
#include "adapters/AdapterApprovals.h"
#include "adapters/AdapterSandbox.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "automation/StdioProcessChannel.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/claude/ClaudeDesktopIntegrationService.h"
#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "core/EventLoop.h"
#include "core/QueueFactory.h"
#include "platform/paths/Paths.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/BuildPaths.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/TemporaryDirectory.h"
#include "wire/ControllerPairingPolicy.h"

namespace vesk::host::host_assembly_tests {

using Payload = wire::ControllerWirePayload;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char *toolID = "com.example.tool";
const core::Nanoseconds codeExpiry =
    std::chrono::duration_cast<core::Nanoseconds>(wire::ControllerPairingPolicy::codeLifetime);


// The listeners the server made, and the callbacks of the newest.
struct Listeners {
  class Fake final : public HostNetworkListener {
  public:
    explicit Fake(Listeners &owner) : owner_(owner) { ++owner_.live; }
    ~Fake() override { --owner_.live; }
    void cancel() override { ++owner_.cancelled; }
    std::uint16_t port() const override { return 4242; }

  private:
    Listeners &owner_;
  };

  ListenerFactory factory() {
    return [this](const ListenerRequest &, ListenerCallbacks given)
               -> core::Expected<std::unique_ptr<HostNetworkListener>, HostListenerError> {
      ++made;
      callbacks = std::move(given);
      return std::unique_ptr<HostNetworkListener>(std::make_unique<Fake>(*this));
    };
  }

  int made = 0;
  int live = 0;
  int cancelled = 0;
  ListenerCallbacks callbacks;
};

class HostAssemblyTest : public ::testing::Test {
protected:
  void TearDown() override {
    if (!assembly)
      return;
    assembly->stop();
    main.advance(automation::StdioProcessChannel::killGrace);
    EXPECT_TRUE(settle([&] { return assembly->adapterManager()->allStopped(); }));
    release();
  }

  // Lets the assembly go and waits until its parts have, and with them
  // the threads of their own: work still on those threads (a stopped
  // client closing its channels) holds them until it is back on the main
  // executor, which must outlive it.
  void release() {
    std::vector<std::weak_ptr<const void>> parts = {
        assembly->server(),         assembly->codex().service, assembly->claude().service,
        assembly->cursor().service, assembly->dictation(),     assembly->adapterManager()};
    assembly.reset();
    settleReleased(parts);
  }
  void settleReleased(const std::vector<std::weak_ptr<const void>> &parts) {
    EXPECT_TRUE(settle([&] {
      return threadCount() <= threadsBefore &&
             std::all_of(parts.begin(), parts.end(), [](const auto &part) { return part.expired(); });
    }));
    drain();
  }
  static std::size_t threadCount() {
    auto threads = fs::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(fs::begin(threads), fs::end(threads)));
  }

  HostAssemblyEnvironment environment() {
    HostAssemblyEnvironment made{
        .main = main,
        .desktop = desktop,
        .defaults = defaults,
        .keys = keys.keys,
        .bundle = platform::BundleInfo(),
        .resourceFolder = resources,
        .home = home.path(),
        .dataFolder = home / "data",
        .makeListener = listeners.factory(),
        .journalQueue = main,
        .cursorQueue = cursorQueue,
        .adapterStoreQueue = storeQueue,
        .keyQueue = keyQueue,
        .systemLog = std::make_shared<platform::SimulatedSystemLog>(),
    };
    made.clock = main.manual.clock().wallClock();
    made.journalFile = home / "journal" / "host.jsonl";
    made.versionsWorkspace = &workspace;
    if (queueFactory)
      made.makeQueue = queueFactory;
    return made;
  }

  HostAssembly &build() {
    assembly = std::make_unique<HostAssembly>(environment());
    return *assembly;
  }

  // Runs the store's, Cursor's and the keys' queues and the main executor
  // until none has work.
  void drain() {
    while (storeQueue.runUntilIdle() + cursorQueue.runUntilIdle() + keyQueue.runUntilIdle() +
               main.manual.runUntilIdle() >
           0) {
    }
  }
  // The same, also taking what other threads post, until `condition`.
  bool settle(const std::function<bool()> &condition) {
    return main.pumpUntil([&] {
      drain();
      return condition();
    });
  }

  HelperServer &server() { return *assembly->server(); }
  std::size_t armed() { return main.armed.values().size(); }

  std::vector<std::string> catalogIDs() {
    std::vector<std::string> ids;
    for (const auto &manifest : server().clientAdapters().catalog())
      ids.push_back(manifest.id.rawValue);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // A paired controller on a fake connection, authorised.
  std::shared_ptr<testing::FakeConnection> controller(const std::string &id) {
    std::uint64_t sequence = 0;
    return testing::connectPairedController(server(), id, sequence, server().pairingCode());
  }

  // The test adapter installed in the store, approved and enabled.
  void installTestAdapter() {
    const fs::path store = home / "data" / platform::hostSupportFolderName(platform::BundleInfo()) / "Adapters";
    auto manifest = adapters::testing::sampleAdapterManifest(toolID);
    const fs::path bundle = store / (std::string(toolID) + ".vesknimboclient");
    fs::create_directories(bundle / "bin");
    fs::copy_file(vesk::testing::buildPath("VESK_TEST_ADAPTER"), bundle / manifest.executable);
    adapters::testing::writeBytes(bundle / "adapter.json", adapters::testing::manifestText(manifest));
    json snapshot = {{"clientID", toolID},         {"servicePhase", "ready"}, {"detail", "Ready"},
                     {"resources", json::array()}, {"behaviorStates", json::object()},
                     {"mappingRevision", 1},       {"sequence", 1}};
    adapters::testing::writeBytes(bundle / "scenario.json",
                                  json({{"methods", {{"adapter.refresh", {{"result", snapshot}}}}}}).dump());
    auto loaded = adapters::AdapterBundleStore::loadBundle(bundle, {});
    ASSERT_TRUE(loaded) << loaded.error().description();
    adapters::testing::writeBytes(store / "approvals.json", adapters::writeAdapterApprovals({{toolID, loaded->digest}}));
    defaults.setStringArray(adapters::ExternalAdapterManager::enabledKey, {toolID});
  }

  // The sandbox launcher's thread, once started, lives as long as the
  // process (a sandbox dies with the thread that started it), so it is
  // started before the count: it is no part's to end.
  const bool launcherStarted = adapters::launchInSocketScope([] {}).has_value();
  const std::size_t threadsBefore = threadCount();
  vesk::testing::TemporaryDirectory home;
  vesk::testing::ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
  vesk::testing::ScopedEnvironmentVariable dataVariable{"XDG_DATA_HOME", (home / "data").string()};
  vesk::testing::ScopedEnvironmentVariable configVariable{"XDG_CONFIG_HOME", (home / "config").string()};
  vesk::testing::ScopedEnvironmentVariable codexVariable{"CODEX_HOME", (home / ".codex").string()};
  fs::path resources = home / "resources";
  automation::testing::PumpedExecutor main;
  platform::SimulatedDesktop desktop{main};
  testing::CountingWorkspace workspace{desktop};
  platform::MemoryUserDefaults defaults;
  testing::MemoryControllerKeys keys;
  // Held: their work runs only when a test runs it.
  core::ManualExecutor storeQueue;
  core::ManualExecutor cursorQueue;
  core::ManualExecutor keyQueue;
  Listeners listeners;
  // The assembly's serial queues, when a test makes them itself.
  core::QueueFactory queueFactory;
  std::unique_ptr<HostAssembly> assembly;
};

TEST_F(HostAssemblyTest, UnstartedEveryPartExistsAndTheFourBuiltInClientsAreRegistered) {
  build();
  drain();
  EXPECT_TRUE(assembly->center());
  EXPECT_EQ(observability::ObservabilityCenter::shared(), assembly->center());
  EXPECT_TRUE(assembly->server());
  EXPECT_TRUE(assembly->codex().service && assembly->codex().adapter);
  EXPECT_TRUE(assembly->claude().service && assembly->claude().adapter);
  EXPECT_TRUE(assembly->focusedText());
  EXPECT_TRUE(assembly->cursor().service);
  EXPECT_TRUE(assembly->adapterManager());
  EXPECT_TRUE(assembly->dictation());
  // What the engine lacks reaches the window through the server's
  // dictation service: the home folder holds no model.
  const auto reasons = server().dictationService().readinessReasons();
  EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(),
                          [](const std::string &reason) { return reason.find(" model file ") != std::string::npos; }))
      << ::testing::PrintToString(reasons);
  EXPECT_TRUE(assembly->macAdapter());
  EXPECT_EQ(assembly->adapterStore().rootURL(), home / "data" / "VESK Nimbo" / "Adapters");

  EXPECT_EQ(catalogIDs(), (std::vector<std::string>{"claude", "codex", "cursor", "mac"}));
  EXPECT_EQ(server().clientAdapters().adapter(domain::ClientID::cursor()), assembly->cursor().service);
  EXPECT_FALSE(assembly->isStarted());
  EXPECT_EQ(server().status(), HostLinkStatus::starting());
  EXPECT_EQ(server().pairingCode(), "------");
  EXPECT_EQ(listeners.made, 0);
  EXPECT_EQ(workspace.observers, 0);
  EXPECT_FALSE(assembly->macAdapter()->isPolling());
  EXPECT_EQ(armed(), 0u);
  EXPECT_EQ(main.manual.pendingTimers(), 0u);

  // Stopping what never started changes nothing.
  assembly->stop();
  drain();
  EXPECT_FALSE(assembly->isStarted());
  EXPECT_EQ(server().status(), HostLinkStatus::starting());
  EXPECT_EQ(server().pairingCode(), "------");
  EXPECT_EQ(armed(), 0u);
}

TEST_F(HostAssemblyTest, TheManifestsCarryTheResourceFoldersTestedConfigurations) {
  struct Case {
    const char *name;
    std::optional<std::string> file;
    std::set<std::string> tested;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"unreadable text", "not json", {}},
      {"two clients",
       R"({"codex": {"desktopVersion": "26.1", "testedAt": "2026-11-02"},
           "mac": {"desktopVersion": "15.1", "testedAt": "2026-11-03"}})",
       {"codex", "mac"}},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    fs::remove_all(resources);
    if (testCase.file)
      adapters::testing::writeBytes(resources / "TestedClientVersions.json", *testCase.file);
    build();
    std::set<std::string> tested;
    for (const auto &manifest : server().clientAdapters().catalog())
      if (manifest.testedConfiguration)
        tested.insert(manifest.id.rawValue);
    EXPECT_EQ(tested, testCase.tested);
    EXPECT_EQ(catalogIDs().size(), 4u);
    if (testCase.file && !testCase.tested.empty()) {
      auto codex = server().clientManifest(domain::ClientID::codex());
      ASSERT_TRUE(codex && codex->testedConfiguration);
      EXPECT_EQ(codex->testedConfiguration->desktopVersion, "26.1");
    }
    drain();
    release();
  }
}

TEST_F(HostAssemblyTest, StartingTwiceMakesOneListenerOnePollAndOneSetOfObservers) {
  build();
  drain();
  assembly->start();
  drain();
  EXPECT_TRUE(assembly->isStarted());
  EXPECT_EQ(listeners.made, 1);
  EXPECT_EQ(workspace.observers, 3);
  EXPECT_TRUE(assembly->macAdapter()->isPolling());
  const std::string code = server().pairingCode();
  EXPECT_EQ(code.size(), 6u);
  // The Mac poll's wait and the pairing code's expiry.
  const std::size_t pollsAfterStart = main.armedCount(clients::MacClientAdapter::pollInterval);
  EXPECT_EQ(main.armedCount(codeExpiry), 1u);
  const int lookupsAfterStart = workspace.lookups;
  EXPECT_EQ(lookupsAfterStart, 3) << "the versions are read once at start";

  assembly->start();
  drain();
  EXPECT_EQ(listeners.made, 1);
  EXPECT_EQ(listeners.live, 1);
  EXPECT_EQ(workspace.observers, 3);
  EXPECT_EQ(main.armedCount(clients::MacClientAdapter::pollInterval), pollsAfterStart) << "no second poll";
  EXPECT_EQ(main.armedCount(codeExpiry), 1u) << "no second expiry";
  EXPECT_EQ(server().pairingCode(), code);
  EXPECT_EQ(workspace.lookups, lookupsAfterStart);

  // A launch refreshes the versions once.
  desktop.launch("com.example.chat", "Chat");
  drain();
  EXPECT_EQ(workspace.lookups, lookupsAfterStart + 3);
}

TEST_F(HostAssemblyTest, StopEndsTheLinkAndEveryTimerKeepsTheStatusAndAStartAfterItBeginsAgain) {
  build();
  drain();
  assembly->start();
  drain();
  listeners.callbacks.onState(platform::ListenerState{platform::ListenerState::Kind::ready, {}});
  drain();
  const std::string firstCode = server().pairingCode();
  auto phone = controller("phone-A");
  drain();
  ASSERT_EQ(server().connectedControllerIDs().size(), 1u);
  const std::string statusText = server().status().displayText();
  EXPECT_EQ(server().status(), HostLinkStatus::connected());

  assembly->stop();
  drain();
  EXPECT_FALSE(assembly->isStarted());
  EXPECT_EQ(listeners.live, 0);
  EXPECT_EQ(listeners.cancelled, 1);
  EXPECT_FALSE(server().hasListener());
  EXPECT_EQ(phone->cancelCount, 1);
  EXPECT_TRUE(server().sessionManager().allSessions().empty());
  EXPECT_EQ(workspace.observers, 0);
  EXPECT_FALSE(assembly->macAdapter()->isPolling());
  // The journal's delayed write is the diagnostics centre's, which runs on.
  assembly->center()->flush();
  EXPECT_EQ(main.manual.pendingTimers(), 0u) << "no poll, expiry or restart is left armed";
  EXPECT_EQ(server().status().displayText(), statusText);
  EXPECT_EQ(server().pairingCode(), firstCode);

  assembly->start();
  drain();
  EXPECT_TRUE(assembly->isStarted());
  EXPECT_EQ(listeners.made, 2);
  EXPECT_EQ(listeners.live, 1);
  EXPECT_EQ(workspace.observers, 3);
  EXPECT_TRUE(assembly->macAdapter()->isPolling());
  EXPECT_EQ(server().pairingCode().size(), 6u);
  EXPECT_NE(server().pairingCode(), firstCode);
}

// Claude's refresh reads the installation on the service's own file queue.
// Released while that read waits its turn there, the service must not take
// the queue (and with it the refresh's frame, the session store and the
// store's thread) down unrun: the refresh ends on the main executor and
// every thread of the assembly goes.
TEST_F(HostAssemblyTest, ReleasedWhileClaudesRefreshWaitsOnItsFileQueueEveryThreadAndPartStillGoes) {
  // Holds the file queue until the test opens it, at most ten seconds.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void release() {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      changed.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  core::SerialQueue *storeReads = nullptr;
  queueFactory = [&storeReads, gate](std::string label) {
    auto made = core::makeSerialQueue(label);
    if (made && label == clients::ClaudeDesktopSessionStore::queueLabel)
      storeReads = made->get();
    if (made && label == clients::ClaudeDesktopIntegrationService::fileQueueLabel)
      (*made)->post([gate] {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->open; });
      });
    return made;
  };
  build();
  drain();
  assembly->start();
  drain();
  // The start's refresh has read the records; back on the main executor it
  // goes on to the held file queue.
  ASSERT_NE(storeReads, nullptr);
  storeReads->sync();
  drain();
  assembly->stop();
  drain();

  std::vector<std::weak_ptr<const void>> parts = {
      assembly->server(),         assembly->codex().service, assembly->claude().service,
      assembly->cursor().service, assembly->dictation(),     assembly->adapterManager()};
  assembly.reset();
  gate->release();
  settleReleased(parts);
}

TEST_F(HostAssemblyTest, ReloadsInFlightTogetherRegisterTheEnabledAdapterOnceAndPushTheCatalogue) {
  installTestAdapter();
  build();
  // The listing of the construction, and of two starts, all waiting for
  // the store.
  assembly->start();
  assembly->stop();
  assembly->start();
  main.manual.runUntilIdle();
  auto phone = controller("phone-B");
  main.manual.runUntilIdle();
  const std::size_t sentBefore = phone->sent.size();

  auto &manager = *assembly->adapterManager();
  ASSERT_TRUE(settle([&] { return manager.isActive(toolID) && !manager.records().empty(); }));
  ASSERT_TRUE(settle([&] {
    for (std::size_t index = sentBefore; index < phone->sent.size(); ++index)
      if (const auto *catalog = phone->sent[index].payload.get<Payload::ClientCatalog>())
        return std::any_of(catalog->body.begin(), catalog->body.end(),
                           [](const auto &manifest) { return manifest.id.rawValue == toolID; });
    return false;
  }));
  drain();
  EXPECT_EQ(catalogIDs(), (std::vector<std::string>{"claude", "codex", toolID, "cursor", "mac"}));
  ASSERT_EQ(manager.records().size(), 1u);
  EXPECT_TRUE(manager.records()[0].isEnabled);
  EXPECT_EQ(manager.enabledClientIDs(), std::vector<std::string>{toolID});
}

TEST_F(HostAssemblyTest, ReportsAfterTheServerHasGoneReachNothing) {
  build();
  drain();
  assembly->start();
  drain();
  auto phone = controller("phone-C");
  drain();
  const std::size_t sentBefore = phone->sent.size();

  // What outlives the server: the services, the adapters they report to,
  // the dictation service and the adapter manager.
  auto codexService = assembly->codex().service;
  auto codexAdapter = assembly->codex().adapter;
  auto claudeService = assembly->claude().service;
  auto claudeAdapter = assembly->claude().adapter;
  auto dictation = assembly->dictation();
  auto manager = assembly->adapterManager();
  std::weak_ptr<HelperServer> weakServer = assembly->server();
  assembly.reset();
  drain();
  ASSERT_TRUE(weakServer.expired());

  codexService->onSnapshot(codexService->snapshot());
  codexAdapter->onTranscriptionChanged(domain::TranscriptionStateSnapshot::initial());
  claudeService->onSnapshot(claudeService->snapshot());
  domain::DictationActionResult result;
  result.requestID = core::Uuid::random();
  dictation->onResult(result);
  manager->onCatalogChange();
  // The pairing code's expiry and every poll would have come by now.
  main.advance(std::chrono::seconds(301));
  drain();
  EXPECT_EQ(phone->sent.size(), sentBefore);

  std::vector<std::weak_ptr<const void>> parts = {codexService, claudeService, dictation, manager};
  codexAdapter.reset();
  claudeAdapter.reset();
  dictation.reset();
  manager.reset();
  codexService.reset();
  claudeService.reset();
  settleReleased(parts);
}

} // namespace vesk::host::host_assembly_tests

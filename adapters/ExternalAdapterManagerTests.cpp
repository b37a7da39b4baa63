#include "adapters/ExternalAdapterManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "adapters/testing/TestAdapterBundle.h"
#include "automation/StdioProcessChannel.h"
#include "automation/testing/PumpedExecutor.h"
#include "clients/testing/ScopedDiagnostics.h"
#include "clients/HostClientAdapterRegistry.h"
#include "core/EventLoop.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "test_support/TemporaryDirectory.h"

namespace external_adapter_manager_tests {
namespace {

using namespace vesk;
using adapters::AdapterBundleStore;
using adapters::ExternalAdapterManager;
using adapters::testing::TestAdapterBundle;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char *alpha = "com.example.alpha";
constexpr const char *zeta = "com.example.zeta";

json readyScenario(const std::string &clientID, const std::string &detail = "Ready") {
  json snapshot = {{"clientID", clientID},         {"servicePhase", "ready"}, {"detail", detail},
                   {"resources", json::array()},   {"behaviorStates", json::object()},
                   {"mappingRevision", 1},         {"sequence", 1}};
  return {{"methods", {{"adapter.refresh", {{"result", snapshot}}}}}};
}

bool reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The manager with the real store on a temporary root, real runtimes and
// brokers on the simulated desktop, the test adapter's bundles, and a real
// registry behind the two functions the program gives; the main executor's
// clock is virtual.
class ExternalAdapterManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    adapters::ExternalAdapterManagerDependencies dependencies(
        main, adapters::TechniquePlatformServices{desktop, desktop, desktop, desktop, desktop, desktop});
    dependencies.registerAdapter = [this](clients::ClientRegistration registration) {
      auto adapter = registration.adapter;
      if (!registry.registerAdapter(std::move(registration)))
        return false;
      ++registrations;
      adapter->setOnState([this](const domain::ClientStateSnapshot &state) { states.push_back(state); });
      return true;
    };
    dependencies.unregisterAdapter = [this](const domain::ClientID &clientID) {
      if (auto removed = registry.unregisterAdapter(clientID))
        removed->stop();
    };
    // As a system short of processes refuses a thread.
    dependencies.makeQueue = [this](std::string label) -> core::QueueMade {
      if (refusedQueues.contains(label))
        return core::Unexpected(core::ThreadRefused{EAGAIN});
      auto made = core::makeSerialQueue(std::move(label));
      if (made) {
        // The queue's first task names its thread, so that the test can
        // wait for the thread to end.
        auto thread = std::make_shared<std::atomic<pid_t>>(0);
        (*made)->post([thread] { *thread = ::gettid(); });
        queueThreads.push_back(thread);
      }
      return made;
    };
    manager = ExternalAdapterManager::make(std::move(dependencies), defaults, store);
    manager->onChange = [this] { ++changes; };
    manager->onCatalogChange = [this] { ++catalogChanges; };
    manager->onAdapterFailure = [this](const std::string &clientID, const std::string &failure) {
      failuresTold.push_back(clientID + ": " + failure);
    };
  }

  void TearDown() override {
    manager->deactivateAll();
    main.advance(automation::StdioProcessChannel::killGrace);
    EXPECT_TRUE(main.pumpUntil([&] { return manager->allStopped(); }));
    manager.reset();
    storeQueue.sync();
    // An adapter's process is released on its queue, which then hands the
    // queue back to the main executor to let go of: the main executor (this
    // fixture's) must outlive every queue the manager made, so the test
    // ends only once each queue's thread has.
    EXPECT_TRUE(main.pumpUntil([&] {
      for (const auto &thread : queueThreads)
        if (const pid_t id = *thread; id != 0 && fs::exists("/proc/self/task/" + std::to_string(id)))
          return false;
      return true;
    }));
    main.runUntilIdle();
  }

  void run(core::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    core::start(main, std::move(task), [done](core::TaskResult<void>) { *done = true; });
    ASSERT_TRUE(main.pumpUntil([&] { return *done; }));
  }

  // A test adapter's bundle of that client id, kept for the test's life.
  TestAdapterBundle &bundle(const std::string &clientID, const json &scenario = json()) {
    bundles.push_back(std::make_unique<TestAdapterBundle>(scenario.is_null() ? readyScenario(clientID) : scenario,
                                                          clientID));
    return *bundles.back();
  }
  std::string digestOf(const std::string &clientID) {
    for (const auto &record : manager->records())
      if (record.installed.clientID() == clientID)
        return record.installed.digest;
    return {};
  }
  const adapters::ExternalAdapterRecord *record(const std::string &clientID) {
    for (const auto &record : manager->records())
      if (record.installed.clientID() == clientID)
        return &record;
    return nullptr;
  }
  // Installed and running.
  void installAndStart(const std::string &clientID) {
    run(manager->install(bundle(clientID).bundle()));
    run(manager->approveAndEnable(clientID, digestOf(clientID)));
    ASSERT_TRUE(manager->isActive(clientID)) << manager->failureDetail().value_or("");
  }
  fs::path installedBundle(const std::string &clientID) { return store.rootURL() / (clientID + ".vesknimboclient"); }
  fs::path dataFolder(const std::string &clientID) { return store.rootURL().parent_path() / "Adapter Data" / clientID; }
  // The pids the adapter logged in its data folder.
  std::vector<int> pids(const std::string &clientID) {
    return adapters::testing::testAdapterProcessIDs(dataFolder(clientID));
  }
  bool launched(const std::string &clientID) {
    return main.pumpUntil([&] { return !pids(clientID).empty(); });
  }
  bool stoppedAll(const std::string &clientID) {
    main.advance(automation::StdioProcessChannel::killGrace);
    return main.pumpUntil([&] {
      for (int pid : pids(clientID))
        if (!reaped(pid))
          return false;
      return true;
    });
  }
  std::vector<std::string> enabled() { return manager->enabledClientIDs(); }
  std::vector<std::string> storedEnabled() {
    return defaults.stringArray(ExternalAdapterManager::enabledKey).value_or(std::vector<std::string>{"<absent>"});
  }

  vesk::testing::TemporaryDirectory temporary;
  automation::testing::PumpedExecutor main;
  core::SerialQueue storeQueue{"adapter store"};
  platform::SimulatedDesktop desktop{main};
  platform::MemoryUserDefaults defaults;
  AdapterBundleStore store{temporary / "VESK Nimbo" / "Adapters", storeQueue};
  clients::HostClientAdapterRegistry registry;
  std::vector<std::unique_ptr<TestAdapterBundle>> bundles;
  std::shared_ptr<ExternalAdapterManager> manager;
  // The adapters' process queues the system refuses, by label.
  std::set<std::string> refusedQueues;
  // The thread of each queue the manager made (0 until its first task ran).
  std::vector<std::shared_ptr<std::atomic<pid_t>>> queueThreads;
  int changes = 0;
  int catalogChanges = 0;
  int registrations = 0;
  std::vector<domain::ClientStateSnapshot> states;
  // What the manager told as adapter failures (the program says each on
  // its console), "<client id>: <failure>".
  std::vector<std::string> failuresTold;
};

TEST_F(ExternalAdapterManagerTest, AFreshReloadMakesTheFolderAndApprovingStartsRegistersAndRecordsTheSortedSet) {
  run(manager->reload(false));
  EXPECT_TRUE(fs::is_directory(store.rootURL()));
  EXPECT_TRUE(manager->records().empty());
  EXPECT_EQ(manager->failureDetail(), std::nullopt);
  EXPECT_GT(changes, 0);

  run(manager->install(bundle(zeta).bundle()));
  run(manager->install(bundle(alpha).bundle()));
  ASSERT_EQ(manager->records().size(), 2u);
  for (const auto &entry : manager->records()) {
    EXPECT_FALSE(entry.installed.isApproved);
    EXPECT_FALSE(entry.isEnabled);
  }

  // Enabled in reverse order, written sorted.
  for (const char *clientID : {zeta, alpha}) {
    const int catalogBefore = catalogChanges;
    run(manager->approveAndEnable(clientID, digestOf(clientID)));
    EXPECT_EQ(manager->failureDetail(), std::nullopt);
    EXPECT_EQ(catalogChanges, catalogBefore + 1) << clientID;
    EXPECT_NE(registry.adapter(domain::ClientID(clientID)), nullptr);
    ASSERT_NE(record(clientID), nullptr);
    EXPECT_TRUE(record(clientID)->isEnabled);
    EXPECT_TRUE(record(clientID)->installed.isApproved);
  }
  EXPECT_EQ(registrations, 2);
  EXPECT_EQ(storedEnabled(), (std::vector<std::string>{alpha, zeta}));
  // The state callback connected at registration hears the adapters.
  EXPECT_TRUE(main.pumpUntil([&] {
    int ready = 0;
    for (const auto &state : states)
      ready += state.servicePhase == domain::ClientServicePhase::ready;
    return ready >= 2;
  }));
}

// A quitting host waits for the adapters' stops: it is told once the last
// runtime has gone, not before, and at once when none is left.
TEST_F(ExternalAdapterManagerTest, AWaiterForTheStopsIsToldOnceEveryRuntimeHasGone) {
  installAndStart(alpha);
  installAndStart(zeta);
  ASSERT_TRUE(launched(alpha));
  ASSERT_TRUE(launched(zeta));
  int told = 0;
  manager->deactivateAll();
  manager->whenAllStopped([&] {
    EXPECT_TRUE(manager->allStopped());
    ++told;
  });
  EXPECT_EQ(told, 0) << "the stops have only begun";
  EXPECT_TRUE(stoppedAll(alpha));
  EXPECT_TRUE(stoppedAll(zeta));
  EXPECT_TRUE(main.pumpUntil([&] { return told > 0; }));
  main.runUntilIdle();
  EXPECT_EQ(told, 1);
  manager->whenAllStopped([&] { ++told; });
  EXPECT_EQ(told, 2);
}

TEST_F(ExternalAdapterManagerTest, EnablingARunningAdapterOnlyReloadsAndAnUnknownIDIsNotInstalled) {
  installAndStart(alpha);
  // The process logs its launch a moment after it is running.
  ASSERT_TRUE(launched(alpha));
  const auto pidsBefore = pids(alpha);
  struct Case {
    std::string clientID;
    std::optional<std::string> failure;
  };
  for (const Case &c : {Case{"com.example.missing", "The adapter is not installed"}, Case{alpha, std::nullopt}}) {
    const int catalogBefore = catalogChanges;
    run(manager->enable(c.clientID));
    EXPECT_EQ(manager->failureDetail(), c.failure) << c.clientID;
    EXPECT_EQ(catalogChanges, catalogBefore) << c.clientID;
  }
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(pids(alpha), pidsBefore);
  EXPECT_EQ(storedEnabled(), std::vector<std::string>{alpha});
}

TEST_F(ExternalAdapterManagerTest, InstallingOverARunningAdapterStopsAndDisablesItEvenWhenTheInstallFails) {
  for (bool installFails : {false, true}) {
    SCOPED_TRACE(installFails ? "the store refuses the install" : "the install succeeds");
    installAndStart(alpha);
    ASSERT_TRUE(launched(alpha));
    const std::string oldDigest = digestOf(alpha);
    TestAdapterBundle &next = bundle(alpha, readyScenario(alpha, "Version two"));
    if (installFails) {
      // The approvals file cannot be rewritten: the store fails after the
      // inspection.
      fs::remove(store.approvalsURL());
      fs::create_directories(store.approvalsURL() / "in the way");
    }
    run(manager->install(next.bundle()));
    EXPECT_FALSE(manager->isActive(alpha));
    EXPECT_EQ(registry.adapter(domain::ClientID(alpha)), nullptr);
    EXPECT_TRUE(enabled().empty());
    EXPECT_TRUE(stoppedAll(alpha));
    if (installFails) {
      EXPECT_NE(manager->failureDetail(), std::nullopt);
      fs::remove_all(store.approvalsURL());
    } else {
      EXPECT_EQ(manager->failureDetail(), std::nullopt);
      ASSERT_NE(record(alpha), nullptr);
      EXPECT_FALSE(record(alpha)->installed.isApproved);
      EXPECT_FALSE(record(alpha)->isEnabled);
      EXPECT_NE(record(alpha)->installed.digest, oldDigest);
    }
  }
}

TEST_F(ExternalAdapterManagerTest, AnApprovalStaysWhenTheStartFailsAndAChangedBundleIsNotApproved) {
  run(manager->install(bundle(alpha).bundle()));
  run(manager->install(bundle(zeta).bundle()));

  // The data folder cannot be made.
  fs::create_directories(store.rootURL().parent_path());
  std::ofstream(store.rootURL().parent_path() / "Adapter Data") << "a file";
  run(manager->approveAndEnable(alpha, digestOf(alpha)));
  EXPECT_NE(manager->failureDetail(), std::nullopt);
  EXPECT_FALSE(manager->isActive(alpha));
  run(manager->refresh());
  ASSERT_NE(record(alpha), nullptr);
  EXPECT_TRUE(record(alpha)->installed.isApproved);
  EXPECT_EQ(manager->failureDetail(), std::nullopt);

  // The installed bundle changes after the user saw its digest.
  const std::string shown = digestOf(zeta);
  std::ofstream(installedBundle(zeta) / "scenario.json") << "{}";
  run(manager->approveAndEnable(zeta, shown));
  EXPECT_EQ(manager->failureDetail(), "The adapter manifest is invalid: The adapter changed before approval");
  EXPECT_FALSE(manager->isActive(zeta));
  EXPECT_EQ(registrations, 0);
  EXPECT_EQ(catalogChanges, 0);
}

// What a launch that could not have its thread says.
const std::string refusedThreadLaunch = "The adapter could not launch: the system refused a new thread (Resource "
                                        "temporarily unavailable); too many processes for this user?";

// A thread the system refuses fails the one adapter's launch, in words (told
// as every adapter failure is, for the console) and in the journal; the
// others start, and so does the same adapter once a thread can be had.
TEST_F(ExternalAdapterManagerTest, AnAdapterWhoseThreadIsRefusedFailsToLaunchAloneAndStartsOnceOneCanBeHad) {
  clients::testing::ScopedDiagnostics diagnostics(main);
  run(manager->install(bundle(alpha).bundle()));
  refusedQueues.insert(std::string("external adapter ") + alpha);
  run(manager->approveAndEnable(alpha, digestOf(alpha)));
  EXPECT_EQ(manager->failureDetail(), refusedThreadLaunch);
  EXPECT_EQ(failuresTold, std::vector<std::string>{std::string(alpha) + ": " + refusedThreadLaunch});
  EXPECT_FALSE(manager->isActive(alpha));
  EXPECT_EQ(registry.adapter(domain::ClientID(alpha)), nullptr);
  main.runUntilIdle();
  std::vector<std::string> journalled;
  for (const auto &event : diagnostics.events())
    if (event.failureCode)
      journalled.push_back(event.failureCode->rawValue());
  EXPECT_EQ(journalled, std::vector<std::string>{std::string(alpha) + ":adapter.launchFailed"});

  installAndStart(zeta);
  EXPECT_TRUE(launched(zeta));

  refusedQueues.clear();
  run(manager->enable(alpha));
  EXPECT_EQ(manager->failureDetail(), std::nullopt);
  EXPECT_TRUE(manager->isActive(alpha));
  EXPECT_TRUE(launched(alpha));
}

// The brokers' work queue, made with the first launch that needs it: refused,
// that launch fails as a refused process queue fails it, and the next one
// makes it.
TEST_F(ExternalAdapterManagerTest, AnAdapterWhoseTechniqueQueueIsRefusedFailsToLaunchAndTheNextLaunchMakesIt) {
  run(manager->install(bundle(alpha).bundle()));
  refusedQueues.insert("external adapter techniques");
  run(manager->approveAndEnable(alpha, digestOf(alpha)));
  EXPECT_EQ(manager->failureDetail(), refusedThreadLaunch);
  EXPECT_EQ(failuresTold, std::vector<std::string>{std::string(alpha) + ": " + refusedThreadLaunch});
  EXPECT_FALSE(manager->isActive(alpha));

  refusedQueues.clear();
  run(manager->enable(alpha));
  EXPECT_EQ(manager->failureDetail(), std::nullopt);
  EXPECT_TRUE(launched(alpha));
}

TEST_F(ExternalAdapterManagerTest, TheEnabledSetOutlivesDeactivationAndDropsWhatCanNoLongerStart) {
  // Disabling what is not running edits the set only.
  defaults.setStringArray(ExternalAdapterManager::enabledKey, {zeta, alpha, "com.example.gone"});
  manager->disable("com.example.gone");
  EXPECT_EQ(storedEnabled(), (std::vector<std::string>{alpha, zeta}));
  EXPECT_EQ(catalogChanges, 0);

  // Anything but an array of strings reads as empty.
  defaults.setValue(ExternalAdapterManager::enabledKey, json::array({1, "com.example.alpha"}));
  EXPECT_TRUE(enabled().empty());
  defaults.removeValue(ExternalAdapterManager::enabledKey);

  installAndStart(alpha);
  installAndStart(zeta);
  const int catalogBefore = catalogChanges;
  manager->deactivateAll();
  EXPECT_EQ(storedEnabled(), (std::vector<std::string>{alpha, zeta}));
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(catalogChanges, catalogBefore);
  EXPECT_TRUE(stoppedAll(alpha));
  EXPECT_TRUE(stoppedAll(zeta));

  // Zeta's bundle changes on disk: the next start skips it and forgets it.
  std::ofstream(installedBundle(zeta) / "scenario.json") << "{}";
  run(manager->reload(true));
  EXPECT_EQ(manager->failureDetail(), std::nullopt);
  EXPECT_TRUE(manager->isActive(alpha));
  EXPECT_FALSE(manager->isActive(zeta));
  EXPECT_EQ(storedEnabled(), std::vector<std::string>{alpha});
  ASSERT_NE(record(alpha), nullptr);
  EXPECT_TRUE(record(alpha)->isEnabled);
}

TEST_F(ExternalAdapterManagerTest, TwoActivationsOfOneIDRegisterOnceAndABrokenBundleDoesNotStopTheOthers) {
  run(manager->install(bundle(alpha).bundle()));
  auto approved = std::make_shared<bool>(false);
  core::start(main, store.approve(alpha, digestOf(alpha)), [approved](auto) { *approved = true; });
  ASSERT_TRUE(main.pumpUntil([&] { return *approved; }));

  auto ended = std::make_shared<int>(0);
  core::start(main, manager->enable(alpha), [ended](core::TaskResult<void>) { ++*ended; });
  core::start(main, manager->enable(alpha), [ended](core::TaskResult<void>) { ++*ended; });
  ASSERT_TRUE(main.pumpUntil([&] { return *ended == 2; }));
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(catalogChanges, 1);
  EXPECT_EQ(manager->failureDetail(), std::nullopt);
  ASSERT_TRUE(launched(alpha));

  // A bundle that does not load, beside a good one that is enabled.
  manager->deactivateAll();
  ASSERT_TRUE(stoppedAll(alpha));
  adapters::testing::writeBytes(store.rootURL() / "aaa-broken.vesknimboclient" / "adapter.json", "not json");
  run(manager->reload(true));
  EXPECT_TRUE(manager->isActive(alpha));
  ASSERT_NE(manager->failureDetail(), std::nullopt);
  EXPECT_TRUE(manager->failureDetail()->starts_with("aaa-broken.vesknimboclient: ")) << *manager->failureDetail();
  ASSERT_EQ(manager->records().size(), 1u);
  EXPECT_EQ(manager->records()[0].installed.clientID(), alpha);
}

TEST_F(ExternalAdapterManagerTest, AnEnabledBundleThatFailsToLoadOnceStaysEnabledAndStartsWhenItLoadsAgain) {
  installAndStart(alpha);
  installAndStart(zeta);
  manager->deactivateAll();
  ASSERT_TRUE(stoppedAll(zeta));

  // Zeta's manifest is away for one launch (being replaced, say): the
  // bundle is listed apart as broken, and its entry stays.
  const fs::path manifest = installedBundle(zeta) / "adapter.json";
  const fs::path aside = temporary / "adapter.json";
  fs::rename(manifest, aside);
  run(manager->reload(true));
  EXPECT_TRUE(manager->isActive(alpha));
  EXPECT_FALSE(manager->isActive(zeta));
  ASSERT_NE(manager->failureDetail(), std::nullopt);
  EXPECT_TRUE(manager->failureDetail()->starts_with(std::string(zeta) + ".vesknimboclient: "));
  EXPECT_EQ(storedEnabled(), (std::vector<std::string>{alpha, zeta}));
  manager->deactivateAll();
  ASSERT_TRUE(stoppedAll(alpha));

  // The same bytes back: the same digest, still approved, started again.
  fs::rename(aside, manifest);
  run(manager->reload(true));
  EXPECT_EQ(manager->failureDetail(), std::nullopt);
  EXPECT_TRUE(manager->isActive(zeta));
  EXPECT_EQ(storedEnabled(), (std::vector<std::string>{alpha, zeta}));
  ASSERT_NE(record(zeta), nullptr);
  EXPECT_TRUE(record(zeta)->isEnabled);
}

TEST_F(ExternalAdapterManagerTest, ChangeObserversHearEachChangeUntilRemovedEvenFromWithinANotification) {
  std::vector<std::string> heard;
  adapters::ExternalAdapterManager::ChangeObserverToken second = 0;
  const auto first = manager->addChangeObserver([&] {
    heard.push_back("first");
    // Removing the next observer from within the notification spares it.
    manager->removeChangeObserver(second);
  });
  second = manager->addChangeObserver([&] { heard.push_back("second"); });
  run(manager->enable("com.example.missing"));
  EXPECT_EQ(manager->failureDetail(), "The adapter is not installed");
  EXPECT_EQ(heard, std::vector<std::string>{"first"});

  heard.clear();
  manager->removeChangeObserver(first);
  const auto third = manager->addChangeObserver([&] { heard.push_back("third"); });
  const int before = changes;
  run(manager->reload(false));
  EXPECT_EQ(static_cast<int>(heard.size()), changes - before) << "each change, and onChange still hears it too";
  EXPECT_FALSE(heard.empty());
  manager->removeChangeObserver(third);
}

} // namespace
} // namespace external_adapter_manager_tests

// Speed of one Claude service refresh over 500 session records (and five
// large ones, as in the session store's benchmark), with warm caches: the
// store keeps what each unchanged record decoded to, and the bridge has the
// fake Claude Desktop's window, composer and six sidebar rows cached. The
// observer is started and watches its (empty) files. The whole refresh
// (the listing on the store's queue, the installation on the service's file
// queue, the rest on the main executor) should stay under one 16 ms
// joystick tick; the benchmark also reports the longest piece of
// main-executor work, on the wall clock and in its thread's own CPU
// time (which a loaded machine's preemption does not inflate). The
// reference, in the same run, is the store's warm listing alone on the
// calling thread.

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "automation/PasteSequence.h"
#include "clients/claude/ClaudeDesktopAccessibilityBridge.h"
#include "clients/claude/ClaudeDesktopIntegrationService.h"
#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "clients/claude/ClaudeStatusEventObserver.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "clients/claude/testing/FakeClaudeComposer.h"
#include "clients/claude/testing/FakeClaudeDesktop.h"
#include "clients/claude/testing/FakeClaudeSidebar.h"
#include "core/Executor.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"

namespace vesk::bench::claude_refresh_benchmarks {

namespace {

using namespace vesk::clients;
using namespace vesk::clients::claude::testing;
namespace fs = std::filesystem;

// A manual executor that other threads post to, timing each piece of work
// it runs.
class TimedMainExecutor final : public core::Executor {
public:
  void post(core::Work task) override {
    manual_.post(timed(std::move(task)));
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }
  core::TimerHandle postAfter(core::Nanoseconds delay, core::Work task) override {
    return manual_.postAfter(delay, timed(std::move(task)));
  }
  bool isCurrent() const override { return manual_.isCurrent(); }
  core::Instant now() const override { return manual_.now(); }

  // Runs what is posted until `condition` holds; false after a minute.
  bool pumpUntil(const std::function<bool()> &condition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      manual_.runUntilIdle();
      if (condition())
        return true;
      if (std::chrono::steady_clock::now() >= until)
        return false;
      std::unique_lock lock(mutex_);
      changed_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(10),
                          [this] { return woken_; });
      woken_ = false;
    }
  }
  std::chrono::nanoseconds longest() const { return longest_; }
  std::chrono::nanoseconds longestCPU() const { return longestCPU_; }
  void resetLongest() { longest_ = longestCPU_ = {}; }

private:
  static std::chrono::nanoseconds threadCPUTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }
  core::Work timed(core::Work task) {
    return [this, task = std::move(task)] {
      auto began = std::chrono::steady_clock::now();
      auto cpuBegan = threadCPUTime();
      task();
      longest_ = std::max<std::chrono::nanoseconds>(longest_, std::chrono::steady_clock::now() - began);
      longestCPU_ = std::max(longestCPU_, threadCPUTime() - cpuBegan);
    };
  }

  core::ManualExecutor manual_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
  std::chrono::nanoseconds longest_{};
  std::chrono::nanoseconds longestCPU_{};
};

std::string benchTitle(int index) { return "Refactor the module number " + std::to_string(index); }

// A record as Claude Desktop writes one, grown to about `bytes` by a list
// of small objects that the store does not read but must parse.
std::string benchRecordText(int index, std::size_t bytes) {
  auto record = claudeSessionRecord("local_" + std::to_string(100000 + index), 1.7e12 + index * 1000.0,
                                    "cli-" + std::to_string(index));
  record.title = benchTitle(index);
  record.bridgeSessionIds = std::vector<std::string>{"bridge-a-" + std::to_string(index), "bridge-b"};
  record.model = "claude-opus";
  record.effort = "high";
  record.permissionMode = "acceptEdits";
  record.completedTurns = index % 40;
  std::string text = claudeSessionRecordText(record);
  text.pop_back();
  text += R"(,"history":[)";
  int item = 0;
  while (text.size() + 2 < bytes) {
    if (item > 0)
      text += ",";
    text += R"({"role":"user","at":)" + std::to_string(1.7e12 + item) + R"(,"preview":"Run the tests again"})";
    ++item;
  }
  text += "]}";
  return text;
}

// The files, the fake Claude Desktop and a started service, made once.
struct Scene {
  Scene() {
    fs::create_directories(folder);
    fs::path records = claudeSupport() / "claude-code-sessions";
    for (int index = 0; index < 500; ++index)
      writeClaudeTestFile(records / ("project-" + std::to_string(index % 20)) /
                              ("local_" + std::to_string(index) + ".json"),
                          benchRecordText(index, 2 * 1024));
    for (int index = 500; index < 505; ++index)
      writeClaudeTestFile(records / ("local_" + std::to_string(index) + ".json"), benchRecordText(index, 50 * 1024));

    claude.launch();
    composer = std::make_unique<FakeClaudeComposer>(claude, desktop, main);
    sidebar = std::make_unique<FakeClaudeSidebar>(claude, *composer, desktop, main);
    // Six rows naming tasks near the top of the list, not in its order.
    std::vector<FakeClaudeSidebarRow> rows;
    for (int row = 0; row < 6; ++row)
      rows.push_back(FakeClaudeSidebar::row(benchTitle(480 + row * 3), "local_" + std::to_string(100480 + row * 3),
                                            100 + 40.0 * row));
    sidebar->setRows(std::move(rows));
    composer->showTask("local_100490");

    // The files were written just now; the store's clock runs a minute
    // ahead so that they count as settled, as a user's records are.
    store = std::make_shared<ClaudeDesktopSessionStore>(
        claudeSupport(), folder / "home" / ".claude" / "projects",
        ClaudeDesktopSessionStoreOptions{[] { return core::systemWallClock()() + core::Seconds(60); }, {}, {}});
    bridge = std::make_shared<ClaudeDesktopAccessibilityBridge>(desktop, desktop, desktop, main, pastes,
                                                                [](const AccessibilitySearchEvent &) {});
    observer = std::make_shared<ClaudeStatusEventObserver>(
        ClaudeStatusEventObserver::Locations{folder / "host support", folder / "home" / ".claude" / "settings.json",
                                             folder / "home" / "Library" / "Logs" / "Claude" / "main.log"},
        core::systemWallClock(), ClaudeStatusEventObserver::Replacements{},
        ClaudeStatusEventObserver::Executors{
            main, std::make_unique<core::SerialQueue>(ClaudeStatusEventObserver::fileQueueLabel)});
    ClaudeDesktopIntegrationService::Environment environment(main, desktop, folder / "home");
    environment.ownFileQueue = std::make_shared<core::SerialQueue>(ClaudeDesktopIntegrationService::fileQueueLabel);
    service = ClaudeDesktopIntegrationService::make(
        defaults, std::move(environment),
        {std::make_shared<ClaudeStoreRecordSource>(
             store, std::make_unique<core::SerialQueue>(ClaudeDesktopSessionStore::queueLabel)),
         std::make_shared<ClaudeStatusObserverLink>(observer), std::make_shared<ClaudeBridgeInspector>(bridge)});
    // The poll waits on the manual clock, which never moves here.
    service->start();
    ready = main.pumpUntil([this] { return observer->isWatchingHookEvents() && !service->isRefreshing(); });
  }
  ~Scene() {
    service->stop();
    main.pumpUntil([this] { return !service->isRefreshing(); });
    main.pumpUntil([] { return true; });
    service.reset();
    observer.reset();
    bridge.reset();
    store.reset();
    sidebar.reset();
    composer.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  fs::path claudeSupport() const { return folder / "home" / "Library" / "Application Support" / "Claude"; }

  bool refresh() {
    bool done = false;
    core::start(main, ClaudeDesktopIntegrationService::refreshNow(service),
                [&done](core::TaskResult<void>) { done = true; });
    return main.pumpUntil([&done] { return done; });
  }

  fs::path folder = fs::temp_directory_path() / ("vesk-claude-refresh-bench-" + std::to_string(::getpid()));
  TimedMainExecutor main;
  platform::SimulatedDesktop desktop{main};
  FakeClaudeDesktop claude{desktop, folder / "Applications"};
  automation::PasteSequence pastes{main, desktop, desktop};
  platform::MemoryUserDefaults defaults;
  std::unique_ptr<FakeClaudeComposer> composer;
  std::unique_ptr<FakeClaudeSidebar> sidebar;
  std::shared_ptr<ClaudeDesktopSessionStore> store;
  std::shared_ptr<ClaudeDesktopAccessibilityBridge> bridge;
  std::shared_ptr<ClaudeStatusEventObserver> observer;
  std::shared_ptr<ClaudeDesktopIntegrationService> service;
  bool ready = false;
};

double millisecondsPerRun(std::int64_t runs, const std::function<void()> &body) {
  using Clock = std::chrono::steady_clock;
  auto begin = Clock::now();
  for (std::int64_t run = 0; run < runs; ++run)
    body();
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / static_cast<double>(runs);
}

void BM_ClaudeServiceRefreshOverFiveHundredRecords(benchmark::State &state) {
  Scene scene;
  // Warm: the first refresh decoded every record and discovered the rows.
  if (!scene.ready || !scene.refresh()) {
    state.SkipWithError("the service did not start");
    return;
  }
  const auto &sessions = scene.service->snapshot().sessions;
  if (sessions.size() != 505 || sessions.front().id != "local_100480" ||
      scene.service->snapshot().selectedSessionID != "local_100490") {
    state.SkipWithError("the refresh did not follow the sidebar over every record");
    return;
  }
  const std::uint64_t sequence = scene.service->sequence();
  scene.main.resetLongest();
  for (auto _ : state)
    if (!scene.refresh()) {
      state.SkipWithError("a refresh did not end");
      return;
    }
  if (scene.service->sequence() != sequence)
    state.SkipWithError("a refresh over unchanged files published");
  const double longestMain = std::chrono::duration<double, std::milli>(scene.main.longest()).count();
  const double longestMainCPU = std::chrono::duration<double, std::milli>(scene.main.longestCPU()).count();

  auto runs = std::max<std::int64_t>(state.iterations(), 1);
  double reference = millisecondsPerRun(runs, [&] { benchmark::DoNotOptimize(scene.store->sessionRecords()); });
  double refresh = millisecondsPerRun(runs, [&] { (void)scene.refresh(); });
  state.counters["refresh_ms"] = refresh;
  state.counters["longest_main_ms"] = longestMain;
  state.counters["longest_main_cpu_ms"] = longestMainCPU;
  state.counters["listing_reference_ms"] = reference;
  state.counters["refresh_to_reference"] = refresh / reference;
}
BENCHMARK(BM_ClaudeServiceRefreshOverFiveHundredRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

} // namespace vesk::bench::claude_refresh_benchmarks

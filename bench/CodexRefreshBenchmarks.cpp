// Speed of one Codex slot refresh over 2,000 threads: the fake runtime as a
// real child answers 20 pages of 100 threads, the global state file names
// every thread, the thread database holds a row for each, and the sidebar
// rows are read from the fake ChatGPT window. The service runs on an
// executor that times every piece of its work, so besides the whole
// refresh the benchmark reports the main executor's longest stretch
// ("longest_main_ms"), which must stay under one joystick tick (16 ms).
// Each iteration starts a fresh child, outside the timing, so that every
// refresh reads the same 20 pages.

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clients/chatgpt/testing/FakeChatGPTWindow.h"
#include "clients/codex/CodexIntegrationService.h"
#include "clients/codex/testing/CodexServiceTestSupport.h"
#include "clients/codex/testing/CodexSlotSourcesTestSupport.h"
#include "core/EventLoop.h"
#include "core/Executor.h"
#include "dictation/UnavailableLocalTranscriptionService.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedProcesses.h"
#include "platform/simulated/SimulatedWorkspace.h"
#include "test_support/BuildPaths.h"

namespace vesk::bench::codex_refresh_benchmarks {

namespace {

using namespace vesk::clients;

constexpr int pageCount = 20;
constexpr int threadsPerPage = 100;
// Scripted pages, state file, database rows and the final check all use this count, 20 × 100 =
// 2,000, so the ids run from thread-0 to thread-1999 in each of them.
constexpr int threadCount = pageCount * threadsPerPage;

// A manual executor whose work other threads post to, timing each piece
// of work it runs.
class StretchTimingExecutor final : public core::Executor {
public:
  // The work is queued before the flag is set, so a pump woken by the flag finds the work on its
  // next pass.
  void post(core::Work task) override {
    manual_.post(timed(std::move(task)));
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }
  // Scheduling a timer does not set woken_; a waiting pump looks again within 10 ms anyway.
  core::TimerHandle postAfter(core::Nanoseconds delay, core::Work task) override {
    return manual_.postAfter(delay, timed(std::move(task)));
  }
  bool isCurrent() const override { return manual_.isCurrent(); }
  core::Instant now() const override { return manual_.now(); }

  // Runs queued work on the calling thread and tests the condition between passes. The condition
  // is tested before the 60-second limit, so work that finishes in the last pass still counts as
  // success.
  bool pumpUntil(const std::function<bool()> &condition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // Runs without holding mutex_, because a piece of work may call post, which takes the same
      // non-recursive lock.
      manual_.runUntilIdle();
      if (condition())
        return true;
      if (std::chrono::steady_clock::now() >= until)
        return false;
      std::unique_lock lock(mutex_);
      // The predicate catches a post that came after runUntilIdle but before this wait: woken_ is
      // already true and the wait returns at once. The 10 ms limit has the condition tested again
      // even when nothing is posted.
      changed_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(10),
                          [this] { return woken_; });
      woken_ = false;
    }
  }
  // Read and reset without a lock, since the timed work runs inside runUntilIdle on the thread
  // that pumps.
  std::chrono::nanoseconds longest() const { return longest_; }
  void resetLongest() { longest_ = {}; }

private:
  // Keeps the longest single piece, not the sum: pieces of 3, 9 and 4 ms leave 9 ms. The wrapper
  // holds a pointer to this executor, which must therefore outlive the work queued on it.
  core::Work timed(core::Work task) {
    return [this, task = std::move(task)] {
      auto began = std::chrono::steady_clock::now();
      task();
      // The type is spelled out because std::max needs both arguments alike, and the clock's own
      // duration need not be nanoseconds.
      longest_ = std::max<std::chrono::nanoseconds>(longest_, std::chrono::steady_clock::now() - began);
    };
  }

  core::ManualExecutor manual_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_; post sets it and pumpUntil clears it after each wait.
  bool woken_ = false;
  std::chrono::nanoseconds longest_{};
};

// Each call finishes without waiting for anything, so no desktop connection adds to the timings.
// The one thing it remembers is that it was disconnected, which the teardown of RunningService
// waits for.
class QuietIPC final : public CodexDesktopIPCConnection {
public:
  core::Task<void> setHandlers(ChatGPTIPCClient::Handlers) override { co_return; }
  core::Task<ChatGPTIPCResult<void>> updateFollowedThreads(std::set<std::string>) override {
    co_return ChatGPTIPCResult<void>{};
  }
  core::Task<void> disconnect(ChatGPTIPCError) override {
    disconnected = true;
    co_return;
  }
  bool disconnected = false;
};

// Drops the callback, so no session event can set off work of its own during a timed refresh.
class QuietObserver final : public CodexSessionObserving {
public:
  void setCallback(Callback) override {}
  void observe(std::vector<std::string>) override {}
  void stopAll() override {}
};

// Drops the function it is given, so no reported desktop change can add a refresh to the one
// measured.
class QuietMonitor final : public ChatGPTDesktopStateWatching {
public:
  void start(std::function<void()>) override {}
  void stop() override {}
};

// Pages, state file and database share these ids, which is what lets their records be matched to
// one another.
std::string threadID(int index) { return "thread-" + std::to_string(index); }

// One page as the runtime sends it: its threads newest first, with the
// members a slot reads and a few it does not.
std::string pageAnswer(int page) {
  std::string data;
  for (int slot = 0; slot < threadsPerPage; ++slot) {
    // Numbers run on across pages without gaps or repeats: page 3, slot 5 is thread 305. The final
    // count of known threads relies on this.
    int index = page * threadsPerPage + slot;
    if (!data.empty())
      data += ',';
    // Both times fall as the index grows, so the order holds across pages too: thread-99 has
    // recency 1,799,999,901 and thread-100, first on the next page, 1,799,999,900.
    data += R"({"id":")" + threadID(index) + R"(","name":"Task )" + std::to_string(index) +
            R"(: tidy the session observer and its tests","preview":"Refactor the observer so it follows rotated logs",)"
            R"("recencyAt":)" +
            std::to_string(1'800'000'000 - index) + R"(,"updatedAt":)" + std::to_string(1'700'000'000 - index) +
            R"(,"cwd":"/src/project-)" + std::to_string(index % 40) +
            R"(","status":{"type":"idle"},"model":"gpt-a","source":"vscode",)"
            R"("turns":[{"id":"turn-1","status":"completed"},{"id":"turn-2","status":"completed"}]})";
  }
  // Page 0 hands out cursor-1 and page 19 cursor-20, so even the last scripted answer names a
  // further page.
  return R"([{"result":{"data":[)" + data + R"(],"nextCursor":"cursor-)" + std::to_string(page + 1) + R"("}}])";
}

std::string script() {
  std::string pages;
  for (int page = 0; page < pageCount; ++page)
    pages += (page ? "," : "") + pageAnswer(page);
  return R"({"methods":{
    "permissionProfile/list":[{"result":{"data":[{"id":"workspace-write","allowed":true}]}}]},
    "calls":{"thread/list":[)" +
         pages + "]}}";
}

// The home folder, the runtime bundle and the sidebar, made once.
struct Scene {
  Scene() {
    // Must be a writable string, because mkdtemp replaces the six X characters in place.
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-refresh-bench-XXXXXX").string();
    // Set before anything else is made, since home() and runtime() build their paths from it.
    folder = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(home() / ".codex");
    std::filesystem::create_directories(runtime().parent_path());
    std::filesystem::copy_file(vesk::testing::buildPath("VESK_FAKE_CODEX_APP_SERVER"), runtime());
    // Placed beside the copied executable. The temporary stream closes at the end of the
    // statement, so the script is complete before a child starts.
    std::ofstream(runtime().parent_path() / "fake-script.json") << script();

    // Every thread in a project or projectless, three pinned, some unread.
    std::string assignments;
    std::string unread;
    for (int index = 0; index < threadCount; ++index) {
      // The remainder is the one pageAnswer uses for the working folder: thread-83 is assigned to
      // p3 and works in /src/project-3, the root path of p3. Each of the 40 projects gets 50
      // threads.
      assignments += (index ? "," : "") + ("\"" + threadID(index) + "\":\"p" + std::to_string(index % 40) + "\"");
      if (index % 7 == 0)
        unread += (unread.empty() ? "" : ",") + ("\"" + threadID(index) + "\"");
    }
    std::string projects;
    std::string order;
    for (int project = 0; project < 40; ++project) {
      std::string id = "\"p" + std::to_string(project) + "\"";
      order += (project ? "," : "") + id;
      projects += (project ? "," : "") + id + R"(:{"name":"Project )" + std::to_string(project) +
                  R"(","rootPaths":["/src/project-)" + std::to_string(project) + R"("]})";
    }
    // The pinned threads lie on pages 0, 9 and 19, so the last one appears in the listing only if
    // the final page is read.
    std::ofstream(statePath()) << R"({"pinned-thread-ids":["thread-5","thread-900","thread-1999"],"project-order":[)"
                               << order << R"(],"local-projects":{)" << projects
                               << R"(},"thread-project-assignments":{)" << assignments
                               << R"(},"electron-persisted-atom-state":{"unread-thread-ids-by-host-v1":{"local":[)"
                               << unread << "]}}}";

    sqlite3 *db = nullptr;
    sqlite3_open((home() / ".codex" / "state_5.sqlite").c_str(), &db);
    // One transaction around the inserts saves SQLite a separate commit for each of the 2,000
    // rows.
    std::string sql = "CREATE TABLE threads (id TEXT PRIMARY KEY, model TEXT, reasoning_effort TEXT); BEGIN;";
    for (int index = 0; index < threadCount; ++index)
      sql += "INSERT INTO threads VALUES ('" + threadID(index) + "', 'gpt-a', 'high');";
    sql += "COMMIT;";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);

    // The bundle path is the folder that runtime() lies in. The client is given the workspace
    // built on these processes, not the path of the fake runtime.
    processes.install("com.openai.codex", folder / "ChatGPT.app", platform::BundleInfo());
    auto list = window.addList(window.addGroup(0, 280));
    // The titles repeat the names from pageAnswer for threads 0, 3, 6, 9, 12 and 15, so row 2
    // reads as the name of thread-6.
    for (int row = 0; row < 6; ++row)
      window.addRow(list, "Task " + std::to_string(row * 3) + ": tidy the session observer and its tests",
                    60 + 32.0 * row);
  }
  ~Scene() {
    // With an error code, a file that cannot be removed does not throw out of the destructor,
    // which would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::filesystem::path home() const { return folder / "home"; }
  std::filesystem::path statePath() const { return home() / ".codex" / ".codex-global-state.json"; }
  std::filesystem::path runtime() const { return folder / "ChatGPT.app" / "Contents" / "Resources" / "codex"; }

  std::filesystem::path folder;
  // Declared before desktop, which takes it, as desktop is before window. Members are built in
  // this order and destroyed in reverse, so keep it when adding one.
  StretchTimingExecutor main;
  // Separate from main, so work posted here does not count towards the longest stretch.
  core::ManualExecutor workspaceMain;
  platform::SimulatedProcesses processes;
  platform::SimulatedWorkspace workspace{processes, workspaceMain};
  platform::SimulatedDesktop desktop{main};
  clients::chatgpt::testing::FakeChatGPTWindow window{desktop, {0, 25, 1440, 875}};
};

// A service on a fresh child with the handshake done and the status
// ready. Its start-up road is not run: the refresh needs none of what the
// road does besides, and the action collaborators stay the harness's
// recording doubles, which nothing calls.
struct RunningService {
  explicit RunningService(Scene &scene) : scene(scene) {
    client = CodexAppServerClient::make(CodexAppServerClientDependencies(scene.workspace, queue, queue));
    auto connection = std::make_shared<CodexAppServerClientConnection>(client, queue);
    clients::codex::testing::CodexServiceHarness harness(scene.main, scene.desktop, defaults, log);
    // The harness's parts are replaced before make() builds the service: what a refresh reads
    // comes through readers over the scene's files and window, while the sources of outside events
    // become the quiet classes above.
    auto &dependencies = harness.dependencies;
    dependencies.appServer = connection;
    dependencies.desktopIPC = std::make_shared<QuietIPC>();
    dependencies.desktopAttentionIPC = attention;
    dependencies.desktopReader = std::make_shared<ChatGPTSidebarStateReader>(scene.statePath());
    dependencies.sidebarAccessibilityReader =
        clients::codex::testing::simulatedSidebarRows(scene.desktop, scene.main, scene.desktop);
    dependencies.resolver = CodexAcrylicSlotResolver::resolve;
    dependencies.desktopMonitor = std::make_shared<QuietMonitor>();
    dependencies.sessionObserver = std::make_shared<QuietObserver>();
    dependencies.threadSettingsReader =
        std::make_shared<CodexQueuedThreadSettingsReader>(
            std::make_unique<core::SerialQueue>(CodexQueuedThreadSettingsReader::queueLabel),
            scene.home() / ".codex" / "state_5.sqlite");
    dependencies.transcription = std::make_shared<dictation::UnavailableLocalTranscriptionService>();
    harness.environment.recordEvent = nullptr;
    service = harness.make();

    // Turns true on success alone. A failed start therefore uses up the full 60 seconds of
    // pumpUntil before ready becomes false.
    bool started = false;
    core::start(scene.main, startChild(connection), [&started](core::TaskResult<bool> result) {
      started = result && *result;
    });
    ready = scene.main.pumpUntil([&started] { return started; });
    service->setServiceStatus(domain::CodexServicePhase::ready, "Observing ChatGPT tasks in the background");
  }
  // Takes the pointer by value so that the coroutine's frame keeps the connection alive across the
  // co_await.
  static core::Task<bool> startChild(std::shared_ptr<CodexAppServerClientConnection> connection) {
    auto started = co_await connection->start();
    co_return started && *started;
  }
  // The order matters: stopping needs main pumped until the attention connection is closed, and
  // the queue is drained before the service and client are released. The second sync lets the
  // queue finish what those releases left on it while the other members still exist.
  ~RunningService() {
    service->stop();
    scene.main.pumpUntil([this] { return attention->disconnected; });
    queue.sync();
    service.reset();
    client.reset();
    queue.sync();
  }
  bool refresh() {
    bool done = false;
    // Marks the end of the task whether it succeeded or failed, so a true result says only that
    // the refresh ended; the benchmark checks separately what was read.
    core::start(scene.main, service->refreshNow(), [&done](core::TaskResult<void>) { done = true; });
    return scene.main.pumpUntil([&done] { return done; });
  }

  Scene &scene;
  platform::MemoryUserDefaults defaults;
  clients::codex::testing::CallLog log = std::make_shared<std::vector<std::string>>();
  // Declared before client and service so that it outlives both.
  core::SerialQueue queue{"codex refresh benchmark"};
  std::shared_ptr<QuietIPC> attention = std::make_shared<QuietIPC>();
  std::shared_ptr<CodexAppServerClient> client;
  std::shared_ptr<CodexIntegrationService> service;
  bool ready = false;
};

void BM_CodexSlotRefreshOverTwoThousandThreads(benchmark::State &state) {
  Scene scene;
  std::chrono::nanoseconds longest{};
  for (auto _ : state) {
    state.PauseTiming();
    // Created inside the loop, so it is gone before the scene it refers to, also when the loop is
    // left early.
    auto running = std::make_unique<RunningService>(scene);
    if (!running->ready) {
      state.SkipWithError("the service did not become ready");
      break;
    }
    // Forgets the stretches of start-up, which ran on the same executor.
    scene.main.resetLongest();
    state.ResumeTiming();

    bool refreshed = running->refresh();

    state.PauseTiming();
    // Taken before the teardown, which pumps main again and would add its own stretches.
    longest = std::max(longest, scene.main.longest());
    // Keeps a refresh that stopped early from passing as a fast one: 19 pages would give 1,900
    // threads and fail. Worked out while the service still exists.
    bool complete = refreshed && running->service->knownThreadIDs().size() == threadCount &&
                    running->service->snapshot().agentSlots.size() == 6;
    running.reset();
    state.ResumeTiming();
    if (!complete) {
      state.SkipWithError("the refresh did not read every thread");
      break;
    }
  }
  // The worst stretch of all iterations, not an average; 12,500,000 ns is reported as 12.5.
  state.counters["longest_main_ms"] = std::chrono::duration<double, std::milli>(longest).count();
  state.counters["threads"] = threadCount;
}
// Real time is used because the work of the queues and the child would be missing from this
// thread's CPU time. The fixed count bounds the untimed set-ups, which the library would otherwise
// repeat until enough measured time had gathered.
BENCHMARK(BM_CodexSlotRefreshOverTwoThousandThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

} // namespace vesk::bench::codex_refresh_benchmarks

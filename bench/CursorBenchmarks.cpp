// Cost of the Cursor client's background work. One inspection (the task
// list with a limit of 100, then the selected task) over 500 listed tasks,
// each with a transcript of at least 64 KiB ending in a turn end, should take
// under 125 ms, a quarter of the service's 0.5 s tick; its reference is
// reading the same 500 transcripts' last 64 KiB alone. The first poll of an
// 8 MiB renderer log should take under 50 ms on the observer's queue, and
// the main executor's share of it (starting the poll and taking its result)
// under 1 ms.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "clients/cursor/CursorComposerHeaderIndex.h"
#include "clients/cursor/CursorLifecycleLog.h"
#include "clients/cursor/CursorTranscriptReader.h"
#include "clients/cursor/testing/CursorFixtures.h"
#include "core/EventLoop.h"
#include "core/Executor.h"

namespace vesk::bench::cursor_benchmarks {

namespace {

using namespace vesk::clients;
using namespace vesk::clients::cursor::testing;
namespace fs = std::filesystem;

constexpr int taskCount = 500;

struct BenchHome {
  fs::path path = fs::temp_directory_path() / ("vesk-cursor-bench-" + std::to_string(::getpid()));
  CursorHome home{path};
  std::vector<fs::path> transcripts;

  BenchHome() {
    fs::create_directories(path);
    std::vector<CursorHeaderRow> rows;
    std::string filler;
    const std::string record =
        R"({"role":"assistant","message":{"content":[{"type":"text","text":"Reading the files of the project one by one."}]}})"
        "\n";
    while (filler.size() < 66'000)
      filler += record;
    for (int i = 0; i < taskCount; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
      CursorHeaderRow row(id, "w" + std::to_string(i % 7), 1'700'000'000'000 + i, 1'700'000'100'000 + i, i);
      row.header = agentHeader(id, R"("name":"Task","hasUnreadMessages":true,)"
                                   R"("workspaceIdentifier":{"uri":{"fsPath":"/Users/me/code/app)" +
                                       std::to_string(i % 7) + R"("}})");
      rows.push_back(row);
      transcripts.push_back(home.writeTranscript("Users-me-code-app" + std::to_string(i % 7), id,
                                                 filler + turnEndedRecord("completed")));
    }
    home.writeRegistry(rows);
    home.execute(itemSQL("cursor/glass.selectedAgent", "00000000-0000-4000-8000-000000000007"));

    std::string log;
    const std::string other = "2025-04-05 08:00:00.000 [info] [ExtensionHost] a line of other work that goes on\n";
    for (int i = 0; log.size() < 8 * 1'048'576 - 200; ++i) {
      log += other;
      if (i % 1000 == 0)
        log += wakelockAcquiredLine("2025-04-05 09:00:00.000", std::to_string(i), "0f8fad5b-d9cb-469f-a165-70867728950e") +
               wakelockReleasedLine("2025-04-05 09:00:05.000", std::to_string(i), "0f8fad5b-d9cb-469f-a165-70867728950e");
    }
    writeWholeFile(home.rendererLog("20250405T090000"), log);
  }
  ~BenchHome() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

BenchHome &benchHome() {
  static BenchHome home;
  return home;
}

void BM_CursorBackgroundInspection(benchmark::State &state) {
  auto &fixture = benchHome();
  CursorComposerHeaderIndex index(fixture.home.database(), fixture.home.projectsRoot());
  for (auto _ : state) {
    auto entries = index.entries(100, {}, {});
    auto selected = index.selectedComposerID();
    if (!entries || entries->size() != 100 || !selected || !*selected)
      state.SkipWithError("the inspection failed");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_CursorBackgroundInspection)->Unit(benchmark::kMillisecond);

// The reference: the transcripts' reads alone.
void BM_CursorTranscriptSuffixReference(benchmark::State &state) {
  auto &fixture = benchHome();
  vesk::automation::ReadOnlyStorage storage;
  for (auto _ : state) {
    for (const auto &path : fixture.transcripts) {
      auto bytes = storage.readSuffix(path, CursorTranscriptReader::latestTurnReadBytes);
      benchmark::DoNotOptimize(bytes);
    }
  }
}
BENCHMARK(BM_CursorTranscriptSuffixReference)->Unit(benchmark::kMillisecond);

// A fresh observer's first poll of the 8 MiB log, on the calling thread (as
// it runs on the observer's queue).
void BM_CursorFirstPollOfAnEightMiBLog(benchmark::State &state) {
  auto &fixture = benchHome();
  for (auto _ : state) {
    CursorLifecycleLogObserver observer(fixture.home.logsRoot());
    auto running = observer.poll();
    if (observer.latestTimingByComposerID().empty())
      state.SkipWithError("the log's runs were not seen");
    benchmark::DoNotOptimize(running);
  }
}
BENCHMARK(BM_CursorFirstPollOfAnEightMiBLog)->Unit(benchmark::kMillisecond);

// The main executor's share of that poll run on the observer's queue: the
// time spent running main-executor work (starting the task, taking its
// result), not the wait for the queue.
void BM_CursorFirstPollMainExecutorShare(benchmark::State &state) {
  auto &fixture = benchHome();
  vesk::core::ManualExecutor main;
  for (auto _ : state) {
    QueuedCursorLifecycleLogObserver observer(
        std::make_unique<vesk::core::SerialQueue>(QueuedCursorLifecycleLogObserver::queueLabel),
        fixture.home.logsRoot());
    std::atomic<bool> done = false;
    std::optional<CursorLifecyclePoll> result;
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    vesk::core::start(main, observer.poll(), [&](vesk::core::TaskResult<CursorLifecyclePoll> poll) {
      if (poll)
        result = std::move(*poll);
      done = true;
    });
    main.runUntilIdle();
    auto share = Clock::now() - start;
    // The queue's poll, not counted: it has handed its result back once
    // the queue has run what was posted to it.
    observer.queue().sync();
    while (!done) {
      auto before = Clock::now();
      main.runUntilIdle();
      share += Clock::now() - before;
      if (!done)
        std::this_thread::yield();
    }
    if (!result || result->latestTimingByComposerID.empty())
      state.SkipWithError("the poll failed");
    state.SetIterationTime(std::chrono::duration<double>(share).count());
  }
}
BENCHMARK(BM_CursorFirstPollMainExecutorShare)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace vesk::bench::cursor_benchmarks

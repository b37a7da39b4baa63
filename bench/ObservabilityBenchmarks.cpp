// The cost of recording one event on the main executor (the system-log line,
// the list update and the rescheduled write, which must stay cheap because
// every command records several) and of persisting a full journal of 500
// events on the writer's queue.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Executor.h"
#include "observability/ObservabilityCenter.h"
#include "observability/ObservabilityJournal.h"
#include "platform/systemlog/SystemLog.h"

namespace vesk::bench::observability_benchmarks {

using namespace vesk::observability;

namespace {

// A fresh folder for the benchmark's journal, removed afterwards. (The test
// helpers are not part of the benchmark build.)
class ScratchFolder {
public:
  explicit ScratchFolder(const std::filesystem::path &base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / "vesk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path operator/(const std::filesystem::path &child) const {
    return path_ / child;
  }

private:
  std::filesystem::path path_;
};

// Runs posted tasks at once and drops delayed ones: the journal write is
// measured on its own below, so recording is measured without it.
class RecordingOnlyExecutor final : public core::Executor {
public:
  void post(core::Work task) override { task(); }
  core::TimerHandle postAfter(core::Nanoseconds, core::Work) override {
    return core::TimerHandle(std::make_shared<std::atomic<bool>>(false));
  }
  bool isCurrent() const override { return true; }
  core::Instant now() const override { return core::Instant(); }
};

class DiscardingSystemLog final : public platform::SystemLog {
public:
  void write(std::string_view tag, platform::SystemLogLevel, std::string_view message) override {
    benchmark::DoNotOptimize(tag.size() + message.size());
  }
};

ObservabilityEvent sampleEvent(core::Date date) {
  return ObservabilityEvent(
      core::Uuid::random(), date, ObservabilityRole::host, ObservabilitySeverity::info,
      ObservabilityDomain::codex, ObservabilityEventName::techniqueCompleted,
      ObservabilityTraceContext::newTrace("codex", "acrylic0", "client.slot.0", "press"),
      ObservabilityStage::client, ObservabilityOutcome::succeeded,
      ObservabilityTechnique::accessibility, "startup.ready", 12,
      ObservabilityAccessibilityMetrics("sidebar.row", "found", 120, 300, 0, 1, false));
}

// With a full list of 500 events, as in a long-running host.
void BM_RecordOneEvent(benchmark::State &state) {
  ScratchFolder folder;
  RecordingOnlyExecutor executor;
  core::ManualClock clock;
  ObservabilityCenter center(
      executor, executor, clock.wallClock(), std::make_shared<DiscardingSystemLog>(),
      platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.tarnel.vesknimbo.helper"}}),
      std::nullopt, folder / "host.jsonl");
  auto trace = ObservabilityTraceContext::newTrace("codex", "acrylic0", "client.slot.0", "press");
  for (int i = 0; i < 500; ++i)
    center.record(ObservabilityEventName::commandReceived, ObservabilityDomain::codex,
                  ObservabilitySeverity::info, trace, ObservabilityStage::host,
                  ObservabilityOutcome::started, ObservabilityTechnique::network);
  for (auto _ : state) {
    center.record(ObservabilityEventName::techniqueCompleted, ObservabilityDomain::codex,
                  ObservabilitySeverity::info, trace, ObservabilityStage::client,
                  ObservabilityOutcome::succeeded, ObservabilityTechnique::accessibility,
                  "startup.ready", 12);
  }
  benchmark::DoNotOptimize(center.events().size());
}
BENCHMARK(BM_RecordOneEvent);

ObservabilityEventList fiveHundredEvents() {
  core::ManualClock clock;
  ObservabilityEventList events;
  for (int i = 0; i < 500; ++i)
    events.push_back(sampleEvent(clock.wallNow()));
  return events;
}

// Encoding, trimming and the atomic replacement of the file (with its sync).
void BM_PersistFiveHundredEvents(benchmark::State &state) {
  ScratchFolder folder;
  ObservabilityJournal journal(folder / "Diagnostics" / "host.jsonl",
                               ObservabilityJournalConfiguration{});
  auto events = fiveHundredEvents();
  for (auto _ : state) {
    auto written = journal.persist(events);
    benchmark::DoNotOptimize(written.has_value());
  }
}
BENCHMARK(BM_PersistFiveHundredEvents)->Unit(benchmark::kMillisecond);

// Keeps what is posted to it, to be run when the benchmark says.
class HeldExecutor final : public core::Executor {
public:
  void post(core::Work task) override { held.push_back(std::move(task)); }
  core::TimerHandle postAfter(core::Nanoseconds, core::Work) override {
    return core::TimerHandle(std::make_shared<std::atomic<bool>>(false));
  }
  bool isCurrent() const override { return true; }
  core::Instant now() const override { return core::Instant(); }
  std::size_t runAll() {
    auto tasks = std::move(held);
    held.clear();
    for (auto &task : tasks)
      task();
    return tasks.size();
  }
  std::vector<core::Work> held;
};

// A burst of one event in a long-running host, its journal full (500
// events): what the core loop spends recording it and handing the journal
// to its writer (the flush stands for the write's timer), and what the
// writer's queue then spends on the rewrite: the lines and the file,
// written and synced (the journal's folder on /dev/shm where there is one,
// so that the disk's own time does not hide the rest).
void BM_JournalBurstOfOneEventWithFiveHundredKept(benchmark::State &state) {
  const std::filesystem::path memory = "/dev/shm";
  ScratchFolder folder(std::filesystem::is_directory(memory) ? memory : std::filesystem::temp_directory_path());
  RecordingOnlyExecutor main;
  HeldExecutor queue;
  core::ManualClock clock;
  ObservabilityCenter center(main, queue, clock.wallClock(), nullptr,
                             platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.tarnel.vesknimbo.helper"}}),
                             std::nullopt, folder / "host.jsonl");
  auto trace = ObservabilityTraceContext::newTrace("mac", "dial0", "mac.systemVolume", "dial");
  for (int i = 0; i < 500; ++i)
    center.record(ObservabilityEventName::commandReceived, ObservabilityDomain::host, ObservabilitySeverity::info,
                  trace, ObservabilityStage::host, ObservabilityOutcome::started, ObservabilityTechnique::network);
  center.flush();
  queue.runAll();
  double coreSeconds = 0, writerSeconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    center.record(ObservabilityEventName::resultSent, ObservabilityDomain::host, ObservabilitySeverity::info, trace,
                  ObservabilityStage::host, ObservabilityOutcome::succeeded, ObservabilityTechnique::network,
                  std::nullopt, 1);
    center.flush();
    const auto handed = std::chrono::steady_clock::now();
    queue.runAll();
    const auto written = std::chrono::steady_clock::now();
    coreSeconds += std::chrono::duration<double>(handed - started).count();
    writerSeconds += std::chrono::duration<double>(written - handed).count();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["core_loop_us"] = coreSeconds / iterations * 1e6;
  state.counters["writer_queue_us"] = writerSeconds / iterations * 1e6;
}
BENCHMARK(BM_JournalBurstOfOneEventWithFiveHundredKept)->Unit(benchmark::kMicrosecond);

// The encoding part alone, as export does it.
void BM_EncodeFiveHundredEvents(benchmark::State &state) {
  ObservabilityJournal journal(std::nullopt, ObservabilityJournalConfiguration{});
  auto events = fiveHundredEvents();
  for (auto _ : state)
    benchmark::DoNotOptimize(journal.encodeLines(events));
}
BENCHMARK(BM_EncodeFiveHundredEvents)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace vesk::bench::observability_benchmarks

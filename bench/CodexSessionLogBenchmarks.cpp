// Cost of the Codex session log readings. The initial phase of a 10 MB and
// of a 200 MB log with the same last turn should stay within 1.5x of each
// other: the backward reading stops at the last turn's decisive event. The
// walk of a 10,000-file sessions tree for an id that has no log is the cost
// of the first follow of such a thread; later refreshes look at the walked
// folders only, until one changes. The peak memory of reading a
// 3 MB last line in 1 MiB chunks should stay under twice a chunk plus the
// line.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "clients/codex/CodexSessionLifecycle.h"
#include "clients/codex/CodexSessionLifecycleObserver.h"
#include "core/EventLoop.h"

namespace vesk::bench::codex_session_log_benchmarks {

namespace {

using namespace vesk::clients;
namespace fs = std::filesystem;

// Hundreds of megabytes and ten thousand files: removed when the program ends.
struct BenchFolder {
  fs::path path = fs::temp_directory_path() / ("vesk-codex-session-bench-" + std::to_string(::getpid()));
  BenchFolder() { fs::create_directories(path); }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

fs::path benchFolder() {
  static const BenchFolder folder;
  return folder.path;
}

const std::string &lastTurn() {
  static const std::string text =
      R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"last"}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"function_call","name":"request_user_input","call_id":"q"}})"
      "\n";
  return text;
}

fs::path logOfSize(std::size_t bytes) {
  fs::path path = benchFolder() / ("log-" + std::to_string(bytes) + ".jsonl");
  if (fs::exists(path))
    return path;
  std::ofstream out(path, std::ios::binary);
  const std::string filler =
      R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":"commentary","content":[{"type":"output_text","text":"Reading the files of the project one by one."}]}})"
      "\n";
  for (std::size_t written = 0; written < bytes; written += filler.size())
    out << filler;
  out << lastTurn();
  return path;
}

void initialPhase(benchmark::State &state) {
  fs::path path = logOfSize(static_cast<std::size_t>(state.range(0)) * 1000 * 1000);
  for (auto _ : state) {
    auto phase = codexInitialPhase(path);
    if (!phase || phase->kind != CodexObservedPhaseKind::waitingForInput)
      state.SkipWithError("wrong phase");
    benchmark::DoNotOptimize(phase);
  }
}
BENCHMARK(initialPhase)->Arg(10)->Arg(200)->Unit(benchmark::kMicrosecond);

void walkForAMissingID(benchmark::State &state) {
  fs::path sessions = benchFolder() / "sessions";
  if (!fs::exists(sessions)) {
    for (int i = 0; i < 10000; ++i) {
      fs::path day = sessions / "2025" / std::to_string(1 + i / 1000) / std::to_string(1 + (i / 100) % 10);
      fs::create_directories(day);
      std::ofstream(day / ("rollout-2025-01-01T00-00-00-thread" + std::to_string(i) + ".jsonl")) << lastTurn();
    }
  }
  // The tree was made just now; the observer's clock runs a minute ahead so
  // that its folders count as settled, as a user's history is.
  CodexSessionLifecycleObserver::Options options;
  options.wallClock = [] { return vesk::core::systemWallClock()() + vesk::core::Seconds(60); };
  if (state.range(0) == 0) {
    for (auto _ : state) {
      CodexSessionLifecycleObserver observer(
          std::make_unique<vesk::core::SerialQueue>(CodexSessionLifecycleObserver::queueLabel), sessions, options);
      observer.observe({"no-such-thread"});
      observer.queue().sync();
    }
    return;
  }
  CodexSessionLifecycleObserver observer(
      std::make_unique<vesk::core::SerialQueue>(CodexSessionLifecycleObserver::queueLabel), sessions, options);
  observer.observe({"no-such-thread"});
  observer.queue().sync();
  for (auto _ : state) {
    observer.observe({"no-such-thread"});
    observer.queue().sync();
  }
}
// Argument 0: the first walk; 1: each refresh after it while no folder
// changed, which only looks at the folders the first walk entered.
BENCHMARK(walkForAMissingID)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// In a child, so the peak is this reading's own.
void peakMemoryOfALongLastLine(benchmark::State &state) {
  fs::path path = benchFolder() / "long-line.jsonl";
  if (!fs::exists(path)) {
    std::ofstream out(path, std::ios::binary);
    out << R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"t","filler":")"
        << std::string(3 * 1000 * 1000, 'z') << "\"}}";
  }
  for (auto _ : state) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
      return state.SkipWithError("pipe");
    pid_t child = ::fork();
    if (child == 0) {
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      bool decode = state.range(0) != 0;
      bool read = false;
      if (decode) {
        read = codexInitialPhase(path).has_value();
      } else if (auto source = openCodexSessionLog(path)) {
        std::size_t bytes = 0;
        read = readCodexSessionLogBackward(**source, *(*source)->size(), CodexSessionLogReading{},
                                           [&bytes](std::string_view line) {
                                             bytes += line.size();
                                             return true;
                                           })
                   .has_value() &&
               bytes > 3 * 1000 * 1000;
      }
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      long grown = read ? after.ru_maxrss - before.ru_maxrss : -1;
      (void)!::write(pipeFds[1], &grown, sizeof grown);
      ::_exit(0);
    }
    long grown = -1;
    ::close(pipeFds[1]);
    (void)!::read(pipeFds[0], &grown, sizeof grown);
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    state.counters["peakGrowthKiB"] = static_cast<double>(grown);
  }
}
// Argument 0 reads the line only; 1 also decodes it, as the initial phase
// does (the JSON parser holds its own copy of the text while it builds the
// value).
BENCHMARK(peakMemoryOfALongLastLine)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vesk::bench::codex_session_log_benchmarks

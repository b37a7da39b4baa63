#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "clients/claude/ClaudeStatusEventObserver.h"
#include "clients/claude/ClaudeStatusJournal.h"
#include "core/JsonCoding.h"

namespace vesk::bench::claude_main_log_benchmarks {

namespace {

using namespace vesk::clients;
namespace fs = std::filesystem;

// Removed when the program ends.
struct MainLogBenchFolder {
  fs::path path = fs::temp_directory_path() / ("vesk-claude-main-log-bench-" + std::to_string(::getpid()));
  MainLogBenchFolder() { fs::create_directories(path); }
  ~MainLogBenchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

} // namespace

// The passes over Claude Desktop's main.log that look back: the catch-up at
// start from an old cursor and the rebuild of the open permission requests
// for a journal without them. Both take at most the log's last 16 MiB, so
// on a 100 MB log they should cost about what they cost on a 16 MiB one
// (goal: time and peak memory within 1.5 times). The 16 MiB log is the
// reference, in the same run.
namespace {

MainLogBenchFolder &mainLogBenchFolder() {
  static MainLogBenchFolder folder;
  return folder;
}

// A log of `bytes` lines as Claude Desktop writes them: mostly other
// lines, every 20th a session's or a permission request's or response's.
fs::path claudeMainLog(std::int64_t bytes) {
  fs::path path = mainLogBenchFolder().path / ("main-" + std::to_string(bytes) + ".log");
  if (fs::exists(path))
    return path;
  std::ofstream out(path, std::ios::binary);
  std::string filler(80, 'x');
  std::int64_t written = 0;
  for (std::int64_t i = 0; written < bytes; ++i) {
    std::string session = "local_" + std::to_string(i % 200);
    std::string line;
    switch (i % 20) {
    case 0:
      line = "2025-01-01 10:00:00 [info] Sending message to session " + session;
      break;
    case 5:
      line = "2025-01-01 10:00:00 [info] Emitted tool permission request k" + std::to_string(i) + " for Bash in session " + session;
      break;
    case 6:
      line = "2025-01-01 10:00:00 [info] Received permission response for k" + std::to_string(i - 1) + ":allow";
      break;
    default:
      line = "2025-01-01 10:00:00 [info] renderer " + filler + " " + std::to_string(i);
    }
    line += '\n';
    out << line;
    written += static_cast<std::int64_t>(line.size());
  }
  return path;
}

std::unique_ptr<ClaudeStatusEventObserver> mainLogObserver(const fs::path &support, const fs::path &log) {
  return std::make_unique<ClaudeStatusEventObserver>(
      ClaudeStatusEventObserver::Locations{support, support / "settings.json", log}, core::systemWallClock());
}

// Pass 0: the catch-up from a cursor at the log's start; 1: a journal
// without the table, loaded (which rebuilds it).
void runMainLogPass(int pass, const fs::path &support, const fs::path &log) {
  if (pass == 0) {
    auto observer = mainLogObserver(support, log);
    struct stat info {};
    ::stat(log.c_str(), &info);
    observer->setMainLogCursor(ClaudeSavedMainLogCursor{static_cast<std::uint64_t>(info.st_ino), 0});
    observer->catchUpMainLog();
    benchmark::DoNotOptimize(observer->phases().localStates().size());
  } else {
    ClaudeStatusJournal journal{claudeStatusJournalVersion, {}, {}, std::nullopt, std::nullopt, std::nullopt};
    for (int i = 0; i < 200; ++i)
      journal.localStates["local_" + std::to_string(i)] = {ClaudeObservedPhase::waitingForApproval, core::Date{}};
    fs::create_directories(support);
    std::ofstream(support / claudeStatusJournalFileName) << encodeClaudeStatusJournal(journal).value();
    auto observer = mainLogObserver(support, log);
    benchmark::DoNotOptimize(observer->phases().pendingPermissions().size());
  }
}

void claudeMainLogLookBack(benchmark::State &state) {
  int pass = static_cast<int>(state.range(0));
  fs::path log = claudeMainLog(state.range(1));
  fs::path support = mainLogBenchFolder().path / "support";
  for (auto _ : state)
    runMainLogPass(pass, support, log);
}
// Arguments: the pass (0 catch-up, 1 rebuild) and the log's size.
BENCHMARK(claudeMainLogLookBack)
    ->Args({0, 16 << 20})
    ->Args({0, 100'000'000})
    ->Args({1, 16 << 20})
    ->Args({1, 100'000'000})
    ->Unit(benchmark::kMillisecond);

// In a child, so the peak is this pass's own.
void claudeMainLogLookBackPeak(benchmark::State &state) {
  int pass = static_cast<int>(state.range(0));
  fs::path log = claudeMainLog(state.range(1));
  fs::path support = mainLogBenchFolder().path / "support-peak";
  for (auto _ : state) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
      return state.SkipWithError("pipe");
    pid_t child = ::fork();
    if (child == 0) {
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      runMainLogPass(pass, support, log);
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      long grown = after.ru_maxrss - before.ru_maxrss;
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
BENCHMARK(claudeMainLogLookBackPeak)
    ->Args({0, 16 << 20})
    ->Args({0, 100'000'000})
    ->Args({1, 16 << 20})
    ->Args({1, 100'000'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vesk::bench::claude_main_log_benchmarks

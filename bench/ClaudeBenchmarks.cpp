// Cost of listing Claude Desktop's session records. The Claude service
// lists them on every refresh, once a second: one listing of 500 records of
// about 2 KB and five of about 50 KB should take less than one 16 ms
// joystick tick of the store's queue. Decoding every file at every listing
// did not (some 20 to 30 ms here), so the store keeps what each unchanged
// file decoded to; both are measured. The reference, in the same run, is
// the walk and the reads alone (every file's bytes, nothing decoded).

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "clients/claude/ClaudeStatusEventObserver.h"
#include "clients/claude/ClaudeStatusJournal.h"
#include "core/JsonCoding.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "platform/files/Files.h"

namespace {

using namespace vesk;
using namespace vesk::clients;
using namespace vesk::clients::claude::testing;
namespace fs = std::filesystem;

// Removed when the program ends.
struct ClaudeBenchFolder {
  fs::path path = fs::temp_directory_path() / ("vesk-claude-bench-" + std::to_string(::getpid()));
  ClaudeBenchFolder() { fs::create_directories(path); }
  ~ClaudeBenchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A record as Claude Desktop writes one, grown to about `bytes` by a list
// of small objects that the store does not read but must parse.
std::string benchRecordText(int index, std::size_t bytes) {
  auto record = claudeSessionRecord("local_" + std::to_string(100000 + index), 1.7e12 + index * 1000.0,
                                    "cli-" + std::to_string(index));
  record.title = "Refactor the module number " + std::to_string(index);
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

const fs::path &recordFolder() {
  static const ClaudeBenchFolder folder;
  static const bool written = [] {
    fs::path records = folder.path / "claude-code-sessions";
    for (int index = 0; index < 500; ++index)
      writeClaudeTestFile(records / ("project-" + std::to_string(index % 20)) /
                              ("local_" + std::to_string(index) + ".json"),
                          benchRecordText(index, 2 * 1024));
    for (int index = 500; index < 505; ++index)
      writeClaudeTestFile(records / ("local_" + std::to_string(index) + ".json"), benchRecordText(index, 50 * 1024));
    return true;
  }();
  (void)written;
  return folder.path;
}

// The reference: the same files found and read, nothing decoded.
std::size_t readRecordFilesOnly(const fs::path &root) {
  std::size_t bytes = 0;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    auto name = entry.path().filename().string();
    if (!name.starts_with("local_") || !name.ends_with(".json"))
      continue;
    if (auto text = platform::readFile(entry.path(), claudeSessionRecordMaximumBytes))
      bytes += text->size();
  }
  return bytes;
}

double millisecondsPerRun(std::int64_t runs, const std::function<void()> &body) {
  using Clock = std::chrono::steady_clock;
  auto begin = Clock::now();
  for (std::int64_t run = 0; run < runs; ++run)
    body();
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / static_cast<double>(runs);
}

// The store's listing as the service runs it, every second over unchanged
// files: each file is walked and stamped, and decoded only once. Beside it,
// in the same run: the same listing decoding every file (what the store did
// without keeping anything) and the reference.
void BM_ClaudeSessionRecordListing(benchmark::State &state) {
  ClaudeDesktopSessionStore store(recordFolder(), recordFolder() / "projects");
  fs::path records = recordFolder() / "claude-code-sessions";
  if (store.sessionRecords().size() != 505 || readClaudeSessionRecords(records).size() != 505)
    state.SkipWithError("not every record was listed");
  for (auto _ : state)
    benchmark::DoNotOptimize(store.sessionRecords());

  auto runs = std::max<std::int64_t>(state.iterations(), 1);
  double reference = millisecondsPerRun(runs, [&] { benchmark::DoNotOptimize(readRecordFilesOnly(records)); });
  double decodingEveryFile =
      millisecondsPerRun(runs, [&] { benchmark::DoNotOptimize(readClaudeSessionRecords(records)); });
  double kept = millisecondsPerRun(runs, [&] { benchmark::DoNotOptimize(store.sessionRecords()); });
  state.counters["listing_ms"] = kept;
  state.counters["decoding_every_file_ms"] = decodingEveryFile;
  state.counters["reference_ms"] = reference;
  state.counters["listing_to_reference"] = kept / reference;
  state.counters["decoding_to_reference"] = decodingEveryFile / reference;
}
BENCHMARK(BM_ClaudeSessionRecordListing)->Unit(benchmark::kMillisecond);

} // namespace

// The passes over Claude Desktop's main.log that look back: the catch-up at
// start from an old cursor and the rebuild of the open permission requests
// for a journal without them. Both take at most the log's last 16 MiB, so
// on a 100 MB log they should cost about what they cost on a 16 MiB one
// (goal: time and peak memory within 1.5 times). The 16 MiB log is the
// reference, in the same run.
namespace {

ClaudeBenchFolder &mainLogBenchFolder() {
  static ClaudeBenchFolder folder;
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
    benchmark::DoNotOptimize(observer->localStates().size());
  } else {
    ClaudeStatusJournal journal{claudeStatusJournalVersion, {}, {}, std::nullopt, std::nullopt, std::nullopt};
    for (int i = 0; i < 200; ++i)
      journal.localStates["local_" + std::to_string(i)] = {ClaudeObservedPhase::waitingForApproval, core::Date{}};
    fs::create_directories(support);
    std::ofstream(support / claudeStatusJournalFileName) << encodeClaudeStatusJournal(journal).value();
    auto observer = mainLogObserver(support, log);
    benchmark::DoNotOptimize(observer->pendingPermissions().size());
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

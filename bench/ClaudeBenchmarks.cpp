// Cost of listing Claude Desktop's session records. The Claude service
// lists them on every refresh, once a second: one listing of 500 records of
// about 2 KB and five of about 50 KB should take less than one 16 ms
// joystick tick of the store's queue. Decoding every file at every listing
// did not (some 20 to 30 ms here), so the store keeps what each unchanged
// file decoded to; both are measured. The reference, in the same run, is
// the walk and the reads alone (every file's bytes, nothing decoded).

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <string>

#include "clients/claude/ClaudeDesktopSessionStore.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "platform/files/Files.h"

namespace vesk::bench::claude_benchmarks {

namespace {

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
  // The files were written just now; the store's clock runs a minute ahead
  // so that they count as settled, as a user's records are.
  ClaudeDesktopSessionStore store(recordFolder(), recordFolder() / "projects",
                                  {[] { return core::systemWallClock()() + core::Seconds(60); }, {}, {}});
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

} // namespace vesk::bench::claude_benchmarks

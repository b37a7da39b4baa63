// The complete program at a real user's scale, against the same program
// with empty data, in one run. Each run's home is made here: Cursor's
// registry of 500 tasks with their transcripts (1 KB to 4 MB, every other
// one without a turn-end record in its last 64 KiB), 200 Claude sessions
// with their records and transcripts, 500 Codex threads served by the fake
// runtime, 30 application bundles in the catalogue of the simulated desktop
// (a desktop description), and a paired controller (the controller tool)
// connected. The empty home has the same applications installed and the
// same controller, but no tasks, sessions, threads or extra bundles.
//
// Reported, as ratios within the run (goals in brackets):
// - idle_cpu_ratio: the processor time of the program and its children over
//   the same 30 s, both idle, with data against empty (at most 1.5), and
//   idle_cpu_percent, the same with data as a share of one core (at most 1
//   on an idle machine): the median of five such windows, one after the
//   other, with the lowest and highest ratio beside it;
// - idle_files_written: the files of the home (the fake runtime's own
//   records aside) created, replaced or changed during those windows
//   (none);
// - changed_poll_ratio: the program's processor time from one Cursor
//   transcript growing by a turn until the controller has the new state,
//   and to the end of that one-second window, against one second with
//   nothing changed (at most 3);
// - start_available_ratio and start_states_ratio: from the program's start
//   to "Available", and to the first complete states of the Cursor, Claude
//   and Codex clients at the controller, with data against empty (at most
//   2 each), each the median of three starts.
//
// With VESK_SCALE_HOLD_SECONDS set, both programs are left idle that long
// before they are measured, their process ids and homes printed, so that a
// profiler can be attached to them or the homes copied for another run.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/ProcessTree.h"
#include "clients/claude/testing/ClaudeSessionFiles.h"
#include "clients/cursor/CursorAgentsShortcutController.h"
#include "clients/cursor/testing/CursorFixtures.h"
#include "core/JsonCoding.h"
#include "test_support/BuildPaths.h"
#include "test_support/PropertyLists.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::bench::host_scale_benchmarks {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Payload = wire::ControllerWirePayload;
using namespace clients::cursor::testing;

constexpr int cursorTasks = 500;
constexpr int claudeSessions = 200;
constexpr int codexThreads = 500;
constexpr int catalogueBundles = 30;
constexpr std::int64_t lookBack = 65'536;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

std::string composerID(int index) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", index);
  return text;
}

// A transcript of `bytes` as Cursor writes one: turns of a user line, an
// assistant message and a turn end. Only its last 256 KiB (all a reader
// looks at) are written out; the rest is a hole. Without `endsWithTurn`
// the last 64 KiB hold no turn end: a turn still going on.
void writeCursorTranscript(const fs::path &path, std::int64_t bytes, bool endsWithTurn) {
  const std::string user = R"({"role":"user","message":{"content":[{"type":"text","text":"Run the tests again"}]}})";
  const std::string assistant = assistantTextRecord(std::string(400, 'a'));
  const std::string turnEnd = turnEndedRecord("completed");
  const std::int64_t written = std::min<std::int64_t>(bytes, 262'144);
  std::string tail;
  if (endsWithTurn) {
    while (static_cast<std::int64_t>(tail.size()) < written)
      tail = user + "\n" + assistant + "\n" + turnEnd + "\n" + tail;
  } else {
    const std::int64_t quiet = std::min<std::int64_t>(written, lookBack + 4096);
    while (static_cast<std::int64_t>(tail.size()) < quiet)
      tail += assistant + "\n";
    std::string before;
    while (static_cast<std::int64_t>(before.size() + tail.size()) < written)
      before = user + "\n" + assistant + "\n" + turnEnd + "\n" + before;
    tail = before + tail;
  }
  tail = tail.substr(tail.size() - static_cast<std::size_t>(written));
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)::ftruncate(fd, bytes - written);
  (void)::pwrite(fd, tail.data(), tail.size(), bytes - written);
  ::close(fd);
}

void writeBundle(const fs::path &bundle, const std::string &identifier, const std::string &name) {
  vesk::testing::writeApplicationBundle(bundle, {{"CFBundleIdentifier", identifier},
                                                 {"CFBundleName", name},
                                                 {"CFBundleShortVersionString", std::string("1.0")}});
}

std::string jsonString(const std::string &text) { return *json::encode(text, json::Style::plain); }

// A home as described above, with data or empty.
struct Home {
  vesk::testing::TemporaryDirectory folder;
  bool withData;
  std::string topTranscript;

  explicit Home(bool data) : withData(data) {
    const fs::path home = folder.path();
    std::vector<std::pair<std::string, fs::path>> installed;

    // Cursor: the application, its registry and the transcripts.
    writeBundle(home / "bundles" / "Cursor.app", clients::cursorBundleIdentifier, "Cursor");
    installed.emplace_back(clients::cursorApplicationLocation, home / "bundles" / "Cursor.app");
    CursorHome cursor(home);
    std::vector<CursorHeaderRow> rows;
    for (int index = 0; withData && index < cursorTasks; ++index) {
      CursorHeaderRow row(composerID(index), "w" + std::to_string(index % 10), 1'700'000'000'000 + index * 1000,
                          1'700'000'000'500 + index * 1000, index + 1);
      row.header = agentHeader(row.composerID, "\"name\":\"Task " + std::to_string(index) + "\"");
      rows.push_back(row);
      // 1 KB to 4 MB, evenly on a logarithmic scale.
      const auto bytes = static_cast<std::int64_t>(1024.0 * std::pow(4096.0, index / (cursorTasks - 1.0)));
      writeCursorTranscript(cursor.transcript(row.workspaceID, row.composerID), bytes, index % 2 == 0);
    }
    cursor.writeRegistry(rows);
    if (withData)
      topTranscript = cursor.transcript("w" + std::to_string((cursorTasks - 1) % 10), composerID(cursorTasks - 1));

    // Claude: the application, the records and their transcripts.
    writeBundle(home / "bundles" / "Claude.app", "com.anthropic.claudefordesktop", "Claude");
    installed.emplace_back("/Applications/Claude.app", home / "bundles" / "Claude.app");
    using namespace clients::claude::testing;
    const fs::path records = home / "Library" / "Application Support" / "Claude" / "claude-code-sessions";
    fs::create_directories(records);
    for (int index = 0; withData && index < claudeSessions; ++index) {
      auto record = claudeSessionRecord("local_" + std::to_string(100000 + index), 1.7e12 + index * 1000.0,
                                        "cli-" + std::to_string(index));
      record.title = "Refactor the module number " + std::to_string(index);
      writeClaudeTestFile(records / ("project-" + std::to_string(index % 20)) /
                              ("local_" + std::to_string(index) + ".json"),
                          claudeSessionRecordText(record, 2048));
      std::string transcript;
      for (int line = 0; line < 20; ++line)
        transcript += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Done"}]}})"
                      "\n";
      writeClaudeTestFile(home / ".claude" / "projects" / "-Users-me-project" / ("cli-" + std::to_string(index) + ".jsonl"),
                          transcript);
    }

    // Codex: the ChatGPT application with the fake runtime listing the
    // threads.
    const fs::path chatGPT = home / "bundles" / "ChatGPT.app";
    writeBundle(chatGPT, "com.openai.codex", "ChatGPT");
    installed.emplace_back("/Applications/ChatGPT.app", chatGPT);
    fs::create_directories(chatGPT / "Contents" / "Resources");
    fs::copy_file(vesk::testing::buildPath("VESK_FAKE_CODEX_APP_SERVER"), chatGPT / "Contents" / "Resources" / "codex");
    std::string threads, ids;
    for (int index = 0; withData && index < codexThreads; ++index) {
      const std::string id = "t" + std::to_string(index);
      threads += std::string(index ? "," : "") + R"({"id":")" + id + R"(","name":"Task )" + std::to_string(index) +
                 R"(","recencyAt":)" + std::to_string(index + 1) + R"(,"cwd":"/src"})";
      ids += std::string(index ? "," : "") + "\"" + id + "\"";
    }
    std::ofstream(chatGPT / "Contents" / "Resources" / "fake-script.json")
        << R"({"methods":{"account/read":[{"result":{"requiresOpenaiAuth":false}}],"thread/list":[{"result":{"data":[)"
        << threads << "]}}]}}";
    fs::create_directories(home / ".codex");
    std::ofstream(home / ".codex" / ".codex-global-state.json") << R"({"projectless-thread-ids":[)" << ids << "]}";

    // The catalogue: bundles in the applications folder of the home.
    for (int index = 0; withData && index < catalogueBundles; ++index) {
      const std::string name = "Tool " + std::to_string(index);
      const fs::path bundle = home / "Applications" / (name + ".app");
      writeBundle(bundle, "com.example.tool" + std::to_string(index), name);
      installed.emplace_back("/Applications/" + name + ".app", bundle);
    }

    std::string description = R"({"accessibilityTrusted": true, "installedApplications": [)";
    for (std::size_t index = 0; index < installed.size(); ++index)
      description += std::string(index ? "," : "") + R"({"location": )" + jsonString(installed[index].first) +
                     R"(, "bundleFolder": )" + jsonString(installed[index].second.string()) + "}";
    std::ofstream(home / "desktop.json") << description << "]}";
  }

  std::vector<std::string> environment() const {
    return {"VESK_NIMBO_DESKTOP_DESCRIPTION=" + (folder.path() / "desktop.json").string()};
  }
};

// What each file of the home is, but for the fake runtime's records (it
// notes every line it receives beside itself).
using Snapshot = std::map<std::string, std::tuple<ino_t, off_t, std::int64_t, std::int64_t>>;
Snapshot snapshot(const fs::path &home) {
  Snapshot files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(home, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->path().filename() == "bundles") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      continue;
    files[it->path().string()] = {info.st_ino, info.st_size,
                                  info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
                                  info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
  }
  return files;
}

std::size_t changedFiles(const Snapshot &before, const Snapshot &after) {
  std::size_t changed = 0;
  for (const auto &[path, identity] : after) {
    auto found = before.find(path);
    if (found == before.end() || found->second != identity) {
      ++changed;
      std::fprintf(stderr, "written while idle: %s\n", path.c_str());
    }
  }
  return changed;
}

bool isClient(const domain::ClientStateSnapshot &state, const char *id) { return state.clientID.rawValue == id; }

// The program, started in `home` with the controller paired beforehand,
// and the controller tool connected as soon as it listens.
struct Run {
  Clock::time_point started;
  std::unique_ptr<host::testing::HostProcess> program;
  std::unique_ptr<host::testing::ChildProcess> controller;
  double toAvailable = -1;
  double toStates = -1;

  Run(const Home &home, const std::string &store, const std::string &deviceID) {
    started = Clock::now();
    program = std::make_unique<host::testing::HostProcess>(home.folder.path(), home.environment());
    const auto port = host::testing::portOf(program->waitForLine("Listening on port "));
    controller = std::make_unique<host::testing::ChildProcess>(
        std::vector<std::string>{vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", store, "connect",
                                 "127.0.0.1", std::to_string(port), deviceID},
        home.folder.path());
    if (program->lines.waitFor(
            [](const auto &lines) {
              return std::any_of(lines.begin(), lines.end(),
                                 [](const auto &line) { return line.find("Status: Available") == 0; });
            },
            std::chrono::seconds(60)))
      toAvailable = seconds(Clock::now() - started);
    // Complete: each of the three clients past starting, and with data
    // listing its tasks.
    const bool data = home.withData;
    if (controller->lines.waitFor(
            [data](const std::vector<std::string> &lines) {
              bool cursor = false, claude = false, codex = false;
              for (const auto &envelope : host::testing::envelopesOf(lines)) {
                const auto *state = envelope.payload.get<Payload::ClientState>();
                if (!state || state->body.servicePhase == domain::ClientServicePhase::starting)
                  continue;
                const bool listed = !data || !state->body.resources.empty();
                cursor = cursor || (isClient(state->body, "cursor") && listed);
                claude = claude || isClient(state->body, "claude");
                codex = codex || (isClient(state->body, "codex") && listed);
              }
              return cursor && claude && codex;
            },
            std::chrono::seconds(120)))
      toStates = seconds(Clock::now() - started);
  }

  // The program's process id while it runs, else 0.
  pid_t pid() const { return program && host::testing::isRunning(program->pid()) ? program->pid() : 0; }
};

// Pairs the controller tool with the program in `home` once, so that each
// measured start finds it paired.
bool pair(const Home &home, const std::string &deviceID) {
  host::testing::HostProcess program(home.folder.path(), home.environment());
  auto tool = host::testing::pairedControllerTool(program, home.folder.path(), deviceID, "Bench Phone");
  // Ended only once it has connected: an interrupt that reaches the tool
  // while it is still starting is not acted on, and its end would wait for
  // ever.
  return tool && tool->lines.waitFor([](const auto &lines) { return !lines.empty(); }, std::chrono::seconds(60));
}

double treeSecondsOver(pid_t pid, std::chrono::milliseconds window) {
  const double before = host::testing::treeProcessorSeconds(pid);
  std::this_thread::sleep_for(window);
  return host::testing::treeProcessorSeconds(pid) - before;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// With VESK_SCALE_HOLD_SECONDS set, waits that long with both programs
// idle.
void holdForProfiling(const std::vector<std::pair<const Run *, const Home *>> &runs) {
  if (const char *hold = std::getenv("VESK_SCALE_HOLD_SECONDS")) {
    for (const auto &[run, home] : runs)
      std::fprintf(stderr, "idle program %d in %s (%s) for %s s\n", static_cast<int>(run->pid()),
                   home->folder.path().c_str(), home->withData ? "data" : "empty", hold);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
  }
}

void completeHostAtScale(benchmark::State &state) {
  Home empty(false);
  Home full(true);
  const std::string store = "tool";
  if (!pair(empty, "phone-empty") || !pair(full, "phone-full"))
    return state.SkipWithError("the controller did not pair");

  constexpr auto idleWindow = std::chrono::seconds(30);
  constexpr int idleWindows = 5;
  constexpr int starts = 3;
  for (auto _ : state) {
    // Each program's start alone, three times, the last left running; the
    // median of each is reported: the empty program's start takes a fifth
    // of a second, which a few slow wake-ups move by a third.
    std::vector<double> emptyAvailable, emptyStates, fullAvailable, fullStates;
    auto timed = [&](Run &started, bool data) {
      (data ? fullAvailable : emptyAvailable).push_back(started.toAvailable);
      (data ? fullStates : emptyStates).push_back(started.toStates);
      return started.toAvailable >= 0 && started.toStates >= 0;
    };
    for (int start = 1; start < starts; ++start) {
      Run emptyProbe(empty, (empty.folder.path() / store).string(), "phone-empty");
      if (!timed(emptyProbe, false))
        return state.SkipWithError("the program with empty data did not come up");
      Run fullProbe(full, (full.folder.path() / store).string(), "phone-full");
      if (!timed(fullProbe, true))
        return state.SkipWithError("the program with data did not come up");
    }
    // Then both idle over the same windows, so that whatever else the
    // machine does weighs on both alike.
    auto emptyRun = std::make_unique<Run>(empty, (empty.folder.path() / store).string(), "phone-empty");
    if (!timed(*emptyRun, false))
      return state.SkipWithError("the program with empty data did not come up");
    std::this_thread::sleep_for(std::chrono::seconds(3));

    Run run(full, (full.folder.path() / store).string(), "phone-full");
    if (!timed(run, true))
      return state.SkipWithError("the program with data did not come up");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const pid_t emptyPid = emptyRun->pid();
    if (run.pid() == 0 || emptyPid == 0)
      return state.SkipWithError("a program is not running");
    holdForProfiling({{emptyRun.get(), &empty}, {&run, &full}});
    // Five windows, each judged alone, and the median one reported. On a
    // virtual machine a thread that is woken now and then comes back
    // charged with a few milliseconds it did not run (in steps of about
    // 3.3 ms, in either program, most often in the threads a poll wakes),
    // and against some 60 ms of work in 30 s a few such steps in one
    // program's window and not the other's move that window's ratio by a
    // third.
    const auto before = snapshot(full.folder.path());
    std::vector<std::pair<double, double>> windows; // with data, empty
    for (int index = 0; index < idleWindows; ++index) {
      const double emptyBefore = host::testing::treeProcessorSeconds(emptyPid);
      const double fullBefore = host::testing::treeProcessorSeconds(run.pid());
      std::this_thread::sleep_for(idleWindow);
      windows.emplace_back(host::testing::treeProcessorSeconds(run.pid()) - fullBefore,
                           host::testing::treeProcessorSeconds(emptyPid) - emptyBefore);
    }
    const auto written = changedFiles(before, snapshot(full.folder.path()));
    emptyRun.reset();
    auto ratioOf = [](const std::pair<double, double> &window) {
      return window.first / std::max(window.second, 1e-3);
    };
    std::sort(windows.begin(), windows.end(),
              [&](const auto &a, const auto &b) { return ratioOf(a) < ratioOf(b); });
    const auto [fullIdle, emptyIdle] = windows[windows.size() / 2];

    // One turn more in the newest task's transcript, five times: it ends
    // in an error, then not, so that each changes the published phase.
    std::vector<double> quiet, changed;
    for (int round = 0; round < 5; ++round) {
      quiet.push_back(treeSecondsOver(run.pid(), std::chrono::seconds(1)));
      const std::size_t seen = host::testing::envelopesOf(run.controller->lines.values()).size();
      const bool fails = round % 2 == 0;
      const auto begin = Clock::now();
      const double cpuBefore = host::testing::treeProcessorSeconds(run.pid());
      appendToFile(full.topTranscript, assistantTextRecord("One more turn") + "\n" +
                                           turnEndedRecord(fails ? "error" : "completed") + "\n");
      const std::string top = composerID(cursorTasks - 1);
      auto published = host::testing::waitForPayload<Payload::ClientState>(
          *run.controller, seen, [&](const auto &snapshot) {
            return isClient(snapshot, "cursor") && !snapshot.resources.empty() && snapshot.resources[0].id == top &&
                   (snapshot.resources[0].phase == domain::ClientResourcePhase::failed) == fails;
          });
      if (!published)
        return state.SkipWithError("the grown transcript was never published");
      std::this_thread::sleep_until(begin + std::chrono::seconds(1));
      changed.push_back(host::testing::treeProcessorSeconds(run.pid()) - cpuBefore);
    }

    const double window = seconds(idleWindow);
    state.counters["idle_cpu_percent"] = 100.0 * fullIdle / window;
    state.counters["idle_cpu_percent_empty"] = 100.0 * emptyIdle / window;
    state.counters["idle_cpu_ratio"] = fullIdle / std::max(emptyIdle, 1e-3);
    state.counters["idle_cpu_ratio_lowest"] = ratioOf(windows.front());
    state.counters["idle_cpu_ratio_highest"] = ratioOf(windows.back());
    state.counters["idle_files_written"] = static_cast<double>(written);
    state.counters["changed_poll_ratio"] = median(changed) / std::max(median(quiet), 1e-3);
    state.counters["start_available_s"] = median(fullAvailable);
    state.counters["start_available_ratio"] = median(fullAvailable) / median(emptyAvailable);
    state.counters["start_states_s"] = median(fullStates);
    state.counters["start_states_ratio"] = median(fullStates) / median(emptyStates);
  }
}

} // namespace

BENCHMARK(completeHostAtScale)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace vesk::bench::host_scale_benchmarks

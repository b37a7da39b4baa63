// The complete host idle: the program under `xvfb-run -a` with its window
// mapped on Overview, no controller connected, in a home with an approved
// and enabled adapter (the end-to-end tests' home), for 60 s. Reported: the
// processor time of the program and of every process it started, as a
// share of one core (goal: under 0.5%); and, to tell where it goes, each
// thread's share and how often it was put on a processor, and the
// children's share.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "ProgramUnderXvfb.h"
#include "VESK_Nimbo_Helper/testing/InstalledTestAdapter.h"
#include "VESK_Nimbo_Helper/testing/ProcessTree.h"
#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "test_support/BuildPaths.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::bench::host_idle_benchmarks {

namespace {

using Clock = std::chrono::steady_clock;

int runQuietly(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// What the scheduler counted for one thread: its time on a processor and
// how many times it was put on one.
struct ThreadRun {
  std::string name;
  double seconds = 0;
  double runs = 0;
};

// Every thread of `pid`, by id; the main thread's name is marked.
std::map<pid_t, ThreadRun> threadsOf(pid_t pid) {
  std::map<pid_t, ThreadRun> threads;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto &entry : std::filesystem::directory_iterator(tasks, error)) {
    const auto tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    ThreadRun run;
    std::ifstream(entry.path() / "comm") >> run.name;
    if (tid == pid)
      run.name += " (main)";
    double nanoseconds = 0, waited = 0;
    std::ifstream(entry.path() / "schedstat") >> nanoseconds >> waited >> run.runs;
    run.seconds = nanoseconds / 1e9;
    threads[tid] = run;
  }
  return threads;
}

// The program idle for 60 s as described above.
void completeHostIdleOnOverview(benchmark::State &state) {
  for (const char *tool : {"xvfb-run", "xwininfo"})
    if (runQuietly(std::string("command -v ") + tool) != 0)
      return state.SkipWithError("xvfb-run and xwininfo are needed");
  vesk::testing::TemporaryDirectory home;
  nlohmann::json ready = {{"clientID", "com.example.tool"}, {"servicePhase", "ready"},   {"detail", "Ready"},
                          {"resources", nlohmann::json::array()}, {"behaviorStates", nlohmann::json::object()},
                          {"mappingRevision", 1},              {"sequence", 1}};
  host::testing::InstalledTestAdapter adapter(home.path(),
                                              {{"methods", {{"adapter.refresh", {{"result", ready}}}}}});
  // Says which display xvfb-run chose and which process the program is.
  const auto script = bench::writeAnnounceScript(home.path());
  host::testing::ProgramProcess run({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x800x24", script.string(),
                                     vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind", "127.0.0.1",
                                     "--no-advertise", "--simulated-desktop"},
                                    home.path());
  const std::string display = run.waitForLine("Display: ");
  const std::string authority = run.waitForLine("Authority: ");
  const std::string announced = run.waitForLine("Host: ");
  if (display.empty() || announced.empty())
    return state.SkipWithError("the program did not start");
  bench::ProgramEnd ends{static_cast<pid_t>(std::stoi(announced))};
  const pid_t pid = ends.pid;
  if (run.waitForLine("Listening on port ").empty())
    return state.SkipWithError("the program is not listening");
  // X has no event for a process outside it: ask until the window is mapped,
  // and the adapter until it has started.
  const std::string x = "DISPLAY=" + display + " XAUTHORITY='" + authority + "' ";
  auto mapped = [&x] {
    return runQuietly(x + "xwininfo -name 'VESK Nimbo Host' | grep -q IsViewable") == 0;
  };
  bool started = false;
  for (auto bound = Clock::now() + std::chrono::seconds(30); !started && Clock::now() < bound;) {
    started = mapped() && !adapter.launchedProcessIDs().empty();
    if (!started)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!started)
    return state.SkipWithError("the window was not mapped or the adapter did not start");
  // What follows the start (the clients' first reads, the first drawing,
  // the adapter's first refresh) is not idle.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  double used = 0, ownUsed = 0, wall = 0;
  std::map<std::string, ThreadRun> byThread;
  for (auto _ : state) {
    const double before = host::testing::treeProcessorSeconds(pid);
    const double ownBefore = host::testing::processorSeconds(pid);
    const auto threadsBefore = threadsOf(pid);
    if (before < 0)
      return state.SkipWithError("the program ended");
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const auto threadsAfter = threadsOf(pid);
    const double after = host::testing::treeProcessorSeconds(pid);
    const double ownAfter = host::testing::processorSeconds(pid);
    wall += std::chrono::duration<double>(Clock::now() - begin).count();
    if (after < 0)
      return state.SkipWithError("the program ended");
    used += after - before;
    ownUsed += ownAfter - ownBefore;
    for (const auto &[tid, now] : threadsAfter) {
      auto &sum = byThread[now.name];
      sum.name = now.name;
      auto earlier = threadsBefore.find(tid);
      sum.seconds += now.seconds - (earlier == threadsBefore.end() ? 0 : earlier->second.seconds);
      sum.runs += now.runs - (earlier == threadsBefore.end() ? 0 : earlier->second.runs);
    }
  }
  state.counters["cpu_percent_of_a_core"] = 100.0 * used / wall;
  state.counters["children_cpu_percent"] = 100.0 * (used - ownUsed) / wall;
  double runs = 0;
  for (const auto &[name, thread] : byThread)
    runs += thread.runs;
  state.counters["program_runs_per_s"] = runs / wall;
  if (!mapped())
    state.SkipWithError("the window was closed");
  std::printf("%-24s %10s %10s\n", "thread", "cpu %", "runs/s");
  double threadsUsed = 0;
  for (const auto &[name, thread] : byThread) {
    threadsUsed += thread.seconds;
    std::printf("%-24s %10.3f %10.1f\n", name.c_str(), 100.0 * thread.seconds / wall, thread.runs / wall);
  }
  // Threads that started and ended within the measurement are in the
  // program's own time only (to its clock's tick).
  std::printf("%-24s %10.3f\n", "(threads since ended)", std::max(0.0, 100.0 * (ownUsed - threadsUsed) / wall));
  kill(pid, SIGTERM);
  run.waitForLine("Stopped.");
  ends.ended = true;
  // xvfb-run ends with the program (signal 0 only waits).
  run.stop(0);
}

} // namespace

BENCHMARK(completeHostIdleOnOverview)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace vesk::bench::host_idle_benchmarks

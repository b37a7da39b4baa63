// Names that come and go on the session bus, as the complete program sees
// them: the program on this computer's desktop with a private session bus
// (no display, no system bus) and one player that plays, while another
// peer (the test service's churner) asks for names and releases them
// again. Reported for each: the processor time the program used from the
// churn's start until it has taken the last change in, beside what it uses
// idle over as long and the churner's own processor time in the same run.
//
// - Media players as fast as the bus answers: 2,000 player names asked for
//   and released 19 times, 76,000 changes (goal: the program under 2 s of
//   processor time for the run).
// - Other programs' names as fast: the same 76,000 changes of names that
//   are no player's (goal: the program within 1.5 times what it uses idle
//   over as long: it follows no such name, and the bus sends it none).
// - Media players at a person's pace: one player name asked for and
//   released about 100 times a second for 30 s, 3,000 changes, each
//   followed by the program (a player's coming and going is below the
//   flood that pauses following them); its processor time above idle per
//   change.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/ProcessTree.h"
#include "platform/testing/PrivateDBus.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::bench::media_player_churn_benchmarks {

namespace {

using Clock = std::chrono::steady_clock;
using ChurnOptions = platform::testing::PrivateDBus::ChurnOptions;

// The processor time `pid` uses a second while nothing is asked of it,
// measured over `span`; -1 once it has gone.
double idleRate(pid_t pid, std::chrono::seconds span) {
  const double before = host::testing::processorSeconds(pid);
  std::this_thread::sleep_for(span);
  const double after = host::testing::processorSeconds(pid);
  return before < 0 || after < 0 ? -1 : (after - before) / static_cast<double>(span.count());
}

// Waits until `pid` uses no more than half as much again as it does idle
// (`idle`, a second) plus 5 ms over a second: it has taken in what was sent
// to it. At most `bound`; its processor time then, or -1 once it has gone.
double settledProcessorSeconds(pid_t pid, double idle, std::chrono::seconds bound) {
  double last = host::testing::processorSeconds(pid);
  for (auto end = Clock::now() + bound; last >= 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double now = host::testing::processorSeconds(pid);
    if (now < 0 || now - last <= 1.5 * idle + 0.005)
      return now;
    last = now;
  }
  return last;
}

// One churn against the running program.
struct Churned {
  double programUsed = 0;
  double programIdle = 0;
  double churnerUsed = 0;
  double wall = 0;
  double changes = 0;
};

// Runs the program with a player on a private session bus, lets it settle,
// measures it idle, then churns `names` names `rounds` times as `options`
// say, once per iteration. None when it was skipped (the error given).
std::optional<Churned> churnAgainstProgram(benchmark::State &state, int names, int rounds,
                                           const ChurnOptions &options) {
  auto session = platform::testing::PrivateDBus::start();
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return std::nullopt;
  }
  auto player = (*session)->startService(platform::testing::TestDBusRole::mprisPlayer, "player", "Playing");
  if (!player) {
    state.SkipWithError(player.error().c_str());
    return std::nullopt;
  }
  vesk::testing::TemporaryDirectory home;
  host::testing::HostProcess program(home.path(),
                                     {"QT_QPA_PLATFORM=offscreen", "DBUS_SESSION_BUS_ADDRESS=" + (*session)->address(),
                                      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-system-bus").string()},
                                     host::testing::HostProcess::Desktop::thisComputers);
  auto skip = [&](const char *why) -> std::optional<Churned> {
    state.SkipWithError(why);
    return std::nullopt;
  };
  if (program.waitForLine("Media keys: ") != "MPRIS on the session bus")
    return skip("the program found no session bus");
  if (program.waitForLine("Listening on port ").empty())
    return skip("the program is not listening");
  const pid_t pid = program.pid();
  // What follows the start (the clients' first reads) is not the churn's;
  // what the program uses idle (much, under the sanitizers) is told apart.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double idle = idleRate(pid, std::chrono::seconds(5));
  if (idle < 0)
    return skip("the program ended");

  Churned churned;
  for (auto _ : state) {
    const double before = host::testing::processorSeconds(pid);
    const auto begin = Clock::now();
    auto churner = (*session)->startChurner(names, rounds, options);
    if (!churner)
      return skip(churner.error().c_str());
    // A slow program does not slow the churner: the bus keeps what the
    // program has not read yet.
    bool done = false;
    for (auto end = Clock::now() + std::chrono::minutes(5); !done && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      done = !(*churner)->linesStartingWith("churned ").empty();
    }
    if (!done)
      return skip("the churner did not finish");
    churned.churnerUsed += host::testing::processorSeconds((*churner)->pid());
    const double after = settledProcessorSeconds(pid, idle, std::chrono::seconds(120));
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    churned.wall += wall;
    churned.programIdle += idle * wall;
    if (before < 0 || after < 0)
      return skip("the program ended");
    churned.programUsed += after - before;
  }
  churned.changes = 2.0 * names * rounds * static_cast<double>(state.iterations());
  state.counters["program_cpu_s"] = churned.programUsed;
  state.counters["program_idle_cpu_s"] = churned.programIdle;
  state.counters["program_to_idle"] = churned.programIdle > 0 ? churned.programUsed / churned.programIdle : 0;
  state.counters["churner_cpu_s"] = churned.churnerUsed;
  state.counters["program_to_churner"] = churned.churnerUsed > 0 ? churned.programUsed / churned.churnerUsed : 0;
  state.counters["program_us_per_change"] = 1e6 * churned.programUsed / churned.changes;
  state.counters["program_us_per_change_above_idle"] =
      1e6 * (churned.programUsed - churned.programIdle) / churned.changes;
  state.counters["wall_s"] = churned.wall;
  std::printf("%.0f name changes (%s*) in %.1f s: the program used %.3f s of processor time (%.3f s of it as it "
              "does idle), the churner %.3f s\n",
              churned.changes, options.prefix.c_str(), churned.wall, churned.programUsed, churned.programIdle,
              churned.churnerUsed);
  const int status = program.stop(SIGTERM);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return skip("the program did not end with status 0");
  return churned;
}

void programUnderMediaPlayerChurn(benchmark::State &state) { churnAgainstProgram(state, 2'000, 19, {}); }

void programUnderOtherNamesChurn(benchmark::State &state) {
  churnAgainstProgram(state, 2'000, 19, {.prefix = "org.example.Churned.name"});
}

void programUnderPacedMediaPlayerChurn(benchmark::State &state) {
  churnAgainstProgram(state, 1, 1'500, {.changesPerSecond = 100});
}

} // namespace

BENCHMARK(programUnderMediaPlayerChurn)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(programUnderOtherNamesChurn)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(programUnderPacedMediaPlayerChurn)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace vesk::bench::media_player_churn_benchmarks

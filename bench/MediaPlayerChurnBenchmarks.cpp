// Media players that come and go, as the complete program sees them: the
// program on this computer's desktop with a private session bus (no
// display, no system bus) and one player that plays, while another peer
// (the test service's churner) asks for 2,000 player names and releases
// them again, 19 times: 76,000 changes of a player name's owner. Reported:
// the processor time the program used from the churn's start until it has
// taken the last change in, beside the churner's own processor time in the
// same run (goal: the program under 2 s of processor time for the run),
// and what the program uses idle over as long.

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

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr int churnedNames = 2'000;
constexpr int churnRounds = 19;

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

void programUnderMediaPlayerChurn(benchmark::State &state) {
  auto session = platform::testing::PrivateDBus::start();
  if (!session)
    return state.SkipWithError(session.error().c_str());
  auto player = (*session)->startService(platform::testing::TestDBusRole::mprisPlayer, "player", "Playing");
  if (!player)
    return state.SkipWithError(player.error().c_str());
  vesk::testing::TemporaryDirectory home;
  host::testing::HostProcess program(home.path(),
                                     {"QT_QPA_PLATFORM=offscreen", "DBUS_SESSION_BUS_ADDRESS=" + (*session)->address(),
                                      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-system-bus").string()},
                                     host::testing::HostProcess::Desktop::thisComputers);
  if (program.waitForLine("Media keys: ") != "MPRIS on the session bus")
    return state.SkipWithError("the program found no session bus");
  if (program.waitForLine("Listening on port ").empty())
    return state.SkipWithError("the program is not listening");
  const pid_t pid = program.pid();
  // What follows the start (the clients' first reads) is not the churn's;
  // what the program uses idle (much, under the sanitizers) is told apart.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double idle = idleRate(pid, std::chrono::seconds(5));
  if (idle < 0)
    return state.SkipWithError("the program ended");

  double programUsed = 0, churnerUsed = 0, wall = 0;
  for (auto _ : state) {
    const double before = host::testing::processorSeconds(pid);
    const auto begin = Clock::now();
    auto churner = (*session)->startChurner(churnedNames, churnRounds);
    if (!churner)
      return state.SkipWithError(churner.error().c_str());
    // A slow program does not slow the churner: the bus keeps what the
    // program has not read yet.
    bool churned = false;
    for (auto end = Clock::now() + std::chrono::minutes(5); !churned && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      churned = !(*churner)->linesStartingWith("churned ").empty();
    }
    if (!churned)
      return state.SkipWithError("the churner did not finish");
    churnerUsed += host::testing::processorSeconds((*churner)->pid());
    const double after = settledProcessorSeconds(pid, idle, std::chrono::seconds(120));
    wall += std::chrono::duration<double>(Clock::now() - begin).count();
    if (before < 0 || after < 0)
      return state.SkipWithError("the program ended");
    programUsed += after - before;
  }
  const double events = 2.0 * churnedNames * churnRounds * static_cast<double>(state.iterations());
  const double programIdle = idle * wall;
  state.counters["program_cpu_s"] = programUsed;
  state.counters["program_idle_cpu_s"] = programIdle;
  state.counters["churner_cpu_s"] = churnerUsed;
  state.counters["program_to_churner"] = churnerUsed > 0 ? programUsed / churnerUsed : 0;
  state.counters["program_us_per_event"] = 1e6 * programUsed / events;
  state.counters["wall_s"] = wall;
  std::printf("%.0f name changes: the program used %.3f s of processor time (%.3f s of it as it does idle), "
              "the churner %.3f s\n",
              events, programUsed, programIdle, churnerUsed);
  const int status = program.stop(SIGTERM);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    state.SkipWithError("the program did not end with status 0");
}

} // namespace

BENCHMARK(programUnderMediaPlayerChurn)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

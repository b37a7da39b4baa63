// The stop as a user meets it: SIGTERM to the running host program as a
// user runs it, on a display of its own with openbox and a tray, its window
// shown and 2,000 desktop entries in its catalogue (bench/UserDesktop.h),
// its controllers' keys in gnome-keyring on a session bus of its own (the
// login collection unlocked), a paired controller connected. Measured from
// the signal to the process's end (its wait status read), and to its
// "Stopped." (everything of the user's saved), beside a bare reference in
// the same run: `sleep`, which SIGTERM ends by the system's default, sent
// the same signal and waited for the same way, so that both meet the same
// load. Each round starts the program afresh (the controller connects
// again with the key it kept) and ends it once; the bare reference is
// ended three times after each. The program is the one this build makes
// (in the bench preset, optimised as the README's run command builds it);
// `VESK_HOST_PROGRAM` and `VESK_CONTROLLER_TOOL` point it at the run
// command's own, build/release's.
//
// Reported: the program's p50 and p95 to its end and to "Stopped.", the
// bare reference's p50 and p95, and the ratio of the program's to the
// reference's at each. The README's bound is 3 s from the signal to the
// end, on a machine at twice its cores' load.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "bench/UserDesktop.h"
#include "platform/testing/SecretServiceSession.h"
#include "test_support/BuildPaths.h"
#include "test_support/Eventually.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::bench::host_stop_benchmarks {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int stopRounds = 30;
constexpr int referencesPerRound = 3;
constexpr int userApplications = 2000;
const std::string deviceID = "bench-stop";

double stopPercentile(std::vector<double> values, double fraction) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double millisecondsSince(Clock::time_point begin, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - begin).count();
}

// The process's state letter in /proc ('S' while it sleeps), or 0 once it
// is gone.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto closing = text.rfind(')');
  return closing == std::string::npos || closing + 2 >= text.size() ? 0 : text[closing + 2];
}

// The bare reference once: `sleep` waited for until it sleeps in its own
// program (its exec done), then SIGTERM and its end read as the program's
// is; the milliseconds between, or none when it did not go so.
std::optional<double> referenceStop(const std::filesystem::path &home) {
  host::testing::ProgramProcess sleeper({"/bin/sleep", "infinity"}, home);
  const pid_t pid = sleeper.pid();
  const bool asleep = vesk::testing::eventually([pid] {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    comm >> name;
    return name == "sleep" && processState(pid) == 'S';
  });
  if (!asleep)
    return std::nullopt;
  const auto signalled = Clock::now();
  if (::kill(pid, SIGTERM) != 0)
    return std::nullopt;
  const int status = sleeper.stop(0);
  const auto ended = Clock::now();
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
    return std::nullopt;
  return millisecondsSince(signalled, ended);
}

// One start of the program on `desktop`, keys in `session`'s keyring, the
// controller paired (the first round) or connected again with its key.
struct RunningProgram {
  std::unique_ptr<host::testing::LinuxDesktopHost> program;
  std::unique_ptr<host::testing::ChildProcess> device;
};

// Empty when it runs with the controller connected; else why not.
std::string startProgram(RunningProgram &running, const bench::UserDesktop &desktop,
                         const platform::testing::SecretServiceSession &session, const std::filesystem::path &home,
                         bool first) {
  running.program = std::make_unique<host::testing::LinuxDesktopHost>(
      home, desktop.fixtures({.sessionBusAddress = session.busAddress(), .recordErrors = true}));
  auto &program = *running.program;
  if (program.waitForLine("Keychain: ") != "Secret Service on the session bus")
    return "the program did not keep its keys in the session's keyring";
  if (!desktop.waitUntilShown(program))
    return "the program did not show its window and catalogue";
  if (first) {
    if (!program.pair(deviceID, "Bench Phone"))
      return "the program did not pair";
    if (!host::testing::answersPing(program.device()))
      return "the paired controller got no answer";
    return {};
  }
  const std::string port = program.waitForLine("Listening on port ");
  running.device = std::make_unique<host::testing::ChildProcess>(
      std::vector<std::string>{vesk::testing::buildPath("VESK_CONTROLLER_TOOL"), "--store", (home / "tool").string(),
                               "connect", "127.0.0.1", port, deviceID},
      home, std::vector<std::string>{}, host::testing::ProgramProcess::StandardError::recorded);
  if (!host::testing::answersPing(*running.device))
    return "the controller did not connect again";
  return {};
}

// The program's stop once, as above.
struct ProgramStop {
  double toStopped = 0;
  double toEnd = 0;
};

std::optional<ProgramStop> stopProgram(RunningProgram &running) {
  auto &program = *running.program;
  const pid_t pid = program.pid();
  std::optional<Clock::time_point> stoppedAt;
  const auto signalled = Clock::now();
  if (::kill(pid, SIGTERM) != 0)
    return std::nullopt;
  // "Stopped." is noted as its line comes; the end is read at once on
  // this thread.
  std::thread watcher([&] {
    if (program.lines.waitFor([](const std::vector<std::string> &lines) {
          return std::find(lines.begin(), lines.end(), "Stopped.") != lines.end();
        }))
      stoppedAt = Clock::now();
  });
  const int status = program.stop(0);
  const auto ended = Clock::now();
  watcher.join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !stoppedAt)
    return std::nullopt;
  return ProgramStop{millisecondsSince(signalled, std::min(*stoppedAt, ended)), millisecondsSince(signalled, ended)};
}

void BM_HostStopOnAUsersDesktopAgainstABareProcess(benchmark::State &state) {
  auto session = platform::testing::SecretServiceSession::start();
  if (!session)
    return state.SkipWithError(session.error().message.c_str());
  auto desktop = bench::UserDesktop::start(userApplications);
  if (!desktop)
    return state.SkipWithError(desktop.error().c_str());
  vesk::testing::TemporaryDirectory home;
  std::vector<double> toEnd, toStopped, reference;
  bool first = true;
  for (auto _ : state) {
    for (int round = 0; round < stopRounds; ++round) {
      RunningProgram running;
      if (auto failed = startProgram(running, **desktop, **session, home.path(), std::exchange(first, false));
          !failed.empty())
        return state.SkipWithError(failed.c_str());
      const auto stop = stopProgram(running);
      if (!stop)
        return state.SkipWithError("the program did not end through its stop (\"Stopped.\", status 0)");
      toEnd.push_back(stop->toEnd);
      toStopped.push_back(stop->toStopped);
      for (int index = 0; index < referencesPerRound; ++index) {
        const auto bare = referenceStop(home.path());
        if (!bare)
          return state.SkipWithError("the bare reference did not end by SIGTERM");
        reference.push_back(*bare);
      }
    }
  }
  const double referenceP50 = std::max(stopPercentile(reference, 0.5), 1e-6);
  const double referenceP95 = std::max(stopPercentile(reference, 0.95), 1e-6);
  state.counters["host_to_end_p50_ms"] = stopPercentile(toEnd, 0.5);
  state.counters["host_to_end_p95_ms"] = stopPercentile(toEnd, 0.95);
  state.counters["host_to_end_max_ms"] = stopPercentile(toEnd, 1.0);
  state.counters["host_to_stopped_p50_ms"] = stopPercentile(toStopped, 0.5);
  state.counters["host_to_stopped_p95_ms"] = stopPercentile(toStopped, 0.95);
  state.counters["reference_p50_ms"] = referenceP50;
  state.counters["reference_p95_ms"] = referenceP95;
  state.counters["host_over_reference_p50"] = stopPercentile(toEnd, 0.5) / referenceP50;
  state.counters["host_over_reference_p95"] = stopPercentile(toEnd, 0.95) / referenceP95;
  state.counters["stops"] = static_cast<double>(toEnd.size());
}

} // namespace

BENCHMARK(BM_HostStopOnAUsersDesktopAgainstABareProcess)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace vesk::bench::host_stop_benchmarks

// The host with its window open on Overview, as the program runs them: Qt
// on the main thread, the host's core loop on a thread of its own, the
// window fed by the server's change notifications. Each is measured in the
// same run beside the same host without a window:
// - a ping's round trip from a plain OpenSSL client, taking turns of 100
//   round trips with each host (goals: the median within 1.1 times and the
//   99th percentile within 1.3 times those of the host without a window);
// - the joystick's 16 ms pointer loop on each core loop at once, while a
//   row of Overview changes every 50 ms (goal: the 99th percentile of the
//   intervals between ticks at most 24 ms);
// - the program itself idle on Overview for 20 s under `xvfb-run -a`,
//   beside the program without a display: the processor time each used,
//   as a share of one core (goal: under 0.5%).
//
// Run it under a virtual X server, `xvfb-run -a vesk_benchmarks
// --benchmark_filter='window|programIdle'`, for the window to be a real X
// window; without a display the window is
// made on Qt's offscreen platform (the label of the first two says which).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>

#include "HostBenchmarkSupport.h"
#include "ProgramUnderXvfb.h"
#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "VESK_Nimbo_Helper/window/HostWindowController.h"
#include "VESK_Nimbo_Helper/window/QtExecutor.h"
#include "clients/HostWindowOpener.h"
#include "clients/mac/MacJoystickController.h"
#include "core/Timer.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "test_support/BuildPaths.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::bench::window_benchmarks {

namespace {

using Clock = std::chrono::steady_clock;

// One application object for the whole run, on the main thread: on the X
// display when there is one, else offscreen.
QApplication &application() {
  static int argc = 1;
  static char name[] = "vesk_benchmarks";
  static char *argv[] = {name, nullptr};
  static QApplication *made = [] {
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display)
      setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto *application = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return application;
  }();
  return *made;
}

// Runs Qt's loop on this (the main) thread for `length`.
void runQtFor(std::chrono::milliseconds length) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(length.count()), &loop, &QEventLoop::quit);
  loop.exec();
}

// The window of a running host, opened as the program opens it: the bridge
// on the host's core loop hands its snapshots to Qt, where the window
// controller shows the window, on Overview.
class OpenWindow {
public:
  explicit OpenWindow(RunningHost &host) : host_(host) {
    host.runOnCore([this, &host] {
      desktop_ = std::make_unique<platform::SimulatedDesktop>(*host.loop);
      bridge_ = host::window::HostWindowBridge::make(
          *host.loop, qt_, host::window::HostServices{*host.server, *desktop_, *desktop_, opener_});
      // On the Qt thread, once its loop runs: after the controller is made.
      bridge_->setSnapshotHandler([this](std::shared_ptr<const host::window::HostWindowSnapshot> snapshot) {
        if (controller_)
          controller_->snapshotArrived(std::move(snapshot));
      });
      bridge_->attach();
    });
    host::window::HostWindowEnvironment environment;
    environment.post = bridge_->poster();
    controller_ = std::make_shared<host::window::HostWindowController>(std::move(environment), qt_.poster());
    controller_->show();
    // Shown once exposed and drawn from the host's first snapshot.
    const auto bound = Clock::now() + std::chrono::seconds(20);
    while (!ready() && Clock::now() < bound)
      runQtFor(std::chrono::milliseconds(10));
    // What follows the first showing (fonts, the first paint, the opener)
    // is done before anything is measured.
    runQtFor(std::chrono::seconds(1));
  }
  ~OpenWindow() {
    controller_.reset();
    host_.runOnCore([this] {
      bridge_->detach();
      bridge_.reset();
      desktop_.reset();
    });
    qt_.close();
  }
  OpenWindow(const OpenWindow &) = delete;
  OpenWindow &operator=(const OpenWindow &) = delete;

  bool ready() const {
    auto *window = controller_->window();
    return window && window->windowHandle() && window->windowHandle()->isExposed() && bridge_->deliveries() > 0;
  }
  bool onOverview() const {
    auto *window = controller_->window();
    return window && window->navigation().currentSection() == host::window::HostSection::overview();
  }
  int redraws() const { return controller_->window() ? controller_->window()->redraws() : 0; }
  std::uint64_t deliveries() const { return bridge_->deliveries(); }

  // Runs `work` on a thread of its own while Qt's loop runs on this one.
  void runBeside(const std::function<void()> &work) {
    QEventLoop loop;
    std::thread worker([this, &work, &loop] {
      work();
      qt_.post([&loop] { loop.quit(); });
    });
    loop.exec();
    worker.join();
  }
  host::window::QtExecutor &qt() { return qt_; }

private:
  [[maybe_unused]] QApplication &application_ = application();
  RunningHost &host_;
  host::window::QtExecutor qt_;
  std::unique_ptr<platform::SimulatedDesktop> desktop_;
  clients::HostWindowOpener opener_;
  std::shared_ptr<host::window::HostWindowBridge> bridge_;
  std::shared_ptr<host::window::HostWindowController> controller_;
};

constexpr std::size_t roundTripsPerRepetition = 10'000;
constexpr std::size_t roundTripsPerTurn = 100;

void windowPingAgainstNoWindow(benchmark::State &state) {
  const core::Data secret(link::ControllerCredential::makeSecret());
  RunningHost withWindow(secret);
  RunningHost withoutWindow(secret);
  plainClientSecret = withWindow.pairing.persistentCredential.bytes;
  OpenWindow window(withWindow);
  state.SetLabel(QGuiApplication::platformName().toStdString());
  if (!window.ready() || !window.onOverview())
    return state.SkipWithError("the window did not open on Overview");
  PlainClient toWindowed(withWindow.port.load(), true);
  PlainClient toWindowless(withoutWindow.port.load(), true);
  if (!toWindowed.connected() || !toWindowless.connected())
    return state.SkipWithError("cannot connect");
  std::vector<double> windowTimes, plainTimes;
  windowTimes.reserve(roundTripsPerRepetition);
  plainTimes.reserve(roundTripsPerRepetition);
  auto turn = [](PlainClient &client, std::vector<double> &times) {
    for (std::size_t i = 0; i < roundTripsPerTurn; ++i) {
      auto begin = Clock::now();
      if (!client.roundTrip())
        return false;
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    return true;
  };
  bool failed = false;
  const int redrawsBefore = window.redraws();
  for (auto _ : state) {
    window.runBeside([&] {
      // The first round trips warm every cache and pool; they are not
      // measured.
      for (int warm = 0; warm < 200; ++warm)
        if (!toWindowed.roundTrip() || !toWindowless.roundTrip()) {
          failed = true;
          return;
        }
      while (!failed && windowTimes.size() < roundTripsPerRepetition)
        failed = !turn(toWindowed, windowTimes) || !turn(toWindowless, plainTimes);
    });
  }
  if (failed)
    return state.SkipWithError("a round trip failed");
  if (!window.onOverview())
    return state.SkipWithError("the window left Overview");
  double windowP50 = percentile(windowTimes, 50), windowP99 = percentile(windowTimes, 99);
  double plainP50 = percentile(plainTimes, 50), plainP99 = percentile(plainTimes, 99);
  state.counters["window_p50_us"] = windowP50;
  state.counters["window_p99_us"] = windowP99;
  state.counters["no_window_p50_us"] = plainP50;
  state.counters["no_window_p99_us"] = plainP99;
  state.counters["ratio_p50"] = windowP50 / plainP50;
  state.counters["ratio_p99"] = windowP99 / plainP99;
  state.counters["redraws"] = static_cast<double>(window.redraws() - redrawsBefore);
}

// The joystick pointer loop on a host's core loop, deflected every 50 ms
// (well within the watchdog's interval), the host's Accessibility
// permission flipping every 50 ms (a change the window redraws); records
// when each pointer move is posted.
class PointerLoop {
public:
  explicit PointerLoop(RunningHost &host) : host_(host) {}
  ~PointerLoop() {
    host_.runOnCore([this] {
      end_.reset();
      changes_.reset();
      input_.reset();
      controller_.reset();
      desktop_.reset();
    });
  }

  // `ended` is called on the core loop once `length` has passed.
  void start(std::chrono::milliseconds length, std::function<void()> ended) {
    host_.runOnCore([this, length, ended = std::move(ended)]() mutable {
      core::EventLoop &loop = *host_.loop;
      desktop_ = std::make_unique<platform::SimulatedDesktop>(loop);
      auto effects = clients::macJoystickEffects(*desktop_, *desktop_);
      auto post = effects.postPointerMotion;
      effects.postPointerMotion = [this, post](double dx, double dy) {
        if (recording_)
          ticks_.push_back(Clock::now());
        return post(dx, dy);
      };
      controller_ = std::make_unique<clients::MacJoystickController>(loop, effects, *desktop_, *desktop_, *desktop_,
                                                                      std::chrono::milliseconds(150));
      auto deflect = [this] {
        (void)controller_->handleRealtimeInput(
            domain::ControllerRealtimeInputPointerVector{domain::MacJoystickVector(1, 0)});
      };
      deflect();
      input_ = std::make_unique<core::Timer>(loop);
      input_->armRepeating(std::chrono::milliseconds(50), deflect);
      // Overview's Accessibility row changes every time.
      changes_ = std::make_unique<core::Timer>(loop);
      changes_->armRepeating(std::chrono::milliseconds(50), [this] {
        granted_ = !granted_;
        host_.server->setAccessibilityGranted(granted_);
      });
      end_ = std::make_unique<core::Timer>(loop);
      end_->arm(length, [this, ended = std::move(ended)] {
        recording_ = false;
        ended();
      });
    });
  }

  // Once ended.
  std::vector<double> intervals() const {
    std::vector<double> between;
    for (std::size_t i = 1; i < ticks_.size(); ++i)
      between.push_back(std::chrono::duration<double, std::milli>(ticks_[i] - ticks_[i - 1]).count());
    return between;
  }

private:
  RunningHost &host_;
  bool recording_ = true;
  bool granted_ = false;
  std::vector<Clock::time_point> ticks_;
  std::unique_ptr<platform::SimulatedDesktop> desktop_;
  std::unique_ptr<clients::MacJoystickController> controller_;
  std::unique_ptr<core::Timer> input_, changes_, end_;
};

// Both hosts' pointer loops run at once for 5 s, so that both meet the
// same load on a shared machine, while Qt runs the window.
void windowPointerLoopAgainstNoWindow(benchmark::State &state) {
  RunningHost withWindow;
  RunningHost withoutWindow;
  OpenWindow window(withWindow);
  state.SetLabel(QGuiApplication::platformName().toStdString());
  if (!window.ready() || !window.onOverview())
    return state.SkipWithError("the window did not open on Overview");
  std::vector<double> windowIntervals, plainIntervals;
  const int redrawsBefore = window.redraws();
  for (auto _ : state) {
    PointerLoop windowed(withWindow);
    PointerLoop windowless(withoutWindow);
    QEventLoop loop;
    int ended = 0;
    auto end = [&window, &loop, &ended] {
      window.qt().post([&loop, &ended] {
        if (++ended == 2)
          loop.quit();
      });
    };
    windowed.start(std::chrono::seconds(5), end);
    windowless.start(std::chrono::seconds(5), end);
    loop.exec();
    auto more = windowed.intervals();
    windowIntervals.insert(windowIntervals.end(), more.begin(), more.end());
    more = windowless.intervals();
    plainIntervals.insert(plainIntervals.end(), more.begin(), more.end());
  }
  if (!window.onOverview())
    return state.SkipWithError("the window left Overview");
  state.counters["ticks"] = static_cast<double>(windowIntervals.size());
  state.counters["window_median_ms"] = percentile(windowIntervals, 50);
  state.counters["window_p99_ms"] = percentile(windowIntervals, 99);
  state.counters["no_window_median_ms"] = percentile(plainIntervals, 50);
  state.counters["no_window_p99_ms"] = percentile(plainIntervals, 99);
  state.counters["redraws"] = static_cast<double>(window.redraws() - redrawsBefore);
  state.counters["snapshots"] = static_cast<double>(window.deliveries());
}

// A command's standard output and exit status.
struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult runCommand(const std::string &command) {
  CommandResult result;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe)
    return result;
  char buffer[512];
  while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe))
    result.output.append(buffer, got);
  result.status = pclose(pipe);
  return result;
}

// The processor time a running process has used so far, on all its
// threads, in seconds: the user and system times getrusage reports for a
// child once it has been waited for, read while it still runs.
double processorSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos)
    return -1;
  // After the name: the state (the 3rd field), ..., utime (14th), stime.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index)
    if (index >= 14)
      ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor time one thread has run so far, in seconds (to the
// nanosecond, which the process's times above are not).
double threadSeconds(pid_t pid, pid_t thread) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/schedstat");
  double nanoseconds = -1;
  file >> nanoseconds;
  return nanoseconds / 1e9;
}

// The program idle for 20 s: under `xvfb-run -a` with its window mapped on
// Overview, and at the same time without a display (no window), each in a
// home of its own on loopback, without DNS-SD.
void programIdleOnOverview(benchmark::State &state) {
  for (const char *tool : {"xvfb-run", "xwininfo"})
    if (runCommand(std::string("command -v ") + tool + " >/dev/null 2>&1").status != 0)
      return state.SkipWithError("xvfb-run and xwininfo are needed");
  vesk::testing::TemporaryDirectory windowHome, plainHome;
  // Says which display xvfb-run chose and which process the program is.
  const auto script = bench::writeAnnounceScript(windowHome.path());
  host::testing::ProgramProcess windowed({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x800x24", script.string(),
                                          vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind", "127.0.0.1",
                                          "--no-advertise", "--simulated-desktop"},
                                         windowHome.path());
  host::testing::ProgramProcess windowless({script.string(), vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind",
                                            "127.0.0.1", "--no-advertise", "--simulated-desktop"},
                                           plainHome.path());
  const std::string display = windowed.waitForLine("Display: ");
  const std::string authority = windowed.waitForLine("Authority: ");
  const std::string windowHost = windowed.waitForLine("Host: ");
  const std::string plainHost = windowless.waitForLine("Host: ");
  if (display.empty() || windowHost.empty() || plainHost.empty())
    return state.SkipWithError("the programs did not start");
  const pid_t windowPid = static_cast<pid_t>(std::stoi(windowHost));
  const pid_t plainPid = static_cast<pid_t>(std::stoi(plainHost));
  bench::ProgramEnd endsWindowed{windowPid};
  if (windowed.waitForLine("Listening on port ").empty() || windowless.waitForLine("Listening on port ").empty())
    return state.SkipWithError("a program is not listening");
  // X has no event for a process outside it: ask until the window is mapped.
  const std::string x = "DISPLAY=" + display + " XAUTHORITY='" + authority + "' ";
  bool mapped = false;
  for (auto bound = Clock::now() + std::chrono::seconds(30); !mapped && Clock::now() < bound;) {
    auto info = runCommand(x + "xwininfo -name 'VESK Nimbo Host' 2>/dev/null");
    mapped = info.status == 0 && info.output.find("IsViewable") != std::string::npos;
    if (!mapped)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!mapped)
    return state.SkipWithError("no window titled \"VESK Nimbo Host\" was mapped");
  // What follows the start (the first reads of the clients, the first
  // drawing) is not idle.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double windowUsed = 0, qtUsed = 0, plainUsed = 0, wall = 0;
  for (auto _ : state) {
    const double windowBefore = processorSeconds(windowPid), plainBefore = processorSeconds(plainPid);
    const double qtBefore = threadSeconds(windowPid, windowPid);
    if (windowBefore < 0 || plainBefore < 0 || qtBefore < 0)
      return state.SkipWithError("a program ended");
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    windowUsed += processorSeconds(windowPid) - windowBefore;
    qtUsed += threadSeconds(windowPid, windowPid) - qtBefore;
    plainUsed += processorSeconds(plainPid) - plainBefore;
    wall += std::chrono::duration<double>(Clock::now() - begin).count();
  }
  state.counters["window_cpu_percent_of_a_core"] = 100.0 * windowUsed / wall;
  // Of which Qt's main thread, the window's own.
  state.counters["window_qt_thread_cpu_percent"] = 100.0 * qtUsed / wall;
  state.counters["no_window_cpu_percent_of_a_core"] = 100.0 * plainUsed / wall;
  if (auto info = runCommand(x + "xwininfo -name 'VESK Nimbo Host' 2>/dev/null");
      info.output.find("IsViewable") == std::string::npos)
    state.SkipWithError("the window was closed");
  kill(windowPid, SIGTERM);
  windowed.waitForLine("Stopped.");
  endsWindowed.ended = true;
  // xvfb-run ends with the program (signal 0 only waits).
  windowed.stop(0);
  windowless.stop(SIGTERM);
}

} // namespace

BENCHMARK(windowPingAgainstNoWindow)->Iterations(1)->Repetitions(5)->UseRealTime();
BENCHMARK(windowPointerLoopAgainstNoWindow)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(programIdleOnOverview)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace vesk::bench::window_benchmarks

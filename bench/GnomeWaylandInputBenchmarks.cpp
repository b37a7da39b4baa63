// The joystick's pointer tick on a GNOME Wayland session: the running host
// program on the headless GNOME fixture (platform/testing/
// GnomeWaylandSession.h), paired with the controller tool, moves the
// pointer through the compositor's remote-desktop service; a Wayland
// window (weston-eventdemo, as large as the monitor) logs each motion it
// gets. Beside it, in the same run and on the same private bus, a bare
// client of the benchmark's own: one GDBus connection with a
// remote-desktop session of its own that makes the call the host makes
// (NotifyPointerMotionRelative) and nothing else.
//
// A sample is one push from rest: the joystick pushed (one realtime frame,
// 0.8 sideways) and let go as soon as the window logged a motion; the
// host's is timed from the frame handed to the controller tool to the
// motion's line, the bare client's from its call to its motion's line.
// Samples alternate, one of each, a pause after each so that motions of
// one never fall in the other's; each pushes towards the middle of the
// monitor, so the pointer stays on the window. Both are seen alike: a
// thread of the benchmark's own wakes on each line the logger writes
// (inotify) and notes when it read it. The first pushes are not counted:
// the host makes its remote-desktop session at the first input.
//
// The probe loaded into the program (ProgramProbe.cpp) notes the TLS read
// that returned the frame, which cuts the host's time into the controller
// tool's hop (the tool reads the line, encodes and sends the frame, and
// the host reads it) and the host's own part (the frame read to the
// motion seen).
//
// The program moves the pointer on a 16 ms tick that a push from rest
// starts, and its first motion comes one tick after the frame is read: of
// the host's time a whole tick is that wait, which the bare client, moving
// at once, does not have. The host's part beyond that first tick is
// reported beside the ratio, as what its own work and the remote-desktop
// call it makes cost.
//
// Reported: p50 and p95 of each, their ratio at both, the parts, and the
// one-minute load. Skipped, saying why, when mutter, XWayland or
// weston-eventdemo is missing.
//
// The second benchmark is a held joystick's distance on a compositor that
// answers late: the compositor is stopped (SIGSTOP) for 50 ms of every
// 65 ms while the joystick is held, as a loaded machine's compositor
// leaves a call unanswered for several ticks (the sum of the ticks a
// stop holds back stays within a late tick's reach, 42 points). The host's remote-desktop input
// (GnomeRemoteDesktopInput, in process, on its own bus connection) gets the
// joystick's motion of each 16 ms tick at 0.8 deflection for 1.5 s, as the
// controller's pointer loop posts it; the bare client sends the same
// motions on the same ticks without waiting for any answer. Each hold
// starts at the monitor's left edge, and its distance is how far the
// Wayland window saw the pointer go once the motions settled. Reported:
// each one's distance (mean of the holds), the host's as a ratio to the
// bare client's, the motions the window saw a second, and the one-minute
// load.
//
// On a session whose applications publish accessibility, two more, each
// beside a bare reference of its own in the same run:
// - Return into a named window: the GTK 4 window log in front (named by
//   its word, asked at each press), with 1 and with 10 such applications
//   on the bus; the host's Return from the frame handed to the controller
//   tool, the bare client's press and release from its first call, each to
//   the window log's line for the key (seen as the motions are);
// - a reading that names no window: 50 GTK 4 applications, 10 of them
//   stopped and silent past their 5 s, weston-eventdemo (which publishes
//   nothing) in front; the host's reader with its front-window program, in
//   process on a main executor the benchmark runs, against a bare GDBus
//   walk making the same calls, all at once, not waiting for the stopped
//   ones.
// Reported: each one's p50 and p95, their ratio at p50, and the load.

#include <benchmark/benchmark.h>

#include <gio/gio.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>

#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "bench/ProgramProbe.h"
#include "clients/mac/MacJoystickController.h"
#include "core/Executor.h"
#include "platform/dbus/DBusBuses.h"
#include "platform/frontwindow/AtspiFrontWindowReader.h"
#include "platform/frontwindow/FrontWindowRule.h"
#include "platform/input/GnomeRemoteDesktopInput.h"
#include "bench/VolumeStepSupport.h"
#include "platform/testing/GnomeWaylandSession.h"
#include "test_support/BuildPaths.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::bench::gnome_wayland_input_benchmarks {

namespace {

using Clock = std::chrono::steady_clock;
using platform::testing::GnomeWaylandSession;

constexpr int warmUpSamples = 5;
constexpr int samplesEach = 120;
// After each sample, so that the host's last ticks after the release (and
// the compositor's) are over before the next sample is timed.
constexpr auto settle = std::chrono::milliseconds(150);
constexpr auto seenBound = std::chrono::seconds(3);
// The bare client's step, about what the joystick at 0.8 moves in a tick.
constexpr double bareStep = 8;
constexpr double monitorMiddle = 640;
// The program's pointer tick.
constexpr double tickMicroseconds =
    std::chrono::duration<double, std::micro>(clients::MacJoystickController::tick).count();

std::int64_t nanoseconds(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}
double microseconds(std::int64_t nanos) { return static_cast<double>(nanos) / 1000.0; }

// The lines of a window's log that `pick` takes (with a value it reads of
// each: a motion's x), each with when this process read it: a thread woken
// by inotify on every write to the log.
class LineWatcher {
public:
  struct Seen {
    std::int64_t at;
    double x;
  };
  using Pick = std::function<std::optional<double>(std::string_view line)>;

  static std::unique_ptr<LineWatcher> start(const std::filesystem::path &output, Pick pick) {
    std::unique_ptr<LineWatcher> watcher(new LineWatcher());
    watcher->pick_ = std::move(pick);
    watcher->file_ = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
    watcher->notify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watcher->file_ < 0 || watcher->notify_ < 0 ||
        ::inotify_add_watch(watcher->notify_, output.c_str(), IN_MODIFY) < 0)
      return nullptr;
    watcher->thread_ = std::thread([raw = watcher.get()] { raw->run(); });
    return watcher;
  }

  ~LineWatcher() {
    stopping_ = true;
    if (thread_.joinable())
      thread_.join();
    if (file_ >= 0)
      ::close(file_);
    if (notify_ >= 0)
      ::close(notify_);
  }

  std::size_t count() const {
    std::lock_guard guard(lock_);
    return seen_.size();
  }

  // Where the pointer was last seen; the fixture leaves it at (100, 100).
  double lastX() const {
    std::lock_guard guard(lock_);
    return seen_.empty() ? 100 : seen_.back().x;
  }

  // The first motion after the first `before` ones, within `bound`.
  std::optional<Seen> waitBeyond(std::size_t before, std::chrono::milliseconds bound) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, bound, [&] { return seen_.size() > before; }))
      return std::nullopt;
    return seen_[before];
  }

private:
  LineWatcher() = default;

  void run() {
    std::string pending;
    char buffer[8192];
    while (!stopping_) {
      pollfd wait{notify_, POLLIN, 0};
      ::poll(&wait, 1, 50);
      char events[4096];
      while (::read(notify_, events, sizeof events) > 0) {
      }
      const auto now = nanoseconds(Clock::now());
      for (ssize_t got; (got = ::read(file_, buffer, sizeof buffer)) > 0;)
        pending.append(buffer, static_cast<std::size_t>(got));
      std::vector<Seen> lines;
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
        if (auto value = pick_(std::string_view(pending).substr(0, end)))
          lines.push_back(Seen{now, *value});
      if (!lines.empty()) {
        {
          std::lock_guard guard(lock_);
          seen_.insert(seen_.end(), lines.begin(), lines.end());
        }
        changed_.notify_all();
      }
    }
  }

  Pick pick_;
  int file_ = -1;
  int notify_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// The event logger's motions, by their x: "motion time: 1234, x:
// 640.000000, y: 400.000000".
std::optional<double> motionX(std::string_view line) {
  if (!line.starts_with("motion "))
    return std::nullopt;
  const auto at = line.find(", x: ");
  if (at == std::string_view::npos)
    return std::nullopt;
  return std::strtod(std::string(line.substr(at + 5)).c_str(), nullptr);
}

std::unique_ptr<LineWatcher> watchMotions(const std::filesystem::path &output) {
  return LineWatcher::start(output, motionX);
}

// The bare client: a connection to the session bus with a remote-desktop
// session of its own, started, making the call the host makes.
class BareRemoteDesktopClient {
public:
  static std::unique_ptr<BareRemoteDesktopClient> open(const std::string &busAddress) {
    std::unique_ptr<BareRemoteDesktopClient> client(new BareRemoteDesktopClient());
    client->connection_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!client->connection_)
      return nullptr;
    GVariant *made = client->call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                                  "CreateSession", nullptr, "(o)");
    if (!made)
      return nullptr;
    const gchar *path = nullptr;
    g_variant_get(made, "(&o)", &path);
    client->session_ = path;
    g_variant_unref(made);
    GVariant *started = client->call(client->session_.c_str(), sessionInterface, "Start", nullptr, nullptr);
    if (!started)
      return nullptr;
    g_variant_unref(started);
    return client;
  }

  ~BareRemoteDesktopClient() {
    // The compositor ends the session with the connection that made it.
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  // Sent without waiting for the answer, as fast as it is asked.
  void sendMoveBy(double dx) {
    g_dbus_connection_call(connection_, "org.gnome.Mutter.RemoteDesktop", session_.c_str(), sessionInterface,
                           "NotifyPointerMotionRelative", g_variant_new("(dd)", dx, 0.0), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, nullptr, nullptr);
  }

  // Return pressed and released, each once the compositor answered the one
  // before.
  bool pressReturn() {
    for (const gboolean down : {gboolean{TRUE}, gboolean{FALSE}}) {
      GVariant *reply = call(session_.c_str(), sessionInterface, "NotifyKeyboardKeysym",
                             g_variant_new("(ub)", 0xff0du, down), nullptr);
      if (!reply)
        return false;
      g_variant_unref(reply);
    }
    return true;
  }

  bool moveBy(double dx) {
    GVariant *reply = call(session_.c_str(), sessionInterface, "NotifyPointerMotionRelative",
                           g_variant_new("(dd)", dx, 0.0), nullptr);
    if (reply)
      g_variant_unref(reply);
    return reply != nullptr;
  }

private:
  static constexpr const char *sessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
  BareRemoteDesktopClient() = default;

  GVariant *call(const char *path, const char *interface, const char *member, GVariant *parameters,
                 const char *replyType) {
    return g_dbus_connection_call_sync(connection_, "org.gnome.Mutter.RemoteDesktop", path, interface, member,
                                       parameters, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, nullptr);
  }

  GDBusConnection *connection_ = nullptr;
  std::string session_;
};

struct Figures {
  std::vector<double> whole;
  // Host: the frame handed to the tool to the host's read of it, and that
  // read to the motion seen; bare: the call to its reply.
  std::vector<double> firstPart;
  std::vector<double> secondPart;
  int unseen = 0;
};

void BM_JoystickTickOnGnomeWaylandAgainstABareRemoteDesktopClient(benchmark::State &state) {
  auto session = GnomeWaylandSession::start();
  if (!session) {
    state.SkipWithError(("no GNOME Wayland session: " + session.error().message).c_str());
    return;
  }
  auto logger = (*session)->startEventLogger();
  if (!logger) {
    state.SkipWithError(("no event logger on the GNOME session: " + logger.error().message).c_str());
    return;
  }
  auto watcher = watchMotions((*logger)->outputPath());
  auto bare = BareRemoteDesktopClient::open((*session)->bus().address());
  if (!watcher || !bare) {
    state.SkipWithError("cannot watch the event logger's motions, or open the bare client's remote-desktop session");
    return;
  }
  vesk::testing::TemporaryDirectory home;
  probe::ProbeFile probeFile(home.path());
  if (!probeFile.ready()) {
    state.SkipWithError("cannot make the probe's file");
    return;
  }
  auto environment = (*session)->displayVariables();
  environment.insert(environment.end(),
                     {std::string("LD_PRELOAD=") + vesk::testing::buildPath("VESK_PROGRAM_PROBE"),
                      probeFile.fileVariable(), std::string(probe::markVariableName) + "=mac.joystick.pointer",
                      // A sanitized program accepts the probe before its runtime.
                      "ASAN_OPTIONS=verify_asan_link_order=0"});
  host::testing::LinuxDesktopHost host(
      home.path(), {.sessionBusAddress = (*session)->bus().address(), .environment = environment});
  if (!host.pair("bench-wayland", "Bench Phone")) {
    state.SkipWithError("the program did not start or pair on the GNOME session");
    return;
  }

  domain::ClientInteraction release;
  release.type = domain::ClientInteractionType::joystickRelease;
  Figures hostFigures, bareFigures;
  for (auto _ : state) {
    for (int sample = 0; sample < warmUpSamples + samplesEach; ++sample) {
      const bool counted = sample >= warmUpSamples;
      const double direction = watcher->lastX() < monitorMiddle ? 1 : -1;

      // The host's push, from rest.
      domain::ClientInteraction push;
      push.type = domain::ClientInteractionType::joystickMove;
      push.x = 0.8 * direction;
      push.y = 0;
      std::size_t before = watcher->count();
      const std::uint64_t notedBefore = probeFile.count();
      const auto sent = nanoseconds(Clock::now());
      host.sendMacRealtime("mac.joystick.pointer", push);
      auto seen = watcher->waitBeyond(before, seenBound);
      host.sendMacRealtime("mac.joystick.pointer", release);
      if (counted) {
        if (!seen)
          ++hostFigures.unseen;
        else {
          std::optional<std::int64_t> read;
          for (const auto &noted : probeFile.records(notedBefore))
            if (noted.kind == probe::Kind::markedRead && noted.at >= sent) {
              read = noted.at;
              break;
            }
          hostFigures.whole.push_back(microseconds(seen->at - sent));
          if (read && *read <= seen->at) {
            hostFigures.firstPart.push_back(microseconds(*read - sent));
            hostFigures.secondPart.push_back(microseconds(seen->at - *read));
          }
        }
      }
      std::this_thread::sleep_for(settle);

      // The bare client's call, the same way.
      before = watcher->count();
      const auto called = nanoseconds(Clock::now());
      const bool answered = bare->moveBy(bareStep * (watcher->lastX() < monitorMiddle ? 1 : -1));
      const auto returned = nanoseconds(Clock::now());
      seen = watcher->waitBeyond(before, seenBound);
      if (counted) {
        if (!seen || !answered)
          ++bareFigures.unseen;
        else {
          bareFigures.whole.push_back(microseconds(seen->at - called));
          bareFigures.firstPart.push_back(microseconds(returned - called));
        }
      }
      std::this_thread::sleep_for(settle);
    }
  }
  const bool quit = host.quit();
  if (!quit || hostFigures.whole.empty() || bareFigures.whole.empty()) {
    state.SkipWithError("the program did not stop cleanly, or no motion of the program or the bare client was seen");
    return;
  }
  using bench::volumeStepPercentile;
  const double hostP50 = volumeStepPercentile(hostFigures.whole, 0.5);
  const double hostP95 = volumeStepPercentile(hostFigures.whole, 0.95);
  const double bareP50 = volumeStepPercentile(bareFigures.whole, 0.5);
  const double bareP95 = volumeStepPercentile(bareFigures.whole, 0.95);
  state.counters["host_p50_us"] = hostP50;
  state.counters["host_p95_us"] = hostP95;
  state.counters["bare_p50_us"] = bareP50;
  state.counters["bare_p95_us"] = bareP95;
  state.counters["ratio_p50"] = hostP50 / std::max(bareP50, 1e-9);
  state.counters["ratio_p95"] = hostP95 / std::max(bareP95, 1e-9);
  state.counters["host_sent_to_read_p50_us"] = volumeStepPercentile(hostFigures.firstPart, 0.5);
  state.counters["host_read_to_seen_p50_us"] = volumeStepPercentile(hostFigures.secondPart, 0.5);
  state.counters["host_read_to_seen_p95_us"] = volumeStepPercentile(hostFigures.secondPart, 0.95);
  state.counters["host_read_to_seen_beyond_first_tick_p50_us"] =
      volumeStepPercentile(hostFigures.secondPart, 0.5) - tickMicroseconds;
  state.counters["bare_call_to_reply_p50_us"] = volumeStepPercentile(bareFigures.firstPart, 0.5);
  state.counters["host_samples"] = static_cast<double>(hostFigures.whole.size());
  state.counters["bare_samples"] = static_cast<double>(bareFigures.whole.size());
  state.counters["host_unseen"] = hostFigures.unseen;
  state.counters["bare_unseen"] = bareFigures.unseen;
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1)
    state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_JoystickTickOnGnomeWaylandAgainstABareRemoteDesktopClient)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Stops and continues the compositor on a duty cycle while it lives, so
// that it answers late; continued when it goes.
class CompositorStalls {
public:
  CompositorStalls(pid_t compositor, std::chrono::milliseconds stopped, std::chrono::milliseconds running)
      : thread_([this, compositor, stopped, running] {
          while (!ending_) {
            ::kill(compositor, SIGSTOP);
            std::this_thread::sleep_for(stopped);
            ::kill(compositor, SIGCONT);
            std::this_thread::sleep_for(running);
          }
        }) {}
  ~CompositorStalls() {
    ending_ = true;
    thread_.join();
  }
  CompositorStalls(const CompositorStalls &) = delete;
  CompositorStalls &operator=(const CompositorStalls &) = delete;

private:
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

constexpr int distanceHolds = 3;
constexpr auto holdFor = std::chrono::milliseconds(1'500);
constexpr auto compositorStopped = std::chrono::milliseconds(50);
constexpr auto compositorRunning = std::chrono::milliseconds(15);
// Quiet this long after a hold: its motions have settled.
constexpr auto settledAfter = std::chrono::milliseconds(500);

// Waits until the window saw no motion for `settledAfter` (at most a few
// seconds), and answers where the pointer was last seen.
double settledX(LineWatcher &watcher) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto before = watcher.count();
    if (!watcher.waitBeyond(before, std::chrono::duration_cast<std::chrono::milliseconds>(settledAfter)) ||
        Clock::now() > until)
      return watcher.lastX();
  }
}

void BM_HeldJoystickDistanceOnALateGnomeAgainstABareRemoteDesktopClient(benchmark::State &state) {
  using clients::MacJoystickController;
  auto session = GnomeWaylandSession::start();
  if (!session) {
    state.SkipWithError(("no GNOME Wayland session: " + session.error().message).c_str());
    return;
  }
  auto logger = (*session)->startEventLogger();
  if (!logger) {
    state.SkipWithError(("no event logger on the GNOME session: " + logger.error().message).c_str());
    return;
  }
  auto watcher = watchMotions((*logger)->outputPath());
  auto bare = BareRemoteDesktopClient::open((*session)->bus().address());
  platform::DBusBusAddresses addresses;
  addresses.session = (*session)->bus().address();
  core::ManualExecutor main;
  auto input = platform::GnomeRemoteDesktopInput::open(platform::DBusBuses::open(addresses), main);
  if (!watcher || !bare || !input) {
    state.SkipWithError("cannot watch the event logger's motions, or open a remote-desktop session");
    return;
  }
  // The joystick's motion of one tick at 0.8 deflection.
  const double step = MacJoystickController::pointerSpeed * std::pow(0.8, MacJoystickController::pointerExponent) *
                      std::chrono::duration<double>(MacJoystickController::tick).count();
  const auto ticks = static_cast<int>(holdFor / MacJoystickController::tick);
  auto hostMove = [&](double dx) {
    if (auto motion = input->createPointerMotionEvent(std::nullopt, dx, 0))
      input->postToSystem(*motion);
  };
  // The host's session made and warmed up before the first hold.
  hostMove(-5000);
  settledX(*watcher);

  struct Hold {
    double distance = 0;
    double motionsPerSecond = 0;
  };
  auto hold = [&](const std::function<void(double)> &move) {
    move(-5000);
    const double from = settledX(*watcher);
    const auto seenBefore = watcher->count();
    const auto start = Clock::now();
    {
      CompositorStalls stalls((*session)->compositorPid(), compositorStopped, compositorRunning);
      for (int tick = 1; tick <= ticks; ++tick) {
        move(step);
        std::this_thread::sleep_until(start + tick * MacJoystickController::tick);
      }
    }
    const double to = settledX(*watcher);
    const double seconds = std::chrono::duration<double>(Clock::now() - start - settledAfter).count();
    return Hold{to - from, static_cast<double>(watcher->count() - seenBefore) / std::max(seconds, 1e-9)};
  };
  std::vector<Hold> hostHolds, bareHolds;
  for (auto _ : state) {
    for (int round = 0; round < distanceHolds; ++round) {
      hostHolds.push_back(hold(hostMove));
      bareHolds.push_back(hold([&](double dx) {
        if (dx < -1000)
          bare->moveBy(dx);
        else
          bare->sendMoveBy(dx);
      }));
    }
  }
  auto mean = [](const std::vector<Hold> &holds, double Hold::*field) {
    double sum = 0;
    for (const auto &one : holds)
      sum += one.*field;
    return holds.empty() ? 0 : sum / static_cast<double>(holds.size());
  };
  const double hostDistance = mean(hostHolds, &Hold::distance);
  const double bareDistance = mean(bareHolds, &Hold::distance);
  state.counters["frames_distance_px"] = step * ticks;
  state.counters["host_distance_px"] = hostDistance;
  state.counters["bare_distance_px"] = bareDistance;
  state.counters["ratio_distance"] = hostDistance / std::max(bareDistance, 1e-9);
  state.counters["host_motions_per_s"] = mean(hostHolds, &Hold::motionsPerSecond);
  state.counters["bare_motions_per_s"] = mean(bareHolds, &Hold::motionsPerSecond);
  state.counters["holds_each"] = static_cast<double>(hostHolds.size());
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1)
    state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_HeldJoystickDistanceOnALateGnomeAgainstABareRemoteDesktopClient)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- The window in front on a session whose applications publish
// accessibility ----

constexpr int returnSamples = 60;
constexpr int readingSamples = 120;
constexpr int readingWarmUp = 5;

// The host's times and the bare reference's, in microseconds: each one's
// p50 and p95, their ratio at p50, and the one-minute load.
void reportAgainstBare(benchmark::State &state, const std::vector<double> &host, const std::vector<double> &bare) {
  using bench::volumeStepPercentile;
  const double hostP50 = volumeStepPercentile(host, 0.5);
  const double bareP50 = volumeStepPercentile(bare, 0.5);
  state.counters["host_p50_us"] = hostP50;
  state.counters["host_p95_us"] = volumeStepPercentile(host, 0.95);
  state.counters["bare_p50_us"] = bareP50;
  state.counters["bare_p95_us"] = volumeStepPercentile(bare, 0.95);
  state.counters["ratio_p50"] = hostP50 / std::max(bareP50, 1e-9);
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1)
    state.counters["load_1min"] = load[0];
}

// The window log's Return, as it logs a key pressed in it.
std::optional<double> returnLogged(std::string_view line) {
  return line == "key window 1 Return" ? std::optional<double>(0) : std::nullopt;
}

// A GNOME session whose applications publish accessibility, with
// `entries` GTK 4 text entries on it; none, the benchmark skipped saying
// why.
struct AccessibleSession {
  std::unique_ptr<GnomeWaylandSession> session;
  std::vector<std::unique_ptr<platform::testing::SessionProgram>> entries;
};
std::optional<AccessibleSession> startAccessibleSession(benchmark::State &state, int entries) {
  auto session = GnomeWaylandSession::start({.keyboard = true, .accessibilityBus = true});
  if (!session) {
    state.SkipWithError(("no GNOME Wayland session: " + session.error().message).c_str());
    return std::nullopt;
  }
  AccessibleSession made{std::move(*session), {}};
  for (int index = 0; index < entries; ++index) {
    auto entry = made.session->startTextEntry();
    if (!entry) {
      state.SkipWithError(("no GTK 4 window on the GNOME session: " + entry.error().message).c_str());
      return std::nullopt;
    }
    made.entries.push_back(std::move(*entry));
  }
  return made;
}

void BM_GnomeReturnIntoANamedWindowAgainstABareRemoteDesktopClient(benchmark::State &state) {
  const auto applications = static_cast<int>(state.range(0));
  // The others behind, the window log in front.
  auto started = startAccessibleSession(state, applications - 1);
  if (!started)
    return;
  auto &session = started->session;
  auto windowLog = session->startWindowLog();
  if (!windowLog) {
    state.SkipWithError(("no window log on the GNOME session: " + windowLog.error().message).c_str());
    return;
  }
  auto watcher = LineWatcher::start((*windowLog)->outputPath(), returnLogged);
  auto bare = BareRemoteDesktopClient::open(session->bus().address());
  if (!watcher || !bare) {
    state.SkipWithError("cannot watch the window log's keys, or open the bare client's remote-desktop session");
    return;
  }
  vesk::testing::TemporaryDirectory home;
  host::testing::LinuxDesktopHost host(home.path(), {.sessionBusAddress = session->bus().address(),
                                                     .environment = session->displayVariables()});
  if (!host.pair("bench-wayland", "Bench Phone")) {
    state.SkipWithError("the program did not start or pair on the GNOME session");
    return;
  }
  // The program's session and its front-window program are made by the
  // first press, which is not counted.
  auto answered = [&] {
    const auto result = host.sendMacAction("mac.return");
    return result && result->success && result->detail && result->detail->starts_with("Return sent to ") &&
           *result->detail != "Return sent to the window in front";
  };
  if (!answered()) {
    state.SkipWithError("the program's Return did not name the window log");
    return;
  }
  std::vector<double> hostTimes, bareTimes;
  int unseen = 0;
  int unnamed = 0;
  for (auto _ : state) {
    for (int sample = 0; sample < returnSamples; ++sample) {
      auto before = watcher->count();
      auto sent = nanoseconds(Clock::now());
      if (!answered())
        ++unnamed;
      auto seen = watcher->waitBeyond(before, seenBound);
      if (seen)
        hostTimes.push_back(microseconds(seen->at - sent));
      else
        ++unseen;
      std::this_thread::sleep_for(settle);

      before = watcher->count();
      sent = nanoseconds(Clock::now());
      const bool taken = bare->pressReturn();
      seen = watcher->waitBeyond(before, seenBound);
      if (seen && taken)
        bareTimes.push_back(microseconds(seen->at - sent));
      else
        ++unseen;
      std::this_thread::sleep_for(settle);
    }
  }
  if (!host.quit() || hostTimes.empty() || bareTimes.empty()) {
    state.SkipWithError("the program did not stop cleanly, or no Return of the program or the bare client was seen");
    return;
  }
  reportAgainstBare(state, hostTimes, bareTimes);
  state.counters["applications"] = applications;
  state.counters["host_unnamed"] = unnamed;
  state.counters["unseen"] = unseen;
}
BENCHMARK(BM_GnomeReturnIntoANamedWindowAgainstABareRemoteDesktopClient)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The bare walk: a connection to the accessibility bus of its own, which
// asks the registry for its applications and then each of them at once
// for its windows, and each window for its states, as the front-window
// program's walk does; on a main context of its own, iterated by the
// benchmark's thread.
class BareAccessibilityWalk {
public:
  static std::unique_ptr<BareAccessibilityWalk> open(const std::string &address) {
    std::unique_ptr<BareAccessibilityWalk> walk(new BareAccessibilityWalk());
    walk->context_ = g_main_context_new();
    g_main_context_push_thread_default(walk->context_);
    walk->bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_main_context_pop_thread_default(walk->context_);
    return walk->bus_ ? std::move(walk) : nullptr;
  }
  ~BareAccessibilityWalk() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    // Late answers to the stopped applications' calls are dropped.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  // The registry's applications (their connections), by process.
  std::map<pid_t, std::string> applications() {
    std::map<pid_t, std::string> found;
    for (const auto &[owner, root] : children("org.a11y.atspi.Registry", rootPath)) {
      GVariant *reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                    g_variant_new("(s)", owner.c_str()), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, nullptr);
      if (!reply)
        continue;
      guint32 process = 0;
      g_variant_get(reply, "(u)", &process);
      g_variant_unref(reply);
      found[static_cast<pid_t>(process)] = owner;
    }
    return found;
  }

  // One walk, waiting for every application but those `notAwaited`: how
  // many windows' states came; none where it did not end within `bound`.
  std::optional<int> walk(const std::set<std::string> &notAwaited, std::chrono::milliseconds bound) {
    g_main_context_push_thread_default(context_);
    auto state = std::make_shared<Walk>();
    call("org.a11y.atspi.Registry", rootPath, "GetChildren", "(a(so))", [this, state, notAwaited](GVariant *reply) {
      state->listed = true;
      if (!reply)
        return;
      for (const auto &child : childrenOf(reply)) {
        const std::string &owner = child.first;
        const std::string &root = child.second;
        const bool awaited = !notAwaited.contains(owner);
        state->owed += awaited;
        call(owner, root, "GetChildren", "(a(so))", [this, state, owner, awaited](GVariant *windows) {
          if (windows)
            for (const auto &[unused, window] : childrenOf(windows)) {
              state->owed += awaited;
              call(owner, window, "GetState", "(au)", [state, awaited](GVariant *states) {
                if (states)
                  ++state->found;
                state->owed -= awaited;
              });
            }
          state->owed -= awaited;
        });
      }
    });
    const auto until = Clock::now() + bound;
    while ((!state->listed || state->owed > 0) && Clock::now() < until)
      g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
    if (!state->listed || state->owed > 0)
      return std::nullopt;
    return state->found;
  }

private:
  static constexpr const char *rootPath = "/org/a11y/atspi/accessible/root";
  struct Walk {
    bool listed = false;
    int owed = 0;
    int found = 0;
  };
  using Then = std::function<void(GVariant *reply)>;
  BareAccessibilityWalk() = default;

  void call(const std::string &owner, const std::string &path, const char *method, const char *replyType,
            Then then) {
    g_dbus_connection_call(
        bus_, owner.c_str(), path.c_str(), "org.a11y.atspi.Accessible", method, nullptr, G_VARIANT_TYPE(replyType),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 250, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          std::unique_ptr<Then> told(static_cast<Then *>(data));
          GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          (*told)(reply);
          if (reply)
            g_variant_unref(reply);
        },
        new Then(std::move(then)));
  }

  std::vector<std::pair<std::string, std::string>> children(const char *owner, const char *path) {
    GVariant *reply = g_dbus_connection_call_sync(bus_, owner, path, "org.a11y.atspi.Accessible", "GetChildren",
                                                  nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE,
                                                  5'000, nullptr, nullptr);
    if (!reply)
      return {};
    auto found = childrenOf(reply);
    g_variant_unref(reply);
    return found;
  }

  static std::vector<std::pair<std::string, std::string>> childrenOf(GVariant *reply) {
    std::vector<std::pair<std::string, std::string>> found;
    GVariantIter *children = nullptr;
    g_variant_get(reply, "(a(so))", &children);
    const gchar *name = nullptr;
    const gchar *path = nullptr;
    while (g_variant_iter_loop(children, "(&s&o)", &name, &path))
      found.emplace_back(name, path);
    g_variant_iter_free(children);
    return found;
  }

  GMainContext *context_ = nullptr;
  GDBusConnection *bus_ = nullptr;
};

constexpr int readingApplications = 50;
constexpr int readingStopped = 10;

void BM_GnomeReadingWithNothingNamedAmongStoppedApplicationsAgainstABareWalk(benchmark::State &state) {
  auto started = startAccessibleSession(state, readingApplications);
  if (!started)
    return;
  auto &session = started->session;
  auto &entries = started->entries;
  // In front, a window that publishes nothing.
  auto logger = session->startEventLogger();
  auto address = session->accessibilityBusAddress();
  auto options = session->frontWindowReaderOptions();
  if (!logger || !address || !options) {
    state.SkipWithError("no event logger, or no accessibility bus, on the GNOME session");
    return;
  }
  auto bare = BareAccessibilityWalk::open(*address);
  if (!bare) {
    state.SkipWithError("cannot reach the accessibility bus");
    return;
  }
  const auto owners = bare->applications();
  std::set<std::string> stoppedOwners;
  struct Resumed {
    std::vector<pid_t> stopped;
    ~Resumed() {
      for (pid_t pid : stopped)
        ::kill(pid, SIGCONT);
    }
  } resumed;
  for (int index = 0; index < readingStopped; ++index) {
    const pid_t pid = entries[static_cast<std::size_t>(index)]->pid();
    ::kill(pid, SIGSTOP);
    resumed.stopped.push_back(pid);
    if (auto owner = owners.find(pid); owner != owners.end())
      stoppedOwners.insert(owner->second);
  }
  if (stoppedOwners.size() != static_cast<std::size_t>(readingStopped)) {
    state.SkipWithError("the stopped applications are not all on the accessibility bus");
    return;
  }

  // The host's reader with its program, on a main executor the benchmark
  // runs: its bounds and the silences' are on that executor's clock, moved
  // past the stopped ones' 5 s once they did not answer.
  core::ManualExecutor main;
  platform::AtspiFrontWindowReader reader(main, std::move(*options));
  auto read = [&]() -> std::optional<platform::FrontWindowRead> {
    std::optional<platform::FrontWindowRead> answer;
    reader.read([&](const platform::FrontWindowRead &made) { answer = made; });
    const auto until = Clock::now() + seenBound;
    while (!answer && Clock::now() < until) {
      main.runUntilIdle();
      if (!answer)
        std::this_thread::yield();
    }
    return answer;
  };
  for (int warming = 0; warming < readingWarmUp; ++warming)
    read();
  main.advance(platform::FrontWindowRule::silenceBound);
  auto first = read();
  if (!first || !*first || first->value()) {
    state.SkipWithError("the reading did not answer that no window is named");
    return;
  }

  std::vector<double> hostTimes, bareTimes;
  int failed = 0;
  for (auto _ : state) {
    for (int sample = 0; sample < readingSamples; ++sample) {
      auto began = Clock::now();
      auto made = read();
      if (made && *made && !made->value())
        hostTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
      else
        ++failed;
      began = Clock::now();
      if (bare->walk(stoppedOwners, seenBound))
        bareTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
      else
        ++failed;
    }
  }
  if (hostTimes.empty() || bareTimes.empty()) {
    state.SkipWithError("no reading of the program's, or no bare walk, ended");
    return;
  }
  reportAgainstBare(state, hostTimes, bareTimes);
  state.counters["applications"] = readingApplications;
  state.counters["stopped"] = readingStopped;
  state.counters["failed"] = failed;
}
BENCHMARK(BM_GnomeReadingWithNothingNamedAmongStoppedApplicationsAgainstABareWalk)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vesk::bench::gnome_wayland_input_benchmarks

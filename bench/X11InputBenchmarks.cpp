// One joystick pointer tick's road through the platform, as the joystick
// takes it (its pointer read and its move, through InputInjector), on the
// simulated desktop and on a private Xvfb, in one run. On X the tick is
// timed twice: until the caller has its answer (what the core loop pays)
// and until the connection's thread has flushed the XTest request to the
// server, and X's pointer read is timed alone. It reports the median and the
// 99th percentile of each, and the ratios of X's to the simulated desktop's
// (whose tick never leaves memory, so these ratios measure the platform
// road alone, not a tick from the frame's arrival).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "automation/InputInjector.h"
#include "platform/desktop/SimulatedProcesses.h"
#include "platform/input/SimulatedInputEvents.h"
#include "platform/input/X11InputEvents.h"
#include "platform/testing/XvfbDisplay.h"

namespace platform = vesk::platform;
using vesk::automation::InputInjector;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ticks = 5000;

double x11TickPercentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// One tick: read the pointer, move it a pixel right or left.
bool tick(platform::InputEventService &events, int index) {
  auto location = InputInjector::currentPointerLocation(events);
  if (!location)
    return false;
  return InputInjector::postPointerMove(events, location->x + (index % 2 == 0 ? 1 : -1), location->y);
}

void BM_JoystickTickSimulatedAndX11(benchmark::State &state) {
  auto display = platform::testing::XvfbDisplay::start({.windowManager = false, .dockHeight = 0});
  if (!display) {
    state.SkipWithError(display.error().message.c_str());
    return;
  }
  auto connection = platform::XcbConnection::open((*display)->displayName());
  if (!connection) {
    state.SkipWithError(connection.error().c_str());
    return;
  }
  auto x11 = platform::X11InputEvents::start(platform::X11Monitors::start(*connection));
  platform::SimulatedProcesses processes;
  platform::SimulatedInputEvents simulated(processes);

  std::vector<double> simulatedTimes, x11CallerTimes, x11FlushedTimes, readTimes;
  for (auto _ : state) {
    for (int index = 0; index < ticks; ++index) {
      auto start = Clock::now();
      benchmark::DoNotOptimize(tick(simulated, index));
      simulatedTimes.push_back(microseconds(Clock::now() - start));

      std::atomic<bool> flushed = false;
      start = Clock::now();
      benchmark::DoNotOptimize(tick(*x11, index));
      const auto answered = Clock::now();
      // Behind the move in the connection's queue: runs once the move is
      // written, and flushes it.
      (*connection)->post([&flushed](xcb_connection_t &raw) {
        xcb_flush(&raw);
        flushed.store(true, std::memory_order_release);
      });
      while (!flushed.load(std::memory_order_acquire)) {
      }
      x11CallerTimes.push_back(microseconds(answered - start));
      {
        auto readStart = Clock::now();
        benchmark::DoNotOptimize(InputInjector::currentPointerLocation(*x11));
        readTimes.push_back(microseconds(Clock::now() - readStart));
      }
      x11FlushedTimes.push_back(microseconds(Clock::now() - start));
    }
  }
  const double simulatedMedian = x11TickPercentile(simulatedTimes, 0.5);
  const double simulatedP99 = x11TickPercentile(simulatedTimes, 0.99);
  state.counters["x11_pointer_read_p50_us"] = x11TickPercentile(readTimes, 0.5);
  state.counters["simulated_p50_us"] = simulatedMedian;
  state.counters["simulated_p99_us"] = simulatedP99;
  state.counters["x11_caller_p50_us"] = x11TickPercentile(x11CallerTimes, 0.5);
  state.counters["x11_caller_p99_us"] = x11TickPercentile(x11CallerTimes, 0.99);
  state.counters["x11_flushed_p50_us"] = x11TickPercentile(x11FlushedTimes, 0.5);
  state.counters["x11_flushed_p99_us"] = x11TickPercentile(x11FlushedTimes, 0.99);
  state.counters["caller_ratio_p50"] = x11TickPercentile(x11CallerTimes, 0.5) / simulatedMedian;
  state.counters["caller_ratio_p99"] = x11TickPercentile(x11CallerTimes, 0.99) / simulatedP99;
  state.counters["flushed_ratio_p50"] = x11TickPercentile(x11FlushedTimes, 0.5) / simulatedMedian;
  state.counters["flushed_ratio_p99"] = x11TickPercentile(x11FlushedTimes, 0.99) / simulatedP99;
}
BENCHMARK(BM_JoystickTickSimulatedAndX11)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

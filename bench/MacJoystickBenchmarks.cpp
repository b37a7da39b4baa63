// The joystick's pointer loop on the real main executor's event loop for
// 2 s, while another job of that executor takes 3 ms every 20 ms, as a busy host's
// handlers would. It reports the intervals between the loop's ticks (its
// posted moves): the median and the 99th percentile, whose goal is at most
// 24 ms for a 16 ms tick.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "clients/mac/MacJoystickController.h"
#include "core/EventLoop.h"
#include "core/Timer.h"
#include "platform/simulated/SimulatedDesktop.h"

namespace vesk::bench::mac_joystick_benchmarks {

using vesk::clients::MacJoystickController;
using vesk::clients::macJoystickEffects;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> values, double fraction) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_PointerLoopTicksBesideABusyMainThread(benchmark::State &state) {
  std::vector<double> intervals;
  for (auto _ : state) {
    core::EventLoop loop;
    platform::SimulatedDesktop desktop{loop};
    std::vector<Clock::time_point> ticks;
    auto effects = macJoystickEffects(desktop, desktop);
    auto post = effects.postPointerMotion;
    effects.postPointerMotion = [&ticks, post](double dx, double dy) {
      ticks.push_back(Clock::now());
      return post(dx, dy);
    };
    MacJoystickController controller(loop, effects, desktop, desktop, desktop,
                                      std::chrono::milliseconds(150));

    // The controller's input arrives well within the watchdog's interval.
    core::Timer input(loop);
    auto deflect = [&controller] {
      (void)controller.handleRealtimeInput(
          domain::ControllerRealtimeInputPointerVector{domain::MacJoystickVector(1, 0)});
    };
    deflect();
    input.armRepeating(std::chrono::milliseconds(50), deflect);

    core::Timer busy(loop);
    busy.armRepeating(std::chrono::milliseconds(20), [] {
      auto until = Clock::now() + std::chrono::milliseconds(3);
      while (Clock::now() < until) {
      }
    });
    core::Timer end(loop);
    end.arm(std::chrono::seconds(2), [&loop] { loop.stop(); });
    loop.run();

    for (std::size_t i = 1; i < ticks.size(); ++i)
      intervals.push_back(std::chrono::duration<double, std::milli>(ticks[i] - ticks[i - 1]).count());
  }
  state.counters["ticks"] = static_cast<double>(intervals.size());
  state.counters["median_ms"] = percentile(intervals, 0.5);
  state.counters["p99_ms"] = percentile(intervals, 0.99);
}
BENCHMARK(BM_PointerLoopTicksBesideABusyMainThread)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vesk::bench::mac_joystick_benchmarks

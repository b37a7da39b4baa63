// One volume step of the dial, from the frame's arrival to the
// acknowledgement of the change: the frame decoded, the Mac volume control's
// step posted as the volume key, and the desktop's answer. On the simulated
// desktop the change is made in memory when the key is posted; on this
// computer's desktop it is acknowledged once the sound server (a private
// pulseaudio) has answered the write. One run measures both; it reports
// the median and the 99th percentile of each, and the ratio of the sound
// server's median to the simulated desktop's (goal: at most 3). On the
// sound server the step is also timed until the volume control has its
// answer (the write queued), which is all the core loop waits for. The
// same run also times a bare libpulse client setting the sink's volume and
// waiting for the answer on its own thread, with nothing of the host's in
// between: the floor the server itself sets ("raw_client").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/volume.h>

#include "automation/InputInjector.h"
#include "automation/SystemAudioService.h"
#include "clients/mac/SystemVolumeController.h"
#include "core/EventLoop.h"
#include "core/Executor.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/desktop/SimulatedDesktop.h"
#include "platform/testing/PulseAudioServer.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"

namespace core = vesk::core;
namespace domain = vesk::domain;
namespace platform = vesk::platform;
namespace wire = vesk::wire;
using vesk::automation::InputInjector;
using vesk::automation::SystemAudioService;
using vesk::clients::SystemVolumeController;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int volumeSteps = 2000;

double volumeStepPercentile(std::vector<double> values, double fraction) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The controller's frame of one dial turn by `delta`.
wire::FrameBytes dialFrame(std::int64_t delta) {
  domain::ClientAction action;
  action.clientID = domain::ClientID::mac();
  action.behaviorID = "mac.systemVolume";
  action.interaction.type = domain::ClientInteractionType::dial;
  action.interaction.delta = delta;
  wire::ControllerWireEnvelope envelope;
  envelope.protocolMajor = 34;
  envelope.protocolMinor = 34;
  envelope.messageID = core::Uuid::random();
  envelope.payload = wire::ControllerWirePayload::ClientAction{action};
  return wire::ControllerFrameCodec::encode(envelope).value();
}

struct StepTimes {
  // Until the control has its answer: what the core loop pays.
  std::vector<double> answered;
  // Until `acknowledged` has returned.
  std::vector<double> acknowledged;
};

// Steps up and down in turn from half volume; each step's times, in
// microseconds, from the frame's bytes.
StepTimes timeSteps(platform::AudioOutput &output, platform::InputEventService &input,
                    const std::function<void()> &acknowledged) {
  SystemAudioService audio(output);
  SystemVolumeController volume(
      audio, [] { return true; }, [&input](std::int32_t key) { return InputInjector::sendMediaKey(input, key); });
  const wire::FrameBytes frames[] = {dialFrame(1), dialFrame(-1)};
  StepTimes times;
  times.answered.reserve(volumeSteps);
  times.acknowledged.reserve(volumeSteps);
  for (int step = 0; step < volumeSteps; ++step) {
    wire::FrameBytes arrived = frames[step % 2];
    const auto start = Clock::now();
    auto envelopes = wire::ControllerFrameCodec::decodeFrames(arrived);
    if (!envelopes || envelopes->size() != 1)
      return {};
    const auto *turn = envelopes->front().payload.get<wire::ControllerWirePayload::ClientAction>();
    if (!turn || !volume.changeVolume(turn->body.interaction.delta.value_or(0)))
      return {};
    const auto answered = Clock::now();
    acknowledged();
    times.answered.push_back(std::chrono::duration<double, std::micro>(answered - start).count());
    times.acknowledged.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return times;
}

// The sink's volume set up and down in turn by a sixteenth from half, each
// write's round trip in microseconds: a plain libpulse main loop on this
// thread, run until the server's answer. Empty when the server cannot be
// reached.
std::vector<double> timeRawClientSteps(const std::string &server, const char *sinkName) {
  pa_mainloop *loop = pa_mainloop_new();
  pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "volume step floor");
  std::vector<double> times;
  auto runUntil = [loop](const bool &done) {
    while (!done)
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0)
        return false;
    return true;
  };
  auto finish = [&] {
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return times;
  };
  if (pa_context_connect(context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return finish();
  for (;;) {
    const auto now = pa_context_get_state(context);
    if (now == PA_CONTEXT_READY)
      break;
    if (!PA_CONTEXT_IS_GOOD(now) || pa_mainloop_iterate(loop, 1, nullptr) < 0)
      return finish();
  }
  struct Sink {
    bool done = false;
    std::uint32_t index = PA_INVALID_INDEX;
    pa_cvolume volume{};
  } sink;
  pa_operation_unref(pa_context_get_sink_info_by_name(
      context, sinkName,
      [](pa_context *, const pa_sink_info *info, int last, void *data) {
        auto *found = static_cast<Sink *>(data);
        if (info) {
          found->index = info->index;
          found->volume = info->volume;
        }
        if (last)
          found->done = true;
      },
      &sink));
  if (!runUntil(sink.done) || sink.index == PA_INVALID_INDEX)
    return finish();
  times.reserve(volumeSteps);
  for (int step = 0; step < volumeSteps; ++step) {
    const pa_volume_t target = PA_VOLUME_NORM / 2 + (step % 2 == 0 ? PA_VOLUME_NORM / 16 : 0);
    pa_cvolume volume = sink.volume;
    pa_cvolume_scale(&volume, target);
    bool answered = false;
    const auto start = Clock::now();
    pa_operation_unref(pa_context_set_sink_volume_by_index(
        context, sink.index, &volume, [](pa_context *, int, void *done) { *static_cast<bool *>(done) = true; },
        &answered));
    if (!runUntil(answered)) {
      times.clear();
      return finish();
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return finish();
}

void BM_VolumeStepFromFrameToAcknowledgement(benchmark::State &state) {
  auto sound = platform::testing::PulseAudioServer::start();
  if (!sound) {
    state.SkipWithError(sound.error().message.c_str());
    return;
  }
  std::vector<double> simulatedTimes;
  StepTimes serverTimes;
  std::vector<double> rawTimes;
  for (auto _ : state) {
    core::ManualExecutor main;
    platform::SimulatedDesktop simulated(main);
    platform::SimulatedAudioDevice device;
    device.volume = 0.5f;
    device.mute = 0;
    simulated.setAudioDevice(device);
    simulatedTimes = timeSteps(simulated, simulated, [] {}).acknowledged;

    auto desktop = platform::LinuxDesktop::open(main, "");
    auto *pulse = dynamic_cast<platform::PulseAudioOutput *>(&desktop->audioOutput());
    if (!pulse) {
      state.SkipWithError("the desktop found no sound server");
      return;
    }
    (void)(*sound)->run({"pactl", "set-sink-volume", platform::testing::PulseAudioServer::sinkName, "32768"});
    while (pulse->readVolume(*pulse->defaultOutputDevice()).value_or(0) != 0.5f)
      ;
    serverTimes = timeSteps(*pulse, desktop->input(), [pulse] { pulse->connection().settle(); });
    desktop.reset();
    rawTimes = timeRawClientSteps((*sound)->address(), platform::testing::PulseAudioServer::sinkName);
  }
  if (simulatedTimes.size() != volumeSteps || serverTimes.acknowledged.size() != volumeSteps ||
      rawTimes.size() != volumeSteps) {
    state.SkipWithError("a step failed");
    return;
  }
  const double simulatedMedian = volumeStepPercentile(simulatedTimes, 0.5);
  const double serverMedian = volumeStepPercentile(serverTimes.acknowledged, 0.5);
  state.counters["simulated_p50_us"] = simulatedMedian;
  state.counters["simulated_p99_us"] = volumeStepPercentile(simulatedTimes, 0.99);
  state.counters["server_p50_us"] = serverMedian;
  state.counters["server_p99_us"] = volumeStepPercentile(serverTimes.acknowledged, 0.99);
  state.counters["server_answered_p50_us"] = volumeStepPercentile(serverTimes.answered, 0.5);
  state.counters["server_answered_p99_us"] = volumeStepPercentile(serverTimes.answered, 0.99);
  state.counters["raw_client_p50_us"] = volumeStepPercentile(rawTimes, 0.5);
  state.counters["raw_client_p99_us"] = volumeStepPercentile(rawTimes, 0.99);
  state.counters["server_over_simulated_p50"] = simulatedMedian > 0 ? serverMedian / simulatedMedian : 0;
}
BENCHMARK(BM_VolumeStepFromFrameToAcknowledgement)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

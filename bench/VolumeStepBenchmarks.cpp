// One volume step of the dial, from the frame's arrival to the
// acknowledgement of the change: the frame decoded, the Mac volume control's
// step (the volume key on the simulated desktop; on the sound server a
// reading of the sink and the write stepped from it), and the desktop's
// answer. The bare client here only writes, without the reading; the
// reference that does what the host's step does, and the goal against it,
// are in VolumeStepLatencyBenchmarks.cpp. On the simulated
// desktop the change is made in memory when the key is posted; on this
// computer's desktop it is acknowledged once the sound server (a private
// pulseaudio) has answered the write. One run measures both; it reports
// the median and the 99th percentile of each, and the ratio of the sound
// server's median to the simulated desktop's, which says how much the
// server adds and sets no goal. On the sound server the step is also timed
// until the volume control has its answer (the write queued). The
// same run also times a bare libpulse client setting the sink's volume and
// waiting for the answer on its own thread, with nothing of the host's in
// between: the floor the server itself sets ("raw_client"). Both spans
// start at the same point, the frame's bytes in hand, and end when the
// change is made: in memory on the simulated desktop, with the server's
// answer on this one. The host's step on the server keeps two hand-offs
// the bare client has not: the write goes to the connection's thread (the
// core loop never waits on the server), and the answer comes back from it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/volume.h>

#include "automation/SystemAudioService.h"
#include "bench/VolumeStepSupport.h"
#include "clients/mac/SystemVolumeController.h"
#include "core/EventLoop.h"
#include "core/Executor.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/TestLinuxDesktop.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"

namespace vesk::bench::volume_step_benchmarks {

using vesk::automation::SystemAudioService;
using vesk::clients::SystemVolumeController;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int volumeSteps = 2000;

struct StepTimes {
  // Until the control has its answer: what the core loop pays.
  std::vector<double> answered;
  // Until `acknowledged` has returned.
  std::vector<double> acknowledged;
};

// The Mac volume control over one desktop's audio output, stepped
// by dial frames, up and down in turn.
class DialSteps {
public:
  explicit DialSteps(platform::AudioOutput &output)
      : audio_(output), volume_(audio_, [] { return true; }), frames_{volumeDialFrame(1), volumeDialFrame(-1)} {}

  // `count` steps, each timed in microseconds from the frame's bytes; false
  // when one failed.
  bool run(int count, StepTimes &times, const std::function<void()> &acknowledged) {
    for (int step = 0; step < count; ++step) {
      wire::FrameBytes arrived = frames_[next_++ % 2];
      const auto start = Clock::now();
      auto envelopes = wire::ControllerFrameCodec::decodeFrames(arrived);
      if (!envelopes || envelopes->size() != 1)
        return false;
      const auto *turn = envelopes->front().payload.get<wire::ControllerWirePayload::ClientAction>();
      if (!turn || !volume_.changeVolume(turn->body.interaction.delta.value_or(0)))
        return false;
      const auto answered = Clock::now();
      acknowledged();
      times.answered.push_back(std::chrono::duration<double, std::micro>(answered - start).count());
      times.acknowledged.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return true;
  }

private:
  SystemAudioService audio_;
  SystemVolumeController volume_;
  wire::FrameBytes frames_[2];
  unsigned next_ = 0;
};

// A bare libpulse client: a plain main loop on the calling thread, run until
// the server's answer to each write. Nothing of the host's is in its way.
class BareVolumeClient {
public:
  static std::unique_ptr<BareVolumeClient> open(const std::string &server, const char *sinkName) {
    std::unique_ptr<BareVolumeClient> client(new BareVolumeClient());
    if (pa_context_connect(client->context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return nullptr;
    for (;;) {
      const auto now = pa_context_get_state(client->context_);
      if (now == PA_CONTEXT_READY)
        break;
      if (!PA_CONTEXT_IS_GOOD(now) || pa_mainloop_iterate(client->loop_, 1, nullptr) < 0)
        return nullptr;
    }
    pa_operation_unref(pa_context_get_sink_info_by_name(
        client->context_, sinkName,
        [](pa_context *, const pa_sink_info *info, int last, void *data) {
          auto *self = static_cast<BareVolumeClient *>(data);
          if (info) {
            self->sink_ = info->index;
            self->volume_ = info->volume;
          }
          if (last)
            self->sinkRead_ = true;
        },
        client.get()));
    if (!client->runUntil(client->sinkRead_) || client->sink_ == PA_INVALID_INDEX)
      return nullptr;
    return client;
  }

  ~BareVolumeClient() {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_mainloop_free(loop_);
  }

  // `count` writes of the sink's volume, a sixteenth above half and back in
  // turn, each timed in microseconds until its answer; false when one failed.
  bool run(int count, std::vector<double> &times) {
    for (int step = 0; step < count; ++step) {
      pa_cvolume volume = volume_;
      pa_cvolume_scale(&volume, PA_VOLUME_NORM / 2 + (next_++ % 2 == 0 ? PA_VOLUME_NORM / 16 : 0));
      bool answered = false;
      const auto start = Clock::now();
      auto *operation = pa_context_set_sink_volume_by_index(
          context_, sink_, &volume, [](pa_context *, int, void *done) { *static_cast<bool *>(done) = true; },
          &answered);
      if (!operation)
        return false;
      pa_operation_unref(operation);
      if (!runUntil(answered))
        return false;
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return true;
  }

private:
  BareVolumeClient()
      : loop_(pa_mainloop_new()), context_(pa_context_new(pa_mainloop_get_api(loop_), "volume step floor")) {}

  bool runUntil(const bool &done) {
    while (!done)
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0)
        return false;
    return true;
  }

  pa_mainloop *loop_;
  pa_context *context_;
  bool sinkRead_ = false;
  std::uint32_t sink_ = PA_INVALID_INDEX;
  pa_cvolume volume_{};
  unsigned next_ = 0;
};

// The sound server's steps are taken in rounds, the host's and the bare
// client's in turn, so that load that comes and goes on the machine falls
// on both alike.
constexpr int rounds = 10;

void BM_VolumeStepFromFrameToAcknowledgement(benchmark::State &state) {
  auto sound = platform::testing::PulseAudioServer::start();
  if (!sound) {
    state.SkipWithError(sound.error().message.c_str());
    return;
  }
  StepTimes simulatedTimes;
  StepTimes serverTimes;
  std::vector<double> bareTimes;
  for (auto _ : state) {
    core::ManualExecutor main;
    platform::SimulatedDesktop simulated(main);
    platform::SimulatedAudioDevice device;
    device.volume = 0.5f;
    device.mute = 0;
    simulated.setAudioDevice(device);
    DialSteps simulatedSteps(simulated);
    if (!simulatedSteps.run(volumeSteps, simulatedTimes, [] {})) {
      state.SkipWithError("a simulated step failed");
      return;
    }

    auto desktop = platform::testing::TestLinuxDesktop::open(main);
    auto *pulse = dynamic_cast<platform::PulseAudioOutput *>(&desktop->audioOutput());
    if (!pulse) {
      state.SkipWithError("the desktop found no sound server");
      return;
    }
    auto bare = BareVolumeClient::open((*sound)->address(), platform::testing::PulseAudioServer::sinkName);
    if (!bare) {
      state.SkipWithError("the bare client could not reach the sound server");
      return;
    }
    (void)(*sound)->run({"pactl", "set-sink-volume", platform::testing::PulseAudioServer::sinkName, "32768"});
    while (pulse->readVolume(*pulse->defaultOutputDevice()).value_or(0) != 0.5f)
      ;
    DialSteps serverSteps(*pulse);
    for (int round = 0; round < rounds; ++round)
      if (!serverSteps.run(volumeSteps / rounds, serverTimes, [pulse] { pulse->connection().settle(); }) ||
          !bare->run(volumeSteps / rounds, bareTimes)) {
        state.SkipWithError("a step failed");
        return;
      }
  }
  const double simulatedMedian = volumeStepPercentile(simulatedTimes.acknowledged, 0.5);
  const double serverMedian = volumeStepPercentile(serverTimes.acknowledged, 0.5);
  state.counters["simulated_p50_us"] = simulatedMedian;
  state.counters["simulated_p99_us"] = volumeStepPercentile(simulatedTimes.acknowledged, 0.99);
  state.counters["server_p50_us"] = serverMedian;
  state.counters["server_p99_us"] = volumeStepPercentile(serverTimes.acknowledged, 0.99);
  state.counters["server_answered_p50_us"] = volumeStepPercentile(serverTimes.answered, 0.5);
  state.counters["server_answered_p99_us"] = volumeStepPercentile(serverTimes.answered, 0.99);
  state.counters["raw_client_p50_us"] = volumeStepPercentile(bareTimes, 0.5);
  state.counters["raw_client_p99_us"] = volumeStepPercentile(bareTimes, 0.99);
  state.counters["server_over_simulated_p50"] = simulatedMedian > 0 ? serverMedian / simulatedMedian : 0;
  state.counters["server_over_raw_client_p50"] = serverMedian / std::max(volumeStepPercentile(bareTimes, 0.5), 1e-9);
}
BENCHMARK(BM_VolumeStepFromFrameToAcknowledgement)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

} // namespace vesk::bench::volume_step_benchmarks

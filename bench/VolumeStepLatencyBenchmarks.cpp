// One step of the volume dial on this computer's sound server, timed from
// the frame's SSL_read to the sink's change (the server's answer to the
// write), against a bare libpulse client on a threaded main loop that does
// what the host's step does, in the same run: the frame read with SSL_read,
// then the sink read and the stepped volume written from that reading, and
// the answer awaited. Goal: the host's median within 1.5 times the bare
// client's. The two take turns in rounds on one private pulseaudio, so load
// that comes and goes falls on both alike.
//
// The host's span is also cut where its parts end, to say where the time
// goes: the TLS read, the frame's decoding, the volume control until its
// step is queued to the sound thread, and the sound thread's reading and
// write until the server's answer.

#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>

#include "automation/InputInjector.h"
#include "automation/SystemAudioService.h"
#include "bench/VolumeStepSupport.h"
#include "clients/mac/SystemVolumeController.h"
#include "core/Executor.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/testing/PulseAudioServer.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"

namespace {

namespace core = vesk::core;
namespace domain = vesk::domain;
namespace platform = vesk::platform;
namespace wire = vesk::wire;
using vesk::bench::volumeDialFrame;
using vesk::bench::volumeStepPercentile;
using LatencyClock = std::chrono::steady_clock;

constexpr int latencySteps = 2000;
constexpr int latencyRounds = 20;

double microsecondsBetween(LatencyClock::time_point from, LatencyClock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// A TLS connection in memory (a BIO pair), PSK as the controller link's:
// the controller's end writes frames, the host's end reads them.
const unsigned char latencyKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

unsigned int latencyClientKey(SSL *, const char *, char *identity, unsigned int maximumIdentity, unsigned char *psk,
                              unsigned int maximum) {
  if (maximumIdentity < 6 || sizeof latencyKey > maximum)
    return 0;
  std::memcpy(identity, "bench", 6);
  std::memcpy(psk, latencyKey, sizeof latencyKey);
  return sizeof latencyKey;
}

unsigned int latencyServerKey(SSL *, const char *, unsigned char *psk, unsigned int maximum) {
  if (sizeof latencyKey > maximum)
    return 0;
  std::memcpy(psk, latencyKey, sizeof latencyKey);
  return sizeof latencyKey;
}

class MemoryTls {
public:
  MemoryTls()
      : clientContext_(SSL_CTX_new(TLS_client_method())), serverContext_(SSL_CTX_new(TLS_server_method())) {
    for (auto *context : {clientContext_, serverContext_}) {
      SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(context, "PSK-AES128-GCM-SHA256");
    }
    SSL_CTX_set_psk_client_callback(clientContext_, latencyClientKey);
    SSL_CTX_set_psk_server_callback(serverContext_, latencyServerKey);
    client_ = SSL_new(clientContext_);
    server_ = SSL_new(serverContext_);
    BIO *clientSide = nullptr;
    BIO *serverSide = nullptr;
    BIO_new_bio_pair(&clientSide, 1 << 16, &serverSide, 1 << 16);
    SSL_set_bio(client_, clientSide, clientSide);
    SSL_set_bio(server_, serverSide, serverSide);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
    for (int turn = 0; turn < 100 && !(SSL_is_init_finished(client_) && SSL_is_init_finished(server_)); ++turn) {
      SSL_do_handshake(client_);
      SSL_do_handshake(server_);
    }
    ready_ = SSL_is_init_finished(client_) && SSL_is_init_finished(server_);
  }
  ~MemoryTls() {
    SSL_free(client_);
    SSL_free(server_);
    SSL_CTX_free(clientContext_);
    SSL_CTX_free(serverContext_);
  }
  MemoryTls(const MemoryTls &) = delete;
  MemoryTls &operator=(const MemoryTls &) = delete;

  bool ready() const { return ready_; }
  bool send(const wire::FrameBytes &frame) {
    return SSL_write(client_, frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
  }
  // The host's read of one frame of `size` bytes.
  bool receive(std::vector<std::uint8_t> &into, std::size_t size) {
    into.resize(size);
    std::size_t done = 0;
    while (done < size) {
      const int got = SSL_read(server_, into.data() + done, static_cast<int>(size - done));
      if (got <= 0)
        return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

private:
  SSL_CTX *clientContext_;
  SSL_CTX *serverContext_;
  SSL *client_ = nullptr;
  SSL *server_ = nullptr;
  bool ready_ = false;
};

struct HostStepTimes {
  std::vector<double> whole;
  std::vector<double> tlsRead;
  std::vector<double> decode;
  std::vector<double> queued;
  std::vector<double> soundServer;
};

// The bare client: libpulse's threaded main loop, the caller taking its lock
// to ask, and waiting on it for the answer, as libpulse documents.
class ThreadedVolumeClient {
public:
  static std::unique_ptr<ThreadedVolumeClient> open(const std::string &server, const char *sinkName) {
    std::unique_ptr<ThreadedVolumeClient> client(new ThreadedVolumeClient(sinkName));
    auto *loop = client->loop_;
    pa_context_set_state_callback(
        client->context_,
        [](pa_context *, void *data) {
          pa_threaded_mainloop_signal(static_cast<ThreadedVolumeClient *>(data)->loop_, 0);
        },
        client.get());
    if (pa_context_connect(client->context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return nullptr;
    pa_threaded_mainloop_lock(loop);
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_unlock(loop);
      return nullptr;
    }
    for (;;) {
      const auto now = pa_context_get_state(client->context_);
      if (now == PA_CONTEXT_READY)
        break;
      if (!PA_CONTEXT_IS_GOOD(now)) {
        pa_threaded_mainloop_unlock(loop);
        return nullptr;
      }
      pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    return client;
  }

  ~ThreadedVolumeClient() {
    pa_threaded_mainloop_stop(loop_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }

  // Reads the sink, writes its volume moved by `delta` from that reading,
  // and waits for the server's answer; false when the server refused.
  bool step(double delta) {
    delta_ = delta;
    done_ = false;
    taken_ = false;
    pa_threaded_mainloop_lock(loop_);
    auto *reading = pa_context_get_sink_info_by_name(
        context_, sinkName_.c_str(),
        [](pa_context *context, const pa_sink_info *info, int last, void *data) {
          auto *self = static_cast<ThreadedVolumeClient *>(data);
          if (!info) {
            if (last < 0) {
              self->done_ = true;
              pa_threaded_mainloop_signal(self->loop_, 0);
            }
            return;
          }
          pa_cvolume volume = info->volume;
          const double level =
              std::clamp(std::min(static_cast<double>(pa_cvolume_max(&info->volume)) / PA_VOLUME_NORM, 1.0) +
                             self->delta_,
                         0.0, 1.0);
          pa_cvolume_scale(&volume, static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM)));
          pa_operation_unref(pa_context_set_sink_volume_by_index(
              context, info->index, &volume,
              [](pa_context *, int succeeded, void *answered) {
                auto *client = static_cast<ThreadedVolumeClient *>(answered);
                client->taken_ = succeeded != 0;
                client->done_ = true;
                pa_threaded_mainloop_signal(client->loop_, 0);
              },
              self));
        },
        this);
    if (reading)
      pa_operation_unref(reading);
    while (reading && !done_)
      pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_unlock(loop_);
    return reading && taken_;
  }

private:
  explicit ThreadedVolumeClient(const char *sinkName)
      : loop_(pa_threaded_mainloop_new()),
        context_(pa_context_new(pa_threaded_mainloop_get_api(loop_), "volume step reference")), sinkName_(sinkName) {}

  pa_threaded_mainloop *loop_;
  pa_context *context_;
  std::string sinkName_;
  // Under the main loop's lock.
  double delta_ = 0;
  bool done_ = false;
  bool taken_ = false;
};

void BM_VolumeStepFromTlsReadToTheSinksChange(benchmark::State &state) {
  auto sound = platform::testing::PulseAudioServer::start();
  if (!sound) {
    state.SkipWithError(sound.error().message.c_str());
    return;
  }
  MemoryTls tls;
  if (!tls.ready()) {
    state.SkipWithError("the TLS handshake in memory failed");
    return;
  }
  HostStepTimes host;
  std::vector<double> reference;
  for (auto _ : state) {
    core::ManualExecutor main;
    auto desktop = platform::LinuxDesktop::open(main, "", platform::DBusBusAddresses{});
    auto *pulse = dynamic_cast<platform::PulseAudioOutput *>(&desktop->audioOutput());
    auto bare = ThreadedVolumeClient::open((*sound)->address(), platform::testing::PulseAudioServer::sinkName);
    if (!pulse || !bare) {
      state.SkipWithError("the host or the bare client could not reach the sound server");
      return;
    }
    (void)(*sound)->run({"pactl", "set-sink-volume", platform::testing::PulseAudioServer::sinkName, "32768"});
    vesk::automation::SystemAudioService audio(*pulse);
    vesk::clients::SystemVolumeController volume(
        audio, [] { return false; },
        [&desktop](std::int32_t key) { return vesk::automation::InputInjector::sendMediaKey(desktop->input(), key); });
    const wire::FrameBytes frames[2] = {volumeDialFrame(1), volumeDialFrame(-1)};
    std::vector<std::uint8_t> received;
    unsigned next = 0;
    for (int round = 0; round < latencyRounds; ++round) {
      for (int step = 0; step < latencySteps / latencyRounds; ++step) {
        const auto &frame = frames[next % 2];
        if (!tls.send(frame)) {
          state.SkipWithError("the frame could not be sent");
          return;
        }
        const auto start = LatencyClock::now();
        if (!tls.receive(received, frame.size())) {
          state.SkipWithError("the frame could not be read");
          return;
        }
        const auto read = LatencyClock::now();
        auto envelopes = wire::ControllerFrameCodec::decodeFrames(received);
        const auto *turn = envelopes && envelopes->size() == 1
                               ? envelopes->front().payload.get<wire::ControllerWirePayload::ClientAction>()
                               : nullptr;
        const auto decoded = LatencyClock::now();
        if (!turn || !volume.changeVolume(turn->body.interaction.delta.value_or(0))) {
          state.SkipWithError("the host's step failed");
          return;
        }
        const auto queued = LatencyClock::now();
        pulse->connection().settle();
        const auto changed = LatencyClock::now();
        host.whole.push_back(microsecondsBetween(start, changed));
        host.tlsRead.push_back(microsecondsBetween(start, read));
        host.decode.push_back(microsecondsBetween(read, decoded));
        host.queued.push_back(microsecondsBetween(decoded, queued));
        host.soundServer.push_back(microsecondsBetween(queued, changed));
        ++next;
      }
      for (int step = 0; step < latencySteps / latencyRounds; ++step) {
        const auto &frame = frames[next % 2];
        if (!tls.send(frame)) {
          state.SkipWithError("the frame could not be sent");
          return;
        }
        const auto start = LatencyClock::now();
        if (!tls.receive(received, frame.size()) ||
            !bare->step(next % 2 == 0 ? vesk::clients::SystemVolumeController::volumeStep
                                      : -vesk::clients::SystemVolumeController::volumeStep)) {
          state.SkipWithError("the bare client's step failed");
          return;
        }
        reference.push_back(microsecondsBetween(start, LatencyClock::now()));
        ++next;
      }
    }
  }
  const double hostMedian = volumeStepPercentile(host.whole, 0.5);
  const double referenceMedian = volumeStepPercentile(reference, 0.5);
  state.counters["host_p50_us"] = hostMedian;
  state.counters["host_p99_us"] = volumeStepPercentile(host.whole, 0.99);
  state.counters["reference_p50_us"] = referenceMedian;
  state.counters["reference_p99_us"] = volumeStepPercentile(reference, 0.99);
  state.counters["host_over_reference_p50"] = hostMedian / std::max(referenceMedian, 1e-9);
  state.counters["part_tls_read_p50_us"] = volumeStepPercentile(host.tlsRead, 0.5);
  state.counters["part_decode_p50_us"] = volumeStepPercentile(host.decode, 0.5);
  state.counters["part_control_p50_us"] = volumeStepPercentile(host.queued, 0.5);
  state.counters["part_sound_thread_p50_us"] = volumeStepPercentile(host.soundServer, 0.5);
}
BENCHMARK(BM_VolumeStepFromTlsReadToTheSinksChange)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

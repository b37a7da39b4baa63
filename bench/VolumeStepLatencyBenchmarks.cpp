// One step of the volume dial on this computer's sound server as the user
// gets it: the running host program as a user runs it (on a display with
// openbox, its window shown and its icon in a tray, bench/UserDesktop.h),
// driven by the controller tool over TLS, from the frame's SSL_read in the
// program's core loop to the sink's change, against a bare libpulse client
// on a threaded main loop in the same run that does what the host's step
// does (the frame read with SSL_read, the sink read, the stepped volume
// written from that reading). Three programs take turns with the bare
// client, each on a display of its own: one whose catalogue holds no
// desktop entries and one with a user's 2,000, both with their window
// shown, and one with 2,000 whose Qt draws offscreen (no window, no tray
// icon), what the window costs a step. Goals: the median of the
// program with 2,000 entries within 1.5 times the bare client's; the core
// loop's processor time for a step, outside the encoding and sending of
// the state and answer that carry the whole catalogue, within 1.1 times
// with 2,000 entries what it is with none.
//
// Both are observed alike: a libpulse client of the benchmark's own,
// subscribed to the sinks, notes when the server tells of the change. The
// probe loaded into the program (ProgramProbe.cpp) notes the SSL_read that
// returned the frame, the first wake-up the core loop wrote after it (the
// hand-over to the sound thread), when the sound thread woke, and when it
// asked for the sink and wrote its volume; the host's span is cut there to
// say where the time goes: the core loop's work until the hand-over (the
// frame's decoding and recording, the volume control), the sound thread's
// wake-up, its first request, the reading's round trip, and from the
// write to the change told. The bare client's step is cut alike where it
// asks for the write, on its main loop's thread (which, as the host's sound
// thread, has to wake for the reading: libpulse sends every request from
// that thread), so the two are compared part by part: the frame's read to
// the write asked for, and the write to the change. The two take turns in
// rounds on one private pulseaudio, each step after a pause that lets what
// the one before set off settle, so load that comes and goes falls on both
// alike.
//
// Where the core loop's time goes: its processor time from a step's read
// to the next's, of that what its TLS writes and socket sends took and the
// bytes they wrote (noted by the probe in the program), and what encoding the step's state
// and answer costs once their catalogue's text is kept, as the program
// keeps it, and the first time (measured here on a list of the same
// size): the part that grows with the catalogue, and so the floor.

#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>

#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "bench/ProgramProbe.h"
#include "bench/UserDesktop.h"
#include "bench/VolumeStepSupport.h"
#include "clients/mac/SystemVolumeController.h"
#include "core/Time.h"
#include "domain/ClientStateSnapshot.h"
#include "platform/testing/PulseAudioServer.h"
#include "test_support/BuildPaths.h"
#include "test_support/TemporaryDirectory.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"

namespace {

namespace domain = vesk::domain;
namespace platform = vesk::platform;
namespace wire = vesk::wire;
namespace probe = vesk::bench::probe;
using vesk::bench::volumeDialFrame;
using vesk::bench::volumeStepPercentile;
using LatencyClock = std::chrono::steady_clock;

constexpr int latencyRounds = 10;
constexpr int stepsPerRound = 60;
// The desktop entries of a user's catalogue.
constexpr int userApplications = 2000;
// After each step, so that the change events it set off (and the host's
// reading of the sink they bring, 20 ms on) are over before the next.
constexpr auto stepPause = std::chrono::milliseconds(30);
constexpr auto changeBound = std::chrono::seconds(2);

std::int64_t latencyNanoseconds(LatencyClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double microsecondsBetween(std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1000.0; }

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
          self->writeAskedAt_ = latencyNanoseconds(LatencyClock::now());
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
  // When the last step's volume write was asked for (on the main loop's
  // thread, in the reading's answer).
  std::int64_t writeAskedAt() const { return writeAskedAt_; }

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
  std::int64_t writeAskedAt_ = 0;
};

// The observer: a libpulse client of its own, subscribed to the sinks,
// noting when the server tells of each change.
class SinkChanges {
public:
  static std::unique_ptr<SinkChanges> open(const std::string &server) {
    std::unique_ptr<SinkChanges> observer(new SinkChanges());
    auto *loop = observer->loop_;
    pa_context_set_state_callback(
        observer->context_,
        [](pa_context *, void *data) { pa_threaded_mainloop_signal(static_cast<SinkChanges *>(data)->loop_, 0); },
        observer.get());
    pa_context_set_subscribe_callback(
        observer->context_,
        [](pa_context *, pa_subscription_event_type_t type, std::uint32_t, void *data) {
          const auto at = latencyNanoseconds(LatencyClock::now());
          if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK ||
              (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE)
            return;
          auto *self = static_cast<SinkChanges *>(data);
          {
            std::lock_guard guard(self->lock_);
            self->changes_.push_back(at);
          }
          self->changed_.notify_all();
        },
        observer.get());
    if (pa_context_connect(observer->context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return nullptr;
    pa_threaded_mainloop_lock(loop);
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_unlock(loop);
      return nullptr;
    }
    bool ready = false;
    for (;;) {
      const auto now = pa_context_get_state(observer->context_);
      if (now == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(now))
        break;
      pa_threaded_mainloop_wait(loop);
    }
    if (ready)
      pa_operation_unref(pa_context_subscribe(observer->context_, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr));
    pa_threaded_mainloop_unlock(loop);
    if (!ready)
      return nullptr;
    return observer;
  }

  ~SinkChanges() {
    pa_threaded_mainloop_stop(loop_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }

  // When the server first told of a change at `from` or later; none within
  // the bound.
  std::optional<std::int64_t> firstFrom(std::int64_t from) {
    std::unique_lock guard(lock_);
    std::optional<std::int64_t> found;
    changed_.wait_for(guard, changeBound, [&] {
      for (auto at : changes_)
        if (at >= from) {
          found = at;
          return true;
        }
      return false;
    });
    return found;
  }

private:
  SinkChanges()
      : loop_(pa_threaded_mainloop_new()),
        context_(pa_context_new(pa_threaded_mainloop_get_api(loop_), "volume step observer")) {}

  pa_threaded_mainloop *loop_;
  pa_context *context_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::int64_t> changes_;
};

struct HostStepTimes {
  std::vector<double> whole;
  // The frame's read to the sound thread's reading of the sink, cut where
  // the core loop handed the step over and where that thread woke for it.
  std::vector<double> handOver;
  std::vector<double> toPost;
  std::vector<double> toWake;
  std::vector<double> wakeToRequest;
  // That reading's round trip: until the volume write is asked for.
  std::vector<double> reading;
  // The write until the change is told.
  std::vector<double> writing;
  // The frame's read until the volume write is asked for.
  std::vector<double> toWrite;
  // What the core loop spent on one step, from its frame's read to the
  // next step's (its processor time), of that its TLS writes' time, and
  // the bytes they wrote: the step's state and its answer, each with the
  // whole catalogue.
  std::vector<double> coreCpu;
  std::vector<double> writeCpu;
  std::vector<double> writeBytes;
  // And its socket sends' time (the kernel's share of sending them).
  std::vector<double> sendCpu;
  std::optional<probe::Noted> lastRead;
};

domain::ClientAction volumeTurn(std::int64_t delta) {
  domain::ClientAction action;
  action.clientID = domain::ClientID::mac();
  action.behaviorID = "mac.systemVolume";
  action.interaction.type = domain::ClientInteractionType::dial;
  action.interaction.delta = delta;
  return action;
}

// One step of the program's: the controller tool sends the turn, and the
// probe's notes after `notedBefore` place it.
bool hostStep(vesk::host::testing::LinuxDesktopHost &host, const probe::ProbeFile &probeFile, SinkChanges &changes,
              std::int64_t delta, HostStepTimes &times) {
  const std::uint64_t notedBefore = probeFile.count();
  host.device().writeLine(
      vesk::host::testing::payloadLine(wire::ControllerWirePayload::ClientAction{volumeTurn(delta)}));
  // The read is noted before the change can come.
  std::optional<probe::Noted> read;
  const auto giveUp = LatencyClock::now() + changeBound;
  while (!read && LatencyClock::now() < giveUp) {
    for (const auto &noted : probeFile.records(notedBefore))
      if (noted.kind == probe::Kind::markedRead) {
        read = noted;
        break;
      }
    if (!read)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!read)
    return false;
  auto changed = changes.firstFrom(read->at);
  if (!changed)
    return false;
  std::optional<std::int64_t> sinkRead, volumeWrite, soundWoke, posted;
  for (const auto &noted : probeFile.records(notedBefore)) {
    if (noted.at < read->at)
      continue;
    if (noted.kind == probe::Kind::wakeUpWritten && !posted)
      posted = noted.at;
    if (noted.kind == probe::Kind::sinkRead && !sinkRead) {
      sinkRead = noted.at;
      soundWoke = noted.woke;
    }
    if (noted.kind == probe::Kind::sinkVolumeWrite && sinkRead && !volumeWrite)
      volumeWrite = noted.at;
  }
  times.whole.push_back(microsecondsBetween(read->at, *changed));
  if (sinkRead && volumeWrite) {
    times.handOver.push_back(microsecondsBetween(read->at, *sinkRead));
    if (posted)
      times.toPost.push_back(microsecondsBetween(read->at, *posted));
    if (soundWoke && *soundWoke >= read->at) {
      times.toWake.push_back(microsecondsBetween(read->at, *soundWoke));
      times.wakeToRequest.push_back(microsecondsBetween(*soundWoke, *sinkRead));
    }
    times.reading.push_back(microsecondsBetween(*sinkRead, *volumeWrite));
    times.toWrite.push_back(microsecondsBetween(read->at, *volumeWrite));
    times.writing.push_back(microsecondsBetween(*volumeWrite, *changed));
  }
  // The step before, whole: the core loop's processor time and TLS writes
  // from its read to this one's.
  if (times.lastRead) {
    times.coreCpu.push_back(static_cast<double>(read->threadCpu - times.lastRead->threadCpu) / 1000.0);
    times.writeCpu.push_back(static_cast<double>(read->writeCpu - times.lastRead->writeCpu) / 1000.0);
    times.writeBytes.push_back(static_cast<double>(read->writeBytes - times.lastRead->writeBytes));
    times.sendCpu.push_back(static_cast<double>(read->sendCpu - times.lastRead->sendCpu) / 1000.0);
  }
  times.lastRead = read;
  return true;
}

// The Mac's state as the program sends it with every step, its catalogue
// of `applications` entries (and the host) as resources: what encoding the
// step's state and its answer costs once the list's text is kept (each
// step) and the first time (once per catalogue and front application), in
// microseconds, the median of `rounds`.
struct EncodingCost {
  double kept = 0;
  double first = 0;
};

EncodingCost stateEncoding(int applications, int rounds) {
  std::vector<domain::ClientResource> resources;
  for (int index = 0; index <= applications; ++index) {
    domain::ClientResource resource;
    resource.id = index == applications ? "com.vesk.nimbo.host" : "org.example.application" + std::to_string(index) +
                                                                       ".desktop";
    resource.title = index == applications ? "VESK Nimbo Host" : "Application " + std::to_string(index);
    resource.subtitle = resource.id;
    resource.updatedAt = vesk::core::distantPast();
    resource.iconToken = resource.id + ":1767225600";
    resources.push_back(std::move(resource));
  }
  domain::ClientStateSnapshot state;
  state.clientID = domain::ClientID::mac();
  state.servicePhase = domain::ClientServicePhase::ready;
  state.detail = "Mac controls ready";
  domain::ClientActionResult answer;
  answer.clientID = domain::ClientID::mac();
  answer.success = true;
  answer.detail = "Volume adjusted";
  auto encodeBoth = [&] {
    const auto started = LatencyClock::now();
    for (const auto &payload : {wire::ControllerWirePayload(wire::ControllerWirePayload::ClientState{state}),
                                wire::ControllerWirePayload(wire::ControllerWirePayload::ClientActionResult{answer})})
      benchmark::DoNotOptimize(
          wire::encodeEnvelopeFrame({34, 34, vesk::core::Uuid::random(), {}, 1, std::nullopt, payload}));
    return std::chrono::duration<double, std::micro>(LatencyClock::now() - started).count();
  };
  EncodingCost cost;
  std::vector<double> first, kept;
  for (int round = 0; round < rounds; ++round) {
    state.resources = domain::ClientResourceList(resources);
    answer.resultingState = state;
    first.push_back(encodeBoth());
    kept.push_back(encodeBoth());
  }
  cost.first = volumeStepPercentile(first, 0.5);
  cost.kept = volumeStepPercentile(kept, 0.5);
  return cost;
}

// One program on a desktop of its own, as a user runs it: its window and
// tray icon shown (or, beside it, drawn offscreen), `applications` desktop
// entries in its catalogue.
struct ProgramOnDesktop {
  int applications = 0;
  vesk::bench::UserDesktop::Window window = vesk::bench::UserDesktop::Window::shown;
  std::unique_ptr<vesk::bench::UserDesktop> desktop;
  vesk::testing::TemporaryDirectory home;
  std::unique_ptr<probe::ProbeFile> probeFile;
  std::unique_ptr<vesk::host::testing::LinuxDesktopHost> program;
  HostStepTimes times;

  // Empty when it runs, paired and shown; else why not.
  std::string start(int entries, vesk::bench::UserDesktop::Window shown,
                    const platform::testing::PulseAudioServer &sound) {
    applications = entries;
    window = shown;
    auto made = vesk::bench::UserDesktop::start(entries, window);
    if (!made)
      return made.error();
    desktop = std::move(*made);
    probeFile = std::make_unique<probe::ProbeFile>(home.path());
    if (!probeFile->ready())
      return "the probe's file could not be made";
    program = std::make_unique<vesk::host::testing::LinuxDesktopHost>(
        home.path(),
        desktop->fixtures(
            {.sound = &sound,
             .environment = {std::string("LD_PRELOAD=") + vesk::testing::buildPath("VESK_PROGRAM_PROBE"),
                             probeFile->fileVariable(), std::string(probe::markVariableName) + "=mac.systemVolume",
                             // A sanitized program accepts the probe before its runtime.
                             "ASAN_OPTIONS=verify_asan_link_order=0"}}));
    if (!desktop->waitUntilShown(*program))
      return "the program did not show its window and catalogue";
    if (!program->pair("bench-volume", "Bench Phone"))
      return "the program did not pair";
    return {};
  }

  std::string name(std::string_view what) const {
    return std::string(what) + "_" + std::to_string(applications) +
           (window == vesk::bench::UserDesktop::Window::offscreen ? "_offscreen" : "");
  }
};

void BM_VolumeStepOfTheRunningProgramAgainstABareLibpulseClient(benchmark::State &state) {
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
  auto changes = SinkChanges::open((*sound)->address());
  auto bare = ThreadedVolumeClient::open((*sound)->address(), platform::testing::PulseAudioServer::sinkName);
  if (!changes || !bare) {
    state.SkipWithError("the observer or the bare client could not be made");
    return;
  }
  (void)(*sound)->run({"pactl", "set-sink-volume", platform::testing::PulseAudioServer::sinkName, "32768"});
  // The program without desktop entries and with a user's catalogue, each
  // on its own display, taking turns with the bare client.
  // And the one with 2,000 drawing offscreen, as the earlier measurement
  // ran it: what showing the window costs a step.
  using Window = vesk::bench::UserDesktop::Window;
  ProgramOnDesktop programs[3];
  for (auto [program, entries, window] : {std::tuple{&programs[0], 0, Window::shown},
                                          std::tuple{&programs[1], userApplications, Window::shown},
                                          std::tuple{&programs[2], userApplications, Window::offscreen}})
    if (auto failed = program->start(entries, window, **sound); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
  std::vector<double> reference;
  // The bare client's step cut where it asked for the write.
  std::vector<double> referenceToWrite, referenceWriting;
  const wire::FrameBytes frames[2] = {volumeDialFrame(1), volumeDialFrame(-1)};
  std::vector<std::uint8_t> received;
  unsigned next = 0;
  for (auto _ : state) {
    for (int round = 0; round < latencyRounds; ++round) {
      for (auto &program : programs)
        for (int step = 0; step < stepsPerRound; ++step) {
          if (!hostStep(*program.program, *program.probeFile, *changes, next++ % 2 == 0 ? 1 : -1, program.times)) {
            state.SkipWithError("the program's step was not seen");
            return;
          }
          std::this_thread::sleep_for(stepPause);
        }
      for (int step = 0; step < stepsPerRound; ++step) {
        const auto &frame = frames[next % 2];
        if (!tls.send(frame)) {
          state.SkipWithError("the frame could not be sent");
          return;
        }
        if (!tls.receive(received, frame.size())) {
          state.SkipWithError("the frame could not be read");
          return;
        }
        const auto read = latencyNanoseconds(LatencyClock::now());
        if (!bare->step(next % 2 == 0 ? vesk::clients::SystemVolumeController::volumeStep
                                      : -vesk::clients::SystemVolumeController::volumeStep)) {
          state.SkipWithError("the bare client's step failed");
          return;
        }
        auto changed = changes->firstFrom(read);
        if (!changed) {
          state.SkipWithError("the bare client's step was not seen");
          return;
        }
        reference.push_back(microsecondsBetween(read, *changed));
        if (bare->writeAskedAt() >= read) {
          referenceToWrite.push_back(microsecondsBetween(read, bare->writeAskedAt()));
          referenceWriting.push_back(microsecondsBetween(bare->writeAskedAt(), *changed));
        }
        ++next;
        std::this_thread::sleep_for(stepPause);
      }
      // A step of each program's core loop is timed from its read to the
      // next: the last of a round to the first of the next holds the bare
      // client's turn, and counts for nothing.
      for (auto &program : programs)
        program.times.lastRead.reset();
    }
  }
  for (auto &program : programs)
    if (!program.program->quit()) {
      state.SkipWithError("the program did not end cleanly");
      return;
    }
  const double referenceMedian = volumeStepPercentile(reference, 0.5);
  state.counters["reference_p50_us"] = referenceMedian;
  state.counters["reference_p99_us"] = volumeStepPercentile(reference, 0.99);
  // Cut alike for both: the frame's read to the write asked for (the hand
  // over, the sound thread's wake-up and the sink's reading), and the write
  // to the change told.
  state.counters["reference_read_to_write_p50_us"] = volumeStepPercentile(referenceToWrite, 0.5);
  state.counters["reference_write_to_change_p50_us"] = volumeStepPercentile(referenceWriting, 0.5);
  double outside[3] = {0, 0, 0};
  for (int index = 0; index < 3; ++index) {
    const auto &program = programs[index];
    const auto &host = program.times;
    const double hostMedian = volumeStepPercentile(host.whole, 0.5);
    state.counters[program.name("host_p50_us")] = hostMedian;
    state.counters[program.name("host_p99_us")] = volumeStepPercentile(host.whole, 0.99);
    state.counters[program.name("host_over_reference_p50")] = hostMedian / std::max(referenceMedian, 1e-9);
    state.counters[program.name("part_read_to_post_p50_us")] = volumeStepPercentile(host.toPost, 0.5);
    state.counters[program.name("part_read_to_sound_wake_p50_us")] = volumeStepPercentile(host.toWake, 0.5);
    state.counters[program.name("part_sink_reading_p50_us")] = volumeStepPercentile(host.reading, 0.5);
    state.counters[program.name("part_read_to_write_p50_us")] = volumeStepPercentile(host.toWrite, 0.5);
    state.counters[program.name("part_write_to_change_p50_us")] = volumeStepPercentile(host.writing, 0.5);
    // The core loop's share of a step, and of it the state's and the
    // answer's: their TLS writes and socket sends (measured in the
    // program) and their
    // encoding (measured here on the same list, kept as the program keeps
    // it). What is left is what the catalogue must not grow.
    const double cpu = volumeStepPercentile(host.coreCpu, 0.5);
    const double written = volumeStepPercentile(host.writeCpu, 0.5);
    const double sent = volumeStepPercentile(host.sendCpu, 0.5);
    const auto encoding = stateEncoding(program.applications, 50);
    outside[index] = cpu - written - sent - encoding.kept;
    state.counters[program.name("core_cpu_per_step_p50_us")] = cpu;
    state.counters[program.name("tls_write_cpu_per_step_p50_us")] = written;
    state.counters[program.name("tls_bytes_per_step_p50")] = volumeStepPercentile(host.writeBytes, 0.5);
    state.counters[program.name("socket_send_cpu_per_step_p50_us")] = sent;
    state.counters[program.name("encoding_per_step_us")] = encoding.kept;
    state.counters[program.name("encoding_first_us")] = encoding.first;
    state.counters[program.name("core_outside_state_p50_us")] = outside[index];
  }
  state.counters["core_outside_state_ratio"] = outside[1] / std::max(outside[0], 1e-9);
}
BENCHMARK(BM_VolumeStepOfTheRunningProgramAgainstABareLibpulseClient)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

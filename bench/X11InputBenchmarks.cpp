// One joystick pointer tick through the whole host, on the simulated
// desktop and on a private Xvfb, in one run: a controller frame carrying a
// "mac.joystick.pointer" move (the realtime input as the controller encodes
// it) arrives on a controller connection, is decoded, checked by the server
// and dispatched to the Mac client, whose joystick shapes the pointer step
// at its next tick and posts the move to the desktop's input service. On X
// the tick ends when the XTest request has been written and xcb_flush has
// returned (no round trip); on the simulated desktop, when the move is made.
//
// Both desktops get the same pipeline: the wire connection, the server and
// the Mac client as the program builds them, on a manual main executor
// whose clock stands in for the 16 ms between the frame and the joystick's
// tick (that wait is the same on both and would hide what a tick costs).
// The display runs openbox: without a window manager the Linux desktop has
// no window service, and then no trust for the joystick's input.
//
// It reports the median and the 99th percentile of each, the ratios of X's
// to the simulated desktop's (goal: at most 1.5), and how long X's flush
// took: a write that wakes the server, a cost the simulated desktop does
// not have.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/testing/HostTestSupport.h"
#include "automation/InputInjector.h"
#include "automation/SystemAudioService.h"
#include "clients/mac/MacClientAdapter.h"
#include "core/Executor.h"
#include "domain/BuiltInClientManifests.h"
#include "link/ControllerCredential.h"
#include "link/ControllerRealtimePolicy.h"
#include "link/ControllerWireConnection.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/desktop/SimulatedDesktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "platform/testing/XvfbDisplay.h"
#include "wire/ControllerFrameCodec.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;
using Payload = wire::ControllerWirePayload;

// xcb_test_fake_input and xcb_flush, wrapped so that the benchmark sees
// when a flush that began after an XTest request was queued returns (that
// flush wrote it, whichever thread called it), and how long the write took
// (waking the server is most of it): the host's own code calls these
// definitions, which call libxcb's.
std::atomic<std::uint64_t> fakeInputsQueued{0};
std::atomic<std::uint64_t> fakeInputsFlushed{0};
// How long the last flush that wrote new XTest requests took.
std::atomic<std::int64_t> lastFlushNanoseconds{0};

template <class Function>
Function realXcb(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" xcb_void_cookie_t xcb_test_fake_input(xcb_connection_t *connection, std::uint8_t type, std::uint8_t detail,
                                                 std::uint32_t time, xcb_window_t root, std::int16_t rootX,
                                                 std::int16_t rootY, std::uint8_t device) {
  using FakeInput = xcb_void_cookie_t (*)(xcb_connection_t *, std::uint8_t, std::uint8_t, std::uint32_t,
                                          xcb_window_t, std::int16_t, std::int16_t, std::uint8_t);
  static const auto real = realXcb<FakeInput>("xcb_test_fake_input");
  const auto cookie = real(connection, type, detail, time, root, rootX, rootY, device);
  fakeInputsQueued.fetch_add(1, std::memory_order_release);
  return cookie;
}

extern "C" int xcb_flush(xcb_connection_t *connection) {
  using Flush = int (*)(xcb_connection_t *);
  static const auto real = realXcb<Flush>("xcb_flush");
  const auto queued = fakeInputsQueued.load(std::memory_order_acquire);
  const auto start = Clock::now();
  const int result = real(connection);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  auto flushed = fakeInputsFlushed.load(std::memory_order_relaxed);
  if (flushed < queued)
    lastFlushNanoseconds.store(took, std::memory_order_relaxed);
  while (flushed < queued && !fakeInputsFlushed.compare_exchange_weak(flushed, queued, std::memory_order_release)) {
  }
  return result;
}

namespace {

constexpr int ticks = 3000;

double tickPercentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

// The network connection under the wire connection: the benchmark hands it
// the bytes a controller sent, on the main executor's thread as the core
// loop's sockets report; what the host sends back is dropped.
class FrameFeed final : public platform::NetworkConnection {
public:
  explicit FrameFeed(core::Executor &main) : main_(main) {}

  void start(StateHandler handler) override {
    handler_ = std::move(handler);
    handler_(platform::NetworkState{platform::NetworkState::Kind::ready, {}});
  }
  void receive(std::size_t, std::size_t, ReceiveCompletion completion) override { pending_ = std::move(completion); }
  void send(std::vector<std::uint8_t>, SendCompletion completion) override {
    if (completion)
      completion(std::nullopt);
  }
  void cancel() override { pending_ = nullptr; }
  void fail(std::string) override { pending_ = nullptr; }
  void post(std::function<void()> work) override { main_.post(std::move(work)); }
  std::optional<std::string> presharedKeyIdentity() const override { return "device:bench"; }
  std::size_t queuedSendBytes() const override { return 0; }

  // False when the wire connection asked for nothing more.
  bool deliver(const wire::FrameBytes &frame) {
    if (!pending_)
      return false;
    auto completion = std::move(pending_);
    pending_ = nullptr;
    completion(std::span<const std::uint8_t>(frame.data(), frame.size()), false, std::nullopt);
    return true;
  }

private:
  core::Executor &main_;
  StateHandler handler_;
  ReceiveCompletion pending_;
};

// The host's road for a controller's joystick on one desktop: a paired
// controller "bench" connected through a wire connection to the server,
// which holds the Mac client over the desktop's services, its joystick
// made as the program makes it.
class JoystickRoad {
public:
  JoystickRoad(core::ManualExecutor &main, platform::Desktop &desktop)
      : main_(main), desktop_(desktop), audio_(desktop.audioOutput()),
        applications_(desktop.workspace(), defaults_, main, std::make_shared<clients::HostWindowOpener>()),
        volume_(audio_, trust(), mediaKeys()),
        returnKey_(trust(), clients::MacReturnKeyController::frontmostTargetProvider(desktop.workspace()),
                   clients::MacReturnKeyController::returnPoster(desktop.input())),
        siri_(main, trust(), clients::MacSiriController::globalKeyPoster(desktop.input())),
        remoteCommands_(trust(), mediaKeys(), clients::MacRemoteCommandController::globalShortcutPoster(desktop.input()),
                        clients::MacRemoteCommandController::displaySleeper(desktop.displayPower(), main),
                        clients::MacRemoteCommandController::missionControlOpener(desktop.workspace())),
        keepAwake_(main, clients::MacKeepAwakeController::assertionCreator(desktop.power()),
                   clients::MacKeepAwakeController::assertionReleaser(desktop.power())),
        joystick_(main, clients::macJoystickEffects(desktop.accessibility(), desktop.input()), desktop.accessibility(),
                  desktop.workspace(), desktop.displays(), link::ControllerRealtimePolicy::watchdogInterval) {
    host::HelperServerEnvironment environment{.mainExecutor = main, .defaults = defaults_, .keys = keys_.keys};
    environment.accessibilityTrusted = trust();
    server_ = host::HelperServer::make(std::move(environment));
    adapter_ = std::make_shared<clients::MacClientAdapter>(
        domain::BuiltInClientManifests::mac(),
        clients::MacClientControls{applications_, volume_, returnKey_, siri_, remoteCommands_, keepAwake_, joystick_,
                                   desktop.workspace(), trust(), mediaKeys()},
        main);
    server_->registerAdapter(adapter_);
    (void)server_->pairing().complete(
        domain::PairingRequest{"bench", "Bench", "", core::Data(link::ControllerCredential::makeSecret())});
    server_->syncPairingState();

    feed_ = std::make_shared<FrameFeed>(main);
    wire_ = std::make_shared<link::ControllerWireConnection>(feed_, main);
    server_->acceptConnection(wire_);
    wire_->start();
    domain::DeviceHello hello;
    hello.deviceID = "bench";
    hello.deviceName = "Bench";
    hello.softwareVersion = domain::ControllerSoftwareVersion{"2.0", "17"};
    (void)feed_->deliver(frame(Payload::Hello{hello}));
    main.runUntilIdle();
  }

  ~JoystickRoad() {
    wire_->cancel();
    server_->stop();
    main_.runUntilIdle();
  }

  // The next pointer deflection's frame, as the controller sends it.
  wire::FrameBytes moveFrame(double x, double y) {
    domain::ClientRealtimeAction move;
    move.clientID = domain::ClientID::mac();
    move.behaviorID = "mac.joystick.pointer";
    move.interaction.type = domain::ClientInteractionType::joystickMove;
    move.interaction.x = x;
    move.interaction.y = y;
    return frame(Payload::ClientRealtime{std::move(move)});
  }

  // The frame arrives; the joystick's next tick follows on the executor's
  // clock.
  bool tick(const wire::FrameBytes &frame) {
    if (!feed_->deliver(frame))
      return false;
    main_.runUntilIdle();
    main_.advance(clients::MacJoystickController::tick);
    return joystick_.isPointerMoving();
  }

private:
  clients::MacTrustCheck trust() {
    return [&accessibility = desktop_.accessibility()] { return accessibility.isProcessTrusted(); };
  }
  std::function<bool(std::int32_t)> mediaKeys() {
    return [&input = desktop_.input()](std::int32_t key) { return automation::InputInjector::sendMediaKey(input, key); };
  }
  wire::FrameBytes frame(Payload payload) {
    auto made = wire::encodeEnvelopeFrame(
        {link::controllerProtocolMajor, link::controllerProtocolMinor, core::Uuid::random(),
         core::systemWallClock()(), ++sequence_, std::nullopt, std::move(payload)});
    return made ? std::move(*made) : wire::FrameBytes{};
  }

  core::ManualExecutor &main_;
  platform::Desktop &desktop_;
  platform::MemoryUserDefaults defaults_;
  host::testing::MemoryControllerKeys keys_;
  automation::SystemAudioService audio_;
  clients::MacApplicationController applications_;
  clients::SystemVolumeController volume_;
  clients::MacReturnKeyController returnKey_;
  clients::MacSiriController siri_;
  clients::MacRemoteCommandController remoteCommands_;
  clients::MacKeepAwakeController keepAwake_;
  clients::MacJoystickController joystick_;
  std::shared_ptr<host::HelperServer> server_;
  std::shared_ptr<clients::MacClientAdapter> adapter_;
  std::shared_ptr<FrameFeed> feed_;
  std::shared_ptr<link::ControllerWireConnection> wire_;
  std::uint64_t sequence_ = 0;
};

void BM_JoystickTickFromFrameSimulatedAndX11(benchmark::State &state) {
  auto display = platform::testing::XvfbDisplay::start({.dockHeight = 0});
  if (!display) {
    state.SkipWithError(display.error().message.c_str());
    return;
  }
  core::ManualExecutor simulatedMain;
  platform::SimulatedDesktop simulated(simulatedMain);
  core::ManualExecutor x11Main;
  auto x11 = platform::LinuxDesktop::open(x11Main, (*display)->displayName());
  JoystickRoad simulatedRoad(simulatedMain, simulated);
  JoystickRoad x11Road(x11Main, *x11);

  std::vector<double> simulatedTimes, x11Times, flushTimes;
  const auto before = (*display)->pointer();
  bool moved = true;
  // One tick on the simulated desktop: until the move is made.
  auto simulatedTick = [&](double x) {
    auto frame = simulatedRoad.moveFrame(x, 0);
    const auto start = Clock::now();
    moved = simulatedRoad.tick(frame) && moved;
    simulatedTimes.push_back(microseconds(Clock::now() - start));
  };
  // One tick on X: until a flush that wrote the move has returned, on
  // whichever thread it ran.
  auto x11Tick = [&](double x) {
    auto frame = x11Road.moveFrame(x, 0);
    // The tick queues one request, a motion.
    const auto flushed = fakeInputsQueued.load(std::memory_order_acquire) + 1;
    const auto start = Clock::now();
    moved = x11Road.tick(frame) && moved;
    while (moved && fakeInputsFlushed.load(std::memory_order_acquire) < flushed)
      if (Clock::now() - start > std::chrono::seconds(1))
        moved = false;
    x11Times.push_back(microseconds(Clock::now() - start));
    flushTimes.push_back(static_cast<double>(lastFlushNanoseconds.load(std::memory_order_relaxed)) / 1000);
  };
  for (auto _ : state) {
    for (int index = 0; index < ticks && moved; ++index) {
      // Right and left in turn, so that the pointer stays on the screen.
      const double x = index % 2 == 0 ? 0.8 : -0.8;
      // Each tick comes after a pause, as real ticks 16 ms apart do, so that
      // neither desktop finds the code and data they share warm from the
      // other's tick; the pause also lets what an X move sets off on the
      // connection's thread (the server's raw motion, answered with a
      // pointer query) settle before the next frame.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      simulatedTick(x);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      x11Tick(x);
      // The first move must reach the server's pointer (read there, outside
      // the timing).
      if (index == 0)
        moved = moved && platform::testing::eventually(
                             [&] { return (*display)->pointer().first > before.first; }, std::chrono::seconds(5));
    }
  }
  if (!moved) {
    state.SkipWithError("the joystick stopped: a frame was not taken or the pointer could not move");
    return;
  }
  const double simulatedP50 = tickPercentile(simulatedTimes, 0.5);
  const double simulatedP99 = tickPercentile(simulatedTimes, 0.99);
  const double x11P50 = tickPercentile(x11Times, 0.5);
  const double x11P99 = tickPercentile(x11Times, 0.99);
  state.counters["simulated_p50_us"] = simulatedP50;
  state.counters["simulated_p99_us"] = simulatedP99;
  state.counters["x11_p50_us"] = x11P50;
  state.counters["x11_p99_us"] = x11P99;
  // The part of X's tick that its flush took.
  state.counters["x11_flush_p50_us"] = tickPercentile(flushTimes, 0.5);
  state.counters["x11_flush_p99_us"] = tickPercentile(flushTimes, 0.99);
  state.counters["ratio_p50"] = x11P50 / simulatedP50;
  state.counters["ratio_p99"] = x11P99 / simulatedP99;
}
BENCHMARK(BM_JoystickTickFromFrameSimulatedAndX11)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

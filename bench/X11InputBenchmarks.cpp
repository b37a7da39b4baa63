// The joystick's pointer tick on a private Xvfb, against a bare XTest
// client in the same run. The host's road is the program's: a controller
// frame carrying a "mac.joystick.pointer" move arrives on a controller
// connection, is decoded, checked by the server and handed to the Mac
// client's joystick, on a manual main executor whose clock stands in for
// the 16 ms between the frame and the joystick's tick. The tick is timed:
// from the executor's advance that runs it to the server having moved the
// pointer. The bare client is a connection of its own doing what a minimal
// XTest program does (a fake motion and a flush, xcb's form of
// XTestFakeMotionEvent), timed the same way. Both are observed the same
// way too: a third connection selects XInput 2 raw motion on the root, and
// its thread notes when each arrives, which the server sends once it has
// moved the pointer.
//
// Ticks of the two alternate, each after a pause, so that both meet the
// same server and the same machine; the host keeps following the pointer
// (raw motion) all along, the bare client's moves included, as it would
// the user's hand.
//
// It reports the median and the 99th percentile of each, their ratio
// (goal: the host within 1.5 times the bare client at the median, and its
// 99th percentile under 2 ms on an idle machine), and how long the host's
// tick took to return to its caller (the write and flush of the move, done
// on the caller's thread).
//
// The display runs openbox: without a window manager the Linux desktop has
// no window service, and then no trust for the joystick's input.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include "VESK_Nimbo_Helper/testing/InProcessServer.h"
#include "automation/InputInjector.h"
#include "automation/SystemAudioService.h"
#include "clients/mac/MacClientAdapter.h"
#include "core/Executor.h"
#include "domain/BuiltInClientManifests.h"
#include "link/ControllerCredential.h"
#include "link/ControllerRealtimePolicy.h"
#include "link/ControllerWireConnection.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/testing/XvfbDisplay.h"
#include "wire/ControllerFrameCodec.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;
using Payload = wire::ControllerWirePayload;

} // namespace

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
      : main_(main), desktop_(desktop), inProcess_({.pairingCode = std::nullopt}), audio_(desktop.audioOutput()),
        applications_(desktop.workspace(), inProcess_.defaults, main, std::make_shared<clients::HostWindowOpener>()),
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
    inProcess_.options.adjust = [this](host::HelperServerEnvironment &environment) {
      environment.accessibilityTrusted = trust();
    };
    server_ = inProcess_.make(main);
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

  // The frame arrives and is handled, as it is 16 ms before a tick.
  bool deliver(const wire::FrameBytes &frame) {
    if (!feed_->deliver(frame))
      return false;
    main_.runUntilIdle();
    return true;
  }
  // The joystick's next tick.
  bool tick() {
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
  host::testing::InProcessServer inProcess_;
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

// A connection of its own that notes when the server reports raw motion:
// the server has moved the pointer then.
class MotionObserver {
public:
  static std::unique_ptr<MotionObserver> start(const std::string &display) {
    std::unique_ptr<MotionObserver> observer(new MotionObserver());
    observer->connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(observer->connection_))
      return nullptr;
    xcb_connection_t *c = observer->connection_;
    const auto *xinput = xcb_get_extension_data(c, &xcb_input_id);
    if (!xinput || !xinput->present)
      return nullptr;
    observer->opcode_ = xinput->major_opcode;
    std::free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_input_xi_select_events(c, root, 1, &mask.head);
    // In force once this returns.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    observer->thread_ = std::thread([raw = observer.get()] { raw->run(); });
    return observer;
  }

  ~MotionObserver() {
    stopping_ = true;
    if (thread_.joinable())
      thread_.join();
    if (connection_)
      xcb_disconnect(connection_);
  }

  std::uint64_t seen() const { return seen_.load(std::memory_order_acquire); }
  // When the first raw motion after `before` others arrived; none within a
  // second.
  std::optional<Clock::time_point> after(std::uint64_t before) const {
    const auto giveUp = Clock::now() + std::chrono::seconds(1);
    while (seen_.load(std::memory_order_acquire) <= before)
      if (Clock::now() > giveUp)
        return std::nullopt;
    std::lock_guard guard(lock_);
    return arrivals_[before % arrivals_.size()];
  }

private:
  MotionObserver() = default;

  void run() {
    pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
    while (!stopping_) {
      while (auto *event = xcb_poll_for_event(connection_)) {
        const auto now = Clock::now();
        const auto &generic = *reinterpret_cast<const xcb_ge_generic_event_t *>(event);
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC && generic.extension == opcode_ &&
            generic.event_type == XCB_INPUT_RAW_MOTION) {
          {
            std::lock_guard guard(lock_);
            arrivals_[seen_.load(std::memory_order_relaxed) % arrivals_.size()] = now;
          }
          seen_.fetch_add(1, std::memory_order_release);
        }
        std::free(event);
      }
      if (xcb_connection_has_error(connection_))
        return;
      (void)::poll(&fd, 1, 20);
    }
  }

  xcb_connection_t *connection_ = nullptr;
  std::uint8_t opcode_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> seen_{0};
  mutable std::mutex lock_;
  std::array<Clock::time_point, 64> arrivals_{};
  std::thread thread_;
};

void BM_JoystickTickAgainstABareXTestClient(benchmark::State &state) {
  auto display = platform::testing::XvfbDisplay::start({.dockHeight = 0});
  if (!display) {
    state.SkipWithError(display.error().message.c_str());
    return;
  }
  const std::string name = (*display)->displayName();
  auto observer = MotionObserver::start(name);
  xcb_connection_t *bare = xcb_connect(name.c_str(), nullptr);
  if (!observer || xcb_connection_has_error(bare)) {
    state.SkipWithError("cannot observe the display's raw motion, or connect the bare client");
    xcb_disconnect(bare);
    return;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(bare)).data->root;
  core::ManualExecutor main;
  auto desktop = platform::LinuxDesktop::open(main, name);
  JoystickRoad road(main, *desktop);

  std::vector<double> hostTimes, bareTimes, returnTimes;
  bool moved = true;
  // The host's tick: from the advance that runs it until the server moved
  // the pointer.
  auto hostTick = [&](double x) {
    moved = road.deliver(road.moveFrame(x, 0)) && moved;
    const auto before = observer->seen();
    const auto start = Clock::now();
    moved = road.tick() && moved;
    const auto returned = Clock::now();
    const auto arrived = moved ? observer->after(before) : std::nullopt;
    if (!arrived) {
      moved = false;
      return;
    }
    hostTimes.push_back(microseconds(*arrived - start));
    returnTimes.push_back(microseconds(returned - start));
  };
  // The bare client's: a fake motion and a flush.
  auto bareTick = [&](std::int16_t x) {
    const auto before = observer->seen();
    const auto start = Clock::now();
    xcb_test_fake_input(bare, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, 300, 0);
    xcb_flush(bare);
    const auto arrived = observer->after(before);
    if (!arrived) {
      moved = false;
      return;
    }
    bareTimes.push_back(microseconds(*arrived - start));
  };
  for (auto _ : state) {
    for (int index = 0; index < ticks && moved; ++index) {
      // Right and left in turn, so that the pointer stays on the screen.
      const double x = index % 2 == 0 ? 0.8 : -0.8;
      // Each move comes after a pause, as real ticks 16 ms apart do; it
      // also lets what a move sets off (the server's raw motion, and the
      // host's following of it) settle before the next.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      bareTick(static_cast<std::int16_t>(index % 2 == 0 ? 400 : 420));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      hostTick(x);
    }
  }
  xcb_disconnect(bare);
  if (!moved || hostTimes.empty() || bareTimes.empty()) {
    state.SkipWithError("the joystick stopped, or the server reported no motion");
    return;
  }
  const double hostP50 = tickPercentile(hostTimes, 0.5);
  const double bareP50 = tickPercentile(bareTimes, 0.5);
  state.counters["host_p50_us"] = hostP50;
  state.counters["host_p99_us"] = tickPercentile(hostTimes, 0.99);
  state.counters["bare_p50_us"] = bareP50;
  state.counters["bare_p99_us"] = tickPercentile(bareTimes, 0.99);
  state.counters["host_return_p50_us"] = tickPercentile(returnTimes, 0.5);
  state.counters["host_return_p99_us"] = tickPercentile(returnTimes, 0.99);
  state.counters["ratio_p50"] = hostP50 / bareP50;
}
BENCHMARK(BM_JoystickTickAgainstABareXTestClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

#pragma once

// The server in the test's own process, as the tests and benchmarks make
// it: its settings and the controllers' keys in memory, stored on a key
// queue of its own as the program's are (a thread, which a test may hold),
// the pairing code fixed, listeners that fail to start unless the test
// makes its own (or records them, or listens on loopback TLS), and paired
// controllers on fake connections going through the dispatcher.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VESK_Nimbo_Helper/HelperServer.h"
#include "VESK_Nimbo_Helper/testing/ControllerOnServer.h"
#include "VESK_Nimbo_Helper/testing/HostTestSupport.h"
#include "core/EventLoop.h"
#include "link/ControllerTLSParameters.h"
#include "link/ControllerWireConnection.h"
#include "platform/network/TlsListener.h"
#include "platform/settings/MemoryUserDefaults.h"

namespace vesk::host::testing {

// Listeners that never start: each is refused as not started, for `reason`.
inline ListenerFactory listenerThatFails(std::string reason = "no network here") {
  return [reason = std::move(reason)](const ListenerRequest &, ListenerCallbacks)
             -> core::Expected<std::unique_ptr<HostNetworkListener>, HostListenerError> {
    return core::Unexpected(HostListenerError(HostListenerFailure::notStarted, reason));
  };
}

// Listeners that start and do nothing, each kept for the test to look at:
// the requests they were made for, the callbacks of the last, and whether
// each was cancelled (which outlives the listener). The nth listens on
// port 40000 + n.
class RecordedListeners {
public:
  class Listener final : public HostNetworkListener {
  public:
    Listener(std::uint16_t port, std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)), port_(port) {}
    void cancel() override { *cancelled_ = true; }
    std::uint16_t port() const override { return port_; }

  private:
    std::shared_ptr<bool> cancelled_;
    std::uint16_t port_;
  };

  // Makes the listeners into this record, which must outlive the server.
  ListenerFactory factory() {
    return [this](const ListenerRequest &request, ListenerCallbacks made)
               -> core::Expected<std::unique_ptr<HostNetworkListener>, HostListenerError> {
      starts.push_back(request);
      callbacks = std::move(made);
      cancelled.push_back(std::make_shared<bool>(false));
      return std::unique_ptr<HostNetworkListener>(
          std::make_unique<Listener>(static_cast<std::uint16_t>(40000 + starts.size()), cancelled.back()));
    };
  }

  std::vector<ListenerRequest> starts;
  ListenerCallbacks callbacks;
  std::vector<std::shared_ptr<bool>> cancelled;
};

// A TLS listener on 127.0.0.1 over the keys the server accepts, as the
// program makes it: it runs on `loop`, and each connection it hands over
// is a wire connection on `loop` whose large frames are decoded on
// `largeFrames`. Both must outlive the server.
class LoopbackListener final : public HostNetworkListener {
public:
  explicit LoopbackListener(std::unique_ptr<platform::TlsListener> listener) : listener_(std::move(listener)) {}
  void cancel() override { listener_->cancel(); }
  std::uint16_t port() const override { return listener_->port(); }

  static ListenerFactory factory(core::EventLoop &loop, core::SerialQueue &largeFrames) {
    return [&loop, &largeFrames](const ListenerRequest &request, ListenerCallbacks callbacks)
               -> core::Expected<std::unique_ptr<HostNetworkListener>, HostListenerError> {
      auto listener = platform::TlsListener::make(
          loop.context(), link::ControllerTLSParameters::parameters(request.credentials), "127.0.0.1", loop);
      if (!listener)
        return core::Unexpected(HostListenerError(HostListenerFailure::notStarted, listener.error().message()));
      (*listener)->setStateHandler(std::move(callbacks.onState));
      (*listener)->setNewConnectionHandler([onConnection = std::move(callbacks.onConnection), &loop,
                                            &largeFrames](std::shared_ptr<platform::NetworkConnection> connection) {
        onConnection(std::make_shared<link::ControllerWireConnection>(std::move(connection), loop, largeFrames));
      });
      (*listener)->start();
      return std::unique_ptr<HostNetworkListener>(std::make_unique<LoopbackListener>(std::move(*listener)));
    };
  }

private:
  std::unique_ptr<platform::TlsListener> listener_;
};

// How the server is made besides its executor. What is not named here the
// test sets in `adjust`.
struct InProcessServerOptions {
  // The pairing code every time; none: a random code each time.
  std::optional<std::string> pairingCode = "123456";
  // How its listeners are made; none: each fails to start, "no network
  // here".
  ListenerFactory makeListener{};
  // Its wall clock (a manual executor's virtual one); none: the system's.
  core::WallClock clock{};
  // Its settings and the controllers' keys; none: the fixture's own, in
  // memory. Must outlive the server.
  platform::UserDefaults *defaults = nullptr;
  link::ControllerCredentialStore *keys = nullptr;
  // Where pairings store their keys; none: the fixture's own key queue.
  // Must outlive the server.
  core::Executor *keyQueue = nullptr;
  // Every event it records lands in the fixture's `events`.
  bool recordEvents = false;
  // The rest of its environment (the desktop it looks at, its dictation,
  // its name), set last, before each server is made.
  std::function<void(HelperServerEnvironment &)> adjust{};
};

// What the server is made with, and the server. The test makes it on its
// main executor with make() or build(), and stops and drops it while that
// executor and the parts the options name still live: the fixture's
// destructor does neither, since a test fixture deriving from it holds
// them in members, gone by then. A test may change `options` between two
// servers.
class InProcessServer {
public:
  using Payload = wire::ControllerWirePayload;

  explicit InProcessServer(InProcessServerOptions options = {}) : options(std::move(options)) {}
  InProcessServer(const InProcessServer &) = delete;
  InProcessServer &operator=(const InProcessServer &) = delete;

  // Holds the fixture's key queue until it goes (or is released): keys
  // being stored wait behind it, as behind a keychain that takes its time.
  class KeyQueueHold {
  public:
    explicit KeyQueueHold(core::SerialQueue &queue) {
      queue.post([opened = opened_.get_future().share()] { opened.wait(); });
    }
    ~KeyQueueHold() { release(); }
    KeyQueueHold(const KeyQueueHold &) = delete;
    KeyQueueHold &operator=(const KeyQueueHold &) = delete;
    void release() {
      if (!std::exchange(released_, true))
        opened_.set_value();
    }

  private:
    std::promise<void> opened_;
    bool released_ = false;
  };

  // A new server on `main` from the options; it starts nothing.
  std::shared_ptr<HelperServer> make(core::Executor &main) {
    HelperServerEnvironment environment{.mainExecutor = main,
                                        .defaults = options.defaults ? *options.defaults : defaults,
                                        .keys = options.keys ? *options.keys : keys.keys,
                                        .keyQueue = options.keyQueue ? *options.keyQueue : keyQueue};
    environment.fixedPairingCode = options.pairingCode;
    environment.makeListener = options.makeListener ? options.makeListener : listenerThatFails();
    if (options.clock)
      environment.clock = options.clock;
    if (options.recordEvents)
      environment.recordEvent = [this](const HostEvent &event) { events.push_back(event); };
    if (options.adjust)
      options.adjust(environment);
    return HelperServer::make(std::move(environment));
  }
  // Makes `server` anew.
  HelperServer &build(core::Executor &main) {
    server = make(main);
    return *server;
  }

  // Runs the fixture's key queue and `main` until neither has work: the
  // keys of the pairings asked for are stored, and the pairings answered.
  void storeKeys(core::ManualExecutor &main) {
    do
      keyQueue.sync();
    while (main.runUntilIdle() > 0);
  }
  std::unique_ptr<KeyQueueHold> holdKeyQueue() { return std::make_unique<KeyQueueHold>(keyQueue); }

  // Pairs `id`, connects it on a fake connection and says its hello as
  // connectPairedController does; what the server has sent it so far is
  // cleared unless `keepHelloAnswers`.
  std::shared_ptr<FakeConnection> authorisedController(const std::string &id, bool keepHelloAnswers = false) {
    auto wire = connectPairedController(*server, id, sequence);
    if (!keepHelloAnswers)
      wire->sent.clear();
    return wire;
  }
  // Hands `payload` to the server as the next envelope of `wire`; its
  // message id.
  core::Uuid send(const std::shared_ptr<FakeConnection> &wire, Payload payload) {
    return sendAsController(*server, wire, std::move(payload), sequence);
  }
  // The body of the answer of kind `Case` to `requestID`, once `wire` was
  // sent one.
  template <class Case>
  static const auto *answerTo(const FakeConnection &wire, const core::Uuid &requestID) {
    using Body = decltype(std::declval<const Case &>().body);
    for (const auto &message : wire.sent)
      if (auto *answer = message.payload.get<Case>(); answer && answer->body.requestID == requestID)
        return &answer->body;
    return static_cast<const Body *>(nullptr);
  }
  static const domain::ClientActionResult *resultFor(const FakeConnection &wire, const core::Uuid &requestID) {
    return answerTo<Payload::ClientActionResult>(wire, requestID);
  }

  InProcessServerOptions options;
  platform::MemoryUserDefaults defaults;
  MemoryControllerKeys keys;
  // The program's key queue, as tests get it: a thread of its own, whose
  // stores answer on the server's main executor.
  core::SerialQueue keyQueue{"com.tarnel.vesknimbo.keys.test"};
  std::vector<HostEvent> events;
  std::shared_ptr<HelperServer> server;
  // The envelopes' numbers, on from the last sent.
  std::uint64_t sequence = 0;
};

} // namespace vesk::host::testing

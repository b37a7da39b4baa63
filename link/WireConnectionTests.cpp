#include "link/ControllerWireConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>

#include "link/ControllerCredential.h"
#include "link/ControllerTLSParameters.h"
#include "link/LoopbackTestNetwork.h"
#include "observability/ObservabilityCenter.h"
#include "platform/network/TlsConnection.h"
#include "platform/network/TlsListener.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "test_support/TemporaryDirectory.h"
#include "wire/ControllerFrameCodec.h"
#include "wire/ControllerWireEnvelope.h"
#include "wire/WireDocument.h"

using namespace vesk::link;
namespace platform = vesk::platform;
using vesk::core::Uuid;
using vesk::testing::Recorder;
using Envelope = vesk::wire::ControllerWireEnvelope;
using Payload = vesk::wire::ControllerWirePayload;

namespace {

using Wire = ControllerWireConnection;

using Bytes = std::vector<std::uint8_t>;

// A hello whose device name tells the envelopes of a test apart.
Payload helloNamed(const std::string &name) {
  vesk::domain::DeviceHello hello;
  hello.deviceID = "PHONE-1";
  hello.deviceName = name;
  return Payload::Hello{hello};
}

std::string nameOf(const Envelope &envelope) {
  auto *hello = envelope.payload.get<Payload::Hello>();
  return hello ? hello->body.deviceName : std::string(envelope.payload.type());
}

Bytes frameOf(const std::string &name, std::uint64_t sequence = 1) {
  auto frame = vesk::wire::ControllerFrameCodec::encode(
      Envelope{34, 0, Uuid::random(), vesk::core::dateFromSecondsSince1970(0), sequence, {}, helloNamed(name)});
  return frame ? *frame : Bytes();
}

bool contains(const std::vector<std::string> &log, const std::string &entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

std::size_t countPrefix(const std::vector<std::string> &log, const std::string &prefix) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const std::string &line) { return line.starts_with(prefix); }));
}

// Passes everything through, and records the size of each receive once the
// wire connection has handled it, so that a test knows when bytes that
// produce no envelope have been taken in.
class ObservedConnection final : public platform::NetworkConnection {
public:
  ObservedConnection(std::shared_ptr<platform::NetworkConnection> inner, std::shared_ptr<Recorder<std::size_t>> handled)
      : inner_(std::move(inner)), handled_(std::move(handled)) {}
  void start(StateHandler handler) override { inner_->start(std::move(handler)); }
  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
    inner_->receive(minimum, maximum,
                    [handled = handled_, completion = std::move(completion)](
                        std::span<const std::uint8_t> content, bool isComplete, std::optional<std::string> error) {
                      std::size_t size = content.size();
                      completion(content, isComplete, std::move(error));
                      handled->add(size);
                    });
  }
  void send(platform::OutgoingBytes bytes, SendCompletion completion) override {
    inner_->send(std::move(bytes), std::move(completion));
  }
  void cancel() override { inner_->cancel(); }
  void fail(std::string reason) override { inner_->fail(std::move(reason)); }
  void post(std::function<void()> work) override { inner_->post(std::move(work)); }
  std::optional<std::string> presharedKeyIdentity() const override { return inner_->presharedKeyIdentity(); }
  std::size_t queuedSendBytes() const override { return inner_->queuedSendBytes(); }

private:
  std::shared_ptr<platform::NetworkConnection> inner_;
  std::shared_ptr<Recorder<std::size_t>> handled_;
};

// A host that wraps each accepted connection in a wire connection and logs
// everything it reports, in order: "state ...", "envelope ...", "line ...".
class WireOverTls : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = platform::TlsListener::make(net.network.context(), ControllerTLSParameters::parameters({{key, "pair"}}),
                                            "127.0.0.1", net.timers);
    ASSERT_TRUE(made) << made.error().message();
    listener = std::move(*made);
    listener->setNewConnectionHandler([this](std::shared_ptr<platform::NetworkConnection> connection) {
      auto observed = std::make_shared<ObservedConnection>(std::move(connection), handledReads);
      platform::NetworkConnection *network = observed.get();
      auto wire = largeFrames ? std::make_shared<Wire>(std::move(observed), net.timers, *largeFrames)
                              : std::make_shared<Wire>(std::move(observed), net.timers);
      // The state first: a test that waits on the log then reads the states.
      wire->setOnStateChange([this](const ControllerWireState &state) {
        states.add(state);
        log.add("state " + describe(state));
      });
      wire->setOnEnvelope([this, host = wire.get(), network](Envelope envelope) {
        log.add("envelope " + nameOf(envelope).substr(0, 16));
        if (onHostEnvelope)
          onHostEnvelope(*host, *network, envelope);
        envelopes.add(std::move(envelope));
      });
      wire->setOnDiagnostic([this](const std::string &line) { log.add("line " + line); });
      {
        std::lock_guard lock(wiresMutex);
        wires.push_back(wire);
      }
      wire->start();
    });
    listener->start();
  }

  void TearDown() override {
    if (client)
      client->cancel();
    std::vector<std::shared_ptr<Wire>> held;
    {
      std::lock_guard lock(wiresMutex);
      held.swap(wires);
    }
    for (auto &wire : held)
      wire->cancel();
    held.clear();
    listener.reset();
    net.network.sync();
  }

  static std::string describe(const ControllerWireState &state) {
    switch (state.kind) {
    case ControllerWireState::Kind::waiting:
      return "waiting " + state.text;
    case ControllerWireState::Kind::failed:
      return "failed " + state.text;
    case ControllerWireState::Kind::setup:
      return "setup";
    case ControllerWireState::Kind::ready:
      return "ready";
    case ControllerWireState::Kind::cancelled:
      return "cancelled";
    }
    return "?";
  }

  // A raw TLS client, so that the test decides every byte on the stream.
  void connectRaw(const platform::SecretBytes &clientKey = {}, const std::string &identity = "pair") {
    client = platform::connectTls(net.network.context(), "127.0.0.1", listener->port(),
                                  ControllerTLSParameters::parameters(clientKey.empty() ? key : clientKey, identity),
                                  net.timers);
    client->start([this](const platform::NetworkState &state) { clientStates.add(state.kind); });
    ASSERT_TRUE(log.waitFor([](const auto &entries) {
      return contains(entries, "state ready") || countPrefix(entries, "state failed") > 0;
    }));
  }

  // Sends bytes and waits until the network has taken them.
  void sendRaw(Bytes bytes) {
    Recorder<bool> sent;
    client->send(std::move(bytes), [&](std::optional<std::string> error) { sent.add(!error); });
    ASSERT_TRUE(sent.waitForCount(1));
    ASSERT_TRUE(sent.values().front());
  }

  std::shared_ptr<Wire> serverWire() {
    std::lock_guard lock(wiresMutex);
    return wires.back();
  }

  platform::SecretBytes key = ControllerCredential::makeSecret();
  // Where the server's connections decode large frames, when set.
  vesk::core::Executor *largeFrames = nullptr;
  // Runs on the host's side as each envelope is delivered there, when set
  // (before the connection is made).
  std::function<void(Wire &, platform::NetworkConnection &, const Envelope &)> onHostEnvelope;
  vesk::testing::LoopbackNetwork net;
  std::unique_ptr<platform::TlsListener> listener;
  std::shared_ptr<platform::NetworkConnection> client;
  Recorder<platform::NetworkState::Kind> clientStates;
  Recorder<std::string> log;
  Recorder<ControllerWireState> states;
  std::shared_ptr<Recorder<std::size_t>> handledReads = std::make_shared<Recorder<std::size_t>>();
  Recorder<Envelope> envelopes;
  std::mutex wiresMutex;
  std::vector<std::shared_ptr<Wire>> wires;
};

struct ReadCase {
  const char *story;
  std::vector<std::string> payloads; // sent together in one write
};

TEST_F(WireOverTls, EveryWholeFrameIsDecodedOnceInStreamOrder) {
  const ReadCase cases[] = {
      {"two frames in one read", {"first", "second"}},
      {"a frame longer than three reads", {std::string(250'000, 'x')}},
      {"a whole frame, then one split over reads", {"small", std::string(100'000, 'y'), "after"}},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    connectRaw();
    std::size_t before = envelopes.values().size();
    Bytes bytes;
    for (const auto &payload : entry.payloads) {
      auto frame = frameOf(payload);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    sendRaw(std::move(bytes));
    ASSERT_TRUE(envelopes.waitForCount(before + entry.payloads.size()));
    auto received = envelopes.values();
    ASSERT_EQ(received.size(), before + entry.payloads.size()) << "each frame once";
    for (std::size_t index = 0; index < entry.payloads.size(); ++index)
      EXPECT_EQ(nameOf(received[before + index]), entry.payloads[index]);
    EXPECT_EQ(countPrefix(log.values(), "line "), 0u) << "nothing went wrong, so nothing is said";
    // The next case starts from a clean log.
    client->cancel();
    serverWire()->cancel();
    ASSERT_TRUE(log.waitForValue("state cancelled"));
    std::lock_guard lock(wiresMutex);
    wires.clear();
    log.clear();
  }
}

// A serial queue that counts the work it is given.
class CountingQueue final : public vesk::core::Executor {
public:
  void post(vesk::core::Work task) override {
    ++posted;
    queue.post(std::move(task));
  }
  vesk::core::TimerHandle postAfter(vesk::core::Nanoseconds delay, vesk::core::Work task) override {
    return queue.postAfter(delay, std::move(task));
  }
  bool isCurrent() const override { return queue.isCurrent(); }
  vesk::core::Instant now() const override { return queue.now(); }

  vesk::core::SerialQueue queue{"vesk.test.frames"};
  std::atomic<int> posted{0};
};

TEST_F(WireOverTls, LargeFramesAreDecodedAsideAndEveryFrameStaysInOrder) {
  CountingQueue frames;
  largeFrames = &frames;
  connectRaw();
  // Small frames before, between and after two large ones, in one write and
  // then with the peer closing right after a large one.
  std::vector<std::string> names = {"first", std::string(largeFrameLength, 'L'), "between",
                                    std::string(3 * largeFrameLength, 'M'), "after"};
  Bytes bytes;
  for (const auto &name : names) {
    auto frame = frameOf(name);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  sendRaw(std::move(bytes));
  ASSERT_TRUE(envelopes.waitForCount(names.size()));
  auto last = frameOf(std::string(largeFrameLength + 10, 'Z'));
  sendRaw(std::move(last));
  client->cancel();
  ASSERT_TRUE(log.waitForValue("state cancelled"));

  names.push_back(std::string(largeFrameLength + 10, 'Z'));
  auto received = envelopes.values();
  ASSERT_EQ(received.size(), names.size());
  for (std::size_t index = 0; index < names.size(); ++index)
    EXPECT_EQ(nameOf(received[index]), names[index]) << index;
  EXPECT_EQ(frames.posted.load(), 3) << "the large frames, and only those, went to the queue";
  auto lines = log.values();
  EXPECT_EQ(lines.back(), "state cancelled") << "the last large frame is delivered before the end";
  EXPECT_EQ(countPrefix(lines, "line "), 0u);
  serverWire()->cancel();
  net.network.sync();
  frames.queue.sync();
}

TEST_F(WireOverTls, AnOversizedHeaderFailsAndCancelsWithoutWaitingForItsBody) {
  connectRaw();
  sendRaw({0x02, 0x80, 0x00, 0x01}); // 41,943,041 bytes announced
  ASSERT_TRUE(log.waitForValue("state cancelled"));
  auto lines = log.values();
  std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"line receive decode failed error=The frame is longer than the link allows",
                                            "state failed The frame is longer than the link allows",
                                            "state cancelled"}));
}

TEST_F(WireOverTls, ADocumentPastItsValueBoundFailsTheConnectionAndIsReportedOncePerProcess) {
  vesk::testing::TemporaryDirectory folder;
  vesk::core::ManualExecutor main;
  auto center = std::make_shared<vesk::observability::ObservabilityCenter>(
      main, main, main.clock().wallClock(), std::make_shared<platform::SimulatedSystemLog>(),
      platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.tarnel.vesknimbo.helper"}}), std::nullopt,
      folder / "host.jsonl");
  vesk::observability::ObservabilityCenter::setShared(center);
  std::uint64_t before = vesk::wire::refusedWireDocumentCount();

  connectRaw();
  std::string document = "[";
  for (std::size_t index = 0; index < vesk::wire::maximumWireDocumentValues; ++index)
    document += "0,";
  document += "0]";
  auto frame = vesk::wire::ControllerFrameCodec::frame(document);
  ASSERT_TRUE(frame);
  sendRaw(std::move(*frame));
  ASSERT_TRUE(log.waitForValue("state cancelled"));
  auto lines = log.values();
  EXPECT_EQ(countPrefix(lines, "state failed"), 1u);
  bool named = false;
  for (const auto &line : lines)
    named = named || (line.starts_with("state failed") &&
                      line.find(vesk::wire::tooManyValuesDetail) != std::string::npos);
  EXPECT_TRUE(named) << "the failure names the bound";
  EXPECT_EQ(vesk::wire::refusedWireDocumentCount(), before + 1);

  main.runUntilIdle();
  vesk::observability::ObservabilityCenter::setShared(nullptr);
  std::size_t reports = 0;
  for (const auto &event : center->events())
    if (event.failureCode && event.failureCode->rawValue().starts_with("wire.document.bound."))
      ++reports;
  // Once per process: another test of this process may have met the first.
  EXPECT_EQ(reports, before == 0 ? 1u : 0u);
}

TEST_F(WireOverTls, WhatTheNetworkDidToProtectTheHostIsRecordedOnceEach) {
  vesk::testing::TemporaryDirectory folder;
  vesk::core::ManualExecutor main;
  auto center = std::make_shared<vesk::observability::ObservabilityCenter>(
      main, main, main.clock().wallClock(), std::make_shared<platform::SimulatedSystemLog>(),
      platform::BundleInfo::withStrings({{"CFBundleIdentifier", "com.tarnel.vesknimbo.helper"}}), std::nullopt,
      folder / "host.jsonl");
  vesk::observability::ObservabilityCenter::setShared(center);
  // As the backend counts them when it pauses accepting or closes a peer
  // that does not read (the platform's own tests make those happen).
  // A kind already counted in this process may have been recorded by an
  // earlier test (with no center to hear it): then it is not recorded again.
  bool pausesFresh = platform::networkCounters().acceptPauses.fetch_add(1) == 0;
  bool slowFresh = platform::networkCounters().slowConsumersClosed.fetch_add(1) == 0;

  // Two failed handshakes: each failure looks at the counters.
  for (int attempt = 0; attempt < 2; ++attempt) {
    connectRaw(ControllerCredential::makeSecret());
    ASSERT_TRUE(log.waitFor([](const auto &entries) { return countPrefix(entries, "state failed") > 0; }));
    client->cancel();
    net.network.sync();
    log.clear();
  }
  main.runUntilIdle();
  vesk::observability::ObservabilityCenter::setShared(nullptr);
  std::map<std::string, int> reports;
  for (const auto &event : center->events())
    if (event.failureCode)
      ++reports[event.failureCode->rawValue().substr(0, event.failureCode->rawValue().find(".line"))];
  EXPECT_LE(reports["connection.listener.acceptPaused"], 1);
  EXPECT_LE(reports["connection.peer.slowConsumer"], 1);
  if (pausesFresh) {
    EXPECT_EQ(reports["connection.listener.acceptPaused"], 1);
  }
  if (slowFresh) {
    EXPECT_EQ(reports["connection.peer.slowConsumer"], 1);
  }
}

TEST_F(WireOverTls, APeerThatClosesAfterAWholeFrameHasItDeliveredFirst) {
  connectRaw();
  sendRaw(frameOf("last words"));
  client->cancel();
  ASSERT_TRUE(log.waitForValue("state cancelled"));
  auto lines = log.values();
  auto delivered = std::find(lines.begin(), lines.end(), "envelope last words");
  auto ended = std::find(lines.begin(), lines.end(), "state cancelled");
  ASSERT_NE(delivered, lines.end());
  EXPECT_LT(delivered, ended);

  // The holder still cancels; the end is not reported twice.
  serverWire()->cancel();
  net.network.sync();
  EXPECT_EQ(countPrefix(log.values(), "state cancelled"), 1u);
}

TEST_F(WireOverTls, SentEnvelopesAreNumberedAndAFailedEncodeUsesItsNumber) {
  // The client side is a wire connection too, decoding what the host sends.
  client = platform::connectTls(net.network.context(), "127.0.0.1", listener->port(),
                                ControllerTLSParameters::parameters(key, "pair"), net.timers);
  Wire controller(client, net.timers);
  Recorder<Envelope> atController;
  controller.setOnEnvelope([&](Envelope envelope) { atController.add(std::move(envelope)); });
  controller.start();
  ASSERT_TRUE(log.waitForValue("state ready"));

  auto host = serverWire();
  Uuid first = Uuid::random(), second = Uuid::random(), broken = Uuid::random(), fourth = Uuid::random();
  vesk::observability::ObservabilityTraceContext trace(Uuid::random());
  host->send(helloNamed("one"), first, trace);
  host->send(helloNamed("two"), second, std::nullopt);
  host->send(helloNamed("\xff not text"), broken, std::nullopt);
  // An encoding failure is reported on the sending thread, before send returns.
  auto lines = log.values();
  EXPECT_EQ(countPrefix(lines, "line send encoding failed id=" + broken.string() + " error="), 1u);
  EXPECT_EQ(countPrefix(lines, "state failed "), 1u);
  host->setOutboundProtocol(34, 1);
  host->send(helloNamed("four"), fourth, std::nullopt);

  ASSERT_TRUE(atController.waitForCount(3));
  auto received = atController.values();
  EXPECT_EQ(received[0].sequence, 1u);
  EXPECT_EQ(received[0].traceContext, trace);
  EXPECT_EQ(received[0].messageID, first);
  EXPECT_EQ(received[1].sequence, 2u);
  EXPECT_EQ(received[1].messageID, second);
  EXPECT_EQ(received[2].sequence, 4u) << "the failed encode used up 3";
  EXPECT_EQ(nameOf(received[2]), "four");
  EXPECT_EQ((std::vector<std::int64_t>{received[0].protocolMinor, received[1].protocolMinor, received[2].protocolMinor}),
            (std::vector<std::int64_t>{0, 0, 1}));
  EXPECT_EQ(received[0].protocolMajor, 34);
  net.network.sync();
  EXPECT_EQ(countPrefix(log.values(), "line "), 1u) << "only the failure is reported, never a send that went well";
  controller.cancel();
}

// The whole frames at the front of `bytes`, each with its header.
std::vector<Bytes> wholeFrames(const Bytes &bytes) {
  std::vector<Bytes> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 4) {
    const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                               (std::size_t{bytes[at + 2]} << 8) | std::size_t{bytes[at + 3]};
    if (bytes.size() - at - 4 < length)
      break;
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  return frames;
}

// A state of thousands of resources goes to TLS in parts, its resources'
// text read where the link keeps it: the controller reads, in order, the
// very bytes the JSON kit writes for each envelope, the state's and the
// result's after it from the same kept text.
TEST_F(WireOverTls, AStateOfThousandsOfResourcesArrivesFromItsPartsAsTheKitWritesIt) {
  connectRaw();
  auto chunks = std::make_shared<Recorder<Bytes>>();
  auto reader = std::make_shared<std::function<void()>>();
  *reader = [connection = std::weak_ptr<platform::NetworkConnection>(client), chunks,
             next = std::weak_ptr<std::function<void()>>(reader)] {
    auto held = connection.lock();
    if (!held)
      return;
    held->receive(1, 1 << 16,
                  [chunks, next](std::span<const std::uint8_t> content, bool isComplete,
                                 std::optional<std::string> error) {
                    chunks->add(Bytes(content.begin(), content.end()));
                    if (auto again = next.lock(); again && !isComplete && !error)
                      (*again)();
                  });
  };
  (*reader)();

  std::vector<vesk::domain::ClientResource> resources;
  for (int index = 0; index < 3000; ++index) {
    vesk::domain::ClientResource resource;
    resource.id = "org.example.application" + std::to_string(index) + ".desktop";
    resource.title = "Application " + std::to_string(index) + " \"quoted\" a/b é";
    resource.subtitle = resource.id;
    resource.iconToken = resource.id + ":1767225600";
    resources.push_back(std::move(resource));
  }
  vesk::domain::ClientStateSnapshot state;
  state.clientID = vesk::domain::ClientID::mac();
  state.detail = "Mac controls ready";
  state.resources = std::move(resources);
  vesk::domain::ClientActionResult result;
  result.clientID = vesk::domain::ClientID::mac();
  result.success = true;
  result.resultingState = state;
  auto host = serverWire();
  host->send(helloNamed("before"), Uuid::random(), std::nullopt);
  host->send(Payload::ClientState{state}, Uuid::random(), std::nullopt);
  host->send(Payload::ClientActionResult{result}, Uuid::random(), std::nullopt);
  host->send(helloNamed("after"), Uuid::random(), std::nullopt);

  auto joined = [](const std::vector<Bytes> &pieces) {
    Bytes all;
    for (const auto &piece : pieces)
      all.insert(all.end(), piece.begin(), piece.end());
    return all;
  };
  ASSERT_TRUE(chunks->waitFor([&](const std::vector<Bytes> &pieces) { return wholeFrames(joined(pieces)).size() >= 4; }));
  const auto frames = wholeFrames(joined(chunks->values()));
  ASSERT_EQ(frames.size(), 4u);
  std::vector<Envelope> received;
  for (const auto &frame : frames) {
    auto envelope = vesk::wire::decodeEnvelope(
        std::string_view(reinterpret_cast<const char *>(frame.data()) + 4, frame.size() - 4));
    ASSERT_TRUE(envelope);
    auto kit = vesk::wire::ControllerFrameCodec::encode(*envelope);
    ASSERT_TRUE(kit);
    EXPECT_EQ(std::string(frame.begin(), frame.end()), std::string(kit->begin(), kit->end()));
    received.push_back(std::move(*envelope));
  }
  EXPECT_EQ(nameOf(received[0]), "before");
  ASSERT_NE(received[1].payload.get<Payload::ClientState>(), nullptr);
  EXPECT_EQ(received[1].payload.get<Payload::ClientState>()->body, state);
  ASSERT_NE(received[2].payload.get<Payload::ClientActionResult>(), nullptr);
  EXPECT_EQ(received[2].payload.get<Payload::ClientActionResult>()->body, result);
  EXPECT_EQ(nameOf(received[3]), "after");
  EXPECT_GT(frames[1].size(), 300'000u);
  serverWire()->cancel();
}

TEST_F(WireOverTls, APartialFrameMustBeCompletedWithinItsDeadlineAfterItsLastByte) {
  using std::chrono::seconds;
  connectRaw();
  // Sends bytes and waits until the host has taken every one of them in.
  std::size_t sent = 0;
  auto sendAndWait = [&](Bytes bytes) {
    sent += bytes.size();
    sendRaw(std::move(bytes));
    ASSERT_TRUE(handledReads->waitFor([&](const auto &sizes) {
      std::size_t total = 0;
      for (auto size : sizes)
        total += size;
      return total >= sent;
    }));
  };
  auto stateTexts = [&] {
    std::vector<std::string> texts;
    for (const auto &state : states.values())
      texts.push_back(describe(state));
    return texts;
  };
  Bytes frame = frameOf("slow");

  // A whole frame leaves nothing waiting: no deadline runs.
  sendAndWait(frameOf("whole"));
  net.timers.advance(seconds(60));
  net.network.sync();
  EXPECT_EQ(stateTexts(), (std::vector<std::string>{"ready"}));

  // Each byte of a partial frame moves its deadline.
  sendAndWait(Bytes(frame.begin(), frame.begin() + 10));
  net.timers.advance(seconds(20));
  sendAndWait(Bytes(frame.begin() + 10, frame.begin() + 20));
  net.timers.advance(seconds(29));
  net.network.sync();
  EXPECT_EQ(stateTexts(), (std::vector<std::string>{"ready"})) << "29 s after the last byte";

  net.timers.advance(seconds(1));
  ASSERT_TRUE(log.waitForValue("state failed " + std::string(partialFrameTimedOutText)));
  EXPECT_EQ(envelopes.values().size(), 1u);
  serverWire()->cancel();
  ASSERT_TRUE(log.waitForValue("state cancelled"));
}

TEST_F(WireOverTls, AFailedHandshakeIsReportedWithAFixedTextAndEndsWhenCancelled) {
  connectRaw(ControllerCredential::makeSecret()); // not the host's key
  ASSERT_TRUE(log.waitForValue("state failed TLS handshake failed"));
  EXPECT_EQ(states.values().back().rejectedPresharedKeyIdentity, "pair")
      << "the peer named a known identity and did not prove its key";
  EXPECT_FALSE(states.values().back().unknownPresharedKeyIdentity);
  serverWire()->cancel();
  ASSERT_TRUE(log.waitForValue("state cancelled"));
  EXPECT_FALSE(serverWire()->presharedKeyIdentity());
}

// A paired controller whose key the host cannot read names an identity the
// listener has no key for: the wire says which, so that the host can tell.
TEST_F(WireOverTls, AHandshakeNamingAnIdentityWithoutAKeyReportsThatIdentity) {
  connectRaw(ControllerCredential::makeSecret(), "device:phone-L");
  ASSERT_TRUE(log.waitForValue("state failed TLS handshake failed"));
  EXPECT_EQ(states.values().back().unknownPresharedKeyIdentity, "device:phone-L");
  EXPECT_FALSE(states.values().back().rejectedPresharedKeyIdentity);
  serverWire()->cancel();
  ASSERT_TRUE(log.waitForValue("state cancelled"));
}

Bytes pingFrame(const Uuid &id) {
  auto frame = vesk::wire::ControllerFrameCodec::encode(
      Envelope{34, 0, id, vesk::core::dateFromSecondsSince1970(0), 1, {}, Payload::Ping{id}});
  return frame ? *frame : Bytes();
}

// A state of about `bytes` of resources, whose text the link writes once
// and sends from where it keeps it, as the Mac's catalogue goes with every
// volume step's state and result.
vesk::domain::ClientStateSnapshot stateOfAbout(std::size_t bytes, const std::string &detail) {
  std::vector<vesk::domain::ClientResource> resources;
  for (std::size_t index = 0; index * 256 < bytes; ++index) {
    vesk::domain::ClientResource resource;
    resource.id = "org.example.application" + std::to_string(index) + ".desktop";
    resource.title = std::string(180, 't');
    resources.push_back(std::move(resource));
  }
  vesk::domain::ClientStateSnapshot state;
  state.clientID = vesk::domain::ClientID::mac();
  state.detail = detail;
  state.resources = std::move(resources);
  return state;
}

Payload resultFor(const Uuid &request, const vesk::domain::ClientStateSnapshot &state) {
  vesk::domain::ClientActionResult result;
  result.requestID = request;
  result.clientID = vesk::domain::ClientID::mac();
  result.success = true;
  result.resultingState = state;
  return Payload::ClientActionResult{std::move(result)};
}

// What a raw peer reading at full speed takes in: each whole frame's
// document as it completes, only its first and last bytes when it is large
// (the payload's kind and request, the envelope's number).
class FullSpeedReader {
public:
  struct Frame {
    std::size_t length;
    std::string document;
    bool whole;

    // The envelope's, written last (a state has one of its own).
    std::uint64_t sequence() const {
      const auto at = document.rfind("\"sequence\":");
      return at == std::string::npos ? 0 : std::stoull(document.substr(at + 11));
    }
  };

  explicit FullSpeedReader(std::shared_ptr<platform::NetworkConnection> connection)
      : state_(std::make_shared<State>()) {
    state_->connection = std::move(connection);
    State::next(state_);
  }
  ~FullSpeedReader() { state_->connection.reset(); }

  Recorder<Frame> &frames() { return state_->frames; }

private:
  struct State {
    std::shared_ptr<platform::NetworkConnection> connection;
    Bytes buffer; // on the network thread
    Recorder<Frame> frames;

    static void next(const std::shared_ptr<State> &self) {
      auto connection = self->connection;
      if (!connection)
        return;
      connection->receive(1, 1 << 16,
                          [weak = std::weak_ptr<State>(self)](std::span<const std::uint8_t> content, bool isComplete,
                                                              std::optional<std::string> error) {
                            auto held = weak.lock();
                            if (!held)
                              return;
                            held->take(content);
                            if (!isComplete && !error)
                              next(held);
                          });
    }

    void take(std::span<const std::uint8_t> content) {
      buffer.insert(buffer.end(), content.begin(), content.end());
      std::size_t at = 0;
      while (buffer.size() - at >= 4) {
        const std::size_t length = (std::size_t{buffer[at]} << 24) | (std::size_t{buffer[at + 1]} << 16) |
                                   (std::size_t{buffer[at + 2]} << 8) | std::size_t{buffer[at + 3]};
        if (buffer.size() - at - 4 < length)
          break;
        const bool whole = length < 64 * 1024;
        const auto *document = reinterpret_cast<const char *>(buffer.data() + at + 4);
        frames.add(Frame{length,
                         whole ? std::string(document, length)
                               : std::string(document, 512) + " ... " + std::string(document + length - 256, 256),
                         whole});
        at += 4 + length;
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    }
  };
  std::shared_ptr<State> state_;
};

// A phone that sends many requests at once and reads at full speed: the
// host takes a request in only while what it has queued for the phone is
// under the mark, so the queue stays bounded and every answer arrives,
// where answering all of them at once once passed the queue's bound and
// closed the phone as a slow consumer.
TEST_F(WireOverTls, APhoneReadingAtFullSpeedGetsEveryAnswerWithTheSendQueueBounded) {
  constexpr int requests = 100;
  const auto state = stateOfAbout(1024 * 1024, "Mac controls ready");
  std::atomic<std::size_t> mostQueued{0};
  std::atomic<std::size_t> queuedAtADelivery{0};
  onHostEnvelope = [&](Wire &host, platform::NetworkConnection &network, const Envelope &envelope) {
    auto *ping = envelope.payload.get<Payload::Ping>();
    if (!ping)
      return;
    queuedAtADelivery = std::max(queuedAtADelivery.load(), network.queuedSendBytes());
    host.send(resultFor(ping->body, state), Uuid::random(), std::nullopt);
    mostQueued = std::max(mostQueued.load(), network.queuedSendBytes());
  };
  connectRaw();
  FullSpeedReader phone(client);

  std::vector<Uuid> asked;
  Bytes burst;
  for (int index = 0; index < requests; ++index) {
    asked.push_back(Uuid::random());
    auto frame = pingFrame(asked.back());
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  sendRaw(std::move(burst));
  ASSERT_TRUE(phone.frames().waitForCountWhileArriving(requests))
      << phone.frames().values().size() << " answers arrived";
  const auto received = phone.frames().values();
  for (std::size_t index = 0; index < received.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_GT(received[index].length, 1024u * 1024);
    EXPECT_NE(received[index].document.find("\"requestID\":\"" + asked[index].string() + "\""), std::string::npos)
        << received[index].document;
    EXPECT_EQ(received[index].sequence(), index + 1);
  }
  EXPECT_EQ(countPrefix(log.values(), "state failed"), 0u);
  EXPECT_LE(queuedAtADelivery.load(), sendHighWater) << "a request is taken in only under the mark";
  EXPECT_LE(mostQueued.load(), sendHighWater + received.front().length + 4) << "the mark and one answer at most";
}

// A state waiting while the phone does not read gives way to a newer state
// of the same client, which takes its own place at the end: no number is
// used for the older one, and nothing else waiting (a result or an event
// queued in between, another client's state) is dropped or passed.
TEST_F(WireOverTls, AWaitingStateGivesWayToItsClientsNewerOneAndNothingElseIsDropped) {
  connectRaw();
  auto host = serverWire();
  constexpr int results = 40; // well past the mark and what the system's buffers take
  const auto large = stateOfAbout(1024 * 1024, "large");
  for (int index = 0; index < results; ++index)
    host->send(resultFor(Uuid::random(), large), Uuid::random(), std::nullopt);
  auto stateOf = [](const vesk::domain::ClientID &client, const std::string &detail) {
    vesk::domain::ClientStateSnapshot state;
    state.clientID = client;
    state.detail = detail;
    return Payload::ClientState{std::move(state)};
  };
  const auto mac = vesk::domain::ClientID::mac();
  const auto codex = vesk::domain::ClientID::codex();
  host->send(stateOf(mac, "mac 1"), Uuid::random(), std::nullopt);
  host->send(helloNamed("an event"), Uuid::random(), std::nullopt);
  host->send(stateOf(mac, "mac 2"), Uuid::random(), std::nullopt);
  host->send(stateOf(codex, "codex 1"), Uuid::random(), std::nullopt);
  host->send(stateOf(mac, "mac 3"), Uuid::random(), std::nullopt);

  // The phone reads now.
  FullSpeedReader phone(client);
  const std::size_t expected = results + 3;
  ASSERT_TRUE(phone.frames().waitForCountWhileArriving(expected))
      << phone.frames().values().size() << " frames arrived";
  std::vector<std::string> tail;
  std::uint64_t sequence = 0;
  for (const auto &frame : phone.frames().values()) {
    EXPECT_EQ(frame.sequence(), ++sequence) << "no number is used up by a state that gave way";
    if (!frame.whole) {
      EXPECT_NE(frame.document.find("\"clientActionResult\""), std::string::npos) << sequence;
      continue;
    }
    auto envelope = vesk::wire::decodeEnvelope(frame.document);
    ASSERT_TRUE(envelope);
    if (auto *state = envelope->payload.get<Payload::ClientState>())
      tail.push_back(state->body.detail);
    else
      tail.push_back(nameOf(*envelope));
  }
  EXPECT_EQ(sequence, expected);
  EXPECT_EQ(tail, (std::vector<std::string>{"an event", "codex 1", "mac 3"}));
  EXPECT_EQ(countPrefix(log.values(), "state failed"), 0u);
}

// A press of an adapter's behaviour, as a controller sends it many times
// a second.
Payload toolPress() {
  vesk::domain::ClientRealtimeAction press{vesk::domain::ClientID("com.example.tool"), "tool.open", std::nullopt,
                                           std::nullopt, {}};
  press.interaction.type = vesk::domain::ClientInteractionType::press;
  return Payload::ClientRealtime{std::move(press)};
}

// A controller floods the host with realtime input (a script piping lines
// to the controller tool) while the host reads nothing for a while, as on
// a loaded machine, and then reads at full speed. Sent as the connection
// takes it, the flood waits with its sender, not in the connection, and
// all of it arrives in order; sent as it comes, it piles up past what the
// connection keeps and closes it as one whose peer does not read, which
// the controller tool did within seconds of a host a little slower than
// it.
TEST(ControllerWireConnection, AFloodSentAsTheConnectionTakesItWaitsForAPeerThatReadsLate) {
  struct Case {
    const char *name;
    bool paced;
  };
  for (const Case &row : {Case{"sent as the connection takes it", true}, Case{"sent as it comes", false}}) {
    SCOPED_TRACE(row.name);
    vesk::testing::LoopbackNetwork net;
    auto key = ControllerCredential::pairingKey("000001");
    auto made = platform::TlsListener::make(net.network.context(),
                                            ControllerTLSParameters::parameters({{key, "pair"}}), "127.0.0.1",
                                            net.timers);
    ASSERT_TRUE(made) << made.error().message();
    auto listener = std::move(*made);
    // The host's end reads nothing until the test says.
    std::mutex hostMutex;
    std::shared_ptr<platform::NetworkConnection> host;
    Recorder<platform::NetworkState::Kind> hostStates;
    listener->setNewConnectionHandler([&](std::shared_ptr<platform::NetworkConnection> connection) {
      {
        std::lock_guard lock(hostMutex);
        host = connection;
      }
      connection->start([&](const platform::NetworkState &state) { hostStates.add(state.kind); });
    });
    listener->start();
    // What the room's callback uses outlives the connection, whose end
    // stops a callback on its way.
    std::size_t count = 0;
    std::atomic<std::size_t> sent{0};
    // How many had gone each time the connection had no room.
    Recorder<std::size_t> heldAt;
    std::function<void()> sendWhileRoom;
    ControllerWireConnection controller(
        platform::connectTls(net.network.context(), "127.0.0.1", listener->port(),
                             ControllerTLSParameters::parameters(key, ControllerCredential::pairingIdentity),
                             net.timers),
        net.timers);
    Recorder<ControllerWireState> states;
    controller.setOnStateChange([&](const ControllerWireState &state) { states.add(state); });
    controller.start();
    ASSERT_TRUE(states.waitForValue(ControllerWireState::ready()));
    ASSERT_TRUE(hostStates.waitForValue(platform::NetworkState::Kind::ready));

    // Well past what reaches the connection's bound: the mark, what the
    // system's socket buffers take on loopback (the sender's grows to
    // 4 MiB), and the payloads that may wait.
    auto one = vesk::wire::ControllerFrameCodec::encode(
        Envelope{34, 0, Uuid::random(), vesk::core::dateFromSecondsSince1970(0), 100'000, {}, toolPress()});
    ASSERT_TRUE(one);
    count = 3 * sendHighWater / one->size() + 2 * maximumWaitingSends;

    sendWhileRoom = [&] {
      while (sent < count && !controller.sendQueueFull()) {
        controller.send(toolPress(), Uuid::random(), std::nullopt);
        ++sent;
      }
      if (sent == count)
        return;
      heldAt.add(sent);
      controller.whenSendRoom(sendWhileRoom);
    };
    std::shared_ptr<platform::NetworkConnection> reading;
    {
      std::lock_guard lock(hostMutex);
      reading = host;
    }
    if (row.paced) {
      net.network.post(sendWhileRoom);
      ASSERT_TRUE(heldAt.waitForCount(1)) << "the host reads nothing yet, so the connection fills";
      EXPECT_LT(heldAt.values().front(), count);
      FullSpeedReader reader(reading);
      ASSERT_TRUE(reader.frames().waitForCountWhileArriving(count))
          << reader.frames().values().size() << " of " << count;
      std::uint64_t sequence = 0;
      for (const auto &frame : reader.frames().values()) {
        ASSERT_EQ(frame.sequence(), ++sequence) << "in the order sent, none left out";
        ASSERT_NE(frame.document.find("\"clientRealtime\""), std::string::npos) << frame.document;
      }
      for (const auto &state : states.values())
        EXPECT_NE(state.kind, ControllerWireState::Kind::failed) << state.text;
    } else {
      for (std::size_t index = 0; index < count; ++index)
        controller.send(toolPress(), Uuid::random(), std::nullopt);
      EXPECT_TRUE(states.waitForValue(ControllerWireState::failed(std::string(platform::tlsSlowConsumerText))));
    }
    controller.cancel();
    reading->cancel();
    reading.reset();
    {
      std::lock_guard lock(hostMutex);
      host.reset();
    }
    listener.reset();
    net.network.sync();
  }
}

TEST_F(WireOverTls, NoCallbackRunsAfterTheHolderReleasesTheConnection) {
  connectRaw();
  // The callbacks use an object that dies with the release, so that a late
  // call is a use after free under AddressSanitizer, and is counted too.
  struct Owner {
    std::atomic<int> calls{0};
  };
  auto owner = std::make_unique<Owner>();
  std::atomic<bool> released{false};
  std::atomic<int> late{0};
  auto wire = serverWire();
  auto *raw = owner.get();
  wire->setOnEnvelope([raw, &released, &late](Envelope) {
    late += released ? 1 : 0;
    ++raw->calls;
  });
  wire->setOnStateChange([raw, &released, &late](const ControllerWireState &) {
    late += released ? 1 : 0;
    ++raw->calls;
  });
  Bytes burst;
  for (int index = 0; index < 200; ++index) {
    auto frame = frameOf("burst");
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  client->send(burst, nullptr);
  client->send(burst, nullptr);
  {
    std::lock_guard lock(wiresMutex);
    wires.clear();
  }
  wire.reset();
  released = true;
  owner.reset();
  client->send(burst, nullptr);
  client->cancel();
  net.network.sync();
  net.network.sync();
  EXPECT_EQ(late.load(), 0);
}

} // namespace

namespace {

TEST(ControllerWireConnection, APingAndItsPongCrossTheLinkAsEnvelopes) {
  vesk::testing::LoopbackNetwork net;
  auto key = ControllerCredential::pairingKey("000001");
  auto made = platform::TlsListener::make(net.network.context(), ControllerTLSParameters::parameters({{key, "pair"}}),
                                          "127.0.0.1", net.timers);
  ASSERT_TRUE(made) << made.error().message();
  auto listener = std::move(*made);
  // The host answers each ping with a pong that carries the ping's id.
  std::shared_ptr<ControllerWireConnection> host;
  std::mutex hostMutex;
  listener->setNewConnectionHandler([&](std::shared_ptr<platform::NetworkConnection> connection) {
    auto wire = std::make_shared<ControllerWireConnection>(std::move(connection), net.timers);
    std::weak_ptr<ControllerWireConnection> weak = wire;
    wire->setOnEnvelope([weak](vesk::wire::ControllerWireEnvelope envelope) {
      if (auto ping = envelope.payload.get<vesk::wire::ControllerWirePayload::Ping>())
        if (auto self = weak.lock())
          self->send(vesk::wire::ControllerWirePayload::Pong{ping->body}, Uuid::random(), std::nullopt);
    });
    std::lock_guard lock(hostMutex);
    host = wire;
    wire->start();
  });
  listener->start();

  ControllerWireConnection controller(
      platform::connectTls(net.network.context(), "127.0.0.1", listener->port(),
                           ControllerTLSParameters::parameters(key, ControllerCredential::pairingIdentity), net.timers),
      net.timers);
  Recorder<vesk::wire::ControllerWireEnvelope> replies;
  controller.setOnEnvelope([&](vesk::wire::ControllerWireEnvelope envelope) { replies.add(std::move(envelope)); });
  Recorder<ControllerWireState> states;
  controller.setOnStateChange([&](const ControllerWireState &state) { states.add(state); });
  controller.start();
  ASSERT_TRUE(states.waitForValue(ControllerWireState::ready()));

  Uuid ping = Uuid::random();
  controller.send(vesk::wire::ControllerWirePayload::Ping{ping}, Uuid::random(), std::nullopt);
  ASSERT_TRUE(replies.waitForCount(1));
  auto reply = replies.values().front();
  auto *pong = reply.payload.get<vesk::wire::ControllerWirePayload::Pong>();
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong->body, ping);
  EXPECT_EQ(reply.sequence, 1u);
  EXPECT_EQ(reply.protocolMajor, 34);

  controller.cancel();
  {
    std::lock_guard lock(hostMutex);
    if (host)
      host->cancel();
    host.reset();
  }
  listener.reset();
  net.network.sync();
}

} // namespace

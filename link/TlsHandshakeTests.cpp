#include "link/ControllerCredential.h"
#include "link/ControllerTLSParameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <optional>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "link/LoopbackTestNetwork.h"
#include "platform/simulated/SimulatedServiceAdvertiser.h"
#include "platform/network/ListeningSocket.h"
#include "platform/network/TlsConnection.h"
#include "platform/network/TlsListener.h"
#include "test_support/Eventually.h"

using namespace vesk::link;
namespace platform = vesk::platform;
using platform::NetworkState;
using vesk::testing::Recorder;

namespace {

using Kind = NetworkState::Kind;

std::string hex(const platform::SecretBytes &bytes) {
  std::string text;
  char digits[3];
  for (auto byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

bool isTerminal(const NetworkState &state) { return state.kind == Kind::ready || state.kind == Kind::failed; }

// A host listening on loopback with a fixed key list, recording what each
// accepted connection reports.
class LoopbackHost : public ::testing::Test {
protected:
  void listen(std::vector<platform::PreSharedKey> keys) {
    auto made = platform::TlsListener::make(net.network.context(), ControllerTLSParameters::parameters(std::move(keys)),
                                            "127.0.0.1", net.timers);
    ASSERT_TRUE(made) << made.error().message();
    listener = std::move(*made);
    listener->setNewConnectionHandler([this](std::shared_ptr<platform::NetworkConnection> connection) {
      connection->start([states = serverStatesOwner](const NetworkState &state) { states->add(state); });
      accepted.add(std::move(connection));
    });
    listener->start();
  }

  // Connects with one key and waits until both sides have settled.
  NetworkState connect(const platform::TlsParameters &parameters) {
    client = platform::connectTls(net.network.context(), "127.0.0.1", listener->port(), parameters, net.timers);
    // Each client reports to a recorder of its own: an earlier one's late
    // "cancelled" must not be read as this one's outcome.
    auto states = std::make_shared<Recorder<NetworkState>>();
    client->start([states](const NetworkState &state) { states->add(state); });
    EXPECT_TRUE(states->waitFor([](const auto &values) { return !values.empty() && isTerminal(values.back()); }));
    return states->values().back();
  }

  NetworkState serverOutcome() {
    EXPECT_TRUE(serverStates.waitFor([](const auto &states) { return !states.empty() && isTerminal(states.back()); }));
    return serverStates.values().back();
  }

  // Waits until `count` accepted connections have settled and gives the
  // last settled outcome; none if they did not settle in time.
  std::optional<NetworkState> settledOutcome(std::size_t count) {
    bool settled = serverStates.waitFor([count](const auto &states) {
      return static_cast<std::size_t>(std::count_if(states.begin(), states.end(), isTerminal)) >= count;
    });
    if (!settled)
      return std::nullopt;
    NetworkState outcome;
    for (const auto &state : serverStates.values())
      if (isTerminal(state))
        outcome = state;
    return outcome;
  }

  // A plain TCP socket connected to the listener, or -1.
  int connectPlainSocket() {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0)
      return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      ::close(socket);
      return -1;
    }
    return socket;
  }

  void TearDown() override {
    if (client)
      client->cancel();
    for (auto &connection : accepted.values())
      connection->cancel();
    listener.reset();
    net.network.sync();
  }

  vesk::testing::LoopbackNetwork net;
  std::unique_ptr<platform::TlsListener> listener;
  std::shared_ptr<platform::NetworkConnection> client;
  Recorder<std::shared_ptr<platform::NetworkConnection>> accepted;
  // Connections report from the network thread until they are gone, which
  // can be after the fixture's members: their handlers share the recorder.
  std::shared_ptr<Recorder<NetworkState>> serverStatesOwner = std::make_shared<Recorder<NetworkState>>();
  Recorder<NetworkState> &serverStates = *serverStatesOwner;
};

struct HandshakeCase {
  const char *story;
  std::string identity;
  platform::SecretBytes key;
  bool succeeds;
  // Only a known identity whose key the peer failed to prove is a guess.
  std::optional<std::string> rejected;
  // An identity no key was listed for, as the peer named it.
  std::optional<std::string> unknown = std::nullopt;
};

TEST_F(LoopbackHost, OnlyTheKeyListedForTheIdentityCompletesTheHandshake) {
  auto pairingKey = ControllerCredential::pairingKey("482913");
  auto deviceKey = ControllerCredential::makeSecret();
  auto otherDeviceKey = ControllerCredential::makeSecret();
  listen({{pairingKey, "pair"}, {deviceKey, "device:ABC"}, {otherDeviceKey, "device:DEF"}});

  const HandshakeCase cases[] = {
      {"the right code", "pair", pairingKey, true, std::nullopt},
      {"a wrong code", "pair", ControllerCredential::pairingKey("482914"), false, "pair"},
      {"a paired device with its stored key", "device:ABC", deviceKey, true, std::nullopt},
      {"a paired device with another device's key", "device:ABC", otherDeviceKey, false, "device:ABC"},
      {"an identity nobody listed", "device:XYZ", deviceKey, false, std::nullopt, "device:XYZ"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    auto clientState = connect(ControllerTLSParameters::parameters(entry.key, entry.identity));
    auto serverState = serverOutcome();
    if (entry.succeeds) {
      EXPECT_EQ(clientState.kind, Kind::ready);
      EXPECT_EQ(serverState.kind, Kind::ready);
      EXPECT_EQ(accepted.values().back()->presharedKeyIdentity(), entry.identity)
          << "the dispatcher ties a hello to the identity the handshake used";
    } else {
      EXPECT_EQ(clientState, (NetworkState{Kind::failed, "TLS handshake failed"}))
          << "a client never reports a rejected identity";
      EXPECT_EQ(serverState, (NetworkState{Kind::failed, "TLS handshake failed", entry.rejected, entry.unknown}))
          << "a fixed text; the identity only for a guessed key, or for one nobody listed";
      EXPECT_FALSE(accepted.values().back()->presharedKeyIdentity());
    }
    client->cancel();
    accepted.values().back()->cancel();
    ASSERT_TRUE(serverStates.waitFor([](const auto &states) { return states.back().kind == Kind::cancelled; }));
  }
}

// A peer nobody here wrote: the OpenSSL command-line client.
struct ForeignClientCase {
  const char *story;
  std::string options;
  bool succeeds;
  std::optional<std::string> rejected;
};

TEST_F(LoopbackHost, TheOpenSslClientAgreesOnlyOnTls12WithThePreSharedKeySuite) {
  auto key = ControllerCredential::pairingKey("123456");
  listen({{key, "pair"}});
  std::string psk = " -psk " + hex(key) + " -psk_identity pair";
  const ForeignClientCase cases[] = {
      {"TLS 1.2 with the one suite", "-tls1_2 -cipher PSK-AES128-GCM-SHA256" + psk, true, std::nullopt},
      {"the one suite with a wrong key",
       "-tls1_2 -cipher PSK-AES128-GCM-SHA256 -psk " + hex(ControllerCredential::pairingKey("123457")) +
           " -psk_identity pair",
       false, "pair"},
      {"TLS 1.3 only", "-tls1_3" + psk, false, std::nullopt},
      {"certificate suites only", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256", false,
       std::nullopt},
      {"another pre-shared-key suite", "-tls1_2 -cipher PSK-AES256-GCM-SHA384" + psk, false, std::nullopt},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    std::size_t before = accepted.values().size();
    std::string command = "openssl s_client -brief -connect 127.0.0.1:" + std::to_string(listener->port()) + " " +
                          entry.options + " </dev/null 2>&1";
    std::string output;
    FILE *pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
      output += buffer;
    int status = ::pclose(pipe);
    ASSERT_TRUE(accepted.waitForCount(before + 1));
    auto outcome = settledOutcome(before + 1);
    ASSERT_TRUE(outcome);
    if (entry.succeeds) {
      EXPECT_NE(output.find("CONNECTION ESTABLISHED"), std::string::npos) << output;
      EXPECT_NE(output.find("PSK-AES128-GCM-SHA256"), std::string::npos) << output;
      EXPECT_EQ(outcome->kind, Kind::ready);
      EXPECT_EQ(accepted.values().back()->presharedKeyIdentity(), "pair");
    } else {
      EXPECT_EQ(output.find("CONNECTION ESTABLISHED"), std::string::npos) << output;
      EXPECT_NE(status, 0);
      EXPECT_EQ(*outcome, (NetworkState{Kind::failed, "TLS handshake failed", entry.rejected}));
    }
    accepted.values().back()->cancel();
  }
}

// Peers that never get as far as proving a key: none of them is a guess.
TEST_F(LoopbackHost, APeerThatSendsNoKeyProofIsNoRejectedGuess) {
  listen({{ControllerCredential::pairingKey("123456"), "pair"}});
  struct RawCase {
    const char *story;
    std::string bytes; // sent, then the socket is closed
  };
  const RawCase cases[] = {
      {"connect and close", ""},
      {"bytes that are not TLS", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"half a TLS record header", std::string("\x16\x03\x01", 3)},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    std::size_t before = accepted.values().size();
    int socket = connectPlainSocket();
    ASSERT_GE(socket, 0);
    if (!entry.bytes.empty()) {
      ASSERT_EQ(::send(socket, entry.bytes.data(), entry.bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(entry.bytes.size()));
    }
    ::close(socket);
    ASSERT_TRUE(accepted.waitForCount(before + 1));
    auto outcome = settledOutcome(before + 1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Kind::failed);
    EXPECT_FALSE(outcome->rejectedPresharedKeyIdentity);
    accepted.values().back()->cancel();
  }
}

TEST_F(LoopbackHost, ASilentPeerIsDroppedWhenTheHandshakeDeadlinePasses) {
  listen({{ControllerCredential::makeSecret(), "pair"}});
  int silent = connectPlainSocket();
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(serverStates.waitForValue({Kind::preparing, {}}));

  net.timers.advance(platform::tlsHandshakeTimeout - std::chrono::milliseconds(1));
  net.network.sync();
  EXPECT_EQ(serverStates.values().size(), 1u) << "still within the deadline";

  net.timers.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(serverStates.waitFor([](const auto &states) { return states.size() >= 2; }));
  EXPECT_EQ(serverStates.values()[1], (NetworkState{Kind::failed, "TLS handshake timed out"}));
  char byte = 0;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the host closed the socket";
  ::close(silent);

  accepted.values().front()->cancel();
  ASSERT_TRUE(serverStates.waitForValue({Kind::cancelled, {}}));
}

TEST_F(LoopbackHost, ListenerAdvertisesOnEveryStartAndKeepsItsConnectionsWhenCancelled) {
  auto key = ControllerCredential::makeSecret();
  platform::SimulatedServiceAdvertiser advertiser;
  auto listenerStatesOwner = std::make_shared<Recorder<platform::ListenerState>>();
  auto registrationsOwner = std::make_shared<Recorder<platform::ServiceRegistration::Kind>>();
  auto &listenerStates = *listenerStatesOwner;
  auto &registrations = *registrationsOwner;
  auto start = [&] {
    auto made = platform::TlsListener::make(net.network.context(), ControllerTLSParameters::parameters({{key, "pair"}}),
                                            "127.0.0.1", net.timers);
    EXPECT_TRUE(made);
    auto made_listener = std::move(*made);
    made_listener->setService({"Desk", "_vesknimbo._tcp", {5, 'i', 'd', '=', 'H', '1'}}, advertiser);
    made_listener->setStateHandler(
        [states = listenerStatesOwner](const platform::ListenerState &state) { states->add(state); });
    made_listener->setRegistrationHandler(
        [kinds = registrationsOwner](const platform::ServiceRegistration &registration) {
          kinds->add(registration.kind);
        });
    made_listener->setNewConnectionHandler([this](std::shared_ptr<platform::NetworkConnection> connection) {
      connection->start([states = serverStatesOwner](const NetworkState &state) { states->add(state); });
      accepted.add(std::move(connection));
    });
    made_listener->start();
    return made_listener;
  };
  using ListenerKind = platform::ListenerState::Kind;
  listener = start();
  ASSERT_TRUE(listenerStates.waitForValue({ListenerKind::ready, {}}));
  EXPECT_EQ(listenerStates.values().front().kind, ListenerKind::setup);
  ASSERT_TRUE(registrations.waitForCount(1));
  ASSERT_EQ(advertiser.published().size(), 1u);
  EXPECT_EQ(advertiser.published()[0].port, listener->port());
  EXPECT_EQ(advertiser.published()[0].service.txtRecord, (std::vector<std::uint8_t>{5, 'i', 'd', '=', 'H', '1'}));

  connect(ControllerTLSParameters::parameters(key, "pair"));
  ASSERT_EQ(serverOutcome().kind, Kind::ready);

  listener->cancel();
  ASSERT_TRUE(listenerStates.waitForValue({ListenerKind::cancelled, {}}));
  EXPECT_TRUE(advertiser.published().empty()) << "cancelling withdraws the advertisement";

  // The accepted connection outlives its listener.
  Recorder<std::vector<std::uint8_t>> received;
  accepted.values().front()->receive(1, 65536,
                                     [&](std::span<const std::uint8_t> content, bool, std::optional<std::string>) {
                                       received.add({content.begin(), content.end()});
                                     });
  client->send({'h', 'i'}, nullptr);
  ASSERT_TRUE(received.waitForCount(1));
  EXPECT_EQ(received.values().front(), (std::vector<std::uint8_t>{'h', 'i'}));

  // A restart is a new listener, which publishes again; a responder that
  // cannot be reached does not keep it from listening.
  advertiser.setReachable(false);
  listener = start();
  ASSERT_TRUE(listenerStates.waitFor([](const auto &states) {
    return states.size() >= 5 && states.back().kind == platform::ListenerState::Kind::ready;
  }));
  ASSERT_TRUE(registrations.waitForCount(2));
  EXPECT_EQ(registrations.values().back(), platform::ServiceRegistration::Kind::notPublished);
  EXPECT_EQ(advertiser.publishCount(), 2u);

  // Its handlers and the advertiser live in this test's scope.
  listener.reset();
  net.network.sync();
}

// Reads everything a connection receives until the peer closes, recording
// the running total of bytes.
struct Drain {
  std::size_t bytes = 0; // on the network thread
  Recorder<std::size_t> totals;
  std::function<void()> next;
  bool reached(std::size_t total) {
    return totals.waitFor([total](const auto &values) { return !values.empty() && values.back() >= total; });
  }
};
std::shared_ptr<Drain> drainAll(const std::shared_ptr<platform::NetworkConnection> &connection) {
  auto drain = std::make_shared<Drain>();
  std::weak_ptr<Drain> weak = drain;
  drain->next = [connection, weak] {
    connection->receive(1, 65536, [weak](std::span<const std::uint8_t> content, bool done, std::optional<std::string> error) {
      if (auto self = weak.lock()) {
        self->bytes += content.size();
        self->totals.add(self->bytes);
        if (!done && !error)
          self->next();
      }
    });
  };
  drain->next();
  return drain;
}

TEST_F(LoopbackHost, APeerThatDoesNotReadStopsTheReadingThenIsClosedPastTheQueueBound) {
  auto key = ControllerCredential::makeSecret();
  listen({{key, "pair"}});
  const std::vector<std::uint8_t> mebibyte(1024 * 1024, 'r');

  // Past the high-water mark the host reads nothing more from the peer
  // until the replies drain: its request is taken only once the peer reads.
  ASSERT_EQ(connect(ControllerTLSParameters::parameters(key, "pair")).kind, Kind::ready);
  auto reader = client;
  auto readerHost = accepted.values().back();
  for (int index = 0; index < 30; ++index)
    readerHost->send(mebibyte, nullptr);
  net.network.sync();
  EXPECT_GT(readerHost->queuedSendBytes(), platform::tlsQueueHighWater)
      << "the system's buffers hold less than 30 MiB";
  auto requestSeenWith = std::make_shared<Recorder<std::size_t>>();
  readerHost->receive(1, 65536,
                      [readerHost, requestSeenWith](std::span<const std::uint8_t>, bool, std::optional<std::string>) {
                        requestSeenWith->add(readerHost->queuedSendBytes());
                      });
  reader->send({'?'}, nullptr);
  auto drained = drainAll(reader);
  ASSERT_TRUE(requestSeenWith->waitForCount(1));
  EXPECT_LE(requestSeenWith->values().front(), platform::tlsQueueHighWater);

  // A peer that never reads while the host keeps sending is closed before
  // the queue passes its bound, and counted once.
  auto closedBefore = platform::networkCounters().slowConsumersClosed.load();
  ASSERT_EQ(connect(ControllerTLSParameters::parameters(key, "pair")).kind, Kind::ready);
  auto stalledHost = accepted.values().back();
  std::size_t mostQueued = 0;
  for (int index = 0; index < 60; ++index) {
    stalledHost->send(mebibyte, nullptr);
    mostQueued = std::max(mostQueued, stalledHost->queuedSendBytes());
  }
  ASSERT_TRUE(serverStates.waitForValue({Kind::failed, std::string(platform::tlsSlowConsumerText)}));
  EXPECT_LE(mostQueued, platform::tlsMaximumQueuedBytes);
  // The write in flight lets go of its bytes when its aborted completion
  // runs, which a loaded machine may deliver some turns of the strand later.
  for (int turn = 0; turn < 10'000 && stalledHost->queuedSendBytes() != 0; ++turn)
    net.network.sync();
  EXPECT_EQ(stalledHost->queuedSendBytes(), 0u) << "what was queued is let go";
  EXPECT_EQ(platform::networkCounters().slowConsumersClosed.load(), closedBefore + 1);

  // The reading peer's connection goes on.
  auto echoed = std::make_shared<Recorder<std::string>>();
  readerHost->receive(1, 65536, [echoed](std::span<const std::uint8_t> content, bool, std::optional<std::string>) {
    echoed->add(std::string(content.begin(), content.end()));
  });
  reader->send({'p', 'i', 'n', 'g'}, nullptr);
  ASSERT_TRUE(echoed->waitForCount(1));
  EXPECT_EQ(echoed->values().front(), "ping");
  readerHost->send({'p', 'o', 'n', 'g'}, nullptr);
  EXPECT_TRUE(drained->reached(30u * mebibyte.size() + 4)) << "every reply and the pong arrive";
  reader->cancel();
  net.network.sync();
}

// A peer that reads nothing holds what is queued for it below the bound:
// once the queue has not moved for its bound the connection is closed as
// a slow consumer; one that reads, however slowly, is kept.
TEST_F(LoopbackHost, APeerWhoseQueueDoesNotMoveForItsBoundIsClosedAsASlowConsumer) {
  auto key = ControllerCredential::makeSecret();
  listen({{key, "pair"}});
  const std::vector<std::uint8_t> mebibyte(1024 * 1024, 's');
  ASSERT_EQ(connect(ControllerTLSParameters::parameters(key, "pair")).kind, Kind::ready);
  auto host = accepted.values().back();
  const auto closedBefore = platform::networkCounters().slowConsumersClosed.load();
  for (int index = 0; index < 30; ++index)
    host->send(mebibyte, nullptr);
  net.network.sync();
  const std::size_t stalled = host->queuedSendBytes();
  ASSERT_GT(stalled, 0u) << "the system's buffers took 30 MiB at once";
  ASSERT_LT(stalled, platform::tlsMaximumQueuedBytes);

  // The peer reads a few mebibytes after 20 s: the queue moved.
  net.timers.advance(std::chrono::seconds(20));
  net.network.sync();
  auto taken = std::make_shared<Recorder<std::size_t>>();
  auto reader = std::make_shared<std::function<void(std::size_t)>>();
  *reader = [connection = client, taken, next = std::weak_ptr<std::function<void(std::size_t)>>(reader)](
                std::size_t left) {
    connection->receive(1, 65536, [taken, next, left](std::span<const std::uint8_t> content, bool, std::optional<std::string>) {
      taken->add(content.size());
      if (auto again = next.lock(); again && content.size() < left)
        (*again)(left - content.size());
    });
  };
  (*reader)(4 * mebibyte.size());
  ASSERT_TRUE(vesk::testing::eventually([&] {
    net.network.sync();
    return host->queuedSendBytes() < stalled;
  }));
  net.timers.advance(std::chrono::seconds(20));
  net.network.sync();
  net.network.sync();
  EXPECT_EQ(serverStates.values().back().kind, Kind::ready) << "40 s after the sends, but 20 s after it moved";

  // Then it stops reading: 30 s after the queue last moved it is closed.
  // Its last read is done, and what the system's buffers still took from
  // the queue taken, before the time passes.
  ASSERT_TRUE(taken->waitFor([&](const std::vector<std::size_t> &sizes) {
    std::size_t sum = 0;
    for (auto size : sizes)
      sum += size;
    return sum >= 4 * mebibyte.size();
  }));
  reader.reset();
  ASSERT_TRUE(vesk::testing::eventually([&] {
    const auto before = host->queuedSendBytes();
    net.network.sync();
    net.network.sync();
    return host->queuedSendBytes() == before;
  }));
  net.timers.advance(std::chrono::seconds(30));
  ASSERT_TRUE(serverStates.waitForValue({Kind::failed, std::string(platform::tlsSlowConsumerText)}));
  EXPECT_EQ(platform::networkCounters().slowConsumersClosed.load(), closedBefore + 1);
}

namespace {

platform::SecretBytes renegotiatingKey;

unsigned int renegotiatingClientKey(SSL *, const char *, char *identity, unsigned int maximumIdentityLength,
                                    unsigned char *psk, unsigned int maximumLength) {
  if (maximumIdentityLength < 5 || renegotiatingKey.size() > maximumLength)
    return 0;
  std::memcpy(identity, "pair", 5);
  std::memcpy(psk, renegotiatingKey.data(), renegotiatingKey.size());
  return static_cast<unsigned int>(renegotiatingKey.size());
}

// Reads `connection` until it ends: each piece as it came, then "(the end)".
// The reader holds itself only weakly, through the returned holder, which the
// caller keeps for as long as it reads.
struct ReadToTheEnd {
  std::shared_ptr<Recorder<std::string>> received = std::make_shared<Recorder<std::string>>();
  std::shared_ptr<std::function<void()>> reader = std::make_shared<std::function<void()>>();
};

ReadToTheEnd readToTheEnd(std::shared_ptr<platform::NetworkConnection> connection) {
  ReadToTheEnd reading;
  *reading.reader = [connection = std::move(connection), received = reading.received,
                     next = std::weak_ptr<std::function<void()>>(reading.reader)] {
    connection->receive(1, 65536, [received, next](std::span<const std::uint8_t> content, bool done,
                                                   std::optional<std::string> error) {
      if (!content.empty())
        received->add(std::string(content.begin(), content.end()));
      if (done || error)
        received->add("(the end)");
      else if (auto again = next.lock())
        (*again)();
    });
  };
  (*reading.reader)();
  return reading;
}

} // namespace

// The controller never renegotiates: a peer that asks to, after the
// handshake, is refused, and the host's connection stays as it was until
// the peer goes, then ends as any connection does.
TEST_F(LoopbackHost, ARenegotiationIsRefused) {
  renegotiatingKey = ControllerCredential::makeSecret();
  listen({{renegotiatingKey, "pair"}});
  int socket = connectPlainSocket();
  ASSERT_GE(socket, 0);
  // A host that never answers must not hold the test.
  timeval bound{static_cast<time_t>(vesk::testing::eventBound.count()), 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(context);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
  ASSERT_EQ(SSL_CTX_set_cipher_list(context.get(), "PSK-AES128-GCM-SHA256"), 1);
  SSL_CTX_set_psk_client_callback(context.get(), renegotiatingClientKey);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  SSL_set_fd(ssl.get(), socket);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  ASSERT_EQ(serverOutcome().kind, Kind::ready);

  auto host = accepted.values().back();
  auto reading = readToTheEnd(host);
  const auto &received = reading.received;
  ASSERT_EQ(SSL_write(ssl.get(), "before", 6), 6);
  ASSERT_TRUE(received->waitForValue("before"));

  ERR_clear_error();
  ASSERT_EQ(SSL_renegotiate(ssl.get()), 1);
  EXPECT_NE(SSL_do_handshake(ssl.get()), 1) << "the host renegotiated";
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_NO_RENEGOTIATION);
  // The host's side goes on as it was, until the peer, whose own side the
  // refusal ended, goes: then it ends as any connection does.
  EXPECT_EQ(serverStates.values().back().kind, Kind::ready);
  ssl.reset();
  ::close(socket);
  EXPECT_TRUE(received->waitForValue("(the end)"));
  EXPECT_EQ(received->values(), (std::vector<std::string>{"before", "(the end)"}));
  reading.reader.reset();
}

namespace {

unsigned int renegotiatingServerKey(SSL *, const char *identity, unsigned char *psk, unsigned int maximumLength) {
  if (!identity || std::string(identity) != "pair" || renegotiatingKey.size() > maximumLength)
    return 0;
  std::memcpy(psk, renegotiatingKey.data(), renegotiatingKey.size());
  return static_cast<unsigned int>(renegotiatingKey.size());
}

} // namespace

// Nor does the controller's side renegotiate when a server asks it to: the
// server's request is refused, and the connection fails as any does.
TEST_F(LoopbackHost, ARenegotiationAServerAsksForIsRefused) {
  renegotiatingKey = ControllerCredential::makeSecret();
  int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr *>(&address), &length), 0);

  // The server: says "before", asks for a renegotiation, then reads.
  std::optional<int> renegotiatedReason;
  bool renegotiated = false;
  std::thread server([&] {
    int peer = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0)
      return;
    timeval bound{static_cast<time_t>(vesk::testing::eventBound.count()), 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context.get(), "PSK-AES128-GCM-SHA256");
    SSL_CTX_set_psk_server_callback(context.get(), renegotiatingServerKey);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), peer);
    if (SSL_accept(ssl.get()) == 1 && SSL_write(ssl.get(), "before", 6) == 6 && SSL_renegotiate(ssl.get()) == 1 &&
        SSL_do_handshake(ssl.get()) == 1) {
      // Read until the renegotiation is done, or the peer's answer ends it.
      ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
      const auto until = std::chrono::steady_clock::now() + vesk::testing::eventBound;
      while (std::chrono::steady_clock::now() < until) {
        ERR_clear_error();
        char buffer[16];
        const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (got <= 0 && SSL_get_error(ssl.get(), got) != SSL_ERROR_WANT_READ) {
          renegotiatedReason = ERR_GET_REASON(ERR_peek_error());
          break;
        }
        if (!SSL_renegotiate_pending(ssl.get())) {
          renegotiated = true;
          break;
        }
        pollfd readable{peer, POLLIN, 0};
        ::poll(&readable, 1, 100);
      }
    }
    ssl.reset();
    ::close(peer);
  });

  client = platform::connectTls(net.network.context(), "127.0.0.1", ntohs(address.sin_port),
                                ControllerTLSParameters::parameters(renegotiatingKey, "pair"), net.timers);
  auto states = std::make_shared<Recorder<NetworkState>>();
  client->start([states](const NetworkState &state) { states->add(state); });
  ASSERT_TRUE(states->waitFor([](const auto &values) { return !values.empty() && isTerminal(values.back()); }));
  ASSERT_EQ(states->values().back().kind, Kind::ready);
  auto reading = readToTheEnd(client);
  const auto &received = reading.received;
  ASSERT_TRUE(received->waitForValue("before"));
  EXPECT_TRUE(received->waitForValue("(the end)")) << "the connection ended";
  client->cancel();
  server.join();
  ::close(listening);
  reading.reader.reset();
  EXPECT_FALSE(renegotiated) << "the controller's side renegotiated";
  EXPECT_EQ(renegotiatedReason, SSL_R_NO_RENEGOTIATION);
}

// The host writes TLS to its socket itself: a peer gone before or in the
// middle of a large send is a failed send and a failed connection, never a
// signal that ends the process (this test's process keeps SIGPIPE's
// default, which would end it).
TEST_F(LoopbackHost, APeerGoneBeforeOrDuringALargeSendFailsTheConnectionAndRaisesNoSignal) {
  auto key = ControllerCredential::makeSecret();
  listen({{key, "pair"}});
  const std::vector<std::uint8_t> frame(8 * 1024 * 1024, 'x');
  for (bool closedFirst : {true, false}) {
    SCOPED_TRACE(closedFirst ? "closed before the send" : "closed during the send");
    serverStates.clear();
    ASSERT_EQ(connect(ControllerTLSParameters::parameters(key, "pair")).kind, Kind::ready);
    auto host = accepted.values().back();
    auto sent = std::make_shared<Recorder<std::optional<std::string>>>();
    auto send = [&] {
      for (int index = 0; index < 2; ++index)
        host->send(frame, [sent](std::optional<std::string> error) { sent->add(std::move(error)); });
    };
    // Closed with nothing unread, the peer answers the host's first bytes
    // with a reset, and the sends after them are refused; closed with the
    // host's bytes unread, it resets at once.
    if (closedFirst) {
      client->cancel();
      net.network.sync();
      send();
    } else {
      send();
      net.network.sync();
      ASSERT_GT(host->queuedSendBytes(), 0u) << "the system's buffers took 16 MiB at once";
      client->cancel();
    }
    ASSERT_TRUE(serverStates.waitFor([](const auto &states) {
      return !states.empty() && states.back().kind == Kind::failed;
    }));
    ASSERT_TRUE(sent->waitForCount(1));
    EXPECT_TRUE(sent->values().front().has_value()) << "the frame under way is not reported sent";
    for (int turn = 0; turn < 10'000 && host->queuedSendBytes() != 0; ++turn)
      net.network.sync();
    EXPECT_EQ(host->queuedSendBytes(), 0u) << "what was queued is let go";
  }
}

TEST(TlsListener, RefusesWhatItCannotSetUpWithAKindOfItsOwn) {
  vesk::testing::LoopbackNetwork net;
  auto parameters = ControllerTLSParameters::parameters({{ControllerCredential::makeSecret(), "pair"}});
  auto unknownSuite = parameters;
  unknownSuite.cipherSuites = {0x1234};
  struct RefusalCase {
    const char *story;
    platform::TlsParameters parameters;
    std::string address;
    platform::TlsListenerFailure kind;
    std::string message;
  };
  const RefusalCase cases[] = {
      {"a suite this host does not speak", unknownSuite, "127.0.0.1", platform::TlsListenerFailure::parametersRefused,
       "The TLS parameters are refused: The cipher suite is not supported: 0x1234"},
      {"an address that is not one", parameters, "localhost:1", platform::TlsListenerFailure::addressInvalid,
       "The listening address is invalid: localhost:1"},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    auto made = platform::TlsListener::make(net.network.context(), entry.parameters, entry.address, net.timers);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, entry.kind);
    EXPECT_EQ(made.error().message(), entry.message);
  }
}

TEST(ListenEndpoint, TheCommandLinesAddressReadsWithAndWithoutAPort) {
  struct Case {
    const char *text;
    // None: refused as an invalid address.
    std::optional<platform::ListenEndpoint> endpoint;
  };
  const Case cases[] = {
      {"127.0.0.1", platform::ListenEndpoint{"127.0.0.1", 0}},
      {"127.0.0.1:45123", platform::ListenEndpoint{"127.0.0.1", 45123}},
      {"::", platform::ListenEndpoint{"::", 0}},
      {"::1", platform::ListenEndpoint{"::1", 0}},
      {"[::]:45123", platform::ListenEndpoint{"::", 45123}},
      {"[fe80::1]", platform::ListenEndpoint{"fe80::1", 0}},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":45123", std::nullopt},
      {"localhost:45123", std::nullopt},
      {"[127.0.0.1]:45123", std::nullopt},
      {"[::1]45123", std::nullopt},
      {"[::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.text);
    auto read = platform::parseListenEndpoint(entry.text);
    if (entry.endpoint) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *entry.endpoint);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, platform::TlsListenerFailure::addressInvalid);
    }
  }
  // A person's text is shown back, not all of it.
  auto long_ = platform::parseListenEndpoint(std::string(1000, '9'));
  ASSERT_FALSE(long_);
  EXPECT_EQ(long_.error().message(), "The listening address is invalid: " + std::string(64, '9') + "...");
}

TEST(SimulatedServiceAdvertiser, ACollidingNameTakesTheNextAlternative) {
  platform::SimulatedServiceAdvertiser advertiser;
  std::vector<std::string> names;
  auto record = [&](const platform::ServiceRegistration &registration) { names.push_back(registration.name); };
  auto first = advertiser.publish({"Desk", "_vesknimbo._tcp", {}}, 1, record);
  auto second = advertiser.publish({"Desk", "_vesknimbo._tcp", {}}, 2, record);
  auto third = advertiser.publish({"Desk", "_vesknimbo._tcp", {}}, 3, record);
  EXPECT_EQ(names, (std::vector<std::string>{"Desk", "Desk #2", "Desk #3"}));
  EXPECT_EQ(platform::alternativeServiceName("Desk #9"), "Desk #10");
  EXPECT_EQ(platform::alternativeServiceName("Desk #"), "Desk # #2");
  EXPECT_EQ(platform::alternativeServiceName("Desk #0"), "Desk #0 #2");
}

} // namespace

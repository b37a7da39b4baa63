// A host under a flood of peers that connect and never handshake, with its
// descriptors limited as an ordinary user's are. The host runs in a child
// process (this binary again, under a lowered RLIMIT_NOFILE), so that the
// limit binds the host alone and the flood comes from this process.

#include "link/ControllerWireConnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "link/ControllerCredential.h"
#include "link/ControllerTLSParameters.h"
#include "link/LoopbackTestNetwork.h"
#include "platform/network/TlsConnection.h"
#include "platform/network/TlsListener.h"
#include "test_support/Sanitizers.h"

extern char **environ;

using namespace vesk::link;

namespace platform = vesk::platform;
using vesk::core::Uuid;
using vesk::testing::Recorder;
using Payload = vesk::wire::ControllerWirePayload;

namespace {

constexpr const char *floodLimitVariable = "VESK_TEST_FLOOD_HOST_LIMIT";
constexpr const char *floodReportVariable = "VESK_TEST_FLOOD_REPORT_FD";
constexpr const char *floodControlVariable = "VESK_TEST_FLOOD_CONTROL_FD";

const platform::SecretBytes &floodKey() {
  static const platform::SecretBytes key = ControllerCredential::pairingKey("424242");
  return key;
}

void writeLine(int fd, const std::string &line) {
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

// Reads one line, or an empty text at the end.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

// The host's side, run only inside the child: a listener whose connections
// answer every ping with a pong and are let go once they end.
TEST(ListenerUnderLoad, ChildHost) {
  const char *limit = std::getenv(floodLimitVariable);
  if (!limit)
    GTEST_SKIP() << "runs only as the child of the flood test";
  int report = std::atoi(std::getenv(floodReportVariable));
  int control = std::atoi(std::getenv(floodControlVariable));
  rlimit descriptors{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
  descriptors.rlim_cur = static_cast<rlim_t>(std::atoi(limit));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &descriptors), 0);

  // One loop for the sockets, the handshakes and their deadlines, as the
  // host's core loop is. Real time: the accept pause and handshake
  // deadlines must pass on their own while the parent floods.
  vesk::core::SerialQueue network("vesk.test.flood.network");
  vesk::core::SerialQueue &timers = network;
  auto made = platform::TlsListener::make(
      network.context(), ControllerTLSParameters::parameters({{floodKey(), "pair"}}), "127.0.0.1", timers);
  ASSERT_TRUE(made) << made.error().message();
  auto listener = std::move(*made);
  auto mutex = std::make_shared<std::mutex>();
  auto wires = std::make_shared<std::map<ControllerWireConnection *, std::shared_ptr<ControllerWireConnection>>>();
  listener->setStateHandler([report](const platform::ListenerState &state) {
    if (state.kind == platform::ListenerState::Kind::failed)
      writeLine(report, "listener failed " + state.error);
  });
  listener->setNewConnectionHandler([&timers, mutex, wires](std::shared_ptr<platform::NetworkConnection> connection) {
    auto wire = std::make_shared<ControllerWireConnection>(std::move(connection), timers);
    ControllerWireConnection *raw = wire.get();
    wire->setOnEnvelope([raw](vesk::wire::ControllerWireEnvelope envelope) {
      if (auto *ping = envelope.payload.get<Payload::Ping>())
        raw->send(Payload::Pong{ping->body}, Uuid::random(), std::nullopt);
    });
    wire->setOnStateChange([raw, &timers, mutex, wires](const ControllerWireState &state) {
      if (state.kind != ControllerWireState::Kind::failed && state.kind != ControllerWireState::Kind::cancelled)
        return;
      raw->cancel();
      // Released off the strand: a callback may not release its own
      // connection while the network holds it.
      timers.post([raw, mutex, wires] {
        std::lock_guard lock(*mutex);
        wires->erase(raw);
      });
    });
    {
      std::lock_guard lock(*mutex);
      (*wires)[raw] = wire;
    }
    wire->start();
  });
  listener->start();
  writeLine(report, "port " + std::to_string(listener->port()));
  auto &counters = platform::networkCounters();
  // "paused?" asks to be told once accept has run out of descriptors (the
  // flood must not be closed before the host has met its limit); the end of
  // the control pipe means the parent is done.
  for (std::string line = readLine(control); !line.empty(); line = readLine(control)) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counters.acceptPauses.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    writeLine(report, counters.acceptPauses.load() > 0 ? "paused" : "not paused");
  }
  writeLine(report, "pauses " + std::to_string(counters.acceptPauses.load()) + " dropped " +
                        std::to_string(counters.handshakesDropped.load()));
  listener.reset();
  {
    std::lock_guard lock(*mutex);
    for (auto &entry : *wires)
      entry.second->cancel();
  }
  network.sync();
  network.sync(); // the releases the last cancellations posted
  std::lock_guard lock(*mutex);
  wires->clear();
}

struct FloodHost {
  pid_t pid = -1;
  int report = -1;
  int control = -1;
  std::uint16_t port = 0;

  bool start(int descriptorLimit) {
    int reportPipe[2], controlPipe[2];
    if (::pipe(reportPipe) != 0 || ::pipe(controlPipe) != 0)
      return false;
    std::vector<std::string> environment;
    // The child runs the one test whatever share of the tests this process runs.
    for (char **entry = environ; *entry; ++entry)
      if (!std::string_view(*entry).starts_with("GTEST_TOTAL_SHARDS=") &&
          !std::string_view(*entry).starts_with("GTEST_SHARD_INDEX="))
        environment.emplace_back(*entry);
    environment.push_back(std::string(floodLimitVariable) + "=" + std::to_string(descriptorLimit));
    environment.push_back(std::string(floodReportVariable) + "=" + std::to_string(reportPipe[1]));
    environment.push_back(std::string(floodControlVariable) + "=" + std::to_string(controlPipe[0]));
    std::vector<char *> envp;
    for (auto &entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ListenerUnderLoad.ChildHost";
    char *argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, reportPipe[0]);
    posix_spawn_file_actions_addclose(&actions, controlPipe[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(reportPipe[1]);
    ::close(controlPipe[0]);
    report = reportPipe[0];
    control = controlPipe[1];
    if (spawned != 0)
      return false;
    std::string line = readLine(report);
    if (!line.starts_with("port "))
      return false;
    port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    return true;
  }

  // Stops the host; returns its last report and whether it exited cleanly.
  std::pair<std::string, bool> stop() {
    ::close(control);
    std::string line = readLine(report);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(report);
    return {line, WIFEXITED(status) && WEXITSTATUS(status) == 0};
  }
};

// Connects as a controller with the pairing key and waits for the pong of
// one ping.
bool pongArrives(vesk::testing::LoopbackNetwork &net, std::uint16_t port) {
  ControllerWireConnection controller(
      platform::connectTls(net.network.context(), "127.0.0.1", port,
                           ControllerTLSParameters::parameters(floodKey(), "pair"), net.timers),
      net.timers);
  auto replies = std::make_shared<Recorder<Uuid>>();
  controller.setOnEnvelope([replies](vesk::wire::ControllerWireEnvelope envelope) {
    if (auto *pong = envelope.payload.get<Payload::Pong>())
      replies->add(pong->body);
  });
  controller.start();
  Uuid ping = Uuid::random();
  controller.send(Payload::Ping{ping}, Uuid::random(), std::nullopt);
  bool answered = replies->waitFor([ping](const auto &values) { return !values.empty() && values[0] == ping; });
  controller.cancel();
  net.network.sync();
  return answered;
}

struct FloodCase {
  const char *story;
  int descriptorLimit;
  bool answersDuringFlood; // the pending cap keeps descriptors free
  bool pauses;             // accept ran out of descriptors
};

TEST(ListenerUnderLoad, AControllerIsAnsweredAfterAFloodOfSilentPeersAndDuringOneThePendingCapAbsorbs) {
  const FloodCase cases[] = {
      {"a limit above the pending cap", 256, true, false},
      {"a limit the flood exhausts", 48, false, true},
  };
  for (const auto &entry : cases) {
    SCOPED_TRACE(entry.story);
    // The sanitizers' runtime needs a descriptor of its own to check a
    // dynamic type it has not met yet, and reports a false error when none
    // is left; the exhausted case runs in the plain build only.
    if (vesk::testing::underAddressSanitizer && entry.pauses)
      continue;
    FloodHost host;
    ASSERT_TRUE(host.start(entry.descriptorLimit));
    vesk::testing::LoopbackNetwork net;

    std::vector<int> flood;
    for (int index = 0; index < 400; ++index) {
      int socket = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(socket, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(host.port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      flood.push_back(socket);
    }
    if (entry.answersDuringFlood) {
      EXPECT_TRUE(pongArrives(net, host.port)) << "a paired controller is not starved by the flood";
    }
    if (entry.pauses) {
      writeLine(host.control, "paused?");
      EXPECT_EQ(readLine(host.report), "paused");
    }

    for (int socket : flood)
      ::close(socket);
    EXPECT_TRUE(pongArrives(net, host.port)) << "the listener accepts again once the flood is gone";

    auto [summary, clean] = host.stop();
    EXPECT_TRUE(clean);
    EXPECT_FALSE(summary.starts_with("listener failed")) << summary;
    unsigned long pauses = 0, dropped = 0;
    ASSERT_EQ(std::sscanf(summary.c_str(), "pauses %lu dropped %lu", &pauses, &dropped), 2) << summary;
    EXPECT_EQ(pauses > 0, entry.pauses) << summary;
    if (entry.answersDuringFlood) {
      EXPECT_GT(dropped, 0u) << "the oldest pending handshakes made room";
    }
  }
}

} // namespace

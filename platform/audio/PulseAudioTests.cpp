// The sound server's backends against a private pulseaudio: the volume
// and mute keys' steps move the default sink as this desktop's keys do, a change made by another
// program shows in the next read, the microphones are the server's sources
// without the monitors, and a capture records what is spoken into the
// microphone as 16 kHz mono WAVE.

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/Executor.h"
#include "platform/audio/PulseAudioConnection.h"
#include "platform/audio/PulseAudioInput.h"
#include "platform/audio/PulseAudioOutput.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/testing/PulseAudioServerTest.h"
#include "platform/testing/TestLinuxDesktop.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/TemporaryDirectory.h"
#include "test_support/ThreadRefusal.h"

// The suites are named as the backends they test, so they stand in a
// namespace of their own, and the backends are named there in full.
namespace vesk::platform::pulse_audio_tests {
namespace {

using testing::eventually;
using testing::PulseAudioServer;

constexpr std::uint32_t fullScale = 65'536;

// One press of a sound key as this desktop carries it out: the output
// steps itself, from the sink as the server has it.
void pressSoundKey(AudioOutput &output, std::int32_t key) {
  auto device = output.defaultOutputDevice();
  ASSERT_TRUE(device) << "key " << key;
  const float step = static_cast<float>(key == volumeUpSoundKey ? soundKeyVolumeStep : -soundKeyVolumeStep);
  EXPECT_TRUE(key == muteSoundKey ? output.toggleMute(*device) : output.stepVolume(*device, step)) << "key " << key;
}

struct SoundOutput {
  std::shared_ptr<PulseAudioConnection> connection;
  std::unique_ptr<platform::PulseAudioOutput> output;
};

SoundOutput openOutput(const PulseAudioServer &server) {
  SoundOutput sound;
  auto connection = PulseAudioConnection::open(server.address());
  EXPECT_TRUE(connection) << (connection ? "" : connection.error());
  if (!connection)
    return sound;
  sound.connection = *connection;
  sound.output = std::make_unique<platform::PulseAudioOutput>(sound.connection);
  return sound;
}

float currentVolume(AudioOutput &output) {
  auto device = output.defaultOutputDevice();
  return device ? output.readVolume(*device).value_or(-1) : -1;
}
float currentVolume(Desktop &desktop) { return currentVolume(desktop.audioOutput()); }

// The fixture's server taken away and brought back, each awaited until the
// connection has seen it: gone, no sink is left in its copy; back, its
// sink and both microphones are read afresh.
struct ServerTurns {
  PulseAudioServer &server;
  const PulseAudioConnection &connection;

  enum class Ending { crash, stop };
  ::testing::AssertionResult takeAway(Ending how) {
    if (how == Ending::crash)
      server.kill();
    else
      server.stop();
    if (!eventually([&] { return !connection.defaultSink(); }))
      return ::testing::AssertionFailure() << "the connection still shows a sink";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult bringBack() {
    if (auto started = server.startAgain(); !started)
      return ::testing::AssertionFailure() << started.error().message;
    if (!eventually([&] {
          auto state = connection.state();
          return state.connected && state.defaultSink && state.sources.size() == 2;
        }))
      return ::testing::AssertionFailure() << "the connection did not read the server";
    return ::testing::AssertionSuccess();
  }
};

// Some of these tests start the server only after the code under test has
// looked for it; each starts it itself.
class PulseAudioOutput : public testing::PulseAudioServerTest {
public:
  PulseAudioOutput() : PulseAudioServerTest(ServerAtStart::prepared) {}
};

TEST_F(PulseAudioOutput, EachVolumeKeysStepMovesTheDefaultSinkASixteenthWithinFullScaleAndMuteToggles) {
  ASSERT_TRUE(startServer());
  auto sound = openOutput(*server_);
  ASSERT_TRUE(sound.output);
  auto device = sound.output->defaultOutputDevice();
  ASSERT_TRUE(device);
  EXPECT_EQ(sound.output->isPropertySettable(*device, AudioOutputProperty::volume), true);
  EXPECT_EQ(sound.output->isPropertySettable(*device, AudioOutputProperty::mute), true);

  struct Case {
    std::uint32_t start;
    std::vector<std::int32_t> keys;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {fullScale / 2, {volumeUpSoundKey}, fullScale / 2 + fullScale / 16},
      {fullScale / 2, {volumeDownSoundKey, volumeDownSoundKey}, fullScale / 2 - fullScale / 8},
      // A burst steps from what the previous key set, not from a reading
      // still on its way.
      {fullScale / 4, {0, 0, 0, 0}, fullScale / 2},
      // Clamped at full scale and at silence.
      {fullScale * 98 / 100, {volumeUpSoundKey}, fullScale},
      {fullScale * 3 / 100, {volumeDownSoundKey}, 0},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(::testing::Message() << test.start << " and " << test.keys.size() << " keys");
    ASSERT_EQ(server_->run({"pactl", "set-sink-volume", PulseAudioServer::sinkName, std::to_string(test.start)}).status, 0);
    const float start = static_cast<float>(test.start) / fullScale;
    ASSERT_TRUE(eventually([&] { return std::abs(currentVolume(*sound.output) - start) < 1e-4f; }));
    for (auto key : test.keys)
      pressSoundKey(*sound.output, key);
    sound.connection->settle();
    EXPECT_EQ(server_->sinkVolume(), test.expected);
    EXPECT_NEAR(currentVolume(*sound.output), static_cast<float>(test.expected) / fullScale, 1e-4f);
  }

  // Mute toggles, and the volume stays.
  for (bool muted : {true, false}) {
    pressSoundKey(*sound.output, muteSoundKey);
    sound.connection->settle();
    EXPECT_EQ(server_->sinkMuted(), muted);
    EXPECT_EQ(sound.output->readMute(*device), muted ? 1u : 0u);
  }
  EXPECT_EQ(server_->sinkVolume(), 0u);
}

TEST_F(PulseAudioOutput, AChangeMadeByAnotherProgramShowsInTheNextRead) {
  ASSERT_TRUE(startServer());
  auto sound = openOutput(*server_);
  ASSERT_TRUE(sound.output);
  auto device = sound.output->defaultOutputDevice();
  ASSERT_TRUE(device);

  ASSERT_EQ(server_->run({"pactl", "set-sink-volume", PulseAudioServer::sinkName, "25%"}).status, 0);
  ASSERT_EQ(server_->run({"pactl", "set-sink-mute", PulseAudioServer::sinkName, "1"}).status, 0);
  EXPECT_TRUE(eventually([&] { return std::abs(currentVolume(*sound.output) - 0.25f) < 1e-4f; }))
      << currentVolume(*sound.output);
  EXPECT_TRUE(eventually([&] { return sound.output->readMute(*device) == 1u; }));
  // Above the server's 100% reads as full.
  ASSERT_EQ(server_->run({"pactl", "set-sink-volume", PulseAudioServer::sinkName, "150%"}).status, 0);
  EXPECT_TRUE(eventually([&] { return currentVolume(*sound.output) == 1.0f; })) << currentVolume(*sound.output);

  // A new default sink is the output device from then on.
  ASSERT_EQ(server_->run({"pactl", "load-module", "module-null-sink", "sink_name=headphones"}).status, 0);
  ASSERT_EQ(server_->run({"pactl", "set-default-sink", "headphones"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    auto now = sound.output->defaultOutputDevice();
    return now && *now != *device && sound.output->readMute(*now) == 0u;
  }));
  // The old one is no longer written to.
  EXPECT_NE(sound.output->writeVolume(*device, 0.5f), 0);

  // The server gone: no output device, and writes fail.
  server_->kill();
  EXPECT_TRUE(eventually([&] { return !sound.output->defaultOutputDevice(); }));
  EXPECT_FALSE(sound.output->hasProperty(*device, AudioOutputProperty::volume));
  EXPECT_NE(sound.output->writeMute(*device, 1), 0);
  sound.connection->settle();
}

TEST_F(PulseAudioOutput, AfterTheServerRestartsTheConnectionComesBackOnItsOwnAndTheKeysReachTheNewServer) {
  ASSERT_TRUE(startServer());
  auto sound = openOutput(*server_);
  ASSERT_TRUE(sound.output);
  core::ManualExecutor main;
  platform::PulseAudioInput input(main, sound.connection);
  std::vector<PulseAudioConnection::ServerChange> changes;
  sound.connection->onServerChange(main, [&](PulseAudioConnection::ServerChange change) { changes.push_back(change); });
  auto heard = [&](std::size_t count) {
    return eventually([&] {
      main.runUntilIdle();
      return changes.size() >= count;
    });
  };
  using Change = PulseAudioConnection::ServerChange;

  ServerTurns turns{*server_, *sound.connection};

  // A crash and an orderly restart alike, one after the other on the same
  // connection.
  using Ending = ServerTurns::Ending;
  struct Case {
    const char *name;
    Ending ending;
  };
  for (const auto &test : {Case{"crashed", Ending::crash}, Case{"restarted", Ending::stop}}) {
    SCOPED_TRACE(test.name);
    const std::size_t before = changes.size();
    const auto device = sound.output->defaultOutputDevice();
    ASSERT_TRUE(device);
    ASSERT_TRUE(turns.takeAway(test.ending));
    // While it is away: no output device, no microphone, keys do nothing.
    EXPECT_FALSE(sound.output->defaultOutputDevice());
    EXPECT_TRUE(input.presentDevices().empty());
    EXPECT_EQ(input.microphoneAuthorization(), MicrophoneAuthorization::denied);
    EXPECT_EQ(input.unavailableReason(), "the sound server went away");
    EXPECT_FALSE(sound.output->stepVolume(*device, static_cast<float>(soundKeyVolumeStep)));
    ASSERT_TRUE(heard(before + 1));
    EXPECT_EQ(changes.back(), Change::lost);

    // The new server's sink and microphones are read without anyone
    // asking, and so is a change made there.
    ASSERT_TRUE(turns.bringBack());
    EXPECT_EQ(input.presentDevices().size(), 2u);
    EXPECT_EQ(input.unavailableReason(), std::nullopt);
    ASSERT_EQ(server_->run({"pactl", "set-sink-volume", PulseAudioServer::sinkName, std::to_string(fullScale / 4)})
                  .status,
              0);
    EXPECT_TRUE(eventually([&] { return std::abs(currentVolume(*sound.output) - 0.25f) < 1e-4f; }))
        << currentVolume(*sound.output);
    ASSERT_TRUE(heard(before + 2));
    EXPECT_EQ(changes.back(), Change::back);

    pressSoundKey(*sound.output, volumeUpSoundKey);
    sound.connection->settle();
    EXPECT_EQ(server_->sinkVolume(), fullScale / 4 + fullScale / 16);
  }
  main.runUntilIdle();
  EXPECT_EQ(changes, (std::vector<Change>{Change::lost, Change::back, Change::lost, Change::back}));
}

// Between the connection and the sound server, on a socket of its own (its
// clients asked to share no memory with the server: the proxy passes bytes,
// not the descriptors that sharing hands over): a
// client it takes is passed on to the server whole; or, for the next
// `cutAfterHandshake` clients, only until the server has answered its
// handshake: the client's first request after it (the reading of the
// server's state) ends both sides, as a server that goes away just after it
// took the client back does. `endSessions` ends every client's, as a server
// that goes.
class SoundServerProxy {
public:
  SoundServerProxy(std::filesystem::path socket, std::string server)
      : path_(std::move(socket)), server_(std::move(server)), listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address = addressOf(path_.string());
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0)
      throw std::runtime_error("no proxy socket");
    thread_ = std::thread([this] { serve(); });
  }
  ~SoundServerProxy() {
    done_ = true;
    thread_.join();
    for (auto &session : sessions_)
      session.close();
    ::close(listener_);
  }
  std::string address() const { return "unix:" + path_.string(); }
  std::atomic<int> cutAfterHandshake{0};
  void endSessions() { ending_ = true; }

private:
  // The handshake's two requests (the authentication, the client's name).
  static constexpr int handshakeRequests = 2;
  // A native protocol frame: a descriptor of five 32-bit words, the first
  // the length of the payload that follows.
  static constexpr std::size_t descriptorSize = 20;

  struct Session {
    int client = -1;
    int server = -1;
    bool cut = false;
    // The client's bytes read, and how many of them end its handshake's
    // requests once that is known.
    std::vector<unsigned char> fromClient;
    std::size_t forwarded = 0;
    void close() {
      if (client >= 0)
        ::close(client);
      if (server >= 0)
        ::close(server);
      client = server = -1;
    }
  };

  static sockaddr_un addressOf(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    return address;
  }

  // Where the handshake's requests end in what the client sent; none while
  // they are not all there.
  static std::optional<std::size_t> handshakeEnd(const std::vector<unsigned char> &bytes) {
    std::size_t at = 0;
    for (int request = 0; request < handshakeRequests; ++request) {
      if (bytes.size() < at + descriptorSize)
        return std::nullopt;
      const std::size_t length = (std::size_t(bytes[at]) << 24) | (std::size_t(bytes[at + 1]) << 16) |
                                 (std::size_t(bytes[at + 2]) << 8) | std::size_t(bytes[at + 3]);
      at += descriptorSize + length;
    }
    return at;
  }

  static bool pass(int from, int to) {
    unsigned char buffer[65536];
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    return got > 0 && ::send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
  }

  // The client's bytes passed on, up to the end of its handshake when it is
  // cut; false once it is to end.
  static bool passFromClient(Session &session) {
    if (!session.cut)
      return pass(session.client, session.server);
    unsigned char buffer[65536];
    const ssize_t got = ::read(session.client, buffer, sizeof buffer);
    if (got <= 0)
      return false;
    session.fromClient.insert(session.fromClient.end(), buffer, buffer + got);
    const auto end = handshakeEnd(session.fromClient);
    const std::size_t upTo = std::min(session.fromClient.size(), end.value_or(session.fromClient.size()));
    if (upTo > session.forwarded) {
      const std::size_t count = upTo - session.forwarded;
      if (::send(session.server, session.fromClient.data() + session.forwarded, count, MSG_NOSIGNAL) !=
          static_cast<ssize_t>(count))
        return false;
      session.forwarded = upTo;
    }
    // A request after the handshake: the server goes.
    return !(end && session.fromClient.size() > *end);
  }

  void serve() {
    while (!done_) {
      if (ending_.exchange(false)) {
        for (auto &session : sessions_)
          session.close();
        sessions_.clear();
      }
      std::vector<pollfd> ready{{listener_, POLLIN, 0}};
      for (const auto &session : sessions_) {
        ready.push_back({session.client, POLLIN, 0});
        ready.push_back({session.server, POLLIN, 0});
      }
      if (::poll(ready.data(), ready.size(), 20) <= 0)
        continue;
      const std::size_t polled = sessions_.size();
      if (ready[0].revents & POLLIN)
        if (int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); client >= 0) {
          Session session;
          session.client = client;
          session.cut = cutAfterHandshake > 0;
          if (session.cut)
            --cutAfterHandshake;
          session.server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un address = addressOf(server_.substr(std::string("unix:").size()));
          if (::connect(session.server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            session.close();
          else
            sessions_.push_back(std::move(session));
        }
      for (std::size_t index = 0; index < polled; ++index) {
        auto &session = sessions_[index];
        const short fromClient = ready[1 + 2 * index].revents;
        const short fromServer = ready[2 + 2 * index].revents;
        bool open = true;
        if (fromClient & (POLLIN | POLLHUP | POLLERR))
          open = passFromClient(session);
        if (open && (fromServer & (POLLIN | POLLHUP | POLLERR)))
          open = pass(session.server, session.client);
        if (!open)
          session.close();
      }
      std::erase_if(sessions_, [](const Session &session) { return session.client < 0; });
    }
  }

  std::filesystem::path path_;
  std::string server_;
  int listener_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ending_{false};
  std::vector<Session> sessions_;
  std::thread thread_;
};

// A server that goes away again as the connection reads its state after it
// came back (the state's first reading asked for, not answered): its
// return is told and its loss again, so that the host, which may have shown
// its sink meanwhile, hears that it is gone; and the next return is told as
// any other.
TEST_F(PulseAudioOutput, AServerThatGoesAgainWhileItsStateIsReadAfterItCameBackIsToldGone) {
  ASSERT_TRUE(startServer());
  vesk::testing::TemporaryDirectory folder;
  std::ofstream(folder / "client.conf") << "enable-shm = no\n";
  // Read as each try's context is made; set before the connection's
  // thread runs, and kept until it has gone.
  vesk::testing::ScopedEnvironmentVariable clientConfiguration("PULSE_CLIENTCONFIG", (folder / "client.conf").string());
  SoundServerProxy proxy(folder / "native", server_->address());
  // Before the connection, which posts its changes here until it goes.
  core::ManualExecutor main;
  using Change = PulseAudioConnection::ServerChange;
  std::vector<Change> changes;
  auto connection = PulseAudioConnection::open(proxy.address());
  ASSERT_TRUE(connection) << connection.error();
  (*connection)->onServerChange(main, [&](Change change) { changes.push_back(change); });
  auto heard = [&](std::size_t count) {
    return eventually([&] {
      main.runUntilIdle();
      return changes.size() >= count;
    });
  };

  proxy.cutAfterHandshake = 1;
  proxy.endSessions();
  ASSERT_TRUE(heard(1));
  // The next try is taken back and cut as it reads the server's state.
  ASSERT_TRUE(heard(3));
  EXPECT_EQ(changes, (std::vector<Change>{Change::lost, Change::back, Change::lost}));

  // The try after it is passed on whole.
  ASSERT_TRUE(heard(4));
  EXPECT_TRUE(eventually([&] { return (*connection)->defaultSink().has_value(); }));
  main.runUntilIdle();
  EXPECT_EQ(changes, (std::vector<Change>{Change::lost, Change::back, Change::lost, Change::back}));
  connection->reset();
}

// A server that takes the connection but never answers its handshake (one
// hung while it starts): each try is given up at its bound and the next
// follows, so the connection never stays on a dead try.
TEST(PulseAudioConnectionTries, AServerThatTakesTheConnectionButNeverAnswersIsGivenUpAndTriedAgain) {
  vesk::testing::TemporaryDirectory folder;
  const auto path = (folder / "native").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::vector<int> held;
  std::thread silent([&] {
    while (!done) {
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 50) == 1)
        if (int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); peer >= 0) {
          held.push_back(peer);
          ++taken;
        }
    }
  });

  auto connection = PulseAudioConnection::open("unix:" + path, PulseAudioConnection::WhenAbsent::keepTrying);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_TRUE(eventually([&] { return taken >= 2; })) << "the first try still waits for its handshake";
  EXPECT_FALSE((*connection)->state().connected);
  connection->reset();
  done = true;
  silent.join();
  for (int peer : held)
    ::close(peer);
  ::close(listener);
}

// libpulse's thread blocks every signal; a fault there would end the
// process without a word unless the thread takes its faults itself.
TEST(PulseAudioConnectionThread, TakesItsOwnFaultsSoThatACrashThereIsReported) {
  vesk::testing::TemporaryDirectory folder;
  auto connection =
      PulseAudioConnection::open("unix:" + (folder / "absent").string(), PulseAudioConnection::WhenAbsent::keepTrying);
  ASSERT_TRUE(connection) << connection.error();
  std::promise<std::pair<bool, bool>> masked;
  (*connection)->post([&](pa_context &) {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    masked.set_value({sigismember(&mask, SIGSEGV) == 1, sigismember(&mask, SIGTERM) == 1});
  });
  const auto [segv, term] = masked.get_future().get();
  EXPECT_FALSE(segv);
  // The signals that are sent rather than raised by a fault still go to
  // the program's own threads.
  EXPECT_TRUE(term);
}

TEST_F(PulseAudioOutput, ASoundServerAbsentAtTheStartIsLookedForUntilItComesAndTheKeysThenReachIt) {
  // Asked to fail, an absent server fails the opening.
  auto refused = PulseAudioConnection::open(server_->address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no sound server");

  // Asked to keep trying, the opening answers after the first try and
  // long before the deadline for a server that does not answer.
  const auto opening = std::chrono::steady_clock::now();
  auto connection =
      PulseAudioConnection::open(server_->address(), PulseAudioConnection::WhenAbsent::keepTrying);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_LT(std::chrono::steady_clock::now() - opening, std::chrono::seconds(4));
  core::ManualExecutor main;
  std::vector<PulseAudioConnection::ServerChange> changes;
  (*connection)->onServerChange(main, [&](PulseAudioConnection::ServerChange change) { changes.push_back(change); });
  platform::PulseAudioOutput output(*connection);
  platform::PulseAudioInput input(main, *connection);
  // No output device and no microphone while none is there.
  EXPECT_FALSE((*connection)->state().connected);
  EXPECT_FALSE(output.defaultOutputDevice());
  EXPECT_EQ(input.microphoneAuthorization(), MicrophoneAuthorization::denied);
  EXPECT_EQ(input.unavailableReason(), "no sound server yet; looking for one");

  ServerTurns turns{*server_, **connection};
  ASSERT_TRUE(turns.bringBack());
  ASSERT_EQ(server_->run({"pactl", "set-sink-volume", PulseAudioServer::sinkName, std::to_string(fullScale / 2)})
                .status,
            0);
  EXPECT_TRUE(eventually([&] { return std::abs(currentVolume(output) - 0.5f) < 1e-4f; })) << currentVolume(output);
  // The server's sources are read apart from its sinks, and may come after.
  EXPECT_TRUE(eventually([&] { return input.microphoneAuthorization() == MicrophoneAuthorization::authorized; }));
  pressSoundKey(output, volumeUpSoundKey);
  (*connection)->settle();
  EXPECT_EQ(server_->sinkVolume(), fullScale / 2 + fullScale / 16);
  // Its coming is told as a return, once; nothing was lost.
  EXPECT_TRUE(eventually([&] {
    main.runUntilIdle();
    return !changes.empty();
  }));
  main.runUntilIdle();
  EXPECT_EQ(changes, std::vector<PulseAudioConnection::ServerChange>{PulseAudioConnection::ServerChange::back});
}

TEST_F(PulseAudioOutput, TheDesktopStartsWithoutASoundServerAndUsesTheOneThatComesLater) {
  core::ManualExecutor main;
  auto desktop = testing::TestLinuxDesktop::open(main);
  std::vector<std::string> lines;
  for (const auto &status : desktop->serviceStatus())
    if (status.service == "Volume" || status.service == "Microphones")
      lines.push_back(status.line());
  EXPECT_EQ(lines, (std::vector<std::string>{"Volume: unavailable (no sound server yet; looking for one)",
                                             "Microphones: unavailable (no sound server yet; looking for one)"}));
  EXPECT_FALSE(desktop->audioOutput().defaultOutputDevice());
  EXPECT_EQ(desktop->audioInput().microphoneAuthorization(), MicrophoneAuthorization::denied);

  ASSERT_TRUE(server_->startAgain());
  ASSERT_TRUE(eventually([&] { return std::abs(currentVolume(*desktop) - 1.0f) < 1e-4f; }));
  EXPECT_TRUE(eventually(
      [&] { return desktop->audioInput().microphoneAuthorization() == MicrophoneAuthorization::authorized; }));
  ASSERT_EQ(server_->run({"pactl", "set-sink-volume", PulseAudioServer::sinkName, std::to_string(fullScale / 2)})
                .status,
            0);
  ASSERT_TRUE(eventually([&] { return std::abs(currentVolume(*desktop) - 0.5f) < 1e-4f; }));
  pressSoundKey(desktop->audioOutput(), volumeUpSoundKey);
  EXPECT_TRUE(eventually([&] { return server_->sinkVolume() == fullScale / 2 + fullScale / 16; }))
      << server_->sinkVolume().value_or(0);
}

// The desktop's lines of the sound server's services say what holds as it
// goes and comes: found later, gone ("the sound server went away", which
// the microphone's refusal says too), and back, which is told with
// " (back)" after the line.
TEST_F(PulseAudioOutput, TheDesktopSaysWhenTheSoundServerWentAwayAndWhenItIsBack) {
  core::ManualExecutor main;
  auto desktop = testing::TestLinuxDesktop::open(main);
  std::vector<std::string> told;
  desktop->observeServicesBack([&](const std::string &line) { told.push_back(line); });
  auto lines = [&] {
    std::vector<std::string> now;
    for (const auto &status : desktop->serviceStatus())
      if (status.service == "Volume" || status.service == "Microphones")
        now.push_back(status.line());
    return now;
  };
  auto toldCount = [&](std::size_t count) {
    return eventually([&] {
      main.runUntilIdle();
      return told.size() >= count;
    });
  };
  const std::string server = "PulseAudio server at " + server_->address();
  // The connection's thread reads the environment as it tries the server:
  // the fixture's starts leave it unwritten (a write beside that read
  // crashed the thread).
  const char *const named = std::getenv("PULSE_SERVER");

  ASSERT_TRUE(server_->startAgain());
  ASSERT_TRUE(toldCount(2));
  EXPECT_EQ(std::getenv("PULSE_SERVER"), named);
  // Found for the first time: not "back".
  EXPECT_EQ(told, (std::vector<std::string>{"Volume: " + server, "Microphones: " + server}));

  server_->kill();
  // The lines are decided again once the loss is heard on the main
  // executor.
  const std::vector<std::string> gone = {"Volume: unavailable (the sound server went away)",
                                         "Microphones: unavailable (the sound server went away)"};
  EXPECT_TRUE(eventually([&] {
    main.runUntilIdle();
    return lines() == gone;
  })) << ::testing::PrintToString(lines());
  EXPECT_EQ(desktop->audioInput().unavailableReason(), "the sound server went away");

  ASSERT_TRUE(server_->startAgain());
  ASSERT_TRUE(toldCount(4));
  EXPECT_EQ(told[2], "Volume: " + server + " (back)");
  EXPECT_EQ(told[3], "Microphones: " + server + " (back)");
  EXPECT_EQ(told.size(), 4u);

  // A restart quicker than the main executor's turn: by the time the loss
  // is heard, the connection has read the new server already. Its return
  // is told all the same.
  server_->kill();
  ASSERT_TRUE(eventually([&] { return desktop->audioInput().unavailableReason().has_value(); }));
  ASSERT_TRUE(server_->startAgain());
  ASSERT_TRUE(eventually([&] { return !desktop->audioInput().unavailableReason().has_value(); }));
  ASSERT_TRUE(toldCount(6));
  EXPECT_EQ(told[4], "Volume: " + server + " (back)");
  EXPECT_EQ(told[5], "Microphones: " + server + " (back)");
}

// A capture's end, as reported from the connection's thread.
struct CaptureEnd {
  std::mutex mutex;
  std::condition_variable reported;
  std::optional<std::optional<std::string>> error;
  int reports = 0;

  AudioCapture::EndHandler handler() {
    return [this](std::optional<std::string> ended) {
      std::lock_guard lock(mutex);
      error = std::move(ended);
      ++reports;
      reported.notify_all();
    };
  }
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex);
    reported.wait_for(lock, std::chrono::seconds(30), [this] { return error.has_value(); });
    return error.value_or(std::string("no end was reported"));
  }
};

struct WaveFile {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::vector<std::int16_t> samples;
  bool complete = false;

  double rootMeanSquare() const {
    double sum = 0;
    for (auto sample : samples)
      sum += static_cast<double>(sample) * sample;
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
  }
};

WaveFile readWave(const std::filesystem::path &file) {
  std::ifstream stream(file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  WaveFile wave;
  if (bytes.size() < 44 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
      std::string(bytes.begin() + 8, bytes.begin() + 16) != "WAVEfmt ")
    return wave;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (std::uint32_t{u16(at + 2)} << 16)); };
  wave.format = u16(20);
  wave.channels = u16(22);
  wave.rate = u32(24);
  wave.bits = u16(34);
  const std::uint32_t dataBytes = u32(40);
  wave.complete = u32(4) == 36 + dataBytes && bytes.size() == 44 + std::size_t{dataBytes};
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
    wave.samples.push_back(static_cast<std::int16_t>(u16(at)));
  return wave;
}

// The microphones of a running server, read through a connection of the
// test's own.
class PulseAudioInput : public testing::PulseAudioServerTest {
protected:
  void SetUp() override {
    PulseAudioServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    auto opened = PulseAudioConnection::open();
    ASSERT_TRUE(opened) << opened.error();
    connection = *opened;
    input = std::make_unique<platform::PulseAudioInput>(main, connection);
  }

  std::shared_ptr<PulseAudioConnection> connection;
  core::ManualExecutor main;
  std::unique_ptr<platform::PulseAudioInput> input;
  vesk::testing::TemporaryDirectory folder;
};

TEST_F(PulseAudioInput, TheMicrophonesAreTheSourcesWithoutMonitorsTheDefaultFirst) {
  auto devices = input->presentDevices();
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto &device : devices)
    named.emplace_back(device.uid, device.name);
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{
                       {PulseAudioServer::microphoneName, PulseAudioServer::microphoneDescription},
                       {PulseAudioServer::quietSourceName, PulseAudioServer::quietSourceDescription}}));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(input->defaultInputDeviceID(), devices[0].id);
  EXPECT_EQ(input->captureDevice(AudioInput::systemDefaultID),
            (AudioCaptureDevice{PulseAudioServer::microphoneName, PulseAudioServer::microphoneDescription}));
  EXPECT_EQ(input->captureDevice(PulseAudioServer::quietSourceName),
            (AudioCaptureDevice{PulseAudioServer::quietSourceName, PulseAudioServer::quietSourceDescription}));
  EXPECT_FALSE(input->captureDevice(std::string(PulseAudioServer::sinkName) + ".monitor"));
  EXPECT_EQ(input->microphoneAuthorization(), MicrophoneAuthorization::authorized);
  std::optional<bool> granted;
  input->requestMicrophoneAccess([&](bool answer) { granted = answer; });
  main.runUntilIdle();
  EXPECT_EQ(granted, true);

  // A new default source comes first at the next read.
  ASSERT_EQ(server_->run({"pactl", "set-default-source", PulseAudioServer::quietSourceName}).status, 0);
  EXPECT_TRUE(eventually([&] {
    auto now = input->presentDevices();
    return !now.empty() && now[0].uid == PulseAudioServer::quietSourceName &&
           input->captureDevice(AudioInput::systemDefaultID)->uid == PulseAudioServer::quietSourceName;
  }));
}

TEST_F(PulseAudioInput, ACaptureRecordsWhatIsSpokenAs16kHzMonoWaveAndReportsItsEndOnce) {
  struct Case {
    std::string microphone;
    bool speech;
  };
  for (const auto &test : {Case{std::string(AudioInput::systemDefaultID), true},
                           Case{PulseAudioServer::quietSourceName, false}}) {
    SCOPED_TRACE(test.microphone);
    auto device = input->captureDevice(test.microphone);
    ASSERT_TRUE(device);
    const auto file = folder.path() / (device->uid + ".wav");
    CaptureEnd end;
    auto capture = input->startCapture(*device, file, end.handler());
    ASSERT_TRUE(capture);
    ASSERT_TRUE(server_->speak("hello world"));
    (*capture)->stop();
    EXPECT_EQ(end.wait(), std::nullopt);
    (*capture)->stop();
    capture->reset();
    EXPECT_EQ(end.reports, 1);

    auto wave = readWave(file);
    EXPECT_TRUE(wave.complete);
    EXPECT_EQ(wave.format, 1);
    EXPECT_EQ(wave.channels, 1);
    EXPECT_EQ(wave.rate, 16'000u);
    EXPECT_EQ(wave.bits, 16);
    // The words take about a second.
    EXPECT_GT(wave.samples.size(), 16'000u / 2);
    if (test.speech)
      EXPECT_GT(wave.rootMeanSquare(), 500.0);
    else
      EXPECT_EQ(wave.rootMeanSquare(), 0.0);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // A source that has gone by the time the capture starts: the end says why.
  const auto file = folder.path() / "gone.wav";
  CaptureEnd end;
  auto capture = input->startCapture(AudioCaptureDevice{"unplugged", "Unplugged"}, file, end.handler());
  ASSERT_TRUE(capture);
  (*capture)->stop();
  auto error = end.wait();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("The microphone stopped recording: ", 0), 0u) << *error;

  // A file that cannot be made refuses the capture at once.
  auto refused = input->startCapture(*input->captureDevice(AudioInput::systemDefaultID),
                                    folder.path() / "missing" / "x.wav", end.handler());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AudioCaptureFailure::outputNotTaken);
}

TEST_F(PulseAudioInput, ARecordingUnderWayWhenTheServerGoesEndsWithAFailureAndTheNextOneRecordsFromTheNewServer) {
  auto device = input->captureDevice(AudioInput::systemDefaultID);
  ASSERT_TRUE(device);
  const auto file = folder.path() / "cut.wav";
  CaptureEnd end;
  auto capture = input->startCapture(*device, file, end.handler());
  ASSERT_TRUE(capture);
  // Under way: the sound (silence here) is reaching the file.
  ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(file) > 44 + 4096; }));
  ServerTurns turns{*server_, *connection};
  ASSERT_TRUE(turns.takeAway(ServerTurns::Ending::crash));
  // No stop: the end comes of itself, and says why.
  auto error = end.wait();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("The microphone stopped recording: ", 0), 0u) << *error;
  (*capture)->stop();
  EXPECT_EQ(end.reports, 1);
  // What was recorded until then is a whole file.
  EXPECT_TRUE(readWave(file).complete);

  ASSERT_TRUE(turns.bringBack());
  const auto next = folder.path() / "next.wav";
  CaptureEnd nextEnd;
  auto nextCapture = input->startCapture(*input->captureDevice(AudioInput::systemDefaultID), next, nextEnd.handler());
  ASSERT_TRUE(nextCapture);
  ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(next) > 44 + 4096; }));
  (*nextCapture)->stop();
  EXPECT_EQ(nextEnd.wait(), std::nullopt);
  EXPECT_TRUE(readWave(next).complete);
}


// libpulse's own thread refused, as the user's process count running out
// refuses it: the sound server is unavailable, and the sentence says a
// thread was refused rather than that there is no server.
TEST(PulseAudioConnectionThread, ARefusedThreadIsSaidSoRatherThanNoServer) {
  if (!vesk::testing::inChildRefusingThreads("PulseAudioConnectionThread.ARefusedThreadIsSaidSoRatherThanNoServer"))
    return;
  vesk::testing::TemporaryDirectory folder;
  vesk::testing::RefusedThreads refused(vesk::testing::RefusedThreads::Which::everyThread);
  auto connection =
      PulseAudioConnection::open("unix:" + (folder / "absent").string(), PulseAudioConnection::WhenAbsent::keepTrying);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), "the system refused a new thread for the sound server's connection");
}

} // namespace
} // namespace vesk::platform::pulse_audio_tests

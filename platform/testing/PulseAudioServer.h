#pragma once

// A private sound server for the audio backends' tests: its own `pulseaudio
// -n` with nothing loaded but a null sink ("speakers"), the native protocol
// on a socket in the fixture's folder, and a microphone that carries sound
// ("microphone": a source recording what is played into the sink, as a
// microphone beside the speakers would), plus a second, silent source
// ("quiet"). The microphone and the speakers are the defaults. Its own
// runtime and home folders; the machine's own server and buses are never
// touched. $PULSE_SERVER names it for the code under test while the
// fixture lives: set once, as it is prepared, and never again while it
// lives (a restart keeps the address), since the connection's thread
// reads the environment as it tries the server, and a write beside that
// read can crash it. Owned like a temporary folder: everything it started is
// ended when it goes. A test that needs a missing program skips itself:
//
//   auto sound = PulseAudioServer::start();
//   if (!sound)
//     VESK_SKIP_OR_FAIL_SOUND(sound.error());

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform::testing {

struct SoundServerStartFailure {
  // The program that is not installed ("pulseaudio", "pactl"), or empty
  // when something else failed.
  std::string missingProgram;
  std::string message;
};

class PulseAudioServer {
public:
  static constexpr const char *sinkName = "speakers";
  static constexpr const char *microphoneName = "microphone";
  static constexpr const char *microphoneDescription = "Test microphone";
  static constexpr const char *quietSourceName = "quiet";
  static constexpr const char *quietSourceDescription = "Quiet microphone";

  static core::Expected<std::unique_ptr<PulseAudioServer>, SoundServerStartFailure> start();
  // The fixture with its folder and address but no server yet: nothing
  // answers there until `startAgain`, as on a desktop whose sound server
  // comes up after the program that uses it.
  static core::Expected<std::unique_ptr<PulseAudioServer>, SoundServerStartFailure> prepare();
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer &) = delete;
  PulseAudioServer &operator=(const PulseAudioServer &) = delete;

  // "unix:<folder>/native", as $PULSE_SERVER takes it.
  std::string address() const;
  const std::filesystem::path &folder() const { return folder_.path(); }
  pid_t pid() const { return server_.pid(); }

  struct Output {
    int status = -1;
    std::string text;
  };
  // Runs a client program against the server (`pactl`, `paplay`), waits for
  // it and returns its exit status and standard output.
  Output run(const std::vector<std::string> &arguments) const;

  // The sink's volume (its loudest channel) in the server's units, where
  // 65536 is 100%, and its mute, as pactl reads them.
  std::optional<std::uint32_t> sinkVolume() const;
  std::optional<bool> sinkMuted() const;

  // Speaks `text` with espeak-ng into the speakers, so that the microphone
  // records it; returns once it has been played. False when it could not be.
  bool speak(const std::string &text) const;

  // The server dies at once (SIGKILL), as a crashed server would.
  void kill() { server_.kill(SIGKILL); }
  // The server ends as a restarting one does (SIGTERM), and is waited for.
  void stop() { server_.end(); }
  // After `kill`, `stop` or `prepare`: a new server in the old one's place,
  // the same folder and socket, with the same sink and sources at their
  // first settings, as a user's restarted sound server comes back.
  core::Expected<void, SoundServerStartFailure> startAgain();

private:
  PulseAudioServer() = default;
  core::Expected<void, SoundServerStartFailure> startServer();

  vesk::testing::TemporaryDirectory folder_;
  FixtureProcess server_;
  std::optional<vesk::testing::ScopedEnvironmentVariable> pulseServer_;
};

} // namespace vesk::platform::testing

// Skips the test when a program is missing, fails it otherwise.
#define VESK_SKIP_OR_FAIL_SOUND(failure)                                                                             \
  do {                                                                                                               \
    if (!(failure).missingProgram.empty())                                                                           \
      GTEST_SKIP() << (failure).message;                                                                             \
    FAIL() << (failure).message;                                                                                     \
  } while (false)

#pragma once

// The GoogleTest fixture of the sound server's tests: a private
// `PulseAudioServer` (`server_`) for each test, prepared before it (its
// folder, and its address in $PULSE_SERVER) and, unless the suite says
// otherwise, started. Without pulseaudio or the programs it is driven with,
// every test is skipped, as `VESK_SKIP_OR_FAIL_SOUND` says. A suite whose
// tests start the server themselves (some of them only after the code under
// test has looked for it) says so, and each test then calls `startServer`:
//
//   class PulseAudioOutput : public PulseAudioServerTest {
//   public:
//     PulseAudioOutput() : PulseAudioServerTest(ServerAtStart::prepared) {}
//   };
//
// Header-only, so that the benchmarks' build, which has no GoogleTest, never
// compiles it.

#include <memory>

#include <gtest/gtest.h>

#include "platform/testing/PulseAudioServer.h"

namespace vesk::platform::testing {

class PulseAudioServerTest : public ::testing::Test {
protected:
  enum class ServerAtStart { started, prepared };
  explicit PulseAudioServerTest(ServerAtStart atStart = ServerAtStart::started) : atStart_(atStart) {}

  void SetUp() override {
    auto prepared = PulseAudioServer::prepare();
    if (!prepared)
      VESK_SKIP_OR_FAIL_SOUND(prepared.error());
    server_ = std::move(*prepared);
    if (atStart_ == ServerAtStart::started) {
      ASSERT_TRUE(startServer());
    }
  }

  // Starts the prepared server (or a new one in the place of one that was
  // taken away).
  ::testing::AssertionResult startServer() {
    if (auto started = server_->startAgain(); !started)
      return ::testing::AssertionFailure() << started.error().message;
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<PulseAudioServer> server_;

private:
  ServerAtStart atStart_;
};

} // namespace vesk::platform::testing

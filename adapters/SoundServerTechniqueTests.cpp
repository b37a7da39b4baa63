// An adapter's audio technique on this computer's desktop, through a broker
// made as the adapter manager makes it: it sets and reads the default sink
// of a private sound server, the same output the Mac controls read.

#include <gtest/gtest.h>

#include "adapters/TechniqueBroker.h"
#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "automation/SystemAudioService.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/EventLoop.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/testing/PulseAudioServer.h"

namespace sound_server_technique_tests {
namespace {

using namespace vesk;
using adapters::TechniqueBroker;
using platform::testing::eventually;
using platform::testing::PulseAudioServer;

TEST(SoundServerTechnique, AnAdaptersAudioTechniqueSetsAndReadsTheSoundServersDefaultSink) {
  auto sound = PulseAudioServer::start();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  automation::testing::PumpedExecutor main;
  core::SerialQueue work{"sound technique work"};
  auto desktop = platform::LinuxDesktop::open(main, "");
  auto broker = TechniqueBroker::makeDefault(
      adapters::TechniquePlatformServices{desktop->input(), desktop->accessibility(), desktop->workspace(),
                                          desktop->pasteboard(), desktop->audioOutput(), desktop->power()},
      main, work);
  ASSERT_TRUE(broker);
  // The Mac controls' view of the same desktop.
  automation::SystemAudioService mac(desktop->audioOutput());

  auto serve = [&](std::string_view params) { return adapters::testing::serveOS(**broker, main, params); };

  EXPECT_EQ(serve(R"({"operation":"audio.volume","number":0.25})"), "true");
  EXPECT_EQ(serve(R"({"operation":"audio.mute","flag":true})"), "true");
  EXPECT_TRUE(eventually([&] { return (*sound)->sinkVolume() == 16'384u && (*sound)->sinkMuted() == true; }));
  EXPECT_EQ(mac.state().volume, 0.25);
  EXPECT_EQ(mac.state().muted, true);

  // Another program's change is what the adapter reads next.
  ASSERT_EQ((*sound)->run({"pactl", "set-sink-volume", PulseAudioServer::sinkName, "32768"}).status, 0);
  ASSERT_EQ((*sound)->run({"pactl", "set-sink-mute", PulseAudioServer::sinkName, "0"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    return serve(R"({"operation":"audio.state"})") ==
           R"({"canSetMute":true,"canSetVolume":true,"muted":false,"volume":0.5})";
  })) << serve(R"({"operation":"audio.state"})");

  broker->reset();
  work.sync();
  main.runUntilIdle();
}

} // namespace
} // namespace sound_server_technique_tests

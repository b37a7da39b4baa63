// An adapter's audio technique on this computer's desktop, through a broker
// made as the adapter manager makes it: it sets and reads the default sink
// of a private sound server, the same output the Mac controls read; and
// its input technique's volume and mute keys step that sink.

#include <gtest/gtest.h>

#include "adapters/TechniqueBroker.h"
#include "adapters/testing/SimulatedTechniqueBroker.h"
#include "automation/SystemAudioService.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/EventLoop.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/TestLinuxDesktop.h"
#include "platform/testing/XvfbDisplay.h"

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
  auto desktop = platform::testing::TestLinuxDesktop::open(main);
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

// X has no sound keys: the input technique's volume keys (media keys 0 and
// 1) move the sound server's default sink a sixteenth a press from where it
// is, within full scale, and the mute key (7) turns its mute over, as the
// Mac controls' dial does. The display is there for the input's trust.
TEST(SoundServerTechnique, AnAdaptersVolumeAndMuteKeysStepTheSoundServersDefaultSink) {
  auto sound = PulseAudioServer::start();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  auto display = platform::testing::XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  automation::testing::PumpedExecutor main;
  core::SerialQueue work{"sound key technique work"};
  auto desktop = platform::testing::TestLinuxDesktop::open(main, {.display = (*display)->displayName()});
  auto broker = TechniqueBroker::makeDefault(
      adapters::TechniquePlatformServices{desktop->input(), desktop->accessibility(), desktop->workspace(),
                                          desktop->pasteboard(), desktop->audioOutput(), desktop->power()},
      main, work);
  ASSERT_TRUE(broker);
  ASSERT_TRUE(eventually([&] { return desktop->accessibility().isProcessTrusted(); }));
  auto press = [&](int key) {
    return adapters::testing::serveTechnique(**broker, main, "technique.input",
                                             R"({"operation":"mediaKey","mediaKey":)" + std::to_string(key) + "}");
  };

  struct Case {
    std::uint32_t start;
    int key;
    std::uint32_t volume;
    bool muted;
  };
  const Case cases[] = {
      {32'768, 0, 32'768 + 4'096, false},
      {32'768, 1, 32'768 - 4'096, false},
      {65'000, 0, 65'536, false},
      {1'000, 1, 0, false},
      {32'768, 7, 32'768, true},
      {32'768, 7, 32'768, false},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << test.key << " from " << test.start);
    ASSERT_EQ((*sound)->run({"pactl", "set-sink-volume", PulseAudioServer::sinkName, std::to_string(test.start)})
                  .status,
              0);
    ASSERT_TRUE(eventually([&] {
      auto device = desktop->audioOutput().defaultOutputDevice();
      auto volume = device ? desktop->audioOutput().readVolume(*device) : std::nullopt;
      return volume && *volume == static_cast<float>(test.start) / 65'536.0f;
    }));
    EXPECT_EQ(press(test.key), "true");
    EXPECT_TRUE(eventually([&] { return (*sound)->sinkVolume() == test.volume && (*sound)->sinkMuted() == test.muted; }))
        << (*sound)->sinkVolume().value_or(0);
  }

  broker->reset();
  work.sync();
  main.runUntilIdle();
}

} // namespace
} // namespace sound_server_technique_tests

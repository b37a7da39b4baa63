// The real program on this computer's desktop where some of the desktop's
// services are missing: the Mac state publishes those controls as
// unavailable, each press answers the sentence of the service that cannot
// act ("<service> is not available: <reason>"), and a service that comes
// later, or comes back, is published as it comes and said on the
// program's output.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::desktop_availability_host_tests {

using platform::testing::eventually;
using platform::testing::PrivateDBus;
using platform::testing::PulseAudioServer;
using platform::testing::XvfbDisplay;
using platform::testing::XvfbOptions;
using testing::LinuxDesktopHost;

// Whether the state publishes `behaviorID` as available (a behaviour the
// state says nothing of is).
bool publishedAvailable(const domain::ClientStateSnapshot &state, const std::string &behaviorID) {
  auto found = state.behaviorStates.find(behaviorID);
  return found == state.behaviorStates.end() || found->second.isAvailable;
}

domain::ClientInteraction dialTurn(std::int64_t delta) {
  domain::ClientInteraction turn;
  turn.type = domain::ClientInteractionType::dial;
  turn.delta = delta;
  return turn;
}

TEST(MacAvailabilityHost, ControlsWithoutTheirServiceArePublishedUnavailableAndAnswerTheServicesSentence) {
  auto display = XvfbDisplay::start(XvfbOptions{.windowManager = false});
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  // The sound server's place, with no server there until later.
  auto sound = PulseAudioServer::prepare();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  auto session = PrivateDBus::start();
  auto system = PrivateDBus::start();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(system) << system.error();
  vesk::testing::TemporaryDirectory home;
  // Empty buses: no inhibitor, no screen lock; Xvfb has no DPMS and no
  // window manager runs.
  LinuxDesktopHost host(home.path(), {.display = **display,
                                      .sound = sound->get(),
                                      .sessionBus = session->get(),
                                      .systemBus = system->get()});
  EXPECT_EQ(host.waitForLine("Show desktop: "),
            "unavailable (no window manager that shows the desktop (_NET_SHOWING_DESKTOP) runs on this display)");
  auto state = host.pair("phone-A", "A Phone");
  ASSERT_TRUE(state);

  struct Case {
    std::string behaviorID;
    domain::ClientInteraction interaction;
    std::string answer;
  };
  domain::ClientInteraction press;
  domain::ClientInteraction fifteenMinutes;
  fifteenMinutes.type = domain::ClientInteractionType::select;
  fifteenMinutes.optionID = "900";
  const std::string noWindows =
      "Windows are not available: no window manager announces its windows (_NET_SUPPORTING_WM_CHECK)";
  const Case cases[] = {
      {"mac.keepAwake", fifteenMinutes,
       "Keep Awake is not available: logind does not answer on the system bus, no screensaver answers on the "
       "session bus"},
      {"mac.sleepDisplay", press, "Display sleep is not available: the X server on " + (*display)->displayName() +
                                      " has no DPMS"},
      {"mac.showDesktop", press,
       "Show desktop is not available: no window manager that shows the desktop (_NET_SHOWING_DESKTOP) runs on "
       "this display"},
      {"mac.lockScreen", press, "Lock screen is not available: no screensaver on the session bus and no logind session"},
      {"mac.systemVolume", dialTurn(1), "Volume is not available: no sound server yet; looking for one"},
      // The mute is the sound server's, as the volume is, and says mute.
      {"mac.systemMute", press, "Mute is not available: no sound server yet; looking for one"},
      // Input is there, but whether it may be posted is the windows' to say.
      {"mac.screenshot", press, noWindows},
      {"mac.return", press, noWindows},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.behaviorID);
    EXPECT_FALSE(publishedAvailable(*state, test.behaviorID));
    auto answer = host.sendMacAction(test.behaviorID, test.interaction);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->detail, test.answer);
  }

  // The sound server that comes later is published as it comes, and the
  // dial then reaches it.
  ASSERT_TRUE((*sound)->startAgain().has_value());
  // Found for the first time: not "back".
  EXPECT_EQ(host.waitForLine("Volume: ", 2), "PulseAudio server at " + (*sound)->address());
  auto withSound = testing::waitForPayload<wire::ControllerWirePayload::ClientState>(
      host.device(), 0, [](const domain::ClientStateSnapshot &published) {
        return published.clientID == domain::ClientID::mac() && publishedAvailable(published, "mac.systemVolume") &&
               publishedAvailable(published, "mac.systemMute");
      });
  ASSERT_TRUE(withSound);
  EXPECT_FALSE(publishedAvailable(*withSound, "mac.keepAwake"));
  auto stepped = host.sendMacAction("mac.systemVolume", dialTurn(-1));
  ASSERT_TRUE(stepped);
  EXPECT_TRUE(stepped->success) << stepped->detail.value_or("");
  EXPECT_TRUE(host.quit());
}

TEST(MacAvailabilityHost, WithAWindowManagerShowDesktopShowsItAndTheScreenshotSaysWhatItDid) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(), {.display = **display});
  EXPECT_EQ(host.waitForLine("Show desktop: "), "EWMH's _NET_SHOWING_DESKTOP on " + (*display)->displayName());
  auto state = host.pair("phone-W", "W Phone");
  ASSERT_TRUE(state);
  EXPECT_TRUE(publishedAvailable(*state, "mac.showDesktop"));
  auto shot = host.sendMacAction("mac.screenshot");
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shot->success) << shot->detail.value_or("");
  EXPECT_EQ(shot->detail, "Print key sent");
  auto shown = host.sendMacAction("mac.showDesktop");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->success) << shown->detail.value_or("");
  EXPECT_EQ(shown->detail, "Desktop shown");
  EXPECT_TRUE(eventually([&] {
    auto showing = (*display)->rootCardinals("_NET_SHOWING_DESKTOP");
    return !showing.empty() && showing.front() == 1;
  }));
  EXPECT_TRUE(host.quit());
}

TEST(MacAvailabilityHost, WithoutADisplayInputIsUnavailableAndTheDialAndMuteStillChangeTheSink) {
  auto sound = PulseAudioServer::start();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(), {.sound = sound->get()});
  EXPECT_EQ(host.waitForLine("Input: "), "unavailable (no display)");
  auto state = host.pair("phone-N", "N Phone");
  ASSERT_TRUE(state);
  EXPECT_FALSE(publishedAvailable(*state, "mac.return"));
  EXPECT_TRUE(publishedAvailable(*state, "mac.systemVolume"));

  auto returned = host.sendMacAction("mac.return");
  ASSERT_TRUE(returned);
  EXPECT_FALSE(returned->success);
  EXPECT_EQ(returned->detail, "Input is not available: no display");
  // An application is not missing where no application can be opened:
  // the catalogue's own reason is told, as the failure that none was found.
  domain::ClientAction open;
  open.clientID = domain::ClientID::mac();
  open.behaviorID = "resource.open";
  open.targetID = "xterm.desktop";
  auto opened = testing::sendAction(host.device(), open);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->success);
  EXPECT_EQ(opened->failure, domain::ClientActionFailure::targetNotFound);
  EXPECT_EQ(opened->detail, "Applications are not available: no display");

  const char *sink = PulseAudioServer::sinkName;
  ASSERT_EQ((*sound)->run({"pactl", "set-sink-volume", sink, "50%"}).status, 0);
  auto stepped = host.sendMacAction("mac.systemVolume", dialTurn(1));
  ASSERT_TRUE(stepped);
  EXPECT_TRUE(stepped->success) << stepped->detail.value_or("");
  EXPECT_EQ(stepped->detail, "Volume adjusted");
  EXPECT_TRUE(eventually([&] { return (*sound)->sinkVolume() == 65536u * 9 / 16; }));
  auto muted = host.sendMacAction("mac.systemMute");
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->success) << muted->detail.value_or("");
  EXPECT_TRUE(eventually([&] { return (*sound)->sinkMuted() == true; }));

  // A microphone plugged in after the controller connected reaches its
  // list, with no other refresh asked for.
  ASSERT_EQ((*sound)->run({"pactl", "load-module", "module-null-source", "source_name=headset",
                           "description=Headset"})
                .status,
            0);
  auto listed = testing::waitForPayload<wire::ControllerWirePayload::DictationState>(
      host.device(), 0, [](const domain::TranscriptionStateSnapshot &published) {
        return std::any_of(published.inputDevices.begin(), published.inputDevices.end(),
                           [](const auto &device) { return device.displayName == "Headset"; });
      });
  EXPECT_TRUE(listed);
  EXPECT_TRUE(host.quit());
}

// A sound server that goes away under a paired program: the volume and the
// mute are published unavailable, each saying that the sound server went
// away; when a server answers again in its place the program says the
// services are back, and the dial reaches it.
TEST(MacAvailabilityHost, ASoundServerThatWentAwayIsSaidGoneAndThenBack) {
  auto sound = PulseAudioServer::start();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(), {.sound = sound->get()});
  const std::string serverLine = "PulseAudio server at " + (*sound)->address();
  EXPECT_EQ(host.waitForLine("Volume: "), serverLine);
  ASSERT_TRUE(host.pair("phone-G", "G Phone"));

  (*sound)->kill();
  auto without = testing::waitForPayload<wire::ControllerWirePayload::ClientState>(
      host.device(), 0, [](const domain::ClientStateSnapshot &published) {
        return published.clientID == domain::ClientID::mac() && !publishedAvailable(published, "mac.systemVolume") &&
               !publishedAvailable(published, "mac.systemMute");
      });
  ASSERT_TRUE(without);
  struct Case {
    std::string behaviorID;
    domain::ClientInteraction interaction;
    std::string answer;
  };
  const Case cases[] = {
      {"mac.systemVolume", dialTurn(1), "Volume is not available: the sound server went away"},
      {"mac.systemMute", {}, "Mute is not available: the sound server went away"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.behaviorID);
    auto answer = host.sendMacAction(test.behaviorID, test.interaction);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->detail, test.answer);
  }

  ASSERT_TRUE((*sound)->startAgain().has_value());
  EXPECT_EQ(host.waitForLine("Volume: ", 2), serverLine + " (back)");
  EXPECT_EQ(host.waitForLine("Microphones: ", 2), serverLine + " (back)");
  ASSERT_TRUE(eventually([&] {
    auto stepped = host.sendMacAction("mac.systemVolume", dialTurn(1));
    return stepped && stepped->success;
  }));
  EXPECT_TRUE(host.quit());
}

} // namespace vesk::host::desktop_availability_host_tests

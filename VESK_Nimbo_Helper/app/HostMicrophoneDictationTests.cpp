// The real program on this computer's desktop with a private sound server:
// the volume dial steps the server's default sink, and speech played into
// the test microphone is recorded from the host's own microphone,
// transcribed by PocketSphinx and typed into the focused window: the test
// window by Control-V, xterm by its own Shift-Insert.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "dictation/engines/PocketSphinxSpeechRecognition.h"
#include "dictation/engines/testing/DictationEngineTestSupport.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::microphone_dictation_host_tests {

using Payload = wire::ControllerWirePayload;
using platform::testing::eventually;
using platform::testing::PulseAudioServer;
using platform::testing::TestWindowProcess;
using platform::testing::XvfbDisplay;
using testing::LinuxDesktopHost;
using testing::payloadLine;

// Sends one dictation action as the controller tool and waits for its
// result: "ok: detail" or "failureCode: detail".
std::string dictate(testing::ChildProcess &device, domain::DictationAction action,
                    std::chrono::milliseconds bound = vesk::testing::eventBound) {
  const std::size_t before = testing::envelopesOf(device.lines.values()).size();
  device.writeLine(payloadLine(Payload::DictationAction{std::move(action)}));
  auto result = testing::waitForPayload<Payload::DictationActionResult>(
      device, before, [](const auto &) { return true; }, bound);
  if (!result)
    return "(no answer)";
  const std::string head = result->success ? "ok" : std::string(core::enumName(*result->failure));
  return head + ": " + result->detail.value_or("-");
}

TEST(HostMicrophoneDictation, TheDialStepsTheSoundServerAndSpeechIntoTheMicrophoneIsTypedIntoTheFocusedWindow) {
  if (!std::filesystem::exists(dictation::PocketSphinxInstallation{}.program) ||
      !dictation::PocketSphinxInstallation{}.hasModel())
    GTEST_SKIP() << "pocketsphinx and pocketsphinx-en-us are not installed (scripts/setup installs them)";
  auto sound = PulseAudioServer::start();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  auto window = TestWindowProcess::start(**display, "Notes");
  ASSERT_TRUE(window) << window.error();
  ASSERT_EQ((*sound)->run({"pactl", "set-sink-volume", PulseAudioServer::sinkName, "32768"}).status, 0);
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(),
                        {.display = **display, .sound = sound->get(), .environment = {"LANG=en_US.UTF-8"}});
  EXPECT_EQ(host.waitForLine("Volume: "), "PulseAudio server at " + (*sound)->address());
  EXPECT_EQ(host.waitForLine("Microphones: "), "PulseAudio server at " + (*sound)->address());
  ASSERT_TRUE(host.pair("phone-S", "S Phone"));

  // Two steps up of the volume dial: two sixteenths of full scale.
  domain::ClientInteraction turn;
  turn.type = domain::ClientInteractionType::dial;
  turn.delta = 2;
  auto turned = host.sendMacAction("mac.systemVolume", turn);
  ASSERT_TRUE(turned);
  EXPECT_TRUE(turned->success) << turned->detail.value_or("");
  EXPECT_TRUE(eventually([&] { return (*sound)->sinkVolume() == 32768u + 8192u; })) << *(*sound)->sinkVolume();

  EXPECT_EQ(dictate(host.device(), domain::DictationActionSelectEngine{domain::TranscriptionProviderID::appleSpeech}),
            "ok: PocketSphinx dictation");
  // The target is named by its application (no entry here, so its window
  // class), not by the window's title.
  EXPECT_EQ(dictate(host.device(), domain::DictationActionStart{domain::ClientID::mac()}),
            "ok: Listening in VeskTestWindow");
  ASSERT_TRUE((*sound)->speak("open the window and close the door"));
  const auto stopped =
      dictate(host.device(), domain::DictationActionStop{}, dictation::testing::transcriptionAnswerBound);
  EXPECT_EQ(stopped.rfind("ok: ", 0), 0u) << stopped;
  // The recogniser is weak on synthetic speech: some words, whichever.
  EXPECT_TRUE(eventually([&] {
    auto lines = (*window)->lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
      return line.starts_with("pasted ") &&
             std::any_of(line.begin() + 7, line.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    });
  })) << ::testing::PrintToString((*window)->lines());

  // A terminal takes the text by its own key (xterm's Shift-Insert), and
  // the program it runs reads it.
  if (platform::testing::programOnPath("xterm")) {
    const auto typed = home / "typed.txt";
    auto xterm = (*display)->spawn(
        {"xterm", "-e", "sh", "-c", "stty -icanon -echo; exec cat > '" + typed.string() + "'"});
    ASSERT_TRUE(xterm) << xterm.error();
    ASSERT_TRUE(eventually([&] {
      auto active = (*display)->activeWindow();
      return std::filesystem::exists(typed) && active && (*display)->cardinals(*active, "_NET_WM_PID") ==
                                                             std::vector<std::uint32_t>{static_cast<std::uint32_t>(xterm->pid())};
    }));
    EXPECT_EQ(dictate(host.device(), domain::DictationActionStart{domain::ClientID::mac()}), "ok: Listening in XTerm");
    ASSERT_TRUE((*sound)->speak("open the window and close the door"));
    EXPECT_EQ(dictate(host.device(), domain::DictationActionStop{}, dictation::testing::transcriptionAnswerBound),
              "ok: Text inserted in XTerm");
    EXPECT_TRUE(eventually([&] {
      const auto text = vesk::testing::readWholeFile(typed);
      return std::any_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    })) << vesk::testing::readWholeFile(typed);
  }

  EXPECT_TRUE(host.quit());
}

} // namespace vesk::host::microphone_dictation_host_tests

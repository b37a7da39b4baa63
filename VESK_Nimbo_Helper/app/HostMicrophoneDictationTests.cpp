// The real program on this computer's desktop with a private sound server:
// the volume dial steps the server's default sink, and speech played into
// the test microphone is recorded from the host's own microphone,
// transcribed by PocketSphinx and typed into the focused window.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>

#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "dictation/engines/PocketSphinxSpeechRecognition.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::microphone_dictation_host_tests {

using Payload = wire::ControllerWirePayload;
using platform::testing::eventually;
using platform::testing::PulseAudioServer;
using platform::testing::TestWindowProcess;
using platform::testing::XvfbDisplay;
using testing::HostProcess;
using testing::payloadLine;

// Sends one dictation action as the controller tool and waits for its
// result: "ok: detail" or "failureCode: detail".
std::string dictate(testing::ChildProcess &device, domain::DictationAction action) {
  const std::size_t before = testing::envelopesOf(device.lines.values()).size();
  device.writeLine(payloadLine(Payload::DictationAction{std::move(action)}));
  auto result = testing::waitForPayload<Payload::DictationActionResult>(device, before,
                                                                        [](const auto &) { return true; });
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
  HostProcess host(home.path(),
                   {"DISPLAY=" + (*display)->displayName(), "QT_QPA_PLATFORM=offscreen",
                    "PULSE_SERVER=" + (*sound)->address(), "LANG=en_US.UTF-8"},
                   HostProcess::Desktop::thisComputers);
  EXPECT_EQ(host.waitForLine("Volume: "), "PulseAudio server at " + (*sound)->address());
  EXPECT_EQ(host.waitForLine("Microphones: "), "PulseAudio server at " + (*sound)->address());
  auto device = testing::pairedControllerTool(host, home.path(), "phone-S", "S Phone");
  ASSERT_TRUE(device);
  ASSERT_TRUE(testing::waitForPayload<Payload::ClientState>(
      *device, 0, [](const auto &state) { return state.clientID == domain::ClientID::mac(); }));

  // Two steps up of the volume dial: two sixteenths of full scale.
  domain::ClientAction turn;
  turn.clientID = domain::ClientID::mac();
  turn.behaviorID = "mac.systemVolume";
  turn.interaction.type = domain::ClientInteractionType::dial;
  turn.interaction.delta = 2;
  auto turned = testing::sendAction(*device, turn);
  ASSERT_TRUE(turned);
  EXPECT_TRUE(turned->success) << turned->detail.value_or("");
  EXPECT_TRUE(eventually([&] { return (*sound)->sinkVolume() == 32768u + 8192u; })) << *(*sound)->sinkVolume();

  EXPECT_EQ(dictate(*device, domain::DictationActionSelectEngine{domain::TranscriptionProviderID::appleSpeech}),
            "ok: PocketSphinx dictation");
  EXPECT_EQ(dictate(*device, domain::DictationActionStart{domain::ClientID::mac()}), "ok: Listening in Notes");
  ASSERT_TRUE((*sound)->speak("open the window and close the door"));
  const auto stopped = dictate(*device, domain::DictationActionStop{});
  EXPECT_EQ(stopped.rfind("ok: ", 0), 0u) << stopped;
  // The recogniser is weak on synthetic speech: some words, whichever.
  EXPECT_TRUE(eventually([&] {
    auto lines = (*window)->lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
      return line.starts_with("pasted ") &&
             std::any_of(line.begin() + 7, line.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    });
  })) << ::testing::PrintToString((*window)->lines());

  int status = host.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace vesk::host::microphone_dictation_host_tests

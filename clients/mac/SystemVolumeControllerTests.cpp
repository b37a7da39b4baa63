/*
 * Checks the volume controller against two kinds of output. Most tests run on a simulated desktop,
 * where a change shows up as posted sound keys and the next snapshot can be read straight away;
 * they cover the cap on presses, the order in which refusals are decided, a press that fails
 * midway and how many questions a snapshot costs. The last test runs a real sound server and
 * compares the sink's raw volume and mute after each change.
 */
#include "clients/mac/SystemVolumeController.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/audio/PulseAudioOutput.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/media/PostedMediaKeys.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/TestLinuxDesktop.h"

namespace vesk::clients {
namespace {

using domain::ControllerActionFailure;
using platform::SimulatedAudioDevice;

// The sound keys the simulated desktop posted, each press once.
std::vector<std::int32_t> soundKeysPressed(const platform::SimulatedDesktop &desktop) {
  // The key code sits in the upper 16 bits of data1 and the key state in bits 8 to 15. Keeping
  // only the pressed state drops the release events, so a press that posts both counts once.
  std::vector<std::int32_t> keys;
  for (const auto &posted : desktop.postedEvents())
    if (const auto *key = std::get_if<platform::SystemDefinedEvent>(&posted.event.body);
        key && ((key->data1 >> 8) & 0xFF) == platform::mediaKeyPressedState)
      keys.push_back(static_cast<std::int32_t>(key->data1 >> 16));
  return keys;
}

class SystemVolumeTest : public ::testing::Test {
protected:
  // Declaration order matters: each member below holds a reference to one above it, so they are
  // built in this order and destroyed in reverse. The controller's trust check reads `trusted` at
  // each call, so a test can change it midway.
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  automation::SystemAudioService audio{desktop};
  bool trusted = true;
  SystemVolumeController controller{audio, [this] { return trusted; }};

  void SetUp() override {
    desktop.setRecordLimit(std::nullopt);
    desktop.setAudioDevice(SimulatedAudioDevice{73, 0.5f, 0u});
  }
  // Both must change together. The controller asks its own check only for a turn of zero steps;
  // for real presses the refusal comes from the desktop.
  void setTrusted(bool value) {
    trusted = value;
    desktop.setAccessibilityTrusted(value);
  }
};

TEST_F(SystemVolumeTest, StepsBecomeAtMostFourPressesOfTheRightKey) {
  struct Case {
    std::int64_t steps;
    std::vector<std::int32_t> keys;
  };
  // Key 0 turns the volume up, 1 down and 7 is mute. The smallest 64-bit value has no positive
  // counterpart, so its case fails if the count is capped by plainly negating it.
  const Case cases[] = {
      {9, {0, 0, 0, 0}},
      {1, {0}},
      {-2, {1, 1}},
      {0, {}},
      {std::numeric_limits<std::int64_t>::min(), {1, 1, 1, 1}},
      {std::numeric_limits<std::int64_t>::max(), {0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    // The log keeps growing otherwise, and each case would also see the presses of the ones before
    // it.
    desktop.clearPostedEvents();
    EXPECT_TRUE(controller.changeVolume(c.steps)) << c.steps;
    EXPECT_EQ(soundKeysPressed(desktop), c.keys) << c.steps;
  }
  EXPECT_TRUE(controller.toggleMute());
  // The log still holds the four presses of the last case, so only its newest entry belongs to the
  // mute.
  EXPECT_EQ(soundKeysPressed(desktop).back(), 7);
}

TEST(SystemVolumeOnTheSimulatedDesktop, PressedKeysShowInTheNextSnapshot) {
  core::ManualExecutor main;
  platform::SimulatedDesktop desktop{main};
  desktop.setAudioDevice(SimulatedAudioDevice{73, 0.5f, 0u});
  automation::SystemAudioService audio{desktop};
  SystemVolumeController controller{audio, [] { return true; }};
  // Two steps up from 0.5 add 2/16 and give 0.625; one down then gives 0.5625. Sixteenths are
  // exact in binary, so the values can be compared without a tolerance.
  ASSERT_TRUE(controller.changeVolume(2));
  EXPECT_EQ(controller.snapshot(std::nullopt, 1).volume, 0.625);
  ASSERT_TRUE(controller.changeVolume(-1));
  EXPECT_EQ(controller.snapshot(std::nullopt, 2).volume, 0.5625);
  ASSERT_TRUE(controller.toggleMute());
  EXPECT_EQ(controller.snapshot(std::nullopt, 3).isMuted, true);
  ASSERT_TRUE(controller.toggleMute());
  EXPECT_EQ(controller.snapshot(std::nullopt, 4).isMuted, false);
}

TEST_F(SystemVolumeTest, TheOutputIsCheckedBeforeTrustAndTrustBeforeAnyKey) {
  struct Case {
    const char *name;
    std::optional<SimulatedAudioDevice> device;
    bool trusted;
    ControllerActionFailure volume;
    ControllerActionFailure mute;
  };
  SimulatedAudioDevice fixedVolume{73, 0.5f, 0u};
  // The volume can be read but not set, so changeVolume stops at the output check while toggleMute
  // goes on as far as the key.
  fixedVolume.volumeSettable = false;
  SimulatedAudioDevice unreadableMute{73, 0.5f, 0u};
  // With no mute value to read, toggling is refused as unsupported, yet the volume keeps working
  // up to the key.
  unreadableMute.muteReadFails = true;
  // An output with neither value, paired below with missing trust: the answer must be
  // unsupportedOutput, which shows that the output is judged first. The plain untrusted case
  // answers permissionDenied although the key would fail too, which shows that trust comes before
  // the key.
  SimulatedAudioDevice noProperties{73, std::nullopt, std::nullopt};
  const Case cases[] = {
      {"no device", std::nullopt, true, ControllerActionFailure::unsupportedOutput,
       ControllerActionFailure::unsupportedOutput},
      {"fixed volume, trusted", fixedVolume, true, ControllerActionFailure::unsupportedOutput,
       ControllerActionFailure::keyEventUnavailable},
      {"unreadable mute", unreadableMute, true, ControllerActionFailure::keyEventUnavailable,
       ControllerActionFailure::unsupportedOutput},
      {"no properties, untrusted", noProperties, false, ControllerActionFailure::unsupportedOutput,
       ControllerActionFailure::unsupportedOutput},
      {"untrusted", SimulatedAudioDevice{73, 0.5f, 0u}, false, ControllerActionFailure::permissionDenied,
       ControllerActionFailure::permissionDenied},
  };
  // Where the checks pass, the key itself fails, so every answer is a failure.
  desktop.failEventCreation(platform::InputEventKind::systemDefined);
  for (const auto &c : cases) {
    desktop.setAudioDevice(c.device);
    setTrusted(c.trusted);
    auto volume = controller.changeVolume(3);
    auto mute = controller.toggleMute();
    // Stops here on an unexpected success, since the lines below read an error that only a failure
    // has.
    ASSERT_FALSE(volume) << c.name;
    ASSERT_FALSE(mute) << c.name;
    EXPECT_EQ(volume.error().kind, c.volume) << c.name;
    EXPECT_EQ(mute.error().kind, c.mute) << c.name;
  }
  // Zero steps still needs a supported output and trust.
  desktop.allowEventCreation();
  // Keys can be made again and the device is fully settable, so missing trust is the one thing
  // left that can refuse the turn.
  setTrusted(false);
  desktop.setAudioDevice(SimulatedAudioDevice{73, 0.5f, 0u});
  EXPECT_EQ(controller.changeVolume(0).error().kind, ControllerActionFailure::permissionDenied);
  // The log was not cleared after the loop, so this also shows that none of the refused cases
  // above posted a press.
  EXPECT_TRUE(soundKeysPressed(desktop).empty());
}

TEST_F(SystemVolumeTest, AFailedPressStopsTheRest) {
  // The first press's two events are made, the second press's are not.
  desktop.failEventCreation(platform::InputEventKind::systemDefined, 2);
  auto result = controller.changeVolume(4);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ControllerActionFailure::keyEventUnavailable);
  // The press that went through stays in the log: a failure partway does not mean that nothing
  // changed.
  EXPECT_EQ(soundKeysPressed(desktop), std::vector<std::int32_t>{SystemVolumeController::volumeUpKey});
}

TEST_F(SystemVolumeTest, TheSnapshotReportsWhatTheOutputOffers) {
  // A mute value of 2 must read as muted, so any test for exactly 1 would fail here. The volume is
  // fixed but readable, and the snapshot has to report 0.5 together with volumeSupported false.
  SimulatedAudioDevice device{73, 0.5f, 2u};
  device.volumeSettable = false;
  desktop.setAudioDevice(device);
  auto snapshot = controller.snapshot("com.example.chat", 12);
  EXPECT_EQ(snapshot, (domain::MacStateSnapshot{"com.example.chat", 0.5, true, false, true, 12}));
  desktop.setAudioDevice(std::nullopt);
  // Without a device both values are empty, not zero or unmuted, while the identifier and sequence
  // still pass through as given.
  EXPECT_EQ(controller.snapshot(std::nullopt, 13),
            (domain::MacStateSnapshot{std::nullopt, std::nullopt, std::nullopt, false, false, 13}));
}

// Passes every query to the simulated output and counts it.
class CountingAudioOutput final : public platform::AudioOutput {
public:
  // Keeps a reference, so `inner` must outlive this object.
  explicit CountingAudioOutput(platform::AudioOutput &inner) : inner_(inner) {}
  std::optional<platform::AudioDeviceID> defaultOutputDevice() override {
    ++queries;
    return inner_.defaultOutputDevice();
  }
  bool hasProperty(platform::AudioDeviceID device, platform::AudioOutputProperty property) override {
    ++queries;
    return inner_.hasProperty(device, property);
  }
  std::optional<bool> isPropertySettable(platform::AudioDeviceID device,
                                         platform::AudioOutputProperty property) override {
    ++queries;
    return inner_.isPropertySettable(device, property);
  }
  std::optional<float> readVolume(platform::AudioDeviceID device) override {
    ++queries;
    return inner_.readVolume(device);
  }
  std::optional<std::uint32_t> readMute(platform::AudioDeviceID device) override {
    ++queries;
    return inner_.readMute(device);
  }
  // Writes, and the step and toggle below, are passed on uncounted, because the limit under test
  // concerns reading alone.
  std::int32_t writeVolume(platform::AudioDeviceID device, float volume) override {
    return inner_.writeVolume(device, volume);
  }
  std::int32_t writeMute(platform::AudioDeviceID device, std::uint32_t muted) override {
    return inner_.writeMute(device, muted);
  }
  platform::DesktopAnswer stepVolume(platform::AudioDeviceID device, float delta, ChangeAnswer answered) override {
    return inner_.stepVolume(device, delta, std::move(answered));
  }
  platform::DesktopAnswer toggleMute(platform::AudioDeviceID device, ChangeAnswer answered) override {
    return inner_.toggleMute(device, std::move(answered));
  }
  int queries = 0;

private:
  platform::AudioOutput &inner_;
};

TEST_F(SystemVolumeTest, ASnapshotAsksTheOutputAtMostSevenTimes) {
  // Wraps the fixture's desktop, so devices set on the desktop are seen through the counter, while
  // the fixture's own controller goes past it.
  CountingAudioOutput counting(desktop);
  automation::SystemAudioService countedAudio(counting);
  SystemVolumeController counted(countedAudio, [] { return true; });
  struct Case {
    const char *name;
    std::optional<SimulatedAudioDevice> device;
    int queries;
    domain::MacStateSnapshot snapshot;
  };
  SimulatedAudioDevice fixedVolume{73, 0.25f, 0u};
  fixedVolume.volumeSettable = false;
  // The counts fit one question for the device and three for each value it has: whether it exists,
  // whether it can be set and what it is. That gives 1 + 3 + 3 = 7. A missing volume costs only
  // the first of its three, 1 + 1 + 3 = 5, and no device ends after one.
  const Case cases[] = {
      {"volume and mute, both settable", SimulatedAudioDevice{73, 0.5f, 1u}, 7,
       {std::nullopt, 0.5, true, true, true, 1}},
      {"a volume that cannot be set", fixedVolume, 7, {std::nullopt, 0.25, false, false, true, 1}},
      {"mute only", SimulatedAudioDevice{73, std::nullopt, 0u}, 5, {std::nullopt, std::nullopt, false, false, true, 1}},
      {"no device", std::nullopt, 1, {std::nullopt, std::nullopt, std::nullopt, false, false, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    desktop.setAudioDevice(c.device);
    // Each case counts from zero; otherwise the total would carry over.
    counting.queries = 0;
    EXPECT_EQ(counted.snapshot(std::nullopt, 1), c.snapshot);
    EXPECT_EQ(counting.queries, c.queries);
  }
}

// On this computer's desktop with no display but a sound server: the dial
// and mute change the sink itself, with no input to post and no permission
// to ask for, each step from what the server has at that moment.
TEST(SystemVolumeOnTheSoundServer, WithNoDisplayTheDialAndMuteActOnTheSinkFromItsCurrentValue) {
  auto sound = platform::testing::PulseAudioServer::start();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  core::ManualExecutor main;
  auto desktop = platform::testing::TestLinuxDesktop::open(main);
  // The concrete type is needed for connection().settle() below, and the check makes sure the
  // desktop really chose the sound server as its output.
  auto *pulse = dynamic_cast<platform::PulseAudioOutput *>(&desktop->audioOutput());
  ASSERT_NE(pulse, nullptr);
  automation::SystemAudioService audio{desktop->audioOutput()};
  SystemVolumeController controller{audio, [&] { return desktop->accessibility().isProcessTrusted(); }};
  const char *sink = platform::testing::PulseAudioServer::sinkName;
  struct Case {
    std::string setTo;
    std::int64_t steps;
    // The sink's raw volume, where 65536 is full and one step is 65536 / 16 = 4096. So 32768 goes
    // to 36864, and 8192 less four steps would be -8192 and stops at 0.
    std::uint32_t expected;
  };
  // Each set by another program just before the step, which is taken at
  // once: the step starts from that value, not from the host's copy.
  const Case cases[] = {
      {"32768", 1, 36864},         // 50% and a step: 56%
      {"16384", -1, 12288},        // 25% down a step: 18%
      {"65536", 3, 65536},         // full stays full
      {"8192", -9, 0},             // four steps down at most, within silence
      {"16384", 9, 16384 + 16384}, // four steps up at most
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.setTo);
    // Nothing is settled between this write and the step, so a step computed from an older copy of
    // the volume would miss the expected value.
    ASSERT_EQ((*sound)->run({"pactl", "set-sink-volume", sink, test.setTo}).status, 0);
    EXPECT_TRUE(controller.changeVolume(test.steps));
    // Success only means that the change was accepted; it may still be on its way, so the
    // connection is settled before the server is asked.
    pulse->connection().settle();
    EXPECT_EQ((*sound)->sinkVolume(), test.expected);
  }
  // Both directions are needed: a toggle that always muted or always unmuted would pass one of
  // them.
  for (bool mutedBefore : {true, false}) {
    ASSERT_EQ((*sound)->run({"pactl", "set-sink-mute", sink, mutedBefore ? "1" : "0"}).status, 0);
    EXPECT_TRUE(controller.toggleMute());
    pulse->connection().settle();
    EXPECT_EQ((*sound)->sinkMuted(), !mutedBefore);
  }
  // The process was not trusted, yet the changes above succeeded, so they did not depend on that
  // permission.
  EXPECT_FALSE(desktop->accessibility().isProcessTrusted());
}

} // namespace
} // namespace vesk::clients


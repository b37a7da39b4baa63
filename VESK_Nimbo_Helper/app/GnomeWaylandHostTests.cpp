// The real program on a headless GNOME Wayland session (mutter with
// XWayland, platform/testing/GnomeWaylandSession.h), driven by the
// controller tool: its input goes through the compositor's remote-desktop
// service and reaches a Wayland window that logs what it gets, also the
// first key on a seat without a keyboard; dictation pastes into a GTK 4
// entry on Wayland; a killed host leaves no session.
// Beside them, on a stand-in for the service (which the real compositor's
// user alone can end, and which refuses or leaves unanswered what the
// test says), the user's end of the session is said once and input waits
// for the phone's next press; input the service refuses or leaves
// unanswered is answered failed; and a session without XWayland runs the
// host without a display.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "automation/testing/AutomationTestSupport.h"
#include "core/EnumNames.h"
#include "dictation/WhisperModelCatalog.h"
#include "platform/testing/GnomeWaylandSession.h"
#include "platform/testing/PrivateDBus.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::gnome_wayland_host_tests {

using Payload = wire::ControllerWirePayload;
using platform::testing::eventually;
using platform::testing::GnomeWaylandSession;
using platform::testing::SessionProgram;
using testing::LinuxDesktopHost;
using testing::payloadLine;

// The joystick held in one direction, as the phone sends it: again and
// again while held (the host takes realtime input only while it is young).
domain::ClientInteraction pushing(double x, double y) {
  domain::ClientInteraction push;
  push.type = domain::ClientInteractionType::joystickMove;
  push.x = x;
  push.y = y;
  return push;
}
domain::ClientInteraction released() {
  domain::ClientInteraction release;
  release.type = domain::ClientInteractionType::joystickRelease;
  return release;
}

// The pointer positions weston-eventdemo logged, in order.
std::vector<std::pair<double, double>> motions(const SessionProgram &logger) {
  static const std::regex motion("^motion time: [0-9]+, x: ([-0-9.]+), y: ([-0-9.]+)");
  std::vector<std::pair<double, double>> places;
  for (const auto &line : logger.lines()) {
    std::smatch found;
    if (std::regex_search(line, found, motion))
      places.emplace_back(std::stod(found[1]), std::stod(found[2]));
  }
  return places;
}

bool logged(SessionProgram &program, const std::string &start) {
  return program.waitForLine([&](const std::string &line) { return line.starts_with(start); });
}

std::string answerText(const std::optional<domain::ClientActionResult> &answer) {
  if (!answer)
    return "(no answer)";
  return std::string(answer->success ? "done" : "failed") + " " + answer->detail.value_or("");
}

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

// Half a second of silence as the phone uploads it: 16 kHz, mono, 16 bits.
core::Data silentWave() {
  const std::uint32_t samples = 8000;
  const std::uint32_t dataBytes = samples * 2;
  std::string bytes;
  auto put = [&bytes](std::uint32_t value, int size) {
    for (int index = 0; index < size; ++index)
      bytes.push_back(static_cast<char>((value >> (8 * index)) & 0xff));
  };
  bytes += "RIFF";
  put(36 + dataBytes, 4);
  bytes += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  bytes += "data";
  put(dataBytes, 4);
  bytes.append(dataBytes, '\0');
  return core::Data::fromString(bytes);
}

// One GNOME session for the suite: the compositor takes a while to start.
class GnomeWaylandHost : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto started = GnomeWaylandSession::start();
    if (started)
      session_ = (*started).release();
    else
      failure_ = new platform::testing::XvfbStartFailure(started.error());
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    delete failure_;
    failure_ = nullptr;
  }
  void SetUp() override {
    if (!session_)
      VESK_SKIP_OR_FAIL_XVFB(*failure_);
  }

  testing::LinuxDesktopFixtures fixtures() const {
    return {.sessionBusAddress = session_->bus().address(), .environment = session_->displayVariables()};
  }

  static GnomeWaylandSession *session_;
  static platform::testing::XvfbStartFailure *failure_;
  vesk::testing::TemporaryDirectory home;
};

GnomeWaylandSession *GnomeWaylandHost::session_ = nullptr;
platform::testing::XvfbStartFailure *GnomeWaylandHost::failure_ = nullptr;

TEST_F(GnomeWaylandHost, TheJoystickClickReturnAnArrowAndPrintReachAWaylandWindow) {
  auto events = session_->startEventLogger();
  if (!events)
    VESK_SKIP_OR_FAIL_XVFB(events.error());
  auto &logger = **events;
  LinuxDesktopHost host(home.path(), fixtures());
  EXPECT_EQ(host.waitForLine("Input: "), "GNOME's remote-desktop service on " + session_->waylandDisplay());
  EXPECT_EQ(host.waitForLine("Windows: "), "EWMH through XWayland on " + session_->xDisplay() +
                                               ", X windows alone: GNOME on Wayland does not tell other programs "
                                               "about its windows");
  ASSERT_TRUE(host.pair("phone-W", "W Phone"));

  // Pushed right, the pointer moves right over the window, and stops when
  // let go.
  const std::size_t before = motions(logger).size();
  int polls = 0;
  EXPECT_TRUE(eventually([&] {
    if (polls++ % 5 == 0)
      host.sendMacRealtime("mac.joystick.pointer", pushing(1, 0));
    auto places = motions(logger);
    return places.size() > before + 1 && places.back().first > places[before].first + 20 &&
           places.back().second == places[before].second;
  })) << ::testing::PrintToString(logger.lines());
  host.sendMacRealtime("mac.joystick.pointer", released());

  EXPECT_EQ(answerText(host.sendMacAction("mac.joystick", testing::selecting("pointerClick"))), "done Clicked");
  EXPECT_TRUE(logged(logger, "button time:")) << ::testing::PrintToString(logger.lines());
  EXPECT_EQ(answerText(host.sendMacAction("mac.return")), "done Return sent to the window in front");
  EXPECT_TRUE(logged(logger, "key key: 28, unicode: 65293, state: released"));
  host.sendMacRealtime("mac.joystick.arrows", testing::selecting("up"));
  EXPECT_TRUE(logged(logger, "key key: 103, unicode: 65362, state: pressed"));
  host.sendMacRealtime("mac.joystick.arrows", released());
  EXPECT_TRUE(logged(logger, "key key: 103, unicode: 65362, state: released"));
  // Print reaches the compositor, which binds no screenshot of its own
  // here and hands it to the window.
  EXPECT_EQ(answerText(host.sendMacAction("mac.screenshot")), "done Print key sent");
  EXPECT_TRUE(logged(logger, "key key: 99, unicode: 65377, state: released"));
  // The window is GNOME's own: the host cannot move it, and says why.
  EXPECT_EQ(answerText(host.sendMacAction("mac.joystick", testing::selecting("tileLeft"))),
            "failed Window actions are not available: GNOME on Wayland does not tell other programs about its "
            "windows; the window in front is not an X window");
  EXPECT_TRUE(host.quit());
}

TEST_F(GnomeWaylandHost, DictationPastesIntoAGtk4EntryOnWayland) {
  auto entry = session_->startTextEntry();
  if (!entry)
    VESK_SKIP_OR_FAIL_XVFB(entry.error());
  // Local Whisper with a stand-in for its program, which hears anything as
  // "add a test", and a model file of the right size.
  const auto whisper = home / "whisper-cli";
  automation::testing::writeScript(whisper, "while [ $# -gt 0 ]; do\n"
                                            "  case \"$1\" in -of) base=\"$2\"; shift;; esac\n"
                                            "  shift\n"
                                            "done\n"
                                            "printf 'add a test' > \"$base.txt\"\n");
  const auto model = home / "models" / "ggml-tiny.bin";
  std::filesystem::create_directories(model.parent_path());
  { std::ofstream(model).flush(); }
  std::filesystem::resize_file(model, dictation::WhisperModelCatalog::entry("tiny")->sizeBytes);
  adapters::testing::writeBytes(home / "config" / "vesk-nimbo" / "com.tarnel.vesknimbo.helper.json",
                                nlohmann::json({{"transcription.localWhisper.selectedModelID", "tiny"},
                                                {"transcription.localWhisper.executablePath", whisper.string()},
                                                {"transcription.localWhisper.modelPath", model.string()}})
                                    .dump());
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-D", "D Phone"));

  EXPECT_EQ(dictate(host.device(), domain::DictationActionStartFromController{domain::ClientID::mac()}),
            "ok: Listening in the window in front");
  EXPECT_EQ(dictate(host.device(), domain::DictationActionFinishFromController{silentWave(), "wav"}),
            "ok: Text inserted in the window in front");
  EXPECT_TRUE((*entry)->waitForLine([](const std::string &line) { return line == "text add a test"; }))
      << ::testing::PrintToString((*entry)->lines());
  EXPECT_TRUE(host.quit());
}

TEST_F(GnomeWaylandHost, AKilledHostLeavesNoRemoteDesktopSession) {
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-K", "K Phone"));
  EXPECT_EQ(answerText(host.sendMacAction("mac.escape")), "done Escape");
  ASSERT_TRUE(eventually([&] {
    auto sessions = session_->remoteDesktopSessions();
    return sessions && sessions->size() == 1;
  }));
  host.stop(SIGKILL);
  EXPECT_TRUE(eventually([&] {
    auto sessions = session_->remoteDesktopSessions();
    return sessions && sessions->empty();
  })) << "the compositor ends the session with the connection that made it";
}

// A seat without a keyboard, as a headless or remote-only machine's: the
// first Return of the host's first session reaches the Wayland window (it
// was answered sent and lost, the keyboard it brought too late for it).
TEST(GnomeWaylandHostWithoutAKeyboard, TheFirstReturnReachesAWaylandWindow) {
  auto session = GnomeWaylandSession::start({.keyboard = false});
  if (!session)
    VESK_SKIP_OR_FAIL_XVFB(session.error());
  auto events = (*session)->startEventLogger();
  if (!events)
    VESK_SKIP_OR_FAIL_XVFB(events.error());
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(), {.sessionBusAddress = (*session)->bus().address(),
                                      .environment = (*session)->displayVariables()});
  ASSERT_TRUE(host.pair("phone-H", "H Phone"));
  EXPECT_EQ(answerText(host.sendMacAction("mac.return")), "done Return sent to the window in front");
  EXPECT_TRUE(logged(**events, "key key: 28, unicode: 65293, state: pressed"))
      << ::testing::PrintToString((*events)->lines());
  EXPECT_TRUE(host.quit());
}

// The user's end of the session, on a stand-in for the service: GNOME's
// indicator, whose × ends it, is the shell's, which the headless
// compositor does not run.
TEST(GnomeRemoteDesktopStandInHost, TheUsersEndIsSaidOnceAndInputWaitsForThePhonesNextPress) {
  auto bus = platform::testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  auto service = (*bus)->startService(platform::testing::TestDBusRole::remoteDesktop);
  ASSERT_TRUE(service) << service.error();
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(), {.sessionBus = bus->get(),
                                      .environment = {"WAYLAND_DISPLAY=wayland-9", "XDG_SESSION_TYPE=wayland"},
                                      .recordErrors = true});
  EXPECT_EQ(host.waitForLine("Input: "), "GNOME's remote-desktop service on wayland-9");
  ASSERT_TRUE(host.pair("phone-E", "E Phone"));
  EXPECT_EQ(answerText(host.sendMacAction("mac.escape")), "done Escape");
  ASSERT_TRUE((*service)->waitForLine([](const std::string &line) { return line == "NotifyKeyboardKeysym 1 65307 false"; }));

  // The user ends it: the controls are published unavailable with the
  // sentence, which the output says once. (That a held joystick's input is
  // then refused until half a second of quiet is the input's own test, on
  // virtual time: here a loaded machine's pauses would make it a new motion.)
  ASSERT_TRUE((*service)->closeSessions());
  const std::string ended = "Input is not available: the remote control was ended on this computer; it starts again "
                            "at the phone's next press or motion";
  auto unavailableEscape = [&](const auto &state) {
    if (state.clientID != domain::ClientID::mac())
      return false;
    auto found = state.behaviorStates.find("mac.escape");
    return found != state.behaviorStates.end() && !found->second.isAvailable;
  };
  EXPECT_TRUE(testing::waitForPayload<Payload::ClientState>(host.device(), 0, unavailableEscape));
  EXPECT_TRUE(host.errorLines.waitForValue(ended));

  // The phone's next press is taken at once, though the joystick's input
  // came just before it, and input is back.
  host.sendMacRealtime("mac.joystick.pointer", pushing(0, 1));
  EXPECT_EQ(answerText(host.sendMacAction("mac.escape")), "done Escape");
  host.sendMacRealtime("mac.joystick.pointer", released());
  EXPECT_TRUE((*service)->waitForLine([](const std::string &line) { return line == "NotifyKeyboardKeysym 2 65307 false"; }));
  EXPECT_EQ(host.waitForLine("Input: ", 2), "GNOME's remote-desktop service on wayland-9 (back)");
  EXPECT_TRUE(host.quit());
  // Said once in the journal, as on the console.
  const auto journal = testing::hostJournalText(home.path());
  std::size_t count = 0;
  for (auto at = journal.find("desktop.input.failed"); at != std::string::npos;
       at = journal.find("desktop.input.failed", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << journal;
}

// A service that refuses the input, or never answers it: the phone's
// presses are answered failed with the cause, which the output says,
// sessions are made only at their spacing however fast the presses come,
// and input is back once a session starts again. (The host once answered
// every press done and made hundreds of sessions in seconds.)
TEST(GnomeRemoteDesktopStandInHost, InputTheServiceRefusesOrLeavesUnansweredIsAnsweredFailedUntilASessionStarts) {
  using platform::testing::TestDBusAnswer;
  struct Case {
    const char *what;
    TestDBusAnswer answer;
    std::string cause;
  };
  const Case cases[] = {
      {"refuses", TestDBusAnswer::refuses,
       "GNOME's remote-desktop service refused the input: NotifyKeyboardKeysym refused by the test"},
      {"never answers", TestDBusAnswer::neverAnswers, "GNOME's remote-desktop service did not answer within 2 s"},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.what);
    auto bus = platform::testing::PrivateDBus::start();
    if (!bus)
      GTEST_SKIP() << bus.error();
    auto service = (*bus)->startService(platform::testing::TestDBusRole::remoteDesktop);
    ASSERT_TRUE(service) << service.error();
    ASSERT_TRUE((*service)->answer("NotifyKeyboardKeysym", testCase.answer));
    vesk::testing::TemporaryDirectory home;
    LinuxDesktopHost host(home.path(), {.sessionBus = bus->get(),
                                        .environment = {"WAYLAND_DISPLAY=wayland-9", "XDG_SESSION_TYPE=wayland"},
                                        .recordErrors = true});
    EXPECT_EQ(host.waitForLine("Input: "), "GNOME's remote-desktop service on wayland-9");
    ASSERT_TRUE(host.pair("phone-F", "F Phone"));

    const std::string refused = "failed Input is not available: " + testCase.cause;
    constexpr int presses = 10;
    for (int press = 0; press < presses; ++press)
      EXPECT_EQ(answerText(host.sendMacAction("mac.escape")), refused) << "press " << press;
    EXPECT_TRUE(host.errorLines.waitForValue("Input is not available: " + testCase.cause));
    EXPECT_LE((*service)->linesStartingWith("CreateSession").size(), 3u)
        << ::testing::PrintToString((*service)->lines());

    ASSERT_TRUE((*service)->answer("NotifyKeyboardKeysym", TestDBusAnswer::answers));
    EXPECT_TRUE(eventually([&] { return answerText(host.sendMacAction("mac.escape")) == "done Escape"; }));
    EXPECT_EQ(host.waitForLine("Input: ", 2), "GNOME's remote-desktop service on wayland-9 (back)");
    EXPECT_TRUE(host.quit());
  }
}

// A Wayland session without XWayland (no DISPLAY), as a user service that
// imported WAYLAND_DISPLAY alone has it, with Qt's platform left to the
// program: it runs as without a display (the build has no Wayland
// platform for its window), and its input goes through the service. (It
// once aborted with status 134 before its first line.)
TEST(GnomeRemoteDesktopStandInHost, WithoutXWaylandTheHostRunsWithoutADisplayAndItsInputGoesThroughTheService) {
  auto bus = platform::testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  auto service = (*bus)->startService(platform::testing::TestDBusRole::remoteDesktop);
  ASSERT_TRUE(service) << service.error();
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(), {.sessionBus = bus->get(),
                                      .environment = {"WAYLAND_DISPLAY=wayland-9", "XDG_SESSION_TYPE=wayland"},
                                      .windowPlatformUnnamed = true});
  EXPECT_EQ(host.waitForLine("No display: "),
            std::string(noDisplayLine).substr(std::string("No display: ").size()));
  EXPECT_EQ(host.waitForLine("Input: "), "GNOME's remote-desktop service on wayland-9");
  ASSERT_TRUE(host.pair("phone-N", "N Phone"));
  EXPECT_EQ(answerText(host.sendMacAction("mac.escape")), "done Escape");
  EXPECT_TRUE((*service)->waitForLine([](const std::string &line) { return line == "NotifyKeyboardKeysym 1 65307 false"; }));
  EXPECT_TRUE(host.quit()) << "not ended as asked (an abort ends with status 134)";
}

} // namespace vesk::host::gnome_wayland_host_tests

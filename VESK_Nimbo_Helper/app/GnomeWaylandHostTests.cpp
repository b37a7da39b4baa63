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
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "VESK_Nimbo_Helper/testing/ProcessTree.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "automation/testing/AutomationTestSupport.h"
#include "core/EnumNames.h"
#include "core/QueueFactory.h"
#include "dictation/WhisperModelCatalog.h"
#include "platform/frontwindow/AtspiFrontWindowReader.h"
#include "platform/frontwindow/FrontWindowAskBounds.h"
#include "platform/pasteboard/X11Pasteboard.h"
#include "platform/frontwindow/FrontWindowRule.h"
#include "platform/testing/GnomeWaylandSession.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/x11/XcbConnection.h"
#include "test_support/BuildPaths.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::gnome_wayland_host_tests {

using Payload = wire::ControllerWirePayload;
using platform::testing::eventually;
using platform::testing::GnomeWaylandSession;
using platform::testing::SessionProgram;
using testing::LinuxDesktopHost;
using testing::payloadLine;

// How many times `word` stands in `text` (a journal's code, say).
std::size_t timesIn(const std::string &text, const std::string &word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    ++count;
  return count;
}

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

// The Mac's joystick actions written one after another, none waiting for
// the one before, as a user pressing again does; their answers, in the
// order they came.
std::vector<std::string> actBackToBack(LinuxDesktopHost &host, const std::vector<std::string> &actions) {
  auto &device = host.device();
  const std::size_t before = device.lines.count();
  for (const auto &action : actions) {
    domain::ClientAction pressed;
    pressed.clientID = domain::ClientID::mac();
    pressed.behaviorID = "mac.joystick";
    pressed.interaction = testing::selecting(action);
    device.writeLine(payloadLine(Payload::ClientAction{std::move(pressed)}));
  }
  std::vector<std::string> answers;
  device.lines.waitFor([&](const std::vector<std::string> &lines) {
    answers.clear();
    for (std::size_t at = before; at < lines.size(); ++at)
      if (auto envelope = testing::envelopeOf(lines[at]))
        if (const auto *result = envelope->payload.template get<Payload::ClientActionResult>())
          answers.push_back(answerText(result->body));
    return answers.size() >= actions.size();
  });
  return answers;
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

// Local Whisper with a stand-in for its program, which hears anything as
// "add a test", and a model file of the right size, in the host's settings
// below `home`.
void useWhisperStandIn(const vesk::testing::TemporaryDirectory &home) {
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
                                               "about its windows; the Wayland window in front is not named: the "
                                               "accessibility bus is not running");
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
  // The window is GNOME's own: GNOME's shortcut moves it.
  EXPECT_EQ(answerText(host.sendMacAction("mac.joystick", testing::selecting("tileLeft"))), "done Window tiled left");
  EXPECT_TRUE(host.quit());
}

TEST_F(GnomeWaylandHost, DictationPastesIntoAGtk4EntryOnWayland) {
  auto entry = session_->startTextEntry();
  if (!entry)
    VESK_SKIP_OR_FAIL_XVFB(entry.error());
  useWhisperStandIn(home);
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-D", "D Phone"));

  EXPECT_EQ(dictate(host.device(), domain::DictationActionStartFromController{domain::ClientID::mac()}),
            "ok: Listening in the window in front");
  EXPECT_EQ(dictate(host.device(), domain::DictationActionFinishFromController{testing::uploadedSilence(8000), "wav"}),
            "ok: Text inserted in the window in front");
  const bool pasted = (*entry)->waitForLine([](const std::string &line) { return line == "text add a test"; });
  EXPECT_TRUE(host.quit());
  // The journal, written out by the quit, says what the paste saw.
  EXPECT_TRUE(pasted) << ::testing::PrintToString((*entry)->lines()) << "\n" << testing::hostJournalText(home.path());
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

// Without the accessibility bus (a session whose applications publish
// none) the Wayland window in front is the unnamed window as before: the
// start's line says why once, and nothing says it again.
TEST_F(GnomeWaylandHost, WithoutTheAccessibilityBusTheWindowInFrontStaysUnnamedSaidOnce) {
  auto entry = session_->startTextEntry();
  if (!entry)
    VESK_SKIP_OR_FAIL_XVFB(entry.error());
  useWhisperStandIn(home);
  LinuxDesktopHost host(home.path(), fixtures());
  EXPECT_EQ(host.waitForLine("Windows: "), "EWMH through XWayland on " + session_->xDisplay() +
                                               ", X windows alone: GNOME on Wayland does not tell other programs "
                                               "about its windows; the Wayland window in front is not named: the "
                                               "accessibility bus is not running");
  ASSERT_TRUE(host.pair("phone-U", "U Phone"));
  EXPECT_EQ(dictate(host.device(), domain::DictationActionStartFromController{domain::ClientID::mac()}),
            "ok: Listening in the window in front");
  EXPECT_EQ(dictate(host.device(), domain::DictationActionFinishFromController{testing::uploadedSilence(8000), "wav"}),
            "ok: Text inserted in the window in front");
  EXPECT_TRUE((*entry)->waitForLine([](const std::string &line) { return line == "text add a test"; }));
  EXPECT_TRUE(host.quit());
  const auto lines = host.lines.values();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &line) { return line.find("accessibility bus") != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);
}

// A GNOME session whose applications publish accessibility, as a
// desktop's do: the accessibility bus runs on it.
class GnomeWaylandAccessibleHost : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto started = GnomeWaylandSession::start({.keyboard = true, .accessibilityBus = true});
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
    auto written = session_->writeWindowLogEntry(home / "data" / "applications", launchedLog());
    if (!written)
      GTEST_SKIP() << written.error();
  }

  // The session's displays and bus, and the host's entries its own alone;
  // the settings' schemas the system's (GNOME's shortcuts among them).
  testing::LinuxDesktopFixtures fixtures() const {
    auto environment = session_->displayVariables();
    environment.insert(environment.end(), {"XDG_DATA_HOME=" + (home / "data").string(),
                                           "XDG_DATA_DIRS=" + (home / "system").string(),
                                           "GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas"});
    return {.sessionBusAddress = session_->bus().address(), .environment = environment};
  }

  // Where the window log launched from its entry writes its lines.
  std::filesystem::path launchedLog() const { return home / "launched-window-log.txt"; }
  std::vector<std::string> launchedLogLines() const {
    std::ifstream file(launchedLog());
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
      lines.push_back(line);
    return lines;
  }
  bool launchedLogSaid(const std::string &expected) const {
    return eventually([&] {
      auto lines = launchedLogLines();
      return std::find(lines.begin(), lines.end(), expected) != lines.end();
    });
  }
  // A failed test's message ends with the host's journal, which says what
  // the front-window reader read meanwhile (written out by the host's quit).
  void addTheJournalIfFailed() {
    if (HasFailure())
      ADD_FAILURE() << "the host's journal:\n" << testing::hostJournalText(home.path());
  }

  // What the host launched ends with the test, whatever its outcome: the
  // next test's window log must be the first instance of its id.
  void TearDown() override {
    for (const auto &line : launchedLogLines())
      if (line.starts_with("started "))
        ::kill(static_cast<pid_t>(std::stoi(line.substr(8))), SIGTERM);
  }

  static GnomeWaylandSession *session_;
  static platform::testing::XvfbStartFailure *failure_;
  vesk::testing::TemporaryDirectory home;
};

GnomeWaylandSession *GnomeWaylandAccessibleHost::session_ = nullptr;
platform::testing::XvfbStartFailure *GnomeWaylandAccessibleHost::failure_ = nullptr;

constexpr const char *windowLogEntry = "com.tarnel.vesknimbo.TestWindowLog.desktop";

// The phase the Mac state gives an application of its catalogue.
std::optional<domain::ClientResourcePhase> phaseOf(const domain::ClientStateSnapshot &state, const std::string &id) {
  for (const auto &resource : state.resources)
    if (resource.id == id)
      return resource.phase;
  return std::nullopt;
}

TEST_F(GnomeWaylandAccessibleHost, TheWaylandWindowInFrontIsItsApplicationInTheMacState) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  LinuxDesktopHost host(home.path(), fixtures());
  EXPECT_EQ(host.waitForLine("Windows: "), "EWMH through XWayland on " + session_->xDisplay() +
                                               ", X windows alone: GNOME on Wayland does not tell other programs "
                                               "about its windows; the Wayland window in front named through the "
                                               "accessibility bus, where its application publishes accessibility");
  ASSERT_TRUE(host.pair("phone-F", "F Phone"));
  auto isMac = [](const domain::ClientStateSnapshot &state) { return state.clientID == domain::ClientID::mac(); };
  // The application in front, by its desktop entry (found by its
  // GApplication id): the catalogue marks it active.
  EXPECT_TRUE(testing::waitForPayload<Payload::ClientState>(host.device(), 0, [&](const auto &state) {
    return isMac(state) && phaseOf(state, windowLogEntry) == domain::ClientResourcePhase::active;
  }));

  // Another application's window comes forward: it is no longer the one.
  const std::size_t before = testing::envelopesOf(host.device().lines.values()).size();
  auto entry = session_->startTextEntry();
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_TRUE((*windowLog)->waitForLine([](const std::string &line) { return line == "active window 1 false"; }));
  EXPECT_TRUE(testing::waitForPayload<Payload::ClientState>(host.device(), before, [&](const auto &state) {
    return isMac(state) && phaseOf(state, windowLogEntry) == domain::ClientResourcePhase::idle;
  }));
  EXPECT_TRUE(host.quit());
}

TEST_F(GnomeWaylandAccessibleHost, DictationFinishedInAnotherWaylandWindowAnswersTargetChangedAndInTheSameOnePastes) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  useWhisperStandIn(home);
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-T", "T Phone"));

  // Started in the first window; a second window of the same application
  // comes forward before the end: nothing is pasted anywhere.
  EXPECT_EQ(dictate(host.device(), domain::DictationActionStartFromController{domain::ClientID::mac()}),
            "ok: Listening in Window Log");
  ASSERT_TRUE(session_->openWindowLogWindow());
  ASSERT_TRUE(log.waitForLine([](const std::string &line) { return line == "active window 2 true"; }));
  EXPECT_EQ(dictate(host.device(), domain::DictationActionFinishFromController{testing::uploadedSilence(8000), "wav"})
                .substr(0, 14),
            "targetChanged:");

  // Started and finished in the second: its entry gets the text.
  EXPECT_EQ(dictate(host.device(), domain::DictationActionStartFromController{domain::ClientID::mac()}),
            "ok: Listening in Window Log");
  EXPECT_EQ(dictate(host.device(), domain::DictationActionFinishFromController{testing::uploadedSilence(8000), "wav"}),
            "ok: Text inserted in Window Log");
  EXPECT_TRUE(log.waitForLine([](const std::string &line) { return line == "text window 2 add a test"; }))
      << ::testing::PrintToString(log.lines());
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &line) { return line.starts_with("text "); }),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(host.quit());
}

domain::ClientAction opening(const std::string &identifier) {
  domain::ClientAction action;
  action.clientID = domain::ClientID::mac();
  action.behaviorID = "resource.open";
  action.targetID = identifier;
  return action;
}

// Launched from its entry, the application's window comes in front (the
// launch carries the host's startup id, which GNOME takes as the window's
// activation token), and the open answers once it is.
TEST_F(GnomeWaylandAccessibleHost, OpeningAWaylandApplicationAnswersOnceItsWindowIsActive) {
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-L", "L Phone"));
  EXPECT_EQ(answerText(testing::sendAction(host.device(), opening(windowLogEntry))), "done Opened Window Log");
  EXPECT_TRUE(launchedLogSaid("active window 1 true")) << ::testing::PrintToString(launchedLogLines());
  EXPECT_TRUE(host.quit());
}

// An application busy as its window comes forward from a named window
// (its main loop held for 4 s once the window is active, longer than the
// open's wait): its window's own word that it became active names it, so
// the open answers that it opened while the application is still busy,
// and two tiles pressed then leave the window tiled. (A walk through the
// applications asked the busy one, which did not answer within the open's
// wait, and the open said that which window is in front cannot be told.)
TEST_F(GnomeWaylandAccessibleHost, AnApplicationBusyAsItsWindowComesForwardIsFoundInFront) {
  auto written = session_->writeWindowLogEntry(home / "data" / "applications", launchedLog(), std::chrono::milliseconds(4000));
  ASSERT_TRUE(written) << written.error();
  auto entry = session_->startTextEntry();
  if (!entry)
    VESK_SKIP_OR_FAIL_XVFB(entry.error());
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-B", "B Phone"));
  EXPECT_EQ(answerText(testing::sendAction(host.device(), opening(windowLogEntry))), "done Opened Window Log");
  auto lines = launchedLogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "busy 4000"), lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "idle"), lines.end())
      << "answered only once the application answered: " << ::testing::PrintToString(lines);
  EXPECT_EQ(actBackToBack(host, {"tileLeft", "tileLeft"}),
            (std::vector<std::string>{"done Window tiled left", "done Window tiled left"}));
  EXPECT_TRUE(launchedLogSaid("idle")) << ::testing::PrintToString(launchedLogLines());
  EXPECT_TRUE(launchedLogSaid("state window 1 tiled-left")) << ::testing::PrintToString(launchedLogLines());
  EXPECT_TRUE(host.quit());
  lines = launchedLogLines();
  const auto tiled = std::find(lines.begin(), lines.end(), "state window 1 tiled-left");
  EXPECT_EQ(std::find(tiled, lines.end(), "state window 1 none"), lines.end())
      << "the second tile untiled it: " << ::testing::PrintToString(lines);
  addTheJournalIfFailed();
}

// Opened again while another application's window is in front, the
// running application is asked to activate by its second launch, and
// presents its window with the host's startup id: GNOME brings it forward
// (without the id, its focus-stealing prevention keeps it behind).
TEST_F(GnomeWaylandAccessibleHost, OpeningARunningWaylandApplicationBehindAnotherWindowBringsItForward) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  auto entry = session_->startTextEntry();
  ASSERT_TRUE(entry) << entry.error().message;
  ASSERT_TRUE(log.waitForLine([](const std::string &line) { return line == "active window 1 false"; }));
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-R", "R Phone"));
  const std::size_t before = log.lineCount();
  EXPECT_EQ(answerText(testing::sendAction(host.device(), opening(windowLogEntry))), "done Opened Window Log");
  EXPECT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "active window 1 true"; }))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(host.quit());
}

// With the GTK 4 window in front, the window actions are GNOME's own
// shortcuts sent through the remote-desktop service (mutter's; this
// compositor runs no gnome-shell), and the window's log says what each
// did. A tile repeated is not sent again (GNOME's tiles toggle), and a
// restore with nothing tiled or maximised answers the failure.
TEST_F(GnomeWaylandAccessibleHost, TheWindowActionsTileMaximiseRestoreAndMinimiseAWaylandWindow) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-A", "A Phone"));
  auto act = [&](const char *action) { return answerText(host.sendMacAction("mac.joystick", testing::selecting(action))); };
  auto stateAfter = [&](std::size_t before, const std::function<bool(const std::string &)> &match) {
    return log.waitForLineAfter(before, [&](const std::string &line) {
      return line.starts_with("state window 1 ") && match(line.substr(15));
    });
  };

  std::size_t before = log.lineCount();
  EXPECT_EQ(act("tileLeft"), "done Window tiled left");
  EXPECT_TRUE(stateAfter(before, [](const std::string &state) { return state == "tiled-left"; }))
      << ::testing::PrintToString(log.lines());
  before = log.lineCount();
  EXPECT_EQ(act("tileLeft"), "done Window tiled left");
  before = log.lineCount();
  EXPECT_EQ(act("maximize"), "done Window maximized");
  EXPECT_TRUE(stateAfter(before, [](const std::string &state) { return state.find("maximized") != std::string::npos; }))
      << ::testing::PrintToString(log.lines());
  // The repeated tile was not sent: the window went from tiled to
  // maximised, never untiled between (its first line says "none").
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "state window 1 none"), 1) << ::testing::PrintToString(lines);
  before = log.lineCount();
  EXPECT_EQ(act("restore"), "done Window restored");
  EXPECT_TRUE(stateAfter(before, [](const std::string &state) { return state.find("maximized") == std::string::npos; }))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(act("restore").substr(0, 6), "failed");
  before = log.lineCount();
  // Wayland tells a window nothing of its being minimised: it is no
  // longer the active one.
  EXPECT_EQ(act("minimize"), "done Window minimized");
  EXPECT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "active window 1 false"; }))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(host.quit());
  addTheJournalIfFailed();
}

// Every answer about a window is the truth on a GNOME Wayland session.

// An X window that never takes the focus (xclock), mapped before a Wayland
// window comes forward, is not the window in front: GNOME's window lies
// over it though the X windows' stacking list holds none of GNOME's. The
// running GTK 4 application opened from its entry answers "Opened", tile
// left tiles its window and leaves xclock where it was, Return goes to it,
// and the state names it in front. (xclock was taken for the application
// in front, and all of these went to it.)
TEST_F(GnomeWaylandAccessibleHost, AnXWindowThatTakesNoFocusDoesNotHideTheWaylandWindowInFront) {
  auto clock = session_->startXClock();
  if (!clock)
    VESK_SKIP_OR_FAIL_XVFB(clock.error());
  const std::string clockPlace = session_->xWindowGeometry("xclock");
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  // Another window in front, so that the open brings the window log forward.
  auto entry = session_->startTextEntry();
  ASSERT_TRUE(entry) << entry.error().message;
  ASSERT_TRUE(log.waitForLine([](const std::string &line) { return line == "active window 1 false"; }));
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-X", "X Phone"));

  std::size_t before = log.lineCount();
  const std::size_t states = testing::envelopesOf(host.device().lines.values()).size();
  EXPECT_EQ(answerText(testing::sendAction(host.device(), opening(windowLogEntry))), "done Opened Window Log");
  ASSERT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "active window 1 true"; }))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(testing::waitForPayload<Payload::ClientState>(host.device(), states, [&](const auto &state) {
    return state.clientID == domain::ClientID::mac() &&
           phaseOf(state, windowLogEntry) == domain::ClientResourcePhase::active;
  }));

  before = log.lineCount();
  EXPECT_EQ(answerText(host.sendMacAction("mac.joystick", testing::selecting("tileLeft"))), "done Window tiled left");
  EXPECT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "state window 1 tiled-left"; }))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(session_->xWindowGeometry("xclock"), clockPlace);
  EXPECT_EQ(answerText(host.sendMacAction("mac.return")), "done Return sent to Window Log");
  const auto lines = log.lines();
  EXPECT_EQ(std::find(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), "active window 1 false"),
            lines.end())
      << "the window log lost the focus: " << ::testing::PrintToString(lines);
  EXPECT_TRUE(host.quit());
}

// A tile is kept by the window it was sent to, read at the press: tile
// left on one window of the application, then, as soon as its second
// window comes forward, on the second, tiles the second too. (The tile was
// kept by process, and later checked against a reading up to half a
// second old: the second was answered tiled with nothing sent until the
// reading caught up.) Presses written back to back on one window wait for
// GNOME's answer to the chord before: the same tile twice sends one chord
// and is answered alike, and a restore right after a tile restores. (Both
// tiles went out, GNOME's toggle put the window back, and both were
// answered tiled; the restore was refused.)
TEST_F(GnomeWaylandAccessibleHost, TheSameTileOnASecondWindowOfTheApplicationTilesIt) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-S", "S Phone"));
  auto stateAfter = [&](std::size_t before, const std::string &line) {
    return log.waitForLineAfter(before, [&](const std::string &logged) { return logged == line; });
  };
  std::size_t before = log.lineCount();
  EXPECT_EQ(answerText(host.sendMacAction("mac.joystick", testing::selecting("tileLeft"))), "done Window tiled left");
  EXPECT_TRUE(stateAfter(before, "state window 1 tiled-left")) << ::testing::PrintToString(log.lines());
  ASSERT_TRUE(session_->openWindowLogWindow());
  ASSERT_TRUE(log.waitForLine([](const std::string &line) { return line == "active window 2 true"; }));
  before = log.lineCount();
  EXPECT_EQ(answerText(host.sendMacAction("mac.joystick", testing::selecting("tileLeft"))), "done Window tiled left");
  EXPECT_TRUE(stateAfter(before, "state window 2 tiled-left")) << ::testing::PrintToString(log.lines());

  before = log.lineCount();
  EXPECT_EQ(actBackToBack(host, {"tileRight", "tileRight"}),
            (std::vector<std::string>{"done Window tiled right", "done Window tiled right"}));
  EXPECT_TRUE(stateAfter(before, "state window 2 tiled-right")) << ::testing::PrintToString(log.lines());
  before = log.lineCount();
  EXPECT_EQ(actBackToBack(host, {"tileLeft", "restore"}),
            (std::vector<std::string>{"done Window tiled left", "done Window restored"}));
  EXPECT_TRUE(stateAfter(before, "state window 2 none")) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(host.quit());
  // Nothing went to the first window again (it would have untiled it), and
  // the second was never put back by a tile sent twice: each state it
  // took is the one the next action asked, tiled right until the tile
  // left (a second tile right would have untiled it in between).
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "state window 1 none"), 1) << ::testing::PrintToString(lines);
  std::vector<std::string> second;
  for (const auto &line : lines)
    if (line.starts_with("state window 2 "))
      second.push_back(line.substr(15));
  const auto tiledRight = std::find(second.begin(), second.end(), "tiled-right");
  ASSERT_NE(tiledRight, second.end()) << ::testing::PrintToString(lines);
  ASSERT_NE(tiledRight + 1, second.end()) << ::testing::PrintToString(lines);
  EXPECT_NE(*(tiledRight + 1), "none") << "untiled by a second tile right: " << ::testing::PrintToString(lines);
  addTheJournalIfFailed();
}

std::vector<pid_t> frontWindowPrograms(pid_t host);

// An application that publishes no accessibility (weston-eventdemo, which
// logs its keys to `output`), opened through an entry of the host's; its
// launch is noted with the window log's, which the test's end ends.
void writeEventsEntry(const std::filesystem::path &home, const std::filesystem::path &launched,
                      const std::filesystem::path &output) {
  const auto script = home / "events.sh";
  automation::testing::writeScript(script, "echo \"started $$\" >> '" + launched.string() +
                                               "'\nexec stdbuf -oL weston-eventdemo --title=events --log-key > '" +
                                               output.string() + "'\n");
  adapters::testing::writeBytes(home / "data" / "applications" / "org.example.Events.desktop",
                                "[Desktop Entry]\nType=Application\nName=Events\nExec=" + script.string() + "\n");
}

// The application whose window is in front busy (stopped, as a busy
// editor or a loaded machine holds it) after its window was tiled, and
// the front-window program ended meanwhile (killed, as its bound or a
// crash ends it): the window's own word that it is active holds, kept by
// the host, so a repeated tile left is answered and not sent again, and
// the window is still tiled once the application answers again. (The
// program kept that word itself and a new one forgot it: a restore
// answered that its application does not tell which of its windows it
// is, and the tile was sent again and untiled the window.)
// Then, the editor still stopped, the user opens an application that
// publishes nothing through the host: the open is a newer word than the
// editor's, so it answers "Opened", Return goes to the window in front and
// says so, and a tile pressed there is not taken for the editor's: once
// the editor answers and is in front again, its own tile right tiles it.
// (The stopped editor stayed named for as long as it was stopped: the
// open said the application opened no window, Return was answered as the
// editor's, and the tile was kept for the editor, whose own tile right
// then sent nothing.)
TEST_F(GnomeWaylandAccessibleHost, ABusyApplicationInFrontKeepsItsWindowThroughTheProgramsRestart) {
  if (!platform::testing::programOnPath("weston-eventdemo"))
    GTEST_SKIP() << "weston-eventdemo is not installed (the Debian package weston)";
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-Z", "Z Phone"));
  auto act = [&](const char *action) { return answerText(host.sendMacAction("mac.joystick", testing::selecting(action))); };
  std::size_t before = log.lineCount();
  EXPECT_EQ(act("tileLeft"), "done Window tiled left");
  ASSERT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "state window 1 tiled-left"; }))
      << ::testing::PrintToString(log.lines());

  ::kill(log.pid(), SIGSTOP);
  struct Resumed {
    pid_t pid;
    ~Resumed() { ::kill(pid, SIGCONT); }
  } resumed{log.pid()};
  const auto programs = frontWindowPrograms(host.pid());
  ASSERT_FALSE(programs.empty());
  for (pid_t program : programs)
    ::kill(program, SIGKILL);
  EXPECT_EQ(act("tileLeft"), "done Window tiled left");
  EXPECT_NE(frontWindowPrograms(host.pid()), programs) << "the program was not started again";
  EXPECT_EQ(answerText(host.sendMacAction("mac.return")), "done Return sent to Window Log");

  const auto events = home / "events.out";
  writeEventsEntry(home.path(), launchedLog(), events);
  EXPECT_EQ(answerText(testing::sendAction(host.device(), opening("org.example.Events.desktop"))), "done Opened Events");
  EXPECT_EQ(answerText(host.sendMacAction("mac.return")), "done Return sent to the window in front");
  EXPECT_TRUE(eventually([&] {
    return vesk::testing::readWholeFile(events).find("key: 28, unicode: 65293, state: released") != std::string::npos;
  })) << vesk::testing::readWholeFile(events);
  EXPECT_EQ(act("tileRight"), "done Window tiled right");

  // The editor answers again, and is in front once the other goes.
  before = log.lineCount();
  ::kill(log.pid(), SIGCONT);
  for (const auto &line : launchedLogLines())
    if (line.starts_with("started "))
      ::kill(static_cast<pid_t>(std::stoi(line.substr(8))), SIGTERM);
  ASSERT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "active window 1 true"; }))
      << ::testing::PrintToString(log.lines());
  before = log.lineCount();
  EXPECT_EQ(act("tileRight"), "done Window tiled right");
  EXPECT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "state window 1 tiled-right"; }))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(host.quit());
  const auto lines = log.lines();
  const auto right = std::find(lines.begin(), lines.end(), "state window 1 tiled-right");
  EXPECT_EQ(std::count(lines.begin(), right, "state window 1 none"), 1)
      << "the window was untiled: " << ::testing::PrintToString(lines);
  addTheJournalIfFailed();
}

// The application in front frozen (stopped) as the host starts, with a
// window that publishes no accessibility in front of it: which window is
// in front cannot be told, naming the frozen application as one that may
// be in front, for at most 5 s of its silence; then Return reaches the
// window in front that nothing names, and the end of the hold is said
// once. (The frozen application held every action refused for as long as
// it stayed frozen.)
TEST_F(GnomeWaylandAccessibleHost, AFrozenApplicationsHoldEndsWithinItsBound) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  ::kill(log.pid(), SIGSTOP);
  struct Resumed {
    pid_t pid;
    ~Resumed() { ::kill(pid, SIGCONT); }
  } resumed{log.pid()};
  auto events = session_->startEventLogger();
  if (!events)
    VESK_SKIP_OR_FAIL_XVFB(events.error());
  auto &logger = **events;
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-H", "H Phone"));
  const auto first = answerText(host.sendMacAction("mac.return"));
  const auto began = std::chrono::steady_clock::now();
  std::string last = first;
  if (first != "done Return sent to the window in front") {
    EXPECT_EQ(first, "failed Which window is in front cannot be told: python3 does not answer and may be in front");
    EXPECT_TRUE(eventually([&] {
      last = answerText(host.sendMacAction("mac.return"));
      return last == "done Return sent to the window in front";
    })) << last;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
  }
  EXPECT_TRUE(logged(logger, "key key: 28, unicode: 65293, state: released")) << ::testing::PrintToString(logger.lines());
  const auto said = host.waitForLine("Windows: ", 2);
  EXPECT_NE(said.find("; python3 does not answer and may be in front, but has not answered for 5 s: the window in "
                      "front is taken as one that nothing names"),
            std::string::npos)
      << said;
  EXPECT_TRUE(host.quit());
  addTheJournalIfFailed();
}

// A window destroyed while active (GTK 4 tells the accessibility bus
// nothing of it), its application's other window active again, then a
// window that publishes no accessibility in front: Return is the window in
// front's, not the destroyed window's application's. (The destroyed
// window's word held: "Return sent to Window Log".)
TEST_F(GnomeWaylandAccessibleHost, AWindowDestroyedWhileActiveIsNotNamedOnceAnotherWindowIsInFront) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-Y", "Y Phone"));
  ASSERT_TRUE(session_->openWindowLogWindow());
  ASSERT_TRUE(log.waitForLine([](const std::string &line) { return line == "active window 2 true"; }));
  EXPECT_EQ(answerText(host.sendMacAction("mac.return")), "done Return sent to Window Log");
  std::size_t before = log.lineCount();
  ASSERT_TRUE(session_->closeWindowLogWindow());
  ASSERT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "active window 1 true"; }))
      << ::testing::PrintToString(log.lines());
  before = log.lineCount();
  auto events = session_->startEventLogger();
  if (!events)
    VESK_SKIP_OR_FAIL_XVFB(events.error());
  ASSERT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "active window 1 false"; }));
  EXPECT_EQ(answerText(host.sendMacAction("mac.return")), "done Return sent to the window in front");
  EXPECT_TRUE(logged(**events, "key key: 28, unicode: 65293, state: released"))
      << ::testing::PrintToString((*events)->lines());
  EXPECT_TRUE(host.quit());
  addTheJournalIfFailed();
}

// An application stopped as it comes forward from a window that publishes
// no accessibility (as a busy one cannot say it became active), after a
// reading that asked them all: no window says it came forward, so each
// reading asks them all again, and the stopped one, which does not answer,
// may be in front. Two tiles pressed then are refused naming it (or, past
// its 5 s, leave the window tiled once), never sent twice. (The window
// nothing names took them both, and GNOME's toggle put it back.)
TEST_F(GnomeWaylandAccessibleHost, AnApplicationStoppedAsItComesForwardIsAskedNotAssumedAway) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  auto events = session_->startEventLogger();
  if (!events)
    VESK_SKIP_OR_FAIL_XVFB(events.error());
  ASSERT_TRUE(log.waitForLine([](const std::string &line) { return line == "active window 1 false"; }));
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-A", "A Phone"));
  EXPECT_EQ(answerText(host.sendMacAction("mac.return")), "done Return sent to the window in front");

  // The window log stopped, the window in front goes: GNOME gives the
  // focus back to the window log, which cannot say so.
  ::kill(log.pid(), SIGSTOP);
  struct Resumed {
    pid_t pid;
    ~Resumed() { ::kill(pid, SIGCONT); }
  } resumed{log.pid()};
  const pid_t logger = (*events)->pid();
  ::kill(logger, SIGTERM);
  ASSERT_TRUE(eventually([&] { return !(*events)->running(); }));
  const auto tiles = actBackToBack(host, {"tileLeft", "tileLeft"});
  // (Before GNOME gives the window log the focus, no window has it.)
  const std::string refused = "failed Which window is in front cannot be told: python3 does not answer and may be in front";
  for (const auto &answer : tiles)
    EXPECT_TRUE(answer == refused || answer == "done Window tiled left" ||
                answer == "failed No frontmost application or window is available to act on")
        << answer;
  EXPECT_NE(tiles, (std::vector<std::string>{"done Window tiled left", "done Window tiled left"}));
  const auto before = log.lineCount();
  ::kill(log.pid(), SIGCONT);
  ASSERT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "active window 1 true"; }))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(host.quit());
  const auto lines = log.lines();
  const auto tiled = std::find(lines.begin(), lines.end(), "state window 1 tiled-left");
  EXPECT_EQ(std::find(tiled, lines.end(), "state window 1 none"), lines.end())
      << "a tile was sent twice and untiled it: " << ::testing::PrintToString(lines);
  addTheJournalIfFailed();
}

// The first key of the host's session on a seat with a keyboard reaches
// the window as the user pressed it, with no key before it. (Each session
// began with a Shift press and release, which an input method that
// switches on a lone Shift took.)
TEST_F(GnomeWaylandAccessibleHost, TheFirstReturnOfASessionReachesTheWindowAlone) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-J", "J Phone"));
  const auto before = log.lineCount();
  EXPECT_EQ(answerText(host.sendMacAction("mac.return")), "done Return sent to Window Log");
  ASSERT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line.starts_with("key "); }));
  EXPECT_TRUE(host.quit());
  std::vector<std::string> keys;
  for (const auto &line : log.lines())
    if (line.starts_with("key "))
      keys.push_back(line);
  EXPECT_EQ(keys, std::vector<std::string>{"key window 1 Return"});
}

// A Qt 6 window on Wayland that publishes accessibility (as asked, with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1) is named in front by its own word as
// it comes forward, here from a GTK window whose application is stopped
// (and so never says it went back): Qt 6 tells its window's state only
// once some client listens for windows' activate and deactivate, which
// the front-window program does. (Qt's window said nothing the host heard,
// and the stopped window stayed named.)
TEST_F(GnomeWaylandAccessibleHost, AQt6WaylandWindowIsNamedInFrontByItsOwnWord) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-Q", "Q Phone"));
  EXPECT_EQ(answerText(host.sendMacAction("mac.return")), "done Return sent to Window Log");
  ::kill(log.pid(), SIGSTOP);
  struct Resumed {
    pid_t pid;
    ~Resumed() { ::kill(pid, SIGCONT); }
  } resumed{log.pid()};
  auto qt = session_->startQtWindow("Qt Window");
  if (!qt)
    VESK_SKIP_OR_FAIL_XVFB(qt.error());
  // Its word may trail its own line that it is active, but not by the
  // stopped window's 5 s of silence, past which a walk would find it.
  std::string answer;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] {
    answer = answerText(host.sendMacAction("mac.return"));
    return answer == "done Return sent to Qt Window";
  })) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, platform::FrontWindowRule::silenceBound);
  // Qt's key code of Return.
  EXPECT_TRUE(logged(**qt, "key 16777220")) << ::testing::PrintToString((*qt)->lines());
  ::kill(log.pid(), SIGCONT);
  EXPECT_TRUE(host.quit());
  addTheJournalIfFailed();
}

// An application that tells of a new active window every millisecond, ten
// thousand of them (none of which is there when asked), and never of one
// that went back, over a GTK window in front: the host holds one word for
// it, so its memory grows by no more than 5 MB over the flood, and each
// Return meanwhile is answered within the reading's and the key's bounds. (Every word was kept, and each one scanned them all: the
// host's memory and processor time grew with the flood, and it was still
// catching up after the flood stopped.)
TEST_F(GnomeWaylandAccessibleHost, AFloodOfWindowsFromOneApplicationGrowsNothingAndHoldsNoReadingUp) {
  // The window in front, which the flood's words, newer, would hide.
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto flood = session_->startAccessibleFlood(10'000);
  if (!flood)
    VESK_SKIP_OR_FAIL_XVFB(flood.error());
  auto variables = fixtures();
  // Memory a sanitized build frees is held back from reuse for a while,
  // which would count as growth here; the release build keeps none.
  const char *sanitizer = std::getenv("ASAN_OPTIONS");
  variables.environment.push_back(std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                                  ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  LinuxDesktopHost host(home.path(), variables);
  ASSERT_TRUE(host.pair("phone-N", "N Phone"));
  // What any Return keeps (the journal's events, the results kept for a
  // request sent again) is kept before the flood, as much as during it.
  for (int warming = 0; warming < 100; ++warming) {
    const auto answer = answerText(host.sendMacAction("mac.return"));
    EXPECT_NE(answer.find("done Return sent to "), std::string::npos) << answer;
  }
  const auto before = testing::residentBytes(host.pid());
  ASSERT_GT(before, 0);
  ::kill((*flood)->pid(), SIGUSR1);
  std::vector<std::chrono::milliseconds> slow;
  int returns = 0;
  do {
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = answerText(host.sendMacAction("mac.return"));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_NE(answer.find("done Return sent to "), std::string::npos) << answer;
    // The reading's bound, and the key's own call as long.
    if (took > 2 * platform::AtspiFrontWindowReader::Options{}.readBound)
      slow.push_back(took);
    // A press every tenth of a second, as a user's.
    ++returns;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (!(*flood)->lines().back().starts_with("flooded ") && returns < 1000);
  ASSERT_TRUE(logged(**flood, "flooded ")) << (*flood)->log();
  EXPECT_TRUE(slow.empty()) << slow.size() << " of " << returns << " Returns took longer than their bounds";
  const auto last = answerText(host.sendMacAction("mac.return"));
  EXPECT_NE(last.find("done Return sent to "), std::string::npos) << last;
  const auto after = testing::residentBytes(host.pid());
  EXPECT_LT(after - before, 5 * 1024 * 1024) << "from " << before << " to " << after << " bytes";
  EXPECT_TRUE(host.quit());
  addTheJournalIfFailed();
}

// xclock (an X program whose window takes no focus: WM_HINTS input false
// and no WM_TAKE_FOCUS) opened from its desktop entry through the host,
// while the GTK 4 window has the focus: it is raised, not made active, so
// the GTK window keeps the focus and tile left tiles it; the open says
// that xclock could not be brought to the front, as no reading finds its
// window there. (Asking mutter to activate it took the focus from the GTK
// window and gave it to no window, the open answered "Opened", and every
// action after was answered done for nothing.) Then the GTK
// window, the only one that takes the focus, minimised through the host:
// mutter gives the focus to no window, and tile, Return and dictation are
// answered as with nothing in front, nothing sent.
TEST_F(GnomeWaylandAccessibleHost, AnXWindowThatTakesNoFocusOpenedByTheHostLeavesTheFocusWhereItWas) {
  if (!platform::testing::programOnPath("xclock"))
    GTEST_SKIP() << "xclock is not installed (the Debian package x11-apps)";
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  useWhisperStandIn(home);
  // The launch notes its process with the window log's, which the test's
  // end ends.
  const auto script = home / "clock.sh";
  automation::testing::writeScript(script, "echo \"started $$\" >> '" + launchedLog().string() +
                                               "'\nexec xclock -geometry 200x200+900+500\n");
  adapters::testing::writeBytes(home / "data" / "applications" / "org.example.Clock.desktop",
                                "[Desktop Entry]\nType=Application\nName=Clock\nExec=" + script.string() + "\n");
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-C", "C Phone"));
  const auto opened = answerText(testing::sendAction(host.device(), opening("org.example.Clock.desktop")));
  EXPECT_EQ(opened, "failed Clock opened but could not be brought to the front");
  ASSERT_FALSE(session_->xWindowGeometry("xclock").empty()) << opened;
  auto lines = log.lines();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "active window 1 false"), lines.end())
      << "the window log lost the focus: " << ::testing::PrintToString(lines) << "; the open said " << opened;
  std::size_t before = log.lineCount();
  EXPECT_EQ(answerText(host.sendMacAction("mac.joystick", testing::selecting("tileLeft"))), "done Window tiled left");
  EXPECT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "state window 1 tiled-left"; }))
      << ::testing::PrintToString(log.lines());

  before = log.lineCount();
  EXPECT_EQ(answerText(host.sendMacAction("mac.joystick", testing::selecting("minimize"))), "done Window minimized");
  ASSERT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "active window 1 false"; }))
      << ::testing::PrintToString(log.lines());
  const std::string nothing = "failed No frontmost application or window is available to act on";
  EXPECT_EQ(answerText(host.sendMacAction("mac.joystick", testing::selecting("tileRight"))), nothing);
  EXPECT_EQ(answerText(host.sendMacAction("mac.return")), nothing);
  EXPECT_EQ(dictate(host.device(), domain::DictationActionStartFromController{domain::ClientID::mac()}).substr(0, 12),
            "unavailable:");
  EXPECT_TRUE(host.quit());
  lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "state window 1 tiled-right"), 0) << ::testing::PrintToString(lines);
  addTheJournalIfFailed();
}

// With the GTK 4 window in front, an application that publishes no
// accessibility (weston-eventdemo) opened from its entry: whether its
// window came forward cannot be seen, so the open answers "Opened" and
// the journal says it could not be seen. (It answered that the
// application did not open a window.)
TEST_F(GnomeWaylandAccessibleHost, OpeningAnApplicationThatPublishesNoAccessibilityAnswersOpened) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  if (!platform::testing::programOnPath("weston-eventdemo"))
    GTEST_SKIP() << "weston-eventdemo is not installed (the Debian package weston)";
  // The launch notes its process with the window log's, which the test's
  // end ends.
  const auto script = home / "events.sh";
  automation::testing::writeScript(script, "echo \"started $$\" >> '" + launchedLog().string() +
                                               "'\nexec weston-eventdemo --title=events\n");
  adapters::testing::writeBytes(home / "data" / "applications" / "org.example.Events.desktop",
                                "[Desktop Entry]\nType=Application\nName=Events\nExec=" + script.string() + "\n");
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-O", "O Phone"));
  const std::size_t before = log.lineCount();
  EXPECT_EQ(answerText(testing::sendAction(host.device(), opening("org.example.Events.desktop"))), "done Opened Events");
  EXPECT_TRUE(log.waitForLineAfter(before, [](const std::string &line) { return line == "active window 1 false"; }))
      << "the launched window did not take the front: " << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(host.quit());
  EXPECT_NE(testing::hostJournalText(home.path()).find("mac.applications.line246.warning"), std::string::npos);
}

// A GTK 3 window (zenity's dialog) opened through the host comes forward
// and is named in front by its own word, as GTK 4's are, so the open
// answers that it opened it.
TEST_F(GnomeWaylandAccessibleHost, AGtk3WindowOpenedByTheHostIsNamedInFront) {
  if (!platform::testing::programOnPath("zenity"))
    GTEST_SKIP() << "zenity is not installed (the Debian package zenity)";
  const auto script = home / "dialog.sh";
  automation::testing::writeScript(script, "echo \"started $$\" >> '" + launchedLog().string() +
                                               "'\n# The system's icons, which the host's own data folders leave out.\n"
                                               "XDG_DATA_DIRS=/usr/local/share:/usr/share exec zenity --info --text=dialog 2>> '" + (home / "zenity.err").string() + "'\n");
  adapters::testing::writeBytes(home / "data" / "applications" / "org.example.Dialog.desktop",
                                "[Desktop Entry]\nType=Application\nName=Dialog\nExec=" + script.string() + "\n");
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-G", "G Phone"));
  EXPECT_EQ(answerText(testing::sendAction(host.device(), opening("org.example.Dialog.desktop"))), "done Opened Dialog")
      << ::testing::PrintToString(launchedLogLines()) << vesk::testing::readWholeFile(home / "zenity.err");
  EXPECT_TRUE(host.quit());
  addTheJournalIfFailed();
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
  EXPECT_EQ(timesIn(journal, "desktop.input.failed"), 1u) << journal;
}

// A service that refuses the input, never answers it, or answers the
// making of a session wrongly: the phone's presses are answered failed
// with the cause, which the output says, sessions are made only at their
// spacing however fast the presses come, and input is back once a session
// starts again. (The host once answered every press done and made
// hundreds of sessions in seconds.) With the service misbehaving again
// and a press on its way, the host still stops within 3 s.
TEST(GnomeRemoteDesktopStandInHost, InputTheServiceRefusesOrLeavesUnansweredIsAnsweredFailedUntilASessionStarts) {
  using platform::testing::TestDBusAnswer;
  struct Case {
    const char *what;
    const char *method;
    TestDBusAnswer answer;
    std::string cause;
  };
  const Case cases[] = {
      {"refuses", "NotifyKeyboardKeysym", TestDBusAnswer::refuses,
       "GNOME's remote-desktop service refused the input: NotifyKeyboardKeysym refused by the test"},
      {"never answers", "NotifyKeyboardKeysym", TestDBusAnswer::neverAnswers,
       "GNOME's remote-desktop service did not answer within 2 s"},
      {"answers wrongly", "CreateSession", TestDBusAnswer::wrongType,
       "GNOME's remote-desktop service answered CreateSession with a reply of another type"},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.what);
    auto bus = platform::testing::PrivateDBus::start();
    if (!bus)
      GTEST_SKIP() << bus.error();
    auto service = (*bus)->startService(platform::testing::TestDBusRole::remoteDesktop);
    ASSERT_TRUE(service) << service.error();
    ASSERT_TRUE((*service)->answer(testCase.method, testCase.answer));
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

    ASSERT_TRUE((*service)->answer(testCase.method, TestDBusAnswer::answers));
    EXPECT_TRUE(eventually([&] { return answerText(host.sendMacAction("mac.escape")) == "done Escape"; }));
    EXPECT_EQ(host.waitForLine("Input: ", 2), "GNOME's remote-desktop service on wayland-9 (back)");

    // Misbehaving again, with a press the service has had and not (or
    // not rightly) answered.
    ASSERT_TRUE((*service)->answer(testCase.method, testCase.answer));
    const auto heard = (*service)->lines().size();
    domain::ClientAction escape;
    escape.clientID = domain::ClientID::mac();
    escape.behaviorID = "mac.escape";
    host.device().writeLine(payloadLine(Payload::ClientAction{std::move(escape)}));
    ASSERT_TRUE(eventually([&] { return (*service)->lines().size() > heard; }));
    const auto stop = testing::stopTimed(host, SIGTERM);
    ASSERT_TRUE(stop.status) << "the host still runs";
    EXPECT_TRUE(WIFEXITED(*stop.status) && WEXITSTATUS(*stop.status) == 0) << "wait status " << *stop.status;
    EXPECT_TRUE(stop.stopped) << "no \"Stopped.\"";
    EXPECT_LT(stop.ended, std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(stop.ended).count() << " ms";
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

// What the window in front is named by while the accessibility bus comes
// late, while the reader fails, and while applications hang.

// A host started before the accessibility bus (a user service at login, a
// headless session): its start's line says the bus is missing; once the
// bus runs, the window of an application started after it is named in
// front, and the Windows line says once that those already running are
// named once they start again.
TEST(GnomeWaylandHostBeforeTheAccessibilityBus, AWindowOfAnApplicationStartedAfterTheBusIsNamedInFront) {
  auto session = GnomeWaylandSession::start();
  if (!session)
    VESK_SKIP_OR_FAIL_XVFB(session.error());
  vesk::testing::TemporaryDirectory home;
  auto written = (*session)->writeWindowLogEntry(home / "data" / "applications", home / "launched-window-log.txt");
  if (!written)
    GTEST_SKIP() << written.error();
  auto environment = (*session)->displayVariables();
  environment.insert(environment.end(), {"XDG_DATA_HOME=" + (home / "data").string(),
                                         "XDG_DATA_DIRS=" + (home / "system").string(),
                                         "GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas"});
  LinuxDesktopHost host(home.path(), {.sessionBusAddress = (*session)->bus().address(),
                                      .environment = environment,
                                      .recordErrors = true});
  const std::string windows = "EWMH through XWayland on " + (*session)->xDisplay() +
                              ", X windows alone: GNOME on Wayland does not tell other programs about its windows; "
                              "the Wayland window in front ";
  EXPECT_EQ(host.waitForLine("Windows: "), windows + "is not named: the accessibility bus is not running");
  ASSERT_TRUE(host.pair("phone-L", "L Phone"));

  auto bus = (*session)->startAccessibilityBus();
  if (!bus)
    VESK_SKIP_OR_FAIL_XVFB(bus.error());
  auto windowLog = (*session)->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  EXPECT_TRUE(testing::waitForPayload<Payload::ClientState>(host.device(), 0, [&](const auto &state) {
    return state.clientID == domain::ClientID::mac() &&
           phaseOf(state, windowLogEntry) == domain::ClientResourcePhase::active;
  }));
  const std::string named = windows + "named through the accessibility bus, where its application publishes "
                                      "accessibility; applications that were running before the accessibility bus "
                                      "started are named once they start again";
  // A machine loaded past the reader's own 2 s bound fails the first
  // readings on the new bus: that failure is said, and the line then comes
  // back as such. Without a failure said, the line is the bus's coming.
  const std::string line = host.waitForLine("Windows: ", 2);
  auto failureSaid = [](const std::vector<std::string> &errors) {
    return std::any_of(errors.begin(), errors.end(), [](const std::string &error) {
      return error.starts_with("The Wayland window in front cannot be named: ");
    });
  };
  if (line.ends_with(" (back)")) {
    EXPECT_EQ(line, named + " (back)");
    EXPECT_TRUE(host.errorLines.waitFor(failureSaid))
        << "back after no failure said: " << ::testing::PrintToString(host.errorLines.values());
  } else {
    EXPECT_EQ(line, named);
    EXPECT_FALSE(failureSaid(host.errorLines.values()))
        << "a failure said, and no return: " << ::testing::PrintToString(host.errorLines.values());
  }
  EXPECT_TRUE(host.quit());
}

// The host's front-window programs, as they run.
std::vector<pid_t> frontWindowPrograms(pid_t host) {
  std::vector<pid_t> found;
  for (pid_t pid : testing::descendantsOf(host)) {
    auto command = testing::readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (command && std::string(command->c_str()).ends_with("/vesk-nimbo-front-window"))
      found.push_back(pid);
  }
  return found;
}

// The front-window program killed while the bus runs, and again each time
// it starts (as a hang ends it at its bound): the Windows line says why
// once, a dictation that cannot tell its window is refused rather than
// pasted wherever the focus is at its end, and the line's return is said
// with "(back)".
TEST_F(GnomeWaylandAccessibleHost, AReaderKilledWhileTheBusRunsIsSaidAndDictationRefusesToGuess) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  useWhisperStandIn(home);
  auto withErrors = fixtures();
  withErrors.recordErrors = true;
  LinuxDesktopHost host(home.path(), withErrors);
  const std::string named = "EWMH through XWayland on " + session_->xDisplay() +
                            ", X windows alone: GNOME on Wayland does not tell other programs about its windows; "
                            "the Wayland window in front named through the accessibility bus, where its application "
                            "publishes accessibility";
  EXPECT_EQ(host.waitForLine("Windows: "), named);
  ASSERT_TRUE(host.pair("phone-K", "K Phone"));
  ASSERT_TRUE(testing::waitForPayload<Payload::ClientState>(host.device(), 0, [&](const auto &state) {
    return state.clientID == domain::ClientID::mac() &&
           phaseOf(state, windowLogEntry) == domain::ClientResourcePhase::active;
  }));

  std::atomic<bool> killing{true};
  std::thread killer([&] {
    while (killing) {
      for (pid_t program : frontWindowPrograms(host.pid()))
        ::kill(program, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_TRUE(host.errorLines.waitForValue("The Wayland window in front cannot be named: the front-window program ended"));
  EXPECT_EQ(dictate(host.device(), domain::DictationActionStartFromController{domain::ClientID::mac()}).substr(0, 12),
            "unavailable:");
  killing = false;
  killer.join();

  EXPECT_EQ(host.waitForLine("Windows: ", 2), named + " (back)");
  EXPECT_EQ(dictate(host.device(), domain::DictationActionStartFromController{domain::ClientID::mac()}),
            "ok: Listening in Window Log");
  EXPECT_TRUE(host.quit());
  const auto journal = testing::hostJournalText(home.path());
  EXPECT_EQ(timesIn(journal, "desktop.frontWindow.failed"), 1u) << journal;
}

// Accessible applications stopped (SIGSTOP, as a hung application is):
// a program started again (its end killed it, as a bound or a crash does)
// walks them all at once within the reading's bound and names the window
// in front at its first reading; with the application in front stopped
// too, what its window said holds, and it is still named. A reader that
// never heard it (a host started with it frozen) cannot tell which window
// is in front, naming it as one that may be, until its silence reaches
// its bound: then no window is named. (The program kept what it had heard
// itself: started again, it answered no window while the application in
// front was stopped.)
//
// The program's own bounds are real time (a call to an application, its
// walk); the reader's bound and the silence's are the main executor's,
// which the test moves.
TEST_F(GnomeWaylandAccessibleHost, StoppedApplicationsDoNotBlindTheFrontWindowProgram) {
  auto made = session_->frontWindowReaderOptions();
  ASSERT_TRUE(made) << made.error();
  core::ManualExecutor main;
  auto options = std::move(*made);
  options.callBound = std::chrono::milliseconds(100);
  options.readBound = std::chrono::milliseconds(700);
  options.firstRetryDelay = std::chrono::milliseconds(100);
  auto reader = std::make_unique<platform::AtspiFrontWindowReader>(main, options);
  auto readNow = [&]() -> std::optional<platform::FrontWindowRead> {
    std::optional<platform::FrontWindowRead> answered;
    reader->read([&](const platform::FrontWindowRead &read) { answered = read; });
    eventually([&] {
      main.runUntilIdle();
      return answered.has_value();
    });
    return answered;
  };
  auto names = [](const std::optional<platform::FrontWindowRead> &read, pid_t process) {
    return read && *read && read->value() && read->value()->processIdentifier == process;
  };
  auto said = [](const std::optional<platform::FrontWindowRead> &read) -> std::string {
    if (!read)
      return "no answer";
    if (!*read)
      return std::string(read->error().kind == platform::FrontWindowUnread::Kind::unanswered ? "cannot be told: "
                                                                                             : "not read: ") +
             read->error().why;
    return read->value() ? read->value()->applicationName + " of process " +
                               std::to_string(read->value()->processIdentifier)
                         : "no window";
  };
  // Reads until a reading names `process` in front (its window's word may
  // come a moment after the test saw it active); what each reading before
  // it said.
  std::vector<std::string> before;
  auto readUntilNamed = [&](pid_t process) {
    before.clear();
    return eventually([&] {
      auto read = readNow();
      if (names(read, process))
        return true;
      before.push_back(said(read));
      return false;
    });
  };
  // The program runs before the applications come, as the host's does.
  auto ready = readNow();
  ASSERT_TRUE(ready && *ready) << said(ready);

  constexpr int stoppedCount = 8;
  std::vector<std::unique_ptr<SessionProgram>> stopped;
  for (int index = 0; index < stoppedCount; ++index) {
    auto entry = session_->startTextEntry();
    if (!entry)
      VESK_SKIP_OR_FAIL_XVFB(entry.error());
    stopped.push_back(std::move(*entry));
  }
  ASSERT_TRUE(readUntilNamed(stopped.back()->pid())) << ::testing::PrintToString(before);
  struct Resumed {
    std::vector<std::unique_ptr<SessionProgram>> &programs;
    pid_t front = 0;
    ~Resumed() {
      for (auto &program : programs)
        ::kill(program->pid(), SIGCONT);
      if (front)
        ::kill(front, SIGCONT);
    }
  } resumed{stopped};
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  const pid_t front = (*windowLog)->pid();
  ASSERT_TRUE(readUntilNamed(front)) << ::testing::PrintToString(before);
  for (auto &program : stopped)
    ::kill(program->pid(), SIGSTOP);

  // The program ends between readings: the next reading starts another,
  // whose walk meets the stopped ones all at once and names the window in
  // front at once.
  auto restart = [&] {
    const pid_t program = reader->programProcess();
    ASSERT_GT(program, 0);
    ::kill(program, SIGKILL);
    EXPECT_TRUE(eventually([&] {
      main.runUntilIdle();
      return reader->programProcess() != program;
    }));
  };
  restart();
  auto first = readNow();
  EXPECT_TRUE(names(first, front)) << said(first);

  // The application in front stopped too, and the program ended again.
  ::kill(front, SIGSTOP);
  resumed.front = front;
  restart();
  first = readNow();
  EXPECT_TRUE(names(first, front)) << "what its window said was lost: " << said(first);

  // A reader that never heard it.
  reader = std::make_unique<platform::AtspiFrontWindowReader>(main, options);
  first = readNow();
  ASSERT_TRUE(first && !*first) << said(first);
  EXPECT_EQ(first->error().kind, platform::FrontWindowUnread::Kind::unanswered);
  EXPECT_NE(first->error().why.find("python3"), std::string::npos) << first->error().why;
  EXPECT_TRUE(first->error().why.ends_with("may be in front")) << first->error().why;
  main.advance(platform::FrontWindowRule::silenceBound);
  auto after = readNow();
  ASSERT_TRUE(after && *after) << said(after);
  EXPECT_EQ(after->value(), std::nullopt);
  // It answers again: a walk a moment later (readings past its bound ask
  // the silent ones again, at most once a second, without waiting) hears
  // its window active.
  ::kill(front, SIGCONT);
  EXPECT_TRUE(eventually([&] {
    main.advance(std::chrono::seconds(1));
    return names(readNow(), front);
  }));
}

// The one call an application's main loop must answer, through the real
// program on the real bus: the entry in front answers with its window's
// states (active and showing) and for itself; stopped, it answers nothing
// within the bound (its bus library's thread stops with it); gone, the
// bus refuses the call, which is told apart from silence.
TEST_F(GnomeWaylandAccessibleHost, AnAskIsAnsweredByTheApplicationsMainLoopAlone) {
  auto made = session_->frontWindowReaderOptions();
  ASSERT_TRUE(made) << made.error();
  core::ManualExecutor main;
  auto options = std::move(*made);
  platform::AtspiFrontWindowReader reader(main, options);
  auto entry = session_->startTextEntry();
  if (!entry)
    VESK_SKIP_OR_FAIL_XVFB(entry.error());
  const pid_t pid = (*entry)->pid();
  std::optional<platform::FrontWindow> front;
  ASSERT_TRUE(eventually([&] {
    std::optional<platform::FrontWindowRead> answered;
    reader.read([&](const platform::FrontWindowRead &read) { answered = read; });
    eventually([&] {
      main.runUntilIdle();
      return answered.has_value();
    });
    if (answered && *answered && answered->value() && answered->value()->processIdentifier == pid)
      front = answered->value();
    return front.has_value();
  }));
  auto ask = [&](const platform::FrontWindowAsk &asked) {
    std::optional<platform::FrontWindowAnswer> answer;
    reader.ask(asked, [&](const platform::FrontWindowAnswer &answered) { answer = answered; });
    // The program's own bound is real time; the host's, the manual clock's,
    // is let pass only once the program had time to tell.
    eventually([&] {
      main.runUntilIdle();
      return answer.has_value();
    });
    return answer.value_or(platform::FrontWindowAnswer{});
  };
  const auto bound = platform::front_window_ask_bounds::pasteRead;
  auto answer = ask(platform::FrontWindowAsk::aboutWindow(front->window, front->bus, bound));
  EXPECT_EQ(answer.kind, platform::FrontWindowAnswer::Kind::answered) << answer.why;
  EXPECT_TRUE(answer.has(platform::AccessibleState::active));
  EXPECT_TRUE(answer.has(platform::AccessibleState::showing));
  answer = ask(platform::FrontWindowAsk::aboutApplication(front->window, front->bus, bound));
  EXPECT_EQ(answer.kind, platform::FrontWindowAnswer::Kind::answered) << answer.why;

  ::kill(pid, SIGSTOP);
  answer = ask(platform::FrontWindowAsk::aboutWindow(front->window, front->bus, bound));
  ::kill(pid, SIGCONT);
  EXPECT_EQ(answer.kind, platform::FrontWindowAnswer::Kind::silent) << answer.why;

  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !(*entry)->running(); }));
  answer = ask(platform::FrontWindowAsk::aboutWindow(front->window, front->bus, bound));
  EXPECT_EQ(answer.kind, platform::FrontWindowAnswer::Kind::refused);
  EXPECT_TRUE(answer.why.starts_with("org.freedesktop.DBus.Error.")) << answer.why;
}

// Ten accessible applications each busy enough to answer a call only
// after about 200 ms, and a responsive window brought forward: the reader
// names it within two readings of being told of it (its window's own word,
// or a walk that found it active), never refusing meanwhile, whatever the
// others cost. The readings are counted from the reader's telling its
// observers, not from the window's own log line, which its word on the
// accessibility bus may trail: readings answered from what was said take
// no time, so two of them may both come before the word. (A walk that
// asked the applications one after another, 0.25 s each, did not name it
// in 25 readings over 40 s with fifty of them, and refused for about 3.4 s
// with ten.)
TEST_F(GnomeWaylandAccessibleHost, SlowApplicationsElsewhereDoNotHideTheWindowBroughtForward) {
  auto made = session_->frontWindowReaderOptions();
  ASSERT_TRUE(made) << made.error();
  core::ManualExecutor main;
  auto options = std::move(*made);
  platform::AtspiFrontWindowReader reader(main, options);
  // Everything the reader does on the main executor runs within a reading
  // here, so what it tells comes within the reading counted.
  std::size_t readings = 0;
  auto readNow = [&]() -> std::optional<platform::FrontWindowRead> {
    ++readings;
    std::optional<platform::FrontWindowRead> answered;
    reader.read([&](const platform::FrontWindowRead &read) { answered = read; });
    eventually([&] {
      main.runUntilIdle();
      return answered.has_value();
    });
    return answered;
  };
  auto ready = readNow();
  ASSERT_TRUE(ready && *ready);
  std::vector<std::unique_ptr<SessionProgram>> slow;
  for (int index = 0; index < 10; ++index) {
    auto entry = session_->startTextEntry(std::chrono::milliseconds(200));
    if (!entry)
      VESK_SKIP_OR_FAIL_XVFB(entry.error());
    slow.push_back(std::move(*entry));
  }
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  const pid_t front = (*windowLog)->pid();
  std::optional<std::size_t> toldAt;
  auto told = reader.observe([&](const std::optional<platform::FrontWindow> &window) {
    if (window && window->processIdentifier == front && !toldAt)
      toldAt = readings;
  });
  ASSERT_TRUE((*windowLog)->waitForLine([](const std::string &line) { return line == "active window 1 true"; }));
  const std::size_t shown = readings;
  std::vector<std::string> read;
  std::size_t namedAt = 0;
  EXPECT_TRUE(eventually([&] {
    auto reading = readNow();
    if (reading && *reading && reading->value() && reading->value()->processIdentifier == front) {
      namedAt = readings;
      return true;
    }
    read.push_back(reading && *reading ? (reading->value() ? reading->value()->applicationName : "no window")
                                       : reading ? "refused: " + reading->error().why : "no answer");
    return false;
  })) << ::testing::PrintToString(read);
  EXPECT_EQ(std::count_if(read.begin(), read.end(), [](const std::string &said) { return said.starts_with("refused"); }),
            0)
      << ::testing::PrintToString(read);
  ASSERT_TRUE(toldAt) << "named by a reading, never told";
  // The reading it was told in, or the next.
  EXPECT_LE(namedAt, *toldAt + 1) << "told at reading " << *toldAt - shown << ", named at reading " << namedAt - shown
                                  << ": " << ::testing::PrintToString(read);
}

// The GTK window dictated into is busy for a second and a half just as the
// dictation is finished (its main loop held, as an editor saving holds
// it): the reading at the paste cannot tell the window in front while it
// does not answer, and is made again until it does; then the entry gets
// the words, once, and the answer says so. (The words were once thrown
// away at once: not in the window, not on the clipboard, nothing to send.)
// A machine loaded enough that the window is told in front, or reads, only
// past the host's 3 s keeps the words instead, said on the host's output:
// "send" then pastes them, or their late read already did; either way the
// entry gets them once.
TEST_F(GnomeWaylandAccessibleHost, DictationIntoAnEntryBusyAtTheFinishArrivesOnceItAnswers) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  useWhisperStandIn(home);
  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-W", "W Phone"));
  EXPECT_EQ(dictate(host.device(), domain::DictationActionStartFromController{domain::ClientID::mac()}),
            "ok: Listening in Window Log");

  ::kill(log.pid(), SIGSTOP);
  std::thread resume([pid = log.pid()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(pid, SIGCONT);
  });
  const auto finished =
      dictate(host.device(), domain::DictationActionFinishFromController{testing::uploadedSilence(8000), "wav"});
  resume.join();
  if (finished != "ok: Text inserted in Window Log") {
    EXPECT_EQ(finished, "insertionUnverified: finish (controller mic): insertionUnverified");
    EXPECT_EQ(host.waitForLine("Window Log did not read "),
              "the dictated text within 3 s; it is left on the clipboard and kept to send again");
    const auto sent = dictate(host.device(), domain::DictationActionSendPending{});
    EXPECT_TRUE(sent == "ok: Text inserted in Window Log" || sent == "noPendingTranscript: send: noPendingTranscript")
        << sent;
  }
  EXPECT_TRUE(log.waitForLine([](const std::string &line) { return line == "text window 1 add a test"; }))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(host.quit());
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &line) { return line.starts_with("text "); }),
            1)
      << ::testing::PrintToString(lines);
  addTheJournalIfFailed();
}

// The entry stopped as a busy application is, on a clipboard the user had
// copied to: its key waits in the compositor for it, and whatever is done
// meanwhile it gets the words once, never the user's copy. A read of the
// clipboard by another client while it is stopped is not its paste (the
// entry's application does not answer): no "Text inserted" before it
// reads. A send while it is stopped posts nothing, and answers once it
// woke and read; a cancel leaves the words for its key. The user's copy
// comes back after each.
TEST_F(GnomeWaylandAccessibleHost, AStoppedEntryGetsTheWordsOnceWhateverIsDoneMeanwhile) {
  auto windowLog = session_->startWindowLog();
  if (!windowLog)
    VESK_SKIP_OR_FAIL_XVFB(windowLog.error());
  auto &log = **windowLog;
  useWhisperStandIn(home);
  std::shared_ptr<platform::XcbConnection> x;
  std::unique_ptr<platform::X11Pasteboard> users;
  {
    vesk::testing::ScopedEnvironmentVariable authority("XAUTHORITY", session_->xauthority().string());
    auto connection = platform::XcbConnection::open(session_->xDisplay());
    ASSERT_TRUE(connection) << connection.error();
    x = *connection;
    auto pasteboard = platform::X11Pasteboard::start(x);
    ASSERT_TRUE(pasteboard) << pasteboard.error();
    users = std::move(*pasteboard);
  }
  users->clearContents();
  ASSERT_TRUE(users->setString("the user's copy", platform::plainTextPasteboardType));
  auto clipboardHolds = [&](const std::string &text) {
    return eventually([&] {
      auto bytes = users->itemCount() ? users->data(0, platform::plainTextPasteboardType) : std::nullopt;
      return bytes && bytes->view() == text;
    });
  };
  // The entry's text as it logged it last.
  auto entryText = [&] {
    std::string text;
    for (const auto &line : log.lines())
      if (line.starts_with("text window 1 "))
        text = line.substr(14);
    return text;
  };
  auto entryHolds = [&](int times) {
    std::string words;
    for (int time = 0; time < times; ++time)
      words += "add a test";
    return eventually([&] { return entryText() == words; });
  };
  struct Woken {
    pid_t pid;
    ~Woken() { ::kill(pid, SIGCONT); }
  } woken{log.pid()};

  LinuxDesktopHost host(home.path(), fixtures());
  ASSERT_TRUE(host.pair("phone-O", "O Phone"));
  auto &device = host.device();
  const auto start = domain::DictationActionStartFromController{domain::ClientID::mac()};
  const auto finish = domain::DictationActionFinishFromController{testing::uploadedSilence(8000), "wav"};

  // Another client reads the clipboard again and again while the entry is
  // stopped, until the finish is answered.
  EXPECT_EQ(dictate(device, start), "ok: Listening in Window Log");
  ::kill(log.pid(), SIGSTOP);
  std::atomic<bool> answered = false;
  std::thread reading([&] {
    vesk::testing::ScopedEnvironmentVariable authority("XAUTHORITY", session_->xauthority().string());
    while (!answered) {
      if (auto connection = platform::XcbConnection::open(session_->xDisplay()))
        if (auto reader = platform::X11Pasteboard::start(*connection))
          (void)(*reader)->itemCount();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto finished = dictate(device, finish);
  answered = true;
  reading.join();
  EXPECT_EQ(finished, "insertionUnverified: finish (controller mic): insertionUnverified");
  ::kill(log.pid(), SIGCONT);
  EXPECT_TRUE(entryHolds(1)) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(clipboardHolds("the user's copy"));

  // A send while it is stopped posts nothing; one it wakes during answers
  // once it read.
  EXPECT_EQ(dictate(device, start), "ok: Listening in Window Log");
  ::kill(log.pid(), SIGSTOP);
  EXPECT_EQ(dictate(device, finish), "insertionUnverified: finish (controller mic): insertionUnverified");
  EXPECT_EQ(dictate(device, domain::DictationActionSendPending{}), "insertionUnverified: send: insertionUnverified");
  std::thread waking([pid = log.pid()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ::kill(pid, SIGCONT);
  });
  EXPECT_EQ(dictate(device, domain::DictationActionSendPending{}), "ok: Text inserted in Window Log");
  waking.join();
  EXPECT_TRUE(entryHolds(2)) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(clipboardHolds("the user's copy"));

  // A cancel while it is stopped leaves the words for its key. (Silent
  // for more than 5 s, its window was taken as one that nothing names: a
  // reading asks it again, and one after names it.)
  EXPECT_TRUE(eventually([&] {
    if (dictate(device, start) == "ok: Listening in Window Log")
      return true;
    (void)dictate(device, domain::DictationActionCancel{});
    return false;
  }));
  ::kill(log.pid(), SIGSTOP);
  EXPECT_EQ(dictate(device, finish), "insertionUnverified: finish (controller mic): insertionUnverified");
  EXPECT_EQ(dictate(device, domain::DictationActionCancel{}), "ok: Dictation cancelled");
  ::kill(log.pid(), SIGCONT);
  EXPECT_TRUE(entryHolds(3)) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(clipboardHolds("the user's copy"));
  EXPECT_TRUE(host.quit());
  for (const auto &line : log.lines()) {
    EXPECT_EQ(line.find("the user's copy"), std::string::npos) << line;
  }
  addTheJournalIfFailed();
}

} // namespace vesk::host::gnome_wayland_host_tests

// The Mac controls as the program wires them (the assembly, in the test's
// own process), each pressed once on every kind of desktop the host runs
// on: the simulated one, trusted and not, and this computer's on private
// fixtures (no display; a display whose server has no XTest; a display,
// buses with logind, a screensaver and a player, a sound server and a
// backlight, on an X11 session, on a Wayland one without GNOME's
// remote-desktop service and on one with it). What each desktop says at start, what the Mac page and the
// published state show unavailable, and what each control answers are
// one transcript per desktop, compared whole (the Mac page's rows among
// them): a failure names the first line that differs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VESK_Nimbo_Helper/app/HostAssembly.h"
#include "VESK_Nimbo_Helper/testing/HostTestSupport.h"
#include "VESK_Nimbo_Helper/window/ClientPage.h"
#include "VESK_Nimbo_Helper/window/HostWindowSnapshot.h"
#include "automation/testing/PumpedExecutor.h"
#include "core/EnumNames.h"
#include "platform/desktop/Desktop.h"
#include "platform/settings/MemoryUserDefaults.h"
#include "platform/simulated/SimulatedDesktop.h"
#include "platform/simulated/SimulatedSystemLog.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/TestLinuxDesktop.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/SameLines.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::mac_controls_on_desktops_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using domain::ClientInteraction;
using domain::ClientInteractionType;

// Builds a dial turn by a signed number of steps, leaving every other field at its default. The
// press list uses it for brightness (2 steps) and volume (1 step), the two controls there that
// need an amount as well as a press.
ClientInteraction dial(std::int64_t delta) {
  ClientInteraction turn;
  turn.type = ClientInteractionType::dial;
  turn.delta = delta;
  return turn;
}

// Builds the choice of one option. Option identifiers are text even where they look like numbers:
// choosing("900") is answered with "Keep Awake: 15 min", so the text is read as 900 seconds, 900 /
// 60 = 15. The argument is taken by value and moved, so a literal is turned into a string only
// once.
ClientInteraction choosing(std::string option) {
  ClientInteraction select;
  select.type = ClientInteractionType::select;
  select.optionID = std::move(option);
  return select;
}

// Every Mac control that reaches a desktop service, in the order pressed.
struct Press {
  // Used twice by transcript(): as the identifier handed to performMacBehavior and as the start of
  // the answer's line. A changed identifier therefore has to be changed in the expected lists too.
  std::string behaviorID;
  // An entry that gives only an identifier is a plain activation. The dials and choices name their
  // interaction explicitly.
  ClientInteraction interaction = ClientInteraction::activate();
};
// The list is built on the first call and then shared by every transcript, so all desktops get the
// same presses in the same order. Adding, removing or moving an entry changes the answers expected
// in seven lists: two for the simulated desktop, one without a display, one without XTest and
// three for the sessions with every service.
const std::vector<Press> &presses() {
  // The order carries meaning, because presses act on one running desktop and leave their effects
  // behind. On the trusted simulated desktop Return is answered with "Return sent to Mission
  // Control", and Mission Control was pressed four entries earlier. Putting Return before it can
  // change that line.
  static const std::vector<Press> all = {
      {"mac.lockScreen"},
      {"mac.sleepDisplay"},
      {"mac.screenshot"},
      {"mac.showDesktop"},
      {"mac.missionControl"},
      {"mac.spotlight"},
      {"mac.escape"},
      {"mac.siri"},
      {"mac.return"},
      {"mac.media.previous"},
      {"mac.media.playPause"},
      {"mac.media.next"},
      {"mac.displayBrightness", dial(2)},
      {"mac.systemVolume", dial(1)},
      {"mac.systemMute"},
      {"mac.keepAwake", choosing("900")},
      {"mac.joystick", choosing("pointerClick")},
  };
  return all;
}

// The listener the server is given: nothing listens.
class NoListener final : public HostNetworkListener {
public:
  // Nothing was ever opened, so there is nothing to stop.
  void cancel() override {}
  // No port is bound, and 0 is the number that stands for none.
  std::uint16_t port() const override { return 0; }
};

// GoogleTest builds a new fixture for each test, so the folders, settings, keys and executors
// start fresh there. A test that loops over several desktops keeps one fixture for all of them:
// what an earlier round stored in the settings or under the home folder is still there in the
// next. Each test opens its desktop and compares transcript() with its own list.
class MacControlsOnDesktopsTest : public ::testing::Test {
protected:
  // What the desktop and the Mac controls on it say, with `names` replaced
  // by their placeholders: each start line, the Mac page's unavailable
  // controls with their sentences, the controls the state publishes
  // unavailable, and each press's answer.
  std::vector<std::string> transcript(platform::Desktop &desktop,
                                      const std::vector<std::pair<std::string, std::string>> &names = {}) {
    // Lines are gathered with the real display name and sound address in them and cleaned in one
    // pass at the end. Their order is fixed: start lines, page rows, the one published line, then
    // one line for each press. The expected lists have to follow it.
    std::vector<std::string> lines;
    // Read before the assembly exists, so these lines tell how the desktop stood when the caller
    // handed it over. Services that come up a moment after opening have to be waited for by the
    // caller, as the test with every service does.
    for (const auto &status : desktop.serviceStatus())
      lines.push_back("start " + status.line());
    // Held by pointer so that it can be destroyed in the middle of this function, while the
    // desktop and the executors are still there to run what its end leaves behind.
    auto assembly = std::make_unique<HostAssembly>(environment(desktop));
    // The installed adapters' listing, which the assembly starts, works on
    // the store: it runs while the store is there.
    drain();
    // This reference points into the assembly and is good only until the reset below. Anything
    // more to be read from the adapter belongs before that.
    auto &mac = *assembly->macAdapter();
    // The page rows and the published list are both read after this refresh and before the first
    // press, so the two can be compared with each other: neither shows the effect of a press.
    mac.refreshMacState(true);
    // The Mac page's rows, as the window reads them from the server.
    for (const auto &row : window::macUnavailableControlRows(window::HostWindowSnapshot::read(*assembly->server(), 1)))
      lines.push_back("page " + row.value);
    // The line is written even when no control is unavailable. The simulated desktops expect
    // exactly this text with nothing after the colon, which tells an empty list from one that was
    // not made.
    std::string published = "published unavailable:";
    // The identifiers come in the order of the state's own container, not in the order pressed:
    // the expected lines are alphabetical, with mac.displayBrightness first although it is pressed
    // thirteenth. Should the snapshot be returned by value, binding the loop to its data member
    // keeps the whole snapshot alive until the loop ends.
    for (const auto &[behavior, state] : mac.macClientSnapshot().behaviorStates)
      if (!state.isAvailable)
        published += " " + behavior;
    lines.push_back(published);
    // The presses run strictly one after another: the next starts only when this one has answered
    // or the wait for it has run out. That keeps the lines in a fixed order and lets a later
    // answer depend on an earlier press.
    for (const auto &press : presses()) {
      // Empty until the callback runs, so a press without an answer can be told from one that
      // failed. It is new for each press, so an earlier answer cannot be taken for this one.
      std::optional<domain::ClientActionResult> answer;
      mac.performMacBehavior(press.behaviorID, press.interaction, core::Uuid::random(),
                             [&answer](const domain::ClientActionResult &result) { answer = result; });
      // Siri answers after its hold, on the main executor's clock.
      const bool answered = main.pumpUntil([&] {
        // The clock moves only while the answer is missing, 100 ms on each check, so a control
        // that answers at once costs no simulated time. A timer of 250 ms, for example, would fire
        // on the third check, at 300 ms. Without this step an answer that waits for a timer on
        // this clock would never come, however long the pump ran.
        if (!answer)
          main.advance(100ms);
        // Looked at again after the clock has moved, because that step may itself have delivered
        // the answer. The pump then ends on this check instead of needing another.
        return answer.has_value();
      });
      // A missing answer becomes a line of its own and the remaining controls are still pressed.
      // No expected list contains such a line, so the comparison fails and names the control.
      // Skipping the rest of the loop body is necessary, since it reads the answer's fields.
      if (!answered) {
        lines.push_back(press.behaviorID + ": no answer");
        continue;
      }
      // A finished line reads, for example, mac.sleepDisplay: failed internalFailure "Display
      // sleep is not available: no display". The kind of failure stands between the outcome and
      // the quoted sentence.
      std::string line = press.behaviorID + (answer->success ? ": done" : ": failed");
      // Written only when the result carries a kind of failure, so the lines of successful presses
      // go straight from "done" to the quoted sentence.
      if (answer->failure)
        line += " " + std::string(core::enumName(*answer->failure));
      // A result without a sentence gives a pair of empty quotes, so every answer keeps the same
      // shape and a sentence that has gone missing shows up in the comparison.
      line += " \"" + answer->detail.value_or("") + "\"";
      lines.push_back(line);
    }
    // Work the presses left on the executors runs now, while the assembly it may refer to still
    // exists.
    drain();
    // The assembly goes before the desktop it was given, which belongs to the caller. The drain
    // after it runs whatever its destruction queued. Tests that loop use the same executors again,
    // so tasks left here would run in the middle of the next desktop's transcript.
    assembly.reset();
    drain();
    // Puts placeholders in place of the names that differ from run to run. With the name ":7",
    // "X11 RandR on :7" becomes "X11 RandR on {display}". The search goes on from where the
    // placeholder was put, so a placeholder must not contain the name it replaces, or the loop
    // would not end. An empty name is skipped for the same reason: it would be found again at the
    // same place each time.
    for (auto &line : lines)
      for (const auto &[name, placeholder] : names)
        for (auto at = line.find(name); !name.empty() && at != std::string::npos; at = line.find(name, at))
          line.replace(at, name.size(), placeholder);
    return lines;
  }

  // Makes what the assembly is built from, anew for each transcript but always out of this
  // fixture's executors, settings, keys and folders. Only the desktop differs from call to call.
  HostAssemblyEnvironment environment(platform::Desktop &desktop) {
    // Designated initializers have to follow the order in which the structure declares its fields,
    // so a new one goes in its declared place and not at the end. The journal shares the main
    // executor, while the cursor, adapter store and key work share the second one, which
    // transcript() runs only through drain().
    HostAssemblyEnvironment made{
        .main = main,
        .desktop = desktop,
        .defaults = defaults,
        .keys = keys.keys,
        .bundle = platform::BundleInfo(),
        .resourceFolder = home / "resources",
        .home = home.path(),
        .dataFolder = home / "data",
        .makeListener = [](const ListenerRequest &, ListenerCallbacks)
            -> core::Expected<std::unique_ptr<HostNetworkListener>, HostListenerError> {
          // Reports success every time and ignores the callbacks, so the server is given a
          // listener and never hears of a connection. The pointer is converted to the base type
          // here, so that the returned Expected is made from exactly the type it holds.
          return std::unique_ptr<HostNetworkListener>(std::make_unique<NoListener>());
        },
        .journalQueue = main,
        .cursorQueue = queues,
        .adapterStoreQueue = queues,
        .keyQueue = queues,
        .systemLog = std::make_shared<platform::SimulatedSystemLog>(),
    };
    // The assembly tells the time by the main executor's manual clock, the one transcript() moves
    // while it waits for an answer. Times and timers therefore advance together, and not with the
    // computer's own clock.
    made.clock = main.manual.clock().wallClock();
    // The journal stays inside the temporary home folder, so it goes away with the test and does
    // not touch a real one.
    made.journalFile = home / "journal" / "host.jsonl";
    return made;
  }

  // Runs both executors until neither has anything left. One round is not enough, because a task
  // on one may post to the other: if a task on the second posts one to main, the first round may
  // count 2, and only a round that counts 0 + 0 ends the loop. Which of the two runs first in a
  // round makes no difference to the end. The clock is not advanced here.
  void drain() {
    while (queues.runUntilIdle() + main.manual.runUntilIdle() > 0) {
    }
  }

  // What a line of the full Linux desktop names that is the fixtures': the
  // display, the sound server.
  static std::vector<std::pair<std::string, std::string>>
  fixtureNames(const platform::testing::XvfbDisplay *display, const platform::testing::PulseAudioServer *sound) {
    // The order matters to transcript(), which replaces the names one after another. The sound
    // server's address comes first, so it is replaced whole before the display's name is looked
    // for. The other way round, a display name that also occurred inside the address would be
    // replaced there first and the address would no longer be found.
    std::vector<std::pair<std::string, std::string>> names;
    // Either pointer may be null, which leaves that placeholder out. The test without a display
    // passes null for the display.
    if (sound)
      names.emplace_back(sound->address(), "{sound}");
    if (display)
      names.emplace_back(display->displayName(), "{display}");
    return names;
  }

  // This computer's desktop on the test's services, reading no desktop
  // entries but the test's: none. (The fixtures started before read the
  // machine's folders, where the window manager finds its theme.)
  platform::testing::TestLinuxDesktop openLinuxDesktop(platform::testing::TestLinuxDesktopOptions options = {}) {
    // The variable is changed only while the desktop is being opened and is put back on return.
    // The folder it names is not created by the fixture, so a search there finds no desktop
    // entries, whatever is installed on the computer running the tests.
    vesk::testing::ScopedEnvironmentVariable dataFolders{"XDG_DATA_DIRS", (home / "none").string()};
    // The desktop works on the fixture's main executor, so what it learns after opening arrives
    // only while that executor is pumped.
    return platform::testing::TestLinuxDesktop::open(main, std::move(options));
  }

  // Has to stay the first member. The variables below are built from its path, and members are
  // destroyed in reverse order, so the environment is put back before the folder is removed.
  vesk::testing::TemporaryDirectory home;
  // This variable and the three after it lead the usual ways of finding the user's folders into
  // the temporary one. Setting HOME alone would not do: a value for one of the others, inherited
  // from the shell that runs the tests, would still point at the real folders.
  vesk::testing::ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
  // The same folder that environment() hands over as the data folder, so code that asks the
  // environment and code that is told the path agree.
  vesk::testing::ScopedEnvironmentVariable dataVariable{"XDG_DATA_HOME", (home / "data").string()};
  vesk::testing::ScopedEnvironmentVariable configVariable{"XDG_CONFIG_HOME", (home / "config").string()};
  vesk::testing::ScopedEnvironmentVariable codexVariable{"CODEX_HOME", (home / ".codex").string()};
  // An X11 session, whatever session runs the tests.
  vesk::testing::ScopedEnvironmentVariable sessionType{"XDG_SESSION_TYPE", "x11"};
  // Replaces whatever the shell running the tests has set. It holds for every test here: the test
  // that goes through the sessions changes only XDG_SESSION_TYPE, also in its Wayland rounds.
  vesk::testing::ScopedEnvironmentVariable waylandDisplay{"WAYLAND_DISPLAY", ""};
  // Shared by the desktop and the assembly. Pumping it waits for what comes from outside, such as
  // a test server's reply, while its manual part holds the clock and the queued tasks that
  // transcript() and drain() work through.
  automation::testing::PumpedExecutor main;
  // Kept in memory, so a test neither reads nor changes the user's own settings.
  platform::MemoryUserDefaults defaults;
  testing::MemoryControllerKeys keys;
  // Separate from main, so that background work is held until drain() lets it run and does not
  // slip in between two lines of a transcript.
  core::ManualExecutor queues;
};

// The simulated desktop stands for the system the controller was made for:
// every service answers, the commands are its shortcuts and Mission
// Control its application.
TEST_F(MacControlsOnDesktopsTest, TheSimulatedDesktopTrustedAndNot) {
  // Trust is the only thing set differently between the two rounds. Each round makes its own
  // desktop, so what the trusted round did to its desktop, such as locking it or opening Mission
  // Control, is not seen by the other.
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    platform::SimulatedDesktop desktop(main);
    // Mission Control is expected to succeed in both rounds, while the controls sent as shortcuts
    // fail without trust: it is opened as an application and needs no input.
    desktop.installSystemApplications();
    desktop.setAudioDevice(platform::SimulatedAudioDevice{73, 0.5f, 0u});
    // Set before the transcript is taken, so trust stays the same from the start lines to the last
    // press.
    desktop.setAccessibilityTrusted(trusted);
    // Missing trust shows only in the answers. Both lists have the same nine start lines, no page
    // rows and an empty published line. Without trust, 14 of the 17 presses fail with
    // permissionDenied, volume and mute among them, and only display sleep, Mission Control and
    // Keep Awake still succeed, as they need no input.
    const std::vector<std::string> expected = trusted ? std::vector<std::string>{
        "start Input: simulated",
        "start Windows: simulated",
        "start Workspace: simulated",
        "start Screens: simulated",
        "start Clipboard: simulated",
        "start Display sleep: simulated",
        "start Volume: simulated",
        "start Microphones: simulated",
        "start Keep Awake: simulated",
        "published unavailable:",
        "mac.lockScreen: done \"Mac locked\"",
        "mac.sleepDisplay: done \"Display sleeping\"",
        "mac.screenshot: done \"Screenshot captured\"",
        "mac.showDesktop: done \"Desktop shown\"",
        "mac.missionControl: done \"Mission Control\"",
        "mac.spotlight: done \"Spotlight\"",
        "mac.escape: done \"Escape\"",
        "mac.siri: done \"Siri listening\"",
        "mac.return: done \"Return sent to Mission Control\"",
        "mac.media.previous: done \"Previous media\"",
        "mac.media.playPause: done \"Play/Pause\"",
        "mac.media.next: done \"Next media\"",
        "mac.displayBrightness: done \"Brightness adjusted\"",
        "mac.systemVolume: done \"Volume adjusted\"",
        "mac.systemMute: done \"Mute toggled\"",
        "mac.keepAwake: done \"Keep Awake: 15 min\"",
        "mac.joystick: done \"Clicked\"",
    } : std::vector<std::string>{
        "start Input: simulated",
        "start Windows: simulated",
        "start Workspace: simulated",
        "start Screens: simulated",
        "start Clipboard: simulated",
        "start Display sleep: simulated",
        "start Volume: simulated",
        "start Microphones: simulated",
        "start Keep Awake: simulated",
        "published unavailable:",
        "mac.lockScreen: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.sleepDisplay: done \"Display sleeping\"",
        "mac.screenshot: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.showDesktop: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.missionControl: done \"Mission Control\"",
        "mac.spotlight: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.escape: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.siri: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.return: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.media.previous: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.media.playPause: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.media.next: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.displayBrightness: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.systemVolume: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.systemMute: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
        "mac.keepAwake: done \"Keep Awake: 15 min\"",
        "mac.joystick: failed permissionDenied \"Input is not available: it needs an X11 session whose server has XTest, or GNOME's remote-desktop service on Wayland\"",
    };
    // A comparison that fails does not end the loop, so both rounds are reported, each under its
    // trace.
    EXPECT_TRUE(vesk::testing::sameLines(transcript(desktop), expected));
  }
}

// The barest case: no display, no session or system bus and no sound server. Each of the 17
// controls has to be shown unavailable on the page and in the published state, and has to answer
// its press with a reason.
TEST_F(MacControlsOnDesktopsTest, ThisComputersDesktopWithoutADisplay) {
  // The sound server's place, with no server there.
  auto sound = platform::testing::PulseAudioServer::prepare();
  // The prepared place is read further down for its address, so the test cannot go on without it.
  // The macro is given the error to report.
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  // Default options name neither a display nor buses, which is what the expected reasons say. The
  // desktop is declared after the sound fixture and so is closed before it.
  auto desktop = openLinuxDesktop();
  const std::vector<std::string> expected = {
      "start Input: unavailable (no display)",
      "start Screens: unavailable (no display)",
      "start Display sleep: unavailable (no display)",
      "start Show desktop: unavailable (no display)",
      "start Windows: unavailable (no display)",
      "start Workspace: unavailable (no display)",
      "start Applications: unavailable (no display; the entries' programs need one for their windows)",
      "start Links: unavailable (no display)",
      "start Clipboard: unavailable (no display)",
      "start Volume: unavailable (no sound server yet; looking for one)",
      "start Microphones: unavailable (no sound server yet; looking for one)",
      "start Keep Awake: unavailable (no logind (no system bus), no screensaver (no session bus))",
      "start Media keys: unavailable (no session bus)",
      "start Brightness: unavailable (no backlight that logind sets for this session)",
      "start Lock screen: unavailable (no session bus and no system bus)",
      "start Siri: unavailable (this desktop has no equivalent)",
      "start Spotlight: unavailable (this desktop has no equivalent)",
      "start Mission Control: unavailable (this desktop has no equivalent)",
      "page Return \u2014 Input is not available: no display",
      "page Siri is not available: this desktop has no equivalent",
      "page Previous \u2014 Media keys are not available: no session bus",
      "page Play/Pause \u2014 Media keys are not available: no session bus",
      "page Next \u2014 Media keys are not available: no session bus",
      "page Lock Mac \u2014 Lock screen is not available: no session bus and no system bus",
      "page Display sleep is not available: no display",
      "page Screenshot \u2014 Input is not available: no display",
      "page Show desktop is not available: no display",
      "page Mission Control is not available: this desktop has no equivalent",
      "page Spotlight is not available: this desktop has no equivalent",
      "page Escape \u2014 Input is not available: no display",
      "page Mute is not available: no sound server yet; looking for one",
      "page Volume is not available: no sound server yet; looking for one",
      "page Brightness is not available: no backlight that logind sets for this session",
      "page Keep Awake is not available: no logind (no system bus), no screensaver (no session bus)",
      "page Mac joystick \u2014 Input is not available: no display",
      "published unavailable: mac.displayBrightness mac.escape mac.joystick mac.keepAwake mac.lockScreen mac.media.next mac.media.playPause mac.media.previous mac.missionControl mac.return mac.screenshot mac.showDesktop mac.siri mac.sleepDisplay mac.spotlight mac.systemMute mac.systemVolume",
      "mac.lockScreen: failed permissionDenied \"Lock screen is not available: no session bus and no system bus\"",
      "mac.sleepDisplay: failed internalFailure \"Display sleep is not available: no display\"",
      "mac.screenshot: failed permissionDenied \"Input is not available: no display\"",
      "mac.showDesktop: failed permissionDenied \"Show desktop is not available: no display\"",
      "mac.missionControl: failed internalFailure \"Mission Control is not available: this desktop has no equivalent\"",
      "mac.spotlight: failed permissionDenied \"Spotlight is not available: this desktop has no equivalent\"",
      "mac.escape: failed permissionDenied \"Input is not available: no display\"",
      "mac.siri: failed permissionDenied \"Siri is not available: this desktop has no equivalent\"",
      "mac.return: failed permissionDenied \"Input is not available: no display\"",
      "mac.media.previous: failed permissionDenied \"Media keys are not available: no session bus\"",
      "mac.media.playPause: failed permissionDenied \"Media keys are not available: no session bus\"",
      "mac.media.next: failed permissionDenied \"Media keys are not available: no session bus\"",
      "mac.displayBrightness: failed permissionDenied \"Brightness is not available: no backlight that logind sets for this session\"",
      "mac.systemVolume: failed internalFailure \"Volume is not available: no sound server yet; looking for one\"",
      "mac.systemMute: failed internalFailure \"Mute is not available: no sound server yet; looking for one\"",
      "mac.keepAwake: failed internalFailure \"Keep Awake is not available: no logind (no system bus), no screensaver (no session bus)\"",
      "mac.joystick: failed permissionDenied \"Input is not available: no display\"",
  };
  // There is no display to name, and the expected lines do not mention the sound server's address
  // either, because a server that has not answered is reported without it.
  EXPECT_TRUE(vesk::testing::sameLines(transcript(*desktop, fixtureNames(nullptr, sound->get())), expected));
}

// Separates having a display from having input. Windows, screens, the clipboard and applications
// work through the X server, yet the controls that send keys or clicks have to fail, because XTest
// is what would send them.
TEST_F(MacControlsOnDesktopsTest, ThisComputersDesktopOnADisplayWithoutXTest) {
  auto display = platform::testing::XvfbDisplay::start(platform::testing::XvfbOptions{.xtest = false});
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  // Only prepared, not started, so that volume, mute and microphones stay in the state of looking
  // for a server.
  auto sound = platform::testing::PulseAudioServer::prepare();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  // Only the display is named. The buses keep their default, so the lines about logind, the
  // screensaver and media keys are the same as without a display.
  auto desktop = openLinuxDesktop({.display = (*display)->displayName()});
  // Show desktop is the line to watch. Its service starts, as the window manager offers it, but
  // the control is still refused for want of input, and its page row now names Input instead of
  // the service. All 17 controls are therefore unavailable here too, though fewer services are.
  const std::vector<std::string> expected = {
      "start Input: unavailable (the X server on {display} has no XTest)",
      "start Screens: X11 RandR on {display}",
      "start Display sleep: unavailable (the X server on {display} has no DPMS)",
      "start Show desktop: EWMH's _NET_SHOWING_DESKTOP on {display}",
      "start Windows: EWMH on {display}",
      "start Workspace: EWMH on {display} (running applications)",
      "start Applications: desktop entries (being read), launched through GIO, icons from the icon themes",
      "start Links: the application registered for each URL scheme",
      "start Clipboard: X11 CLIPBOARD selection on {display}",
      "start Volume: unavailable (no sound server yet; looking for one)",
      "start Microphones: unavailable (no sound server yet; looking for one)",
      "start Keep Awake: unavailable (no logind (no system bus), no screensaver (no session bus))",
      "start Media keys: unavailable (no session bus)",
      "start Brightness: unavailable (no backlight that logind sets for this session)",
      "start Lock screen: unavailable (no session bus and no system bus)",
      "start Siri: unavailable (this desktop has no equivalent)",
      "start Spotlight: unavailable (this desktop has no equivalent)",
      "start Mission Control: unavailable (this desktop has no equivalent)",
      "page Return \u2014 Input is not available: the X server on {display} has no XTest",
      "page Siri is not available: this desktop has no equivalent",
      "page Previous \u2014 Media keys are not available: no session bus",
      "page Play/Pause \u2014 Media keys are not available: no session bus",
      "page Next \u2014 Media keys are not available: no session bus",
      "page Lock Mac \u2014 Lock screen is not available: no session bus and no system bus",
      "page Display sleep is not available: the X server on {display} has no DPMS",
      "page Screenshot \u2014 Input is not available: the X server on {display} has no XTest",
      "page Show Desktop \u2014 Input is not available: the X server on {display} has no XTest",
      "page Mission Control is not available: this desktop has no equivalent",
      "page Spotlight is not available: this desktop has no equivalent",
      "page Escape \u2014 Input is not available: the X server on {display} has no XTest",
      "page Mute is not available: no sound server yet; looking for one",
      "page Volume is not available: no sound server yet; looking for one",
      "page Brightness is not available: no backlight that logind sets for this session",
      "page Keep Awake is not available: no logind (no system bus), no screensaver (no session bus)",
      "page Mac joystick \u2014 Input is not available: the X server on {display} has no XTest",
      "published unavailable: mac.displayBrightness mac.escape mac.joystick mac.keepAwake mac.lockScreen mac.media.next mac.media.playPause mac.media.previous mac.missionControl mac.return mac.screenshot mac.showDesktop mac.siri mac.sleepDisplay mac.spotlight mac.systemMute mac.systemVolume",
      "mac.lockScreen: failed permissionDenied \"Lock screen is not available: no session bus and no system bus\"",
      "mac.sleepDisplay: failed internalFailure \"Display sleep is not available: the X server on {display} has no DPMS\"",
      "mac.screenshot: failed permissionDenied \"Input is not available: the X server on {display} has no XTest\"",
      "mac.showDesktop: failed permissionDenied \"Input is not available: the X server on {display} has no XTest\"",
      "mac.missionControl: failed internalFailure \"Mission Control is not available: this desktop has no equivalent\"",
      "mac.spotlight: failed permissionDenied \"Spotlight is not available: this desktop has no equivalent\"",
      "mac.escape: failed permissionDenied \"Input is not available: the X server on {display} has no XTest\"",
      "mac.siri: failed permissionDenied \"Siri is not available: this desktop has no equivalent\"",
      "mac.return: failed permissionDenied \"Input is not available: the X server on {display} has no XTest\"",
      "mac.media.previous: failed permissionDenied \"Media keys are not available: no session bus\"",
      "mac.media.playPause: failed permissionDenied \"Media keys are not available: no session bus\"",
      "mac.media.next: failed permissionDenied \"Media keys are not available: no session bus\"",
      "mac.displayBrightness: failed permissionDenied \"Brightness is not available: no backlight that logind sets for this session\"",
      "mac.systemVolume: failed internalFailure \"Volume is not available: no sound server yet; looking for one\"",
      "mac.systemMute: failed internalFailure \"Mute is not available: no sound server yet; looking for one\"",
      "mac.keepAwake: failed internalFailure \"Keep Awake is not available: no logind (no system bus), no screensaver (no session bus)\"",
      "mac.joystick: failed permissionDenied \"Input is not available: the X server on {display} has no XTest\"",
  };
  // Both names are needed: the display's appears in most start lines and in every sentence about
  // XTest or DPMS, and its number can differ from run to run.
  EXPECT_TRUE(vesk::testing::sameLines(transcript(*desktop, fixtureNames(display->get(), sound->get())), expected));
}

// Goes through three kinds of session on one set of fixtures. The display, buses, sound server and
// backlight are started once and shared by all rounds, so the differences between the three lists
// come from the session type, the remote-desktop service and the focus.
TEST_F(MacControlsOnDesktopsTest, ThisComputersDesktopWithEveryService) {
  // The default options leave XTest in, unlike the test before.
  auto display = platform::testing::XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  // Provides what the expected lines name: logind for Keep Awake and the backlight, the
  // screensaver for Lock screen and a player for the media keys. With both logind and a
  // screensaver there, Keep Awake is expected to use logind and Lock screen the screensaver.
  auto buses = platform::testing::SessionBuses::start({.logind = true, .player = "player", .screenSaver = true});
  if (!buses)
    VESK_SKIP_OR_FAIL_DBUS(buses.error());
  // Started this time and not just prepared, so the volume lines carry the server's address, which
  // becomes {sound}.
  auto sound = platform::testing::PulseAudioServer::start();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  vesk::testing::TemporaryDirectory sysfs;
  // Follows the kernel's layout, class/backlight/ and then the device's name. The folder's name
  // comes back in the start line as "backlight panel", so renaming it means changing the three
  // lists below.
  const auto panel = sysfs / "class" / "backlight" / "panel";
  fs::create_directories(panel);
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before a desktop reads them. A brightness of 800 out of 1600 is halfway, which leaves the dial
  // room in either direction.
  std::ofstream(panel / "max_brightness") << "1600\n";
  std::ofstream(panel / "brightness") << "800\n";
  // On a Wayland session XTest reaches only the windows of XWayland's
  // programs: without GNOME's remote-desktop service there is no input;
  // with it (a stand-in here), input goes through it, and the window in
  // front, which GNOME does not name, takes Return.
  enum class Session { x11, waylandWithoutService, gnomeWayland };
  // The GNOME round comes last because it moves the focus on the shared display and nothing moves
  // it back. Run earlier, it could change what the other rounds find in front, on which Return's
  // answer depends.
  for (auto kind : {Session::x11, Session::waylandWithoutService, Session::gnomeWayland}) {
    const bool wayland = kind != Session::x11;
    SCOPED_TRACE(kind == Session::x11 ? "X11" : kind == Session::gnomeWayland ? "GNOME on Wayland" : "Wayland");
    // Covers the fixture's own x11 for this round only. It has to be set before the desktop is
    // opened, since the kind of session decides which way of input is taken.
    vesk::testing::ScopedEnvironmentVariable session{"XDG_SESSION_TYPE", wayland ? "wayland" : "x11"};
    // Declared outside the condition so that the service lasts for the whole round, and before the
    // desktop so that it outlives it. It stays null in the other two rounds, which the last check
    // relies on.
    std::unique_ptr<platform::testing::TestDBusService> remoteDesktop;
    // Started before the desktop is opened, so that the service is already on the bus when the
    // desktop looks for a way to send input.
    if (kind == Session::gnomeWayland) {
      auto started = buses->session->startService(platform::testing::TestDBusRole::remoteDesktop);
      ASSERT_TRUE(started) << started.error();
      remoteDesktop = std::move(*started);
    }
    // A Wayland window has the focus: XWayland's is on no X window.
    if (kind == Session::gnomeWayland)
      (*display)->focusUnmanagedWindow();
    // Opened anew in each round, because the session type and the remote-desktop service have to
    // be in place first. The sysfs folder takes the place of the computer's own, so the real
    // backlight is neither read nor set.
    auto desktop =
        openLinuxDesktop({.display = (*display)->displayName(), .buses = buses->addresses(), .sysfs = sysfs.path()});
    // What comes a moment after opening: the sound server's connection and
    // the player.
    ASSERT_TRUE(main.pumpUntil([&] {
      // The status is asked for again on every check, because the connection is made while main is
      // being pumped. Without the wait the transcript could still hold "no sound server yet;
      // looking for one" and would differ from run to run.
      for (const auto &status : desktop->serviceStatus())
        if (status.service == "Volume" && !status.isAvailable())
          return false;
      // No reason means the media keys can be used, which needs the player to have been found on
      // the bus. Both conditions have to hold on the same check.
      return !desktop->mediaKeys().unavailableReason();
    }));
    // Being available does not promise success: Return is not listed as unavailable, yet its press
    // fails because no window is in front. Spotlight and Siri fail here with internalFailure,
    // while in the lists where input is missing they fail with permissionDenied and the same
    // sentence.
    const std::vector<std::string> x11 = {
        "start Input: X11 with XTest on {display}",
        "start Screens: X11 RandR on {display}",
        "start Display sleep: unavailable (the X server on {display} has no DPMS)",
        "start Show desktop: EWMH's _NET_SHOWING_DESKTOP on {display}",
        "start Windows: EWMH on {display}",
        "start Workspace: EWMH on {display} (running applications)",
        "start Applications: desktop entries (being read), launched through GIO, icons from the icon themes",
        "start Links: the application registered for each URL scheme",
        "start Clipboard: X11 CLIPBOARD selection on {display}",
        "start Volume: PulseAudio server at {sound}",
        "start Microphones: PulseAudio server at {sound}",
        "start Keep Awake: logind on the system bus",
        "start Media keys: MPRIS on the session bus",
        "start Brightness: logind on the system bus (backlight panel)",
        "start Lock screen: the screensaver on the session bus",
        "start Siri: unavailable (this desktop has no equivalent)",
        "start Spotlight: unavailable (this desktop has no equivalent)",
        "start Mission Control: unavailable (this desktop has no equivalent)",
        "page Siri is not available: this desktop has no equivalent",
        "page Display sleep is not available: the X server on {display} has no DPMS",
        "page Mission Control is not available: this desktop has no equivalent",
        "page Spotlight is not available: this desktop has no equivalent",
        "published unavailable: mac.missionControl mac.siri mac.sleepDisplay mac.spotlight",
        "mac.lockScreen: done \"Mac locked\"",
        "mac.sleepDisplay: failed internalFailure \"Display sleep is not available: the X server on {display} has no DPMS\"",
        "mac.screenshot: done \"Print key sent\"",
        "mac.showDesktop: done \"Desktop shown\"",
        "mac.missionControl: failed internalFailure \"Mission Control is not available: this desktop has no equivalent\"",
        "mac.spotlight: failed internalFailure \"Spotlight is not available: this desktop has no equivalent\"",
        "mac.escape: done \"Escape\"",
        "mac.siri: failed internalFailure \"Siri is not available: this desktop has no equivalent\"",
        "mac.return: failed internalFailure \"No frontmost application or window is available to act on\"",
        "mac.media.previous: done \"Previous media\"",
        "mac.media.playPause: done \"Play/Pause\"",
        "mac.media.next: done \"Next media\"",
        "mac.displayBrightness: done \"Brightness adjusted\"",
        "mac.systemVolume: done \"Volume adjusted\"",
        "mac.systemMute: done \"Mute toggled\"",
        "mac.keepAwake: done \"Keep Awake: 15 min\"",
        "mac.joystick: done \"Clicked\"",
    };
    // The one line of input every control's answer gives, and the controls
    // the Mac page and state show unavailable for it.
    const std::vector<std::string> waylandWithoutService = {
        "start Input: unavailable (this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows)",
        "start Screens: X11 RandR on {display}",
        "start Display sleep: unavailable (the X server on {display} has no DPMS)",
        "start Show desktop: EWMH's _NET_SHOWING_DESKTOP through XWayland on {display}",
        "start Windows: EWMH through XWayland on {display}, X windows alone: a Wayland compositor does not tell other programs about its windows; the Wayland window in front is not named: the accessibility bus is not running",
        "start Workspace: EWMH through XWayland on {display} (running applications with X windows)",
        "start Applications: desktop entries (being read), launched through GIO, icons from the icon themes",
        "start Links: the application registered for each URL scheme",
        "start Clipboard: X11 CLIPBOARD selection through XWayland on {display}, which the compositor hands on to Wayland windows",
        "start Volume: PulseAudio server at {sound}",
        "start Microphones: PulseAudio server at {sound}",
        "start Keep Awake: logind on the system bus",
        "start Media keys: MPRIS on the session bus",
        "start Brightness: logind on the system bus (backlight panel)",
        "start Lock screen: the screensaver on the session bus",
        "start Siri: unavailable (this desktop has no equivalent)",
        "start Spotlight: unavailable (this desktop has no equivalent)",
        "start Mission Control: unavailable (this desktop has no equivalent)",
        "page Return \u2014 Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows",
        "page Siri is not available: this desktop has no equivalent",
        "page Previous \u2014 Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows",
        "page Play/Pause \u2014 Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows",
        "page Next \u2014 Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows",
        "page Lock Mac \u2014 Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows",
        "page Display sleep is not available: the X server on {display} has no DPMS",
        "page Screenshot \u2014 Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows",
        "page Show Desktop \u2014 Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows",
        "page Mission Control is not available: this desktop has no equivalent",
        "page Spotlight is not available: this desktop has no equivalent",
        "page Escape \u2014 Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows",
        "page Display brightness \u2014 Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows",
        "page Mac joystick \u2014 Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows",
        "published unavailable: mac.displayBrightness mac.escape mac.joystick mac.lockScreen mac.media.next mac.media.playPause mac.media.previous mac.missionControl mac.return mac.screenshot mac.showDesktop mac.siri mac.sleepDisplay mac.spotlight",
        "mac.lockScreen: failed permissionDenied \"Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows\"",
        "mac.sleepDisplay: failed internalFailure \"Display sleep is not available: the X server on {display} has no DPMS\"",
        "mac.screenshot: failed permissionDenied \"Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows\"",
        "mac.showDesktop: failed permissionDenied \"Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows\"",
        "mac.missionControl: failed internalFailure \"Mission Control is not available: this desktop has no equivalent\"",
        "mac.spotlight: failed permissionDenied \"Spotlight is not available: this desktop has no equivalent\"",
        "mac.escape: failed permissionDenied \"Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows\"",
        "mac.siri: failed permissionDenied \"Siri is not available: this desktop has no equivalent\"",
        "mac.return: failed permissionDenied \"Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows\"",
        "mac.media.previous: failed permissionDenied \"Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows\"",
        "mac.media.playPause: failed permissionDenied \"Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows\"",
        "mac.media.next: failed permissionDenied \"Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows\"",
        "mac.displayBrightness: failed permissionDenied \"Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows\"",
        "mac.systemVolume: done \"Volume adjusted\"",
        "mac.systemMute: done \"Mute toggled\"",
        "mac.keepAwake: done \"Keep Awake: 15 min\"",
        "mac.joystick: failed permissionDenied \"Input is not available: this Wayland session has no GNOME remote-desktop service (org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows\"",
    };
    // The same four controls are unavailable as on X11, so the service makes up for XTest. The
    // answers differ in one place: Return succeeds and speaks of "the window in front", as that
    // window has no name here. The name wayland-0 is plain text in the list and not a placeholder.
    const std::vector<std::string> gnomeWayland = {
        "start Input: GNOME's remote-desktop service on wayland-0",
        "start Screens: X11 RandR on {display}",
        "start Display sleep: unavailable (the X server on {display} has no DPMS)",
        "start Show desktop: EWMH's _NET_SHOWING_DESKTOP through XWayland on {display}",
        "start Windows: EWMH through XWayland on {display}, X windows alone: GNOME on Wayland does not tell other programs about its windows; the Wayland window in front is not named: the accessibility bus is not running",
        "start Workspace: EWMH through XWayland on {display} (running applications with X windows)",
        "start Applications: desktop entries (being read), launched through GIO, icons from the icon themes",
        "start Links: the application registered for each URL scheme",
        "start Clipboard: X11 CLIPBOARD selection through XWayland on {display}, which the compositor hands on to Wayland windows",
        "start Volume: PulseAudio server at {sound}",
        "start Microphones: PulseAudio server at {sound}",
        "start Keep Awake: logind on the system bus",
        "start Media keys: MPRIS on the session bus",
        "start Brightness: logind on the system bus (backlight panel)",
        "start Lock screen: the screensaver on the session bus",
        "start Siri: unavailable (this desktop has no equivalent)",
        "start Spotlight: unavailable (this desktop has no equivalent)",
        "start Mission Control: unavailable (this desktop has no equivalent)",
        "page Siri is not available: this desktop has no equivalent",
        "page Display sleep is not available: the X server on {display} has no DPMS",
        "page Mission Control is not available: this desktop has no equivalent",
        "page Spotlight is not available: this desktop has no equivalent",
        "published unavailable: mac.missionControl mac.siri mac.sleepDisplay mac.spotlight",
        "mac.lockScreen: done \"Mac locked\"",
        "mac.sleepDisplay: failed internalFailure \"Display sleep is not available: the X server on {display} has no DPMS\"",
        "mac.screenshot: done \"Print key sent\"",
        "mac.showDesktop: done \"Desktop shown\"",
        "mac.missionControl: failed internalFailure \"Mission Control is not available: this desktop has no equivalent\"",
        "mac.spotlight: failed internalFailure \"Spotlight is not available: this desktop has no equivalent\"",
        "mac.escape: done \"Escape\"",
        "mac.siri: failed internalFailure \"Siri is not available: this desktop has no equivalent\"",
        "mac.return: done \"Return sent to the window in front\"",
        "mac.media.previous: done \"Previous media\"",
        "mac.media.playPause: done \"Play/Pause\"",
        "mac.media.next: done \"Next media\"",
        "mac.displayBrightness: done \"Brightness adjusted\"",
        "mac.systemVolume: done \"Volume adjusted\"",
        "mac.systemMute: done \"Mute toggled\"",
        "mac.keepAwake: done \"Keep Awake: 15 min\"",
        "mac.joystick: done \"Clicked\"",
    };
    // The round without the service is the one where most controls drop out: 14 of 17 are
    // unavailable. Lock screen, brightness and the media keys are among them although their
    // services start, since their answers name Input as the reason. Volume, mute and Keep Awake go
    // on working without it.
    const auto &expected = kind == Session::x11            ? x11
                           : kind == Session::gnomeWayland ? gnomeWayland
                                                           : waylandWithoutService;
    EXPECT_TRUE(vesk::testing::sameLines(transcript(*desktop, fixtureNames(display->get(), sound->get())), expected));
    // The transcript shows only what the controls claim, so the service's own record is checked as
    // well. Calls reach it over the bus, hence the wait for each line. The numbers are the X
    // keysyms of Print, Escape and Return and the Linux code of the left button, and the closing
    // false is the release, so a key or button that was pressed but never let go would not match.
    if (remoteDesktop) {
      // Print, Escape, Return and the click went through the service.
      for (const char *line : {"NotifyKeyboardKeysym 1 65377 false", "NotifyKeyboardKeysym 1 65307 false",
                               "NotifyKeyboardKeysym 1 65293 false", "NotifyPointerButton 1 272 false"})
        EXPECT_TRUE(remoteDesktop->waitForLine([&](const std::string &seen) { return seen == line; })) << line;
    }
  }
}

} // namespace vesk::host::mac_controls_on_desktops_tests

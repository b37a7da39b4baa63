// This computer's desktop on a private X display: each service says what
// answers it, a display without DPMS says display sleep is not there, and
// the desktop's own commands take X11's neutral means, never a shortcut.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/Executor.h"
#include "platform/desktop/LinuxDesktop.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/TestLinuxDesktop.h"
#include "platform/testing/XvfbDisplay.h"
#include "platform/workspace/X11ClientWindows.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/XcbConnection.h"
#include "test_support/BuildPaths.h"
#include "test_support/EnvironmentVariable.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::platform {
namespace {

using testing::XvfbDisplay;

// Keys each line by its service's name, so a test can pick one whatever the order. Callers index
// the copy with operator[]: a service missing from the status reads as an empty string and fails
// the comparison instead of crashing.
std::map<std::string, std::string> linesByService(const Desktop &desktop) {
  std::map<std::string, std::string> lines;
  for (const auto &status : desktop.serviceStatus())
    lines[status.service] = status.line();
  return lines;
}

// No display is named, so each service of the display has to refuse by itself: the status lines
// carry the reason, and the calls give back false, nothing or an empty list. The manual executor
// runs posted work only when the test says so, which separates an immediate answer from a later
// one.
TEST(LinuxDesktop, WithoutADisplayNothingOfTheDisplayAnswersAndNothingIsSimulated) {
  core::ManualExecutor main;
  auto desktop = testing::TestLinuxDesktop::open(main);
  auto lines = linesByService(*desktop);
  EXPECT_EQ(lines["Input"], "Input: unavailable (no display)");
  EXPECT_EQ(lines["Screens"], "Screens: unavailable (no display)");
  EXPECT_EQ(lines["Windows"], "Windows: unavailable (no display)");
  // The entries need no display; what they start does.
  EXPECT_EQ(lines["Applications"],
            "Applications: unavailable (no display; the entries' programs need one for their windows)");
  EXPECT_FALSE(desktop->accessibility().isProcessTrusted());
  // Making the event already yields nothing, so a caller has to check the result before it has
  // anything to post.
  EXPECT_FALSE(desktop->input().createKeyboardEvent(std::nullopt, 36, true));
  EXPECT_TRUE(desktop->displays().screens().empty());
  EXPECT_FALSE(desktop->workspace().frontmostApplication());
  EXPECT_FALSE(desktop->audioOutput().defaultOutputDevice());
  EXPECT_FALSE(desktop->power().create(preventUserIdleSystemSleep, powerAssertionLevelOn, "test"));

  // An open fails later, with the reason, as the interface promises.
  std::optional<std::string> failure;
  // Both outcomes are written down, so a wrong success shows up as "opened" in the message of the
  // last check instead of looking like a callback that never ran.
  desktop->workspace().openApplication("/usr/share/applications/x.desktop", {}, [&](auto opened) {
    failure = opened ? std::string("opened") : opened.error().message();
  });
  // Nothing has run on the executor yet: a value here would mean that the callback was called from
  // inside `openApplication`, while its caller was still on the stack.
  EXPECT_FALSE(failure);
  main.runUntilIdle();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("no display"), std::string::npos) << *failure;

  // A display that is named but does not answer gives another reason than none at all: the line
  // quotes the name that was tried, so that the two can be told apart.
  auto connectionRefused = testing::TestLinuxDesktop::open(main, {.display = ":999"});
  EXPECT_EQ(linesByService(*connectionRefused)["Input"], "Input: unavailable (cannot connect to display :999)");
}

// Checks the lines against what the services then do, and the commands that have a neutral means
// against those that have none. Xvfb gives one screen and no DPMS, so screens answer and display
// sleep refuses on the same display.
TEST(LinuxDesktop, OnAnXDisplayInputAndScreensAreX11AndCommandsUseItsNeutralMeans) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  core::ManualExecutor main;
  auto desktop = testing::TestLinuxDesktop::open(main, {.display = (*display)->displayName()});
  auto lines = linesByService(*desktop);
  EXPECT_EQ(lines["Input"], "Input: X11 with XTest on " + (*display)->displayName());
  EXPECT_EQ(lines["Screens"], "Screens: X11 RandR on " + (*display)->displayName());
  // Xvfb has no DPMS.
  EXPECT_EQ(lines["Display sleep"],
            "Display sleep: unavailable (the X server on " + (*display)->displayName() + " has no DPMS)");
  // The call has to agree with the line above: a service reported unavailable also answers false
  // when it is used.
  EXPECT_FALSE(desktop->displayPower().sleepDisplays());
  ASSERT_EQ(desktop->displays().screens().size(), 1u);

  // Reads the state from the root window, where the window manager publishes it, and not from the
  // desktop under test. A property that is not set counts as 0, the desktop not shown.
  auto showing = [&] {
    auto values = (*display)->rootCardinals("_NET_SHOWING_DESKTOP");
    return values.empty() ? 0u : values.front();
  };
  // The starting point has to be known, because the command turns the state over: from 0 the first
  // one leads to 1 and the second back to 0.
  ASSERT_EQ(showing(), 0u);
  ASSERT_TRUE(desktop->performCommand(DesktopCommand::showDesktop));
  // The command is answered once the request is sent, and the window manager changes the property
  // some time after, so the value is polled and not read once.
  EXPECT_TRUE(testing::eventually([&] { return showing() == 1u; }));
  ASSERT_TRUE(desktop->performCommand(DesktopCommand::showDesktop));
  EXPECT_TRUE(testing::eventually([&] { return showing() == 0u; }));

  struct Case {
    DesktopCommand command;
    std::string sentence;
  };
  // Neither command can be carried out here: the first has no equivalent at all, the second has
  // one but was given no bus to reach it through. The error's detail is the whole sentence,
  // beginning with the command's name.
  for (const auto &[command, sentence] : std::vector<Case>{
           {DesktopCommand::spotlight, "Spotlight is not available: this desktop has no equivalent"},
           {DesktopCommand::lockScreen, "Lock screen is not available: no session bus and no system bus"}}) {
    auto performed = desktop->performCommand(command);
    ASSERT_FALSE(performed);
    EXPECT_EQ(performed.error().detail, sentence);
  }
}

// Two entries are read, one sound and one over a bound, and the observers are followed through two
// readings: each reading is delivered, while the skipped entry is told of once.
TEST(LinuxDesktop, AnEntryTheBoundsSkipIsReportedOnceAndEachReadingReachesTheMainExecutor) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory folder;
  // Entries are looked for in the "applications" folder below each XDG data folder, so the
  // variable set below names its parent.
  const auto applications = folder / "data/applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications / "fine.desktop") << "[Desktop Entry]\nType=Application\nName=Fine\nExec=true\n";
  // A name of 600 bytes is past the bound of 512, and the entry is otherwise complete, so its name
  // is the one reason to skip it.
  std::ofstream(applications / "fat.desktop") << "[Desktop Entry]\nType=Application\nExec=true\nName="
                                               << std::string(600, 'f') << "\n";
  // The variables have to be set before the desktop opens, since its reading starts in the
  // background from then on. The second one points at a folder that is not created, which keeps
  // the machine's own entries out of the counts.
  vesk::testing::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "data").string());
  vesk::testing::ScopedEnvironmentVariable dataDirs("XDG_DATA_DIRS", (folder / "none").string());
  core::ManualExecutor main;
  auto desktop = testing::TestLinuxDesktop::open(main, {.display = (*display)->displayName()});
  std::vector<std::pair<DesktopFailure, bool>> failures;
  // Setting the observers after opening loses nothing: what is posted to the manual executor waits
  // there until the first `runUntilIdle` below.
  desktop->observeLaterFailures(
      [&failures](const DesktopFailure &failure, bool repeated) { failures.emplace_back(failure, repeated); });
  std::vector<DesktopApplicationsRead> reads;
  desktop->observeApplications([&reads](const DesktopApplicationsRead &read) { reads.push_back(read); });
  // The first reading, then the one with the packages' versions.
  ASSERT_TRUE(testing::eventually([&] {
    // A reading is made in the background and then posted, so each poll has to drain the executor
    // before it looks at the count.
    main.runUntilIdle();
    return reads.size() >= 2;
  }));
  EXPECT_EQ(reads.front().shown, 1u);
  EXPECT_EQ(reads.front().skipped, 1u);
  // Both readings met the long name, but a single failure arrived, so what was already told is
  // remembered from one reading to the next.
  ASSERT_EQ(failures.size(), 1u) << "the second reading skips it again and says nothing";
  EXPECT_EQ(failures.front().first.service, DesktopService::applications);
  EXPECT_EQ(failures.front().first.sentence, "The desktop entry " + (applications / "fat.desktop").string() +
                                                 " is skipped: its name is longer than 512 bytes");
  EXPECT_FALSE(failures.front().second);

  // An observer set later hears the last reading at once.
  std::vector<DesktopApplicationsRead> late;
  // The executor is not run between this call and the check, so the one reading in `late` can only
  // have come from inside the call. The skipped entry is not among its `entries`, which is why the
  // count is 1 for two files.
  desktop->observeApplications([&late](const DesktopApplicationsRead &read) { late.push_back(read); });
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late.front().entries, 1u);
}

// A program whose window was there before the host read the desktop's
// entries (one started before the host) is named by its entry once they
// are read, as one started later is, not by its window's class.
TEST(LinuxDesktop, AProgramRunningBeforeTheStartIsNamedByItsEntryOnceTheEntriesAreRead) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory folder;
  const auto applications = folder / "data/applications";
  std::filesystem::create_directories(applications);
  // StartupWMClass is what ties the window to this entry: it equals the class given to the window
  // below. The entry's file name, "early-window.desktop", is the identifier expected at the end.
  std::ofstream(applications / "early-window.desktop")
      << "[Desktop Entry]\nType=Application\nName=Early\nExec=true\nStartupWMClass=EarlyWindow\n";
  vesk::testing::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", (folder / "data").string());
  vesk::testing::ScopedEnvironmentVariable dataDirs("XDG_DATA_DIRS", (folder / "none").string());
  // The window's class has to match StartupWMClass letter for letter. The name "Early Window" is
  // its title alone and plays no part in finding the entry.
  auto window = (*display)->spawn({vesk::testing::buildPath("VESK_TEST_WINDOW"), "--title", "Early Window",
                                   "--record", (folder / "keys").string(), "--class", "EarlyWindow"});
  ASSERT_TRUE(window) << window.error();
  {
    // Managed before the host starts.
    auto connection = XcbConnection::connect((*display)->displayName());
    ASSERT_TRUE(connection);
    // A window list of the test's own, on its own connection, shows when the window is known with
    // its process. It ends with this block, before the desktop opens, so the desktop has to find
    // the window by itself.
    auto windows = X11ClientWindows::start(X11Monitors::start(*connection));
    ASSERT_TRUE(windows) << windows.error();
    ASSERT_TRUE(testing::eventually([&] { return (*windows)->application(window->pid()).has_value(); }));
  }
  core::ManualExecutor main;
  auto desktop = testing::TestLinuxDesktop::open(main, {.display = (*display)->displayName()});
  std::vector<DesktopApplicationsRead> reads;
  desktop->observeApplications([&reads](const DesktopApplicationsRead &read) { reads.push_back(read); });
  // Waiting for a reading is not enough, and neither is a known process: the program may first be
  // known without its entry. The identifier has to become the entry's after the entries were read.
  ASSERT_TRUE(testing::eventually([&] {
    main.runUntilIdle();
    auto running = desktop->workspace().runningApplication(window->pid());
    return !reads.empty() && running && running->bundleIdentifier == "early-window.desktop";
  })) << desktop->workspace().runningApplication(window->pid()).value_or(RunningApplication{}).bundleIdentifier.value_or("none");
}

// Input's one decision among its routes, on a server without XTest: on X,
// no input; on a Wayland session, XTest would reach XWayland's windows
// alone, so without GNOME's remote-desktop service there is none either,
// with a sentence naming what is missing; with the service, input and the
// screenshot's Print key go through it, and the windows', clipboard's and
// Show desktop's lines say that they are XWayland's. No line promises what is refused.
TEST(LinuxDesktop, InputTakesTheRouteOfTheSessionAndSaysWhatIsMissing) {
  // Taking XTest away makes the cases distinct: input that works can then only have come through
  // the remote-desktop service.
  auto display = testing::XvfbDisplay::start(testing::XvfbOptions{.xtest = false});
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  auto bus = testing::PrivateDBus::start();
  if (!bus)
    GTEST_SKIP() << bus.error();
  const std::string name = (*display)->displayName();
  const std::string gnomeWindows = "GNOME on Wayland does not tell other programs about its windows";
  // `wayland` chooses the session's variables and `service` whether the remote-desktop service is
  // on the private bus; the strings are the full texts expected for that pair.
  struct Case {
    const char *what;
    bool wayland;
    bool service;
    std::string input;
    std::string windows;
    std::string clipboard;
    // What the host's window says the input reaches.
    std::string inputReaches;
    std::string showDesktop;
  };
  // No accessibility bus runs here: the Wayland window in front is unnamed.
  const std::string unnamed = "; the Wayland window in front is not named: the accessibility bus is not running";
  const std::string showDesktopThroughXWayland = "Show desktop: EWMH's _NET_SHOWING_DESKTOP through XWayland on " + name;
  // X11 with the service is left out; the three rows are X11 alone, Wayland alone, and Wayland
  // with the service. The last two differ in the reason given for the windows, since only the
  // service's presence shows that the compositor is GNOME's.
  const Case cases[] = {
      {"X11 without XTest", false, false, "Input: unavailable (the X server on " + name + " has no XTest)",
       "Windows: EWMH on " + name, "Clipboard: X11 CLIPBOARD selection on " + name, "Every window, through XTest",
       "Show desktop: EWMH's _NET_SHOWING_DESKTOP on " + name},
      {"Wayland without GNOME's service", true, false,
       "Input: unavailable (this Wayland session has no GNOME remote-desktop service "
       "(org.gnome.Mutter.RemoteDesktop) on its session bus, and XTest would reach only XWayland's windows)",
       "Windows: EWMH through XWayland on " + name +
           ", X windows alone: a Wayland compositor does not tell other programs about its windows" + unnamed,
       "Clipboard: X11 CLIPBOARD selection through XWayland on " + name +
           ", which the compositor hands on to Wayland windows",
       "None: this Wayland session has no GNOME remote-desktop service", showDesktopThroughXWayland},
      {"GNOME on Wayland", true, true, "Input: GNOME's remote-desktop service on wayland-7",
       "Windows: EWMH through XWayland on " + name + ", X windows alone: " + gnomeWindows + unnamed,
       "Clipboard: X11 CLIPBOARD selection through XWayland on " + name +
           ", which the compositor hands on to Wayland windows",
       "Every window, through GNOME's remote-desktop service", showDesktopThroughXWayland},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.what);
    // Set anew for each case and put back at the end of its turn, so no case sees the session of
    // the one before. They have to be in place before the desktop opens, which is when the route
    // is chosen.
    vesk::testing::ScopedEnvironmentVariable session("XDG_SESSION_TYPE", testCase.wayland ? "wayland" : "x11");
    vesk::testing::ScopedEnvironmentVariable waylandDisplay("WAYLAND_DISPLAY", testCase.wayland ? "wayland-7" : "");
    // Declared outside the condition so that the service lives as long as the turn, and before the
    // desktop so that the desktop is closed first. It is gone when the next turn starts.
    std::unique_ptr<testing::TestDBusService> service;
    if (testCase.service) {
      auto started = (*bus)->startService(testing::TestDBusRole::remoteDesktop);
      ASSERT_TRUE(started) << started.error();
      service = std::move(*started);
    }
    core::ManualExecutor main;
    DBusBusAddresses buses;
    buses.session = (*bus)->address();
    auto desktop = testing::TestLinuxDesktop::open(main, {.display = name, .buses = buses});
    auto lines = linesByService(*desktop);
    EXPECT_EQ(lines["Input"], testCase.input);
    EXPECT_EQ(lines["Windows"], testCase.windows);
    EXPECT_EQ(lines["Clipboard"], testCase.clipboard);
    ASSERT_TRUE(desktop->inputRouteWords());
    EXPECT_EQ(desktop->inputRouteWords()->inputReaches, testCase.inputReaches);
    EXPECT_EQ(lines["Show desktop"], testCase.showDesktop);
    // The screenshot is a key sent through the input route, so it succeeds exactly where input
    // does; in the other two cases the command is refused.
    EXPECT_EQ(bool(desktop->performCommand(DesktopCommand::screenshot)), testCase.service);
    EXPECT_EQ(desktop->accessibility().isProcessTrusted(), testCase.service);
    if (testCase.service) {
      // 65377 is 0xff61, X11's keysym for Print, and false is its release. Waiting for the release
      // shows that the key is not left held down. The request travels over the bus, so the line
      // may come after the command's answer.
      EXPECT_TRUE(service->waitForLine([](const std::string &line) { return line == "NotifyKeyboardKeysym 1 65377 false"; }));
      EXPECT_EQ(desktop->workspace().untoldWindows(), gnomeWindows);
    }
  }
}

// Show desktop's line follows the window manager: one that starts after
// the desktop opened makes it available, and its end unavailable again,
// once the main executor has heard of it.
TEST(LinuxDesktop, ShowDesktopsLineFollowsAWindowManagerThatComesAndGoes) {
  // Starting without a window manager gives the unavailable line first, so that the change to
  // available has to come from a manager noticed while the desktop is open.
  auto display = XvfbDisplay::start(testing::XvfbOptions{.windowManager = false});
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  core::ManualExecutor main;
  auto desktop = testing::TestLinuxDesktop::open(main, {.display = (*display)->displayName()});
  const std::string unavailable =
      "Show desktop: unavailable (no window manager that shows the desktop (_NET_SHOWING_DESKTOP) runs on this "
      "display)";
  const std::string available = "Show desktop: EWMH's _NET_SHOWING_DESKTOP on " + (*display)->displayName();
  EXPECT_EQ(linesByService(*desktop)["Show desktop"], unavailable);
  // The line is decided again on the main executor, so it would never change here without draining
  // it in each poll.
  auto lineBecomes = [&](const std::string &line) {
    return testing::eventually([&] {
      main.runUntilIdle();
      return linesByService(*desktop)["Show desktop"] == line;
    });
  };
  auto manager = (*display)->spawn({"openbox"});
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_TRUE(lineBecomes(available)) << linesByService(*desktop)["Show desktop"] << "\n" << manager->log();
  // Ending the manager has to take the line back to the very text it had at the start, reason
  // included, and not leave the last good answer standing.
  manager->end();
  EXPECT_TRUE(lineBecomes(unavailable)) << linesByService(*desktop)["Show desktop"];
}

// The status lines come in one order, the same with a display and without,
// whatever answers each service.
TEST(LinuxDesktop, TheStatusLinesComeInOneOrderWithADisplayAndWithout) {
  const std::vector<std::string> order = {
      "Input",     "Screens", "Display sleep", "Show desktop", "Windows",    "Workspace",  "Applications", "Links",
      "Clipboard", "Volume",  "Microphones",   "Keep Awake",   "Media keys", "Brightness", "Lock screen",
      "Siri",      "Spotlight", "Mission Control"};
  // Keeps the names in the order the desktop gives them. `linesByService` would not do here,
  // because its map sorts them by name.
  auto services = [](const Desktop &desktop) {
    std::vector<std::string> names;
    for (const auto &status : desktop.serviceStatus())
      names.push_back(status.service);
    return names;
  };
  core::ManualExecutor main;
  // The desktop is a temporary that lives until this statement ends, which is long enough because
  // the names are copied out. This half runs before the display is asked for, so it is checked
  // even where Xvfb is not there.
  EXPECT_EQ(services(*testing::TestLinuxDesktop::open(main)), order);
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  EXPECT_EQ(services(*testing::TestLinuxDesktop::open(main, {.display = (*display)->displayName()})), order);
}

} // namespace
} // namespace vesk::platform

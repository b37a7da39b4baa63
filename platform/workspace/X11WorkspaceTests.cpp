#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <xcb/xcb.h>

#include "core/Executor.h"
#include "platform/applications/DesktopApplications.h"
#include "platform/simulated/SimulatedFrontWindowReader.h"
#include "platform/testing/X11TestDesktop.h"
#include "platform/workspace/X11ClientWindows.h"
#include "platform/workspace/X11Workspace.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/X11StartupNotification.h"
#include "platform/x11/XcbConnection.h"
#include "test_support/BuildPaths.h"

namespace vesk::platform {
namespace {

using testing::eventually;

struct RecordedWorkspaceEvent {
  WorkspaceEvent event;
  std::optional<pid_t> pid;
  std::optional<std::string> identifier;
  bool terminated = false;
  std::thread::id thread;
};

// A private display with openbox shared by the suite's tests, the host's
// connection to it, and the workspace over it with a manual main executor
// that the test pumps.
class X11WorkspaceDesktop : public testing::X11DesktopTest<X11WorkspaceDesktop> {
public:
  static testing::X11DesktopTestOptions desktopOptions() { return {.sharedBySuite = true, .clientWindows = true}; }

protected:
  void setUpDesktop() override {
    workspace = std::make_unique<X11Workspace>(clientWindows_, main);
    for (auto kind : {WorkspaceEvent::applicationDidLaunch, WorkspaceEvent::applicationDidTerminate,
                      WorkspaceEvent::applicationDidActivate, WorkspaceEvent::hostDidBecomeActive})
      subscriptions.push_back(workspace->observe(kind, [this](WorkspaceEvent event, const std::optional<RunningApplication> &application) {
        RecordedWorkspaceEvent recorded{event, std::nullopt, std::nullopt, false, std::this_thread::get_id()};
        if (application) {
          recorded.pid = application->processIdentifier;
          recorded.identifier = application->bundleIdentifier;
          recorded.terminated = application->isTerminated;
        }
        events.push_back(recorded);
      }));
  }

  void TearDown() override {
    subscriptions.clear();
    workspace.reset();
    clientWindows_.reset();
    connection_.reset();
  }

  // Pumps the main executor until the condition holds (a generous real-time
  // bound: real processes on a loaded machine).
  bool pumpUntil(const std::function<bool()> &condition) {
    return eventually([&] {
      main.runUntilIdle();
      return condition();
    });
  }

  bool hasEvent(WorkspaceEvent event, pid_t pid) const {
    for (const auto &recorded : events)
      if (recorded.event == event && recorded.pid == pid)
        return true;
    return false;
  }

  bool hasKind(WorkspaceEvent event) const {
    return std::any_of(events.begin(), events.end(),
                       [event](const RecordedWorkspaceEvent &recorded) { return recorded.event == event; });
  }

  // The applications of the desktop entries in the display's own data
  // folder (the packages' database left out), read before it answers, and a
  // workspace that knows windows by them.
  struct WithEntries {
    std::shared_ptr<DesktopApplications> applications;
    std::shared_ptr<X11ClientWindows> windows;
    std::unique_ptr<X11Workspace> workspace;
  };
  WithEntries workspaceWithEntries(DesktopApplications::Options options) {
    if (options.entries.applicationFolders.empty())
      options.entries.applicationFolders = {entriesFolder()};
    options.entries.packageDatabase = display_->folder() / "no-dpkg";
    WithEntries made;
    made.applications = DesktopApplications::start(options).value();
    // The entries are read in the background, on the service's queue.
    made.applications->sync();
    auto lookup = [applications = made.applications](const WindowClass &windowClass) {
      return applications->idForWindowClass(windowClass.instance, windowClass.className);
    };
    auto withEntries = X11ClientWindows::start(X11Monitors::start(connection_), lookup);
    EXPECT_TRUE(withEntries) << (withEntries ? "" : withEntries.error());
    if (withEntries) {
      made.windows = *withEntries;
      made.workspace = std::make_unique<X11Workspace>(*withEntries, main, made.applications);
    }
    return made;
  }

  std::filesystem::path entriesFolder() const { return display_->folder() / "data/applications"; }

  core::ManualExecutor main;
  std::unique_ptr<X11Workspace> workspace;
  std::vector<Subscription> subscriptions;
  std::vector<RecordedWorkspaceEvent> events;
};

TEST_F(X11WorkspaceDesktop, ATestWindowIsARunningApplicationNamedByItsClassNotItsTitleAndInFront) {
  auto window = openWindow("Alpha");
  ASSERT_TRUE(window);
  ASSERT_TRUE(pumpUntil([&] {
    auto front = workspace->frontmostApplication();
    return front && front->processIdentifier == window->pid();
  }));
  auto application = workspace->runningApplication(window->pid());
  ASSERT_TRUE(application);
  EXPECT_EQ(application->bundleIdentifier, "VeskTestWindow");
  // The title names a document, not the application.
  EXPECT_EQ(application->localizedName, "VeskTestWindow");
  EXPECT_TRUE(application->isActive);
  EXPECT_FALSE(application->isTerminated);
  ASSERT_EQ(workspace->runningApplications("VeskTestWindow").size(), 1u);
  EXPECT_EQ(workspace->runningApplications("VeskTestWindow")[0].processIdentifier, window->pid());
  EXPECT_TRUE(workspace->runningApplications("org.example.Other").empty());
  // The dock has no process of its own that the manager lists as a client
  // with a pid: only the window's process is an application.
  for (const auto &running : workspace->runningApplications())
    EXPECT_NE(running.processIdentifier, 0);
}

TEST_F(X11WorkspaceDesktop, ALaunchedDesktopEntryNamesOnlyTheProcessItWasLaunchedFor) {
  // The launcher records the process it started; a descendant inherits the
  // variables with another process's id, and falls back to its class.
  const std::string program = vesk::testing::buildPath("VESK_TEST_WINDOW");
  const std::string record = (display_->folder() / "keys").string();
  auto launched = display_->spawn(
      {"sh", "-c",
       "GIO_LAUNCHED_DESKTOP_FILE_PID=$$ GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.example.Editor.desktop "
       "exec \"$0\" --title Launched --record \"$1\"",
       program, record + "-launched"});
  ASSERT_TRUE(launched) << launched.error();
  auto inherited = display_->spawn(
      {"sh", "-c",
       "GIO_LAUNCHED_DESKTOP_FILE_PID=1 GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.example.Editor.desktop "
       "exec \"$0\" --title Inherited --record \"$1\"",
       program, record + "-inherited"});
  ASSERT_TRUE(inherited) << inherited.error();
  ASSERT_TRUE(pumpUntil([&] {
    return workspace->runningApplication(launched->pid()) && workspace->runningApplication(inherited->pid());
  }));
  EXPECT_EQ(workspace->runningApplication(launched->pid())->bundleIdentifier, "org.example.Editor.desktop");
  EXPECT_EQ(workspace->runningApplication(inherited->pid())->bundleIdentifier, "VeskTestWindow");
}

// Programs that set no _NET_WM_PID (xmessage) are found through the
// server's record of their connection; a window that never takes the focus
// (xclock: WM_HINTS input false) is in front when it is on top. Either is
// known by the entry it was launched from and named by that entry's Name.
TEST_F(X11WorkspaceDesktop, WindowsWithoutAPidOrThatNeverTakeTheFocusAreTheirEntrysApplicationInFront) {
  const auto applicationsFolder = entriesFolder();
  std::filesystem::create_directories(applicationsFolder);
  std::ofstream(applicationsFolder / "org.example.Clock.desktop")
      << "[Desktop Entry]\nType=Application\nName=Wall Clock\nExec=xclock\n";
  std::ofstream(applicationsFolder / "org.example.Message.desktop")
      << "[Desktop Entry]\nType=Application\nName=Message Box\nExec=xmessage -center Hello\n";
  std::ofstream(applicationsFolder / "xterm.desktop")
      << "[Desktop Entry]\nType=Application\nName=Terminal\nExec=false\n";
  // An entry that asks not to be listed (as the keyring's prompt does).
  std::ofstream(applicationsFolder / "org.example.Prompt.desktop")
      << "[Desktop Entry]\nType=Application\nName=Access Prompt\nExec=xmessage -center Unlock\nNoDisplay=true\n";
  DesktopApplications::Options options;
  options.launchEnvironment = {{"DISPLAY", display_->displayName()}};
  // The launches below need the entries read.
  auto withEntries = workspaceWithEntries(options);
  ASSERT_TRUE(withEntries.workspace);
  X11Workspace &entries = *withEntries.workspace;

  // What is not listed is no regular application either: it is never a
  // recent one.
  struct Case {
    const char *entry;
    const char *name;
    ActivationPolicy policy;
  };
  for (const Case &c : {Case{"org.example.Message.desktop", "Message Box", ActivationPolicy::regular},
                        Case{"org.example.Clock.desktop", "Wall Clock", ActivationPolicy::regular},
                        Case{"org.example.Prompt.desktop", "Access Prompt", ActivationPolicy::accessory}}) {
    SCOPED_TRACE(c.entry);
    std::optional<core::Expected<std::optional<RunningApplication>, WorkspaceError>> opened;
    entries.openApplication(applicationsFolder / c.entry, OpenConfiguration{},
                            [&](auto result) { opened.emplace(std::move(result)); });
    ASSERT_TRUE(pumpUntil([&] { return opened.has_value(); }));
    ASSERT_TRUE(*opened) << opened->error().message();
    ASSERT_TRUE(pumpUntil([&] {
      auto front = entries.frontmostApplication();
      return front && front->bundleIdentifier == c.entry;
    })) << (entries.frontmostApplication() ? entries.frontmostApplication()->bundleIdentifier.value_or("?") : "none");
    auto front = entries.frontmostApplication();
    EXPECT_EQ(front->localizedName, c.name);
    EXPECT_EQ(front->activationPolicy, c.policy);
    EXPECT_GT(front->processIdentifier, 0);
    EXPECT_TRUE(front->isActive);
    ASSERT_EQ(entries.runningApplications(c.entry).size(), 1u);
    EXPECT_EQ(entries.runningApplications(c.entry).front().processIdentifier, front->processIdentifier);
    // Asked to open again, it is the running one.
    opened.reset();
    entries.openApplication(applicationsFolder / c.entry, OpenConfiguration{},
                            [&](auto result) { opened.emplace(std::move(result)); });
    ASSERT_TRUE(pumpUntil([&] { return opened.has_value(); }));
    ASSERT_TRUE(*opened && **opened);
    EXPECT_EQ((**opened)->processIdentifier, front->processIdentifier);
  }

  // Without a launched entry a window is matched by its class against the
  // entries' ids (xterm's class XTerm, the entry xterm.desktop) and named
  // by that entry; the title never names it.
  auto xterm = display_->spawn({"xterm", "-title", "Untitled 2 - Editor"});
  ASSERT_TRUE(xterm) << xterm.error();
  auto managed = display_->managedWindowOf(*xterm);
  ASSERT_TRUE(managed) << managed.error();
  ASSERT_TRUE(pumpUntil([&] {
    auto front = entries.frontmostApplication();
    return front && front->processIdentifier == xterm->pid();
  }));
  EXPECT_EQ(entries.frontmostApplication()->bundleIdentifier, "xterm.desktop");
  EXPECT_EQ(entries.frontmostApplication()->localizedName, "Terminal");
  EXPECT_EQ(workspace->frontmostApplication()->localizedName, "XTerm");
}

TEST_F(X11WorkspaceDesktop, ActivateBringsAProcessToTheFrontAndObserversHearOfItOnTheMainExecutor) {
  auto first = openWindow("First");
  ASSERT_TRUE(first);
  auto second = openWindow("Second");
  ASSERT_TRUE(second);
  ASSERT_TRUE(pumpUntil([&] { return display_->activeWindow() == second->window(); }));
  ASSERT_TRUE(pumpUntil([&] { return hasEvent(WorkspaceEvent::applicationDidActivate, second->pid()); }));
  events.clear();

  EXPECT_TRUE(workspace->activate(first->pid(), activationOptions::none));
  ASSERT_TRUE(eventually([&] { return display_->activeWindow() == first->window(); }));
  // Told on the main executor only: nothing arrives until it runs.
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(pumpUntil([&] { return hasEvent(WorkspaceEvent::applicationDidActivate, first->pid()); }));
  EXPECT_EQ(workspace->frontmostApplication()->processIdentifier, first->pid());
  EXPECT_FALSE(workspace->runningApplication(second->pid())->isActive);
  for (const auto &recorded : events)
    EXPECT_EQ(recorded.thread, std::this_thread::get_id());
  EXPECT_FALSE(hasEvent(WorkspaceEvent::hostDidBecomeActive, first->pid()));

  EXPECT_FALSE(workspace->activate(999999, activationOptions::none));
}

TEST_F(X11WorkspaceDesktop, LaunchAndTerminationFollowEachProcesssWindows) {
  auto window = openWindow("Short-lived");
  ASSERT_TRUE(window);
  ASSERT_TRUE(pumpUntil([&] { return hasEvent(WorkspaceEvent::applicationDidLaunch, window->pid()); }));
  EXPECT_EQ(events.front().identifier, "VeskTestWindow");

  EXPECT_TRUE(workspace->requestTermination(window->pid()));
  ASSERT_TRUE(pumpUntil([&] { return hasEvent(WorkspaceEvent::applicationDidTerminate, window->pid()); }));
  for (const auto &recorded : events) {
    if (recorded.event == WorkspaceEvent::applicationDidTerminate) {
      EXPECT_TRUE(recorded.terminated);
    }
  }
  // Remembered after its end, no longer running.
  auto ended = workspace->runningApplication(window->pid());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->isTerminated);
  for (const auto &running : workspace->runningApplications())
    EXPECT_NE(running.processIdentifier, window->pid());
  EXPECT_FALSE(workspace->requestTermination(window->pid()));
}

TEST_F(X11WorkspaceDesktop, TheHostsOwnWindowBecomingActiveIsAnnounced) {
  xcb_connection_t *xcb = display_->connection();
  xcb_window_t own = xcb_generate_id(xcb);
  xcb_create_window(xcb, XCB_COPY_FROM_PARENT, own, display_->root(), 100, 100, 300, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  auto pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(xcb, XCB_PROP_MODE_REPLACE, own, display_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(xcb, own);
  xcb_flush(xcb);
  ASSERT_TRUE(pumpUntil([&] { return hasKind(WorkspaceEvent::hostDidBecomeActive); }));
  EXPECT_TRUE(hasEvent(WorkspaceEvent::applicationDidActivate, ::getpid()));
  for (const auto &recorded : events) {
    if (recorded.event == WorkspaceEvent::hostDidBecomeActive) {
      EXPECT_FALSE(recorded.pid);
    }
  }
}

// The host's own process is its bundle's application, whatever its
// window's class: one identity in front, in the catalogue and for the icon.
TEST_F(X11WorkspaceDesktop, TheHostsOwnProcessIsItsBundlesAccessoryApplicationWithItsIcon) {
  auto window = openWindow("Host Window");
  ASSERT_TRUE(window);
  const auto location = display_->folder() / "host";
  std::filesystem::create_directories(location);
  std::ofstream(location / "host.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 4 4\">"
                                          "<rect width=\"4\" height=\"4\" fill=\"#0000ff\"/></svg>";
  X11HostIdentity host{window->pid(),
                       BundleInfo::withStrings({{"CFBundleIdentifier", "org.example.host"},
                                                {"CFBundleDisplayName", "Example Host"},
                                                {"CFBundleIconFile", "host.svg"}}),
                       location};
  X11Workspace hosted(clientWindows_, main, nullptr, host);
  ASSERT_TRUE(pumpUntil([&] {
    auto front = hosted.frontmostApplication();
    return front && front->processIdentifier == window->pid();
  }));
  auto front = hosted.frontmostApplication();
  EXPECT_EQ(front->bundleIdentifier, "org.example.host");
  EXPECT_EQ(front->localizedName, "Example Host");
  EXPECT_EQ(front->activationPolicy, ActivationPolicy::accessory);
  ASSERT_EQ(hosted.runningApplications("org.example.host").size(), 1u);
  EXPECT_EQ(hosted.urlForApplication("org.example.host"), location);
  auto info = hosted.bundleInfo(location);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->string(bundleDisplayNameKey), "Example Host");
  auto icon = hosted.iconForFile(location);
  ASSERT_TRUE(icon);
  ASSERT_TRUE(icon->isValid());
  EXPECT_EQ(icon->width, X11Workspace::hostIconSide);
  const std::size_t centre = (std::size_t{icon->height / 2} * icon->width + icon->width / 2) * 4;
  EXPECT_EQ(icon->pixels[centre + 2], 255);
  // Another process is still known by its window.
  EXPECT_EQ(workspace->frontmostApplication()->bundleIdentifier, "VeskTestWindow");
}

TEST_F(X11WorkspaceDesktop, UnhideBringsBackAMinimisedWindow) {
  auto window = openWindow("Hidden");
  ASSERT_TRUE(window);
  ASSERT_TRUE(pumpUntil([&] { return workspace->runningApplication(window->pid()).has_value(); }));
  ASSERT_TRUE(clientWindows_->minimizeWindow(window->window()));
  auto iconic = [&] { return display_->iconic(window->window()); };
  ASSERT_TRUE(eventually(iconic));
  ASSERT_TRUE(eventually([&] { return clientWindows_->isMinimized(window->window()) == true; }));
  EXPECT_TRUE(workspace->unhide(window->pid()));
  EXPECT_TRUE(eventually([&] { return !iconic(); }));
  EXPECT_TRUE(eventually([&] { return clientWindows_->isMinimized(window->window()) == false; }));
}

TEST_F(X11WorkspaceDesktop, WhatTheDesktopEntriesWouldAnswerIsHonestlyAbsent) {
  EXPECT_FALSE(workspace->urlForApplication("org.example.Editor.desktop"));
  EXPECT_FALSE(workspace->bundleInfo("/usr/share/applications/org.example.Editor.desktop"));
  EXPECT_FALSE(workspace->iconForFile("/usr/share/applications/org.example.Editor.desktop"));
  EXPECT_FALSE(workspace->openURL("https://example.org/"));
  std::optional<core::Expected<std::optional<RunningApplication>, WorkspaceError>> opened;
  workspace->openApplication("/usr/share/applications/org.example.Editor.desktop", OpenConfiguration{},
                             [&](auto result) { opened.emplace(std::move(result)); });
  // Never during the call: on the main executor.
  EXPECT_FALSE(opened);
  main.runUntilIdle();
  ASSERT_TRUE(opened);
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().kind, WorkspaceFailure::openFailed);
  EXPECT_FALSE(opened->error().detail.empty());
}

TEST_F(X11WorkspaceDesktop, CursorsBundleIdentifierFindsTheEntryThatStandsForItAndItsRunningWindow) {
  constexpr const char *cursor = "com.todesktop.230313mzl4w4u92";
  // Cursor's entry under another id, known by its windows' class.
  const auto applicationsFolder = entriesFolder();
  const auto entry = applicationsFolder / "co.anysphere.cursor.desktop";
  std::filesystem::create_directories(applicationsFolder);
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Cursor\nExec=true\nVersion=1.0\n"
                          "StartupWMClass=Cursor\nX-AppImage-Version=0.50.5\n";
  auto withEntries = workspaceWithEntries({});
  ASSERT_TRUE(withEntries.workspace);
  X11Workspace &entries = *withEntries.workspace;
  auto &applications = withEntries.applications;

  EXPECT_EQ(entries.urlForApplication(cursor), entry);
  auto info = entries.bundleInfo(entry);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->string(bundleShortVersionKey), "0.50.5");
  EXPECT_TRUE(entries.runningApplications(cursor).empty());
  // Without any entry nothing is installed under that identifier.
  EXPECT_FALSE(workspace->urlForApplication(cursor));

  auto window = display_->spawn({vesk::testing::buildPath("VESK_TEST_WINDOW"), "--title", "Cursor Window", "--record",
                                 (display_->folder() / "keys").string(), "--class", "Cursor"});
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(pumpUntil([&] {
    auto front = entries.frontmostApplication();
    return front && front->processIdentifier == window->pid();
  }));
  EXPECT_EQ(entries.frontmostApplication()->bundleIdentifier, "co.anysphere.cursor.desktop");
  // Found through its entry, and without entries through its class alone.
  for (Workspace *each : {static_cast<Workspace *>(&entries), static_cast<Workspace *>(workspace.get())}) {
    ASSERT_TRUE(pumpUntil([&] { return !each->runningApplications(cursor).empty(); }));
    auto running = each->runningApplications(cursor);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running.front().processIdentifier, window->pid());
  }
  // An identifier with no stand-in is taken as it is.
  EXPECT_TRUE(entries.runningApplications("Cursor.desktop").empty());
  EXPECT_EQ(entries.runningApplications("co.anysphere.cursor.desktop").size(), 1u);

  // An entry with Cursor's own id wins over the one standing for its class.
  std::ofstream(applicationsFolder / "cursor.desktop") << "[Desktop Entry]\nType=Application\nName=Cursor\nExec=true\n";
  applications->refresh();
  applications->sync();
  EXPECT_EQ(entries.urlForApplication(cursor), applicationsFolder / "cursor.desktop");
  EXPECT_EQ(entries.runningApplications(cursor).size(), 1u);
}

// A program whose window was listed before the desktop entries were read
// (one running before the host started, or whose entry came later) is
// named by its class at first; once a reading finds the entry that stands
// for the class it is named by the entry, and opening the entry brings
// that window forward and starts nothing.
TEST_F(X11WorkspaceDesktop, AWindowListedBeforeItsEntryWasReadTakesTheEntrysIdOnceItIs) {
  const auto folder = display_->folder() / "later-entries";
  std::filesystem::create_directories(folder);
  DesktopApplications::Options options;
  options.entries.applicationFolders = {folder};
  auto withEntries = workspaceWithEntries(options);
  ASSERT_TRUE(withEntries.workspace);
  X11Workspace &entries = *withEntries.workspace;
  auto window = display_->spawn({vesk::testing::buildPath("VESK_TEST_WINDOW"), "--title", "Early Window", "--record",
                                 (display_->folder() / "keys").string(), "--class", "EarlyWindow"});
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(pumpUntil([&] {
    auto front = entries.frontmostApplication();
    return front && front->processIdentifier == window->pid();
  }));
  EXPECT_EQ(entries.frontmostApplication()->bundleIdentifier, "EarlyWindow");

  const auto started = display_->folder() / "early-window-started";
  const auto entry = folder / "early-window.desktop";
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Early\nExec=touch " << started.string()
                       << "\nStartupWMClass=EarlyWindow\n";
  withEntries.applications->refresh();
  withEntries.applications->sync();
  withEntries.windows->lookUpUnmatchedClasses();
  EXPECT_EQ(entries.frontmostApplication()->bundleIdentifier, "early-window.desktop");
  ASSERT_EQ(entries.runningApplications("early-window.desktop").size(), 1u);

  std::optional<core::Expected<std::optional<RunningApplication>, WorkspaceError>> opened;
  OpenConfiguration configuration;
  configuration.activates = true;
  configuration.createsNewApplicationInstance = false;
  configuration.allowsRunningApplicationSubstitution = true;
  entries.openApplication(entry, configuration, [&](auto result) { opened = std::move(result); });
  ASSERT_TRUE(pumpUntil([&] { return opened.has_value(); }));
  ASSERT_TRUE(*opened);
  ASSERT_TRUE(**opened);
  EXPECT_EQ((**opened)->processIdentifier, window->pid());
  withEntries.applications->sync();
  EXPECT_FALSE(std::filesystem::exists(started)) << "a second instance was started";
}

// The suite's tests share one display; the test that ends its server has
// one of its own, as a suite of its own.
class X11WorkspaceLostServer : public X11WorkspaceDesktop {};

TEST_F(X11WorkspaceLostServer, ALostServerLeavesNothingRunningAndRefusesRequests) {
  auto window = openWindow("Doomed");
  ASSERT_TRUE(window);
  ASSERT_TRUE(pumpUntil([&] { return workspace->frontmostApplication().has_value(); }));
  display_->killServer();
  ASSERT_TRUE(eventually([&] { return clientWindows_->isLost(); }));
  main.runUntilIdle();
  EXPECT_TRUE(workspace->runningApplications().empty());
  EXPECT_FALSE(workspace->frontmostApplication());
  EXPECT_FALSE(workspace->activate(window->pid(), activationOptions::none));
  EXPECT_FALSE(workspace->unhide(window->pid()));
  EXPECT_FALSE(workspace->requestTermination(window->pid()));
  EXPECT_FALSE(clientWindows_->moveWindow(window->window(), 0, 0));
}

// On XWayland, where the compositor's own windows are untold: a display of
// its own, so that no window another test left takes the front.
class X11WorkspaceUntoldWindows : public testing::X11DesktopTest<X11WorkspaceUntoldWindows> {
public:
  static testing::X11DesktopTestOptions desktopOptions() { return {.clientWindows = true}; }

protected:
  bool pumpUntil(const std::function<bool()> &condition) {
    return eventually([&] {
      main.runUntilIdle();
      return condition();
    });
  }
  // The input focus where a Wayland window has it (XWayland's None): on
  // no window the manager lists nor on one of its own.
  void focusNoXWindow() { display_->focusUnmanagedWindow(); }
  // The window in front, read now.
  std::optional<FrontReading> readFront(X11Workspace &workspace) {
    std::optional<FrontReading> read;
    workspace.readFront([&read](const FrontReading &reading) { read = reading; });
    pumpUntil([&] { return read.has_value(); });
    return read;
  }
  // What a reading found, for comparing and for a failure's message:
  // "nothing", "cannot be told: <why>", or "window <pid or 'unnamed'>
  // <key>".
  static std::string said(const std::optional<FrontReading> &read) {
    if (!read)
      return "no answer";
    switch (read->kind) {
    case FrontReading::Kind::nothing:
      return "nothing";
    case FrontReading::Kind::cannotBeTold:
      return "cannot be told: " + read->why;
    case FrontReading::Kind::window:
      break;
    }
    return "window " + (read->application ? std::to_string(read->application->processIdentifier) : "unnamed") +
           " " + read->window;
  }

  core::ManualExecutor main;
};

// The application in front is the active X window's while there is one,
// else the one the untold windows' reader names, by its entry; its coming
// forward is announced.
TEST_F(X11WorkspaceUntoldWindows, WithoutAnActiveXWindowTheReadersWindowIsTheApplicationInFront) {
  const auto folder = display_->folder() / "data/applications";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "org.example.Editor.desktop")
      << "[Desktop Entry]\nType=Application\nName=Text Editor\nExec=false\n";
  DesktopApplications::Options options;
  options.entries.applicationFolders = {folder};
  options.entries.packageDatabase = display_->folder() / "no-dpkg";
  auto applications = DesktopApplications::start(options).value();
  applications->sync();
  X11Workspace workspace(clientWindows_, main, applications);
  workspace.setUntoldWindows("the compositor's own windows are untold");
  auto reader = std::make_shared<SimulatedFrontWindowReader>(main);
  workspace.setUntoldFrontWindow(reader);
  std::vector<std::optional<pid_t>> activated;
  auto subscription = workspace.observe(WorkspaceEvent::applicationDidActivate,
                                        [&](WorkspaceEvent, const std::optional<RunningApplication> &application) {
                                          activated.push_back(application ? std::optional(application->processIdentifier)
                                                                          : std::nullopt);
                                        });
  auto untold = [](pid_t process, std::optional<std::string> identifier, std::string name, std::string window) {
    FrontWindow front;
    front.processIdentifier = process;
    front.applicationIdentifier = std::move(identifier);
    front.applicationName = std::move(name);
    front.window = std::move(window);
    return front;
  };
  reader->setFront(untold(4242, "org.example.Editor.desktop", "gnome-text-editor", ":1.7 /w1"));
  auto frontProcess = [&] {
    auto front = workspace.frontmostApplication();
    return front ? front->processIdentifier : 0;
  };

  // An X window in front is the one, whatever the reader says.
  auto window = openWindow("Alpha");
  ASSERT_TRUE(window);
  ASSERT_TRUE(pumpUntil([&] { return frontProcess() == window->pid(); }));
  EXPECT_EQ(workspace.frontmostApplication()->bundleIdentifier, "VeskTestWindow");

  // It goes: the untold window in front is its application, by its entry.
  window.reset();
  ASSERT_TRUE(pumpUntil([&] { return frontProcess() == 4242; })) << frontProcess();
  auto front = workspace.frontmostApplication();
  EXPECT_EQ(front->bundleIdentifier, "org.example.Editor.desktop");
  EXPECT_EQ(front->localizedName, "Text Editor");
  EXPECT_TRUE(front->isActive);

  // Another untold window comes forward: announced, named by itself
  // without an entry.
  reader->setFront(untold(5151, "python3", "python3", ":1.8 /w1"));
  ASSERT_TRUE(pumpUntil([&] { return frontProcess() == 5151; }));
  EXPECT_EQ(workspace.frontmostApplication()->localizedName, "python3");
  EXPECT_NE(std::find(activated.begin(), activated.end(), std::optional<pid_t>(5151)), activated.end());
  // Another window of the same application is no new activation.
  const auto announced = activated.size();
  reader->setFront(untold(5151, "python3", "python3", ":1.8 /w2"));
  workspace.frontmostApplication();
  main.runUntilIdle();
  ASSERT_TRUE(pumpUntil([&] { return reader->lastRead()->window == ":1.8 /w2"; }));
  EXPECT_EQ(activated.size(), announced);

  // None named: nothing in front.
  reader->setFront(std::nullopt);
  EXPECT_TRUE(pumpUntil([&] { return frontProcess() == 0; }));
}

// Where windows are untold, an X window that never takes the focus
// (xclock's) on top of the X windows is not in front: the compositor's
// own window may lie over it, and only the active X window is known to
// be in front. (xclock was once taken for the application in front over
// the Wayland window that had the focus, and tiles, keys and dictation
// went to it.) On a desktop that lists every window it is in front.
TEST_F(X11WorkspaceUntoldWindows, AnXWindowThatTakesNoFocusIsInFrontOnlyWhereEveryWindowIsListed) {
  X11Workspace workspace(clientWindows_, main);
  auto reader = std::make_shared<SimulatedFrontWindowReader>(main);
  FrontWindow editor;
  editor.processIdentifier = 4242;
  editor.applicationIdentifier = "org.example.Editor";
  editor.applicationName = "gnome-text-editor";
  editor.window = ":1.7 /w1";
  reader->setFront(editor);
  auto frontProcess = [&] {
    auto front = workspace.frontmostApplication();
    return front ? front->processIdentifier : 0;
  };
  auto clock = display_->spawn({"xclock"});
  ASSERT_TRUE(clock) << clock.error();
  auto managed = display_->managedWindowOf(*clock);
  ASSERT_TRUE(managed) << managed.error();
  // Listed every window, the desktop has xclock's on top in front.
  ASSERT_TRUE(pumpUntil([&] { return frontProcess() == clock->pid(); })) << frontProcess();

  workspace.setUntoldWindows("the compositor's own windows are untold");
  workspace.setUntoldFrontWindow(reader);
  ASSERT_TRUE(pumpUntil([&] { return frontProcess() == 4242; })) << frontProcess();
  EXPECT_EQ(workspace.frontmostApplication()->bundleIdentifier, "org.example.Editor");
  auto clockApplication = workspace.runningApplication(clock->pid());
  ASSERT_TRUE(clockApplication);
  EXPECT_FALSE(clockApplication->isActive);
  // Nothing named in front: still not xclock.
  reader->setFront(std::nullopt);
  EXPECT_TRUE(pumpUntil([&] { return frontProcess() == 0; })) << frontProcess();

  // An X window the manager makes active is in front as before.
  auto window = openWindow("Alpha");
  ASSERT_TRUE(window);
  EXPECT_TRUE(pumpUntil([&] { return frontProcess() == window->pid(); })) << frontProcess();
}

// An open on XWayland is announced first, and its launch carries the
// sequence's id, which the reader is told of. The window in front read now is the active X window,
// else the one the reader names, else, where the reader names none or
// the bus is missing, a window nothing names; a reading that fails while
// the bus is there cannot tell. (An X window that left the front was once
// taken for the launch coming forward, whichever window took its place.)
TEST_F(X11WorkspaceUntoldWindows, AnOpenCarriesItsStartupIdAndTheWindowInFrontIsTheServersThenTheReaders) {
  const auto folder = display_->folder() / "data/applications";
  std::filesystem::create_directories(folder);
  // A program that shows no X window, as a Wayland one does not.
  std::ofstream(folder / "org.example.Untold.desktop")
      << "[Desktop Entry]\nType=Application\nName=Untold\nExec=sleep 600\n";
  DesktopApplications::Options options;
  options.entries.applicationFolders = {folder};
  options.entries.packageDatabase = display_->folder() / "no-dpkg";
  options.launchEnvironment = {{"DISPLAY", display_->displayName()}};
  auto applications = DesktopApplications::start(options).value();
  applications->sync();
  X11Workspace workspace(clientWindows_, main, applications);
  workspace.setUntoldWindows("the compositor's own windows are untold");
  workspace.setStartupNotification(std::make_shared<X11StartupNotification>(connection_));
  auto reader = std::make_shared<SimulatedFrontWindowReader>(main);
  workspace.setUntoldFrontWindow(reader);
  std::vector<pid_t> launched;
  auto open = [&]() -> std::optional<RunningApplication> {
    std::optional<core::Expected<std::optional<RunningApplication>, WorkspaceError>> opened;
    workspace.openApplication(folder / "org.example.Untold.desktop", OpenConfiguration{},
                              [&](auto result) { opened.emplace(std::move(result)); });
    if (!pumpUntil([&] { return opened.has_value(); }) || !*opened || !**opened)
      return std::nullopt;
    launched.push_back((**opened)->processIdentifier);
    return ***opened;
  };
  struct EndLaunched {
    std::vector<pid_t> &pids;
    ~EndLaunched() {
      for (pid_t pid : pids)
        if (pid > 0)
          ::kill(pid, SIGKILL);
    }
  } ending{launched};
  // GLib starts the program through its launch helper, which sets the
  // variables and then runs it: while the helper runs the program, its
  // environment may read empty, so it is read again until both are there.
  auto environmentOf = [&](pid_t pid) {
    std::vector<std::string> variables;
    pumpUntil([&] {
      variables.clear();
      std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
      for (std::string variable; std::getline(file, variable, '\0');)
        if (variable.starts_with("DESKTOP_STARTUP_ID=") || variable.starts_with("XDG_ACTIVATION_TOKEN="))
          variables.push_back(variable);
      return variables.size() == 2;
    });
    return variables;
  };

  // Nothing was in front: only the reader could tell.
  auto first = open();
  ASSERT_TRUE(first);
  ASSERT_GT(first->processIdentifier, 0);
  const auto variables = environmentOf(first->processIdentifier);
  ASSERT_EQ(variables.size(), 2u);
  const std::string id = variables[0].substr(variables[0].find('=') + 1);
  EXPECT_TRUE(id.starts_with("vesk-nimbo-") && id.find("_TIME") != std::string::npos) << id;
  EXPECT_EQ(variables[1], "XDG_ACTIVATION_TOKEN=" + id);
  // The reader was told of the open by token, a newer word than any
  // window's.
  ASSERT_EQ(reader->opens().size(), 1u);
  EXPECT_EQ(reader->opens().front().second, "org.example.Untold.desktop");
  // The focus on none of the X windows: a Wayland window has it.
  focusNoXWindow();
  EXPECT_EQ(said(readFront(workspace)), "window unnamed ");
  FrontWindow front;
  front.processIdentifier = first->processIdentifier;
  front.window = ":1.9 /w1";
  front.bus = 1;
  reader->setFront(front);
  auto read = readFront(workspace);
  EXPECT_EQ(said(read), "window " + std::to_string(first->processIdentifier) + " :1.9 /w1");
  EXPECT_EQ(read->keySeries, 1u);
  reader->failReadings("the front-window program ended");
  EXPECT_EQ(said(readFront(workspace)), "cannot be told: the front-window program ended");
  reader->failReadings("the accessibility bus is not running", FrontWindowUnread::Kind::busMissing);
  EXPECT_EQ(said(readFront(workspace)), "window unnamed ");
  reader->failReadings(std::nullopt);
  workspace.openEnded(*first);

  // An X window in front is the one, keyed by its id, in the series of the
  // reader's last window; once it left, the window that took its place
  // may be any of the compositor's.
  auto window = openWindow("Alpha");
  ASSERT_TRUE(window);
  ASSERT_TRUE(pumpUntil([&] { return workspace.frontmostApplication().has_value(); }));
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_NE(environmentOf(second->processIdentifier), variables) << "each launch has a sequence of its own";
  read = readFront(workspace);
  char key[32];
  std::snprintf(key, sizeof key, "X window 0x%x", static_cast<unsigned>(window->window()));
  EXPECT_EQ(said(read), "window " + std::to_string(window->pid()) + " " + key);
  EXPECT_EQ(read->keySeries, 1u);
  reader->setFront(std::nullopt);
  window.reset();
  ASSERT_TRUE(pumpUntil([&] { return !workspace.frontmostApplication(); }));
  focusNoXWindow();
  EXPECT_EQ(said(readFront(workspace)), "window unnamed ");
  workspace.openEnded(*second);
}

// Where windows are untold, the input focus on a window of the manager's
// own (as mutter gives it one where no window has the focus; openbox
// does the same) is nothing in front, whatever the reader last read; on a
// desktop that lists every window, no active window is nothing in front.
TEST_F(X11WorkspaceUntoldWindows, TheFocusOnTheManagersOwnWindowIsNothingInFront) {
  X11Workspace workspace(clientWindows_, main);
  auto reader = std::make_shared<SimulatedFrontWindowReader>(main);
  FrontWindow editor;
  editor.processIdentifier = 4242;
  editor.window = ":1.7 /w1";
  reader->setFront(editor);
  auto window = openWindow("Alpha");
  ASSERT_TRUE(window);
  ASSERT_TRUE(pumpUntil([&] { return workspace.frontmostApplication().has_value(); }));
  window.reset();
  ASSERT_TRUE(pumpUntil([&] { return !workspace.frontmostApplication().has_value(); }));
  EXPECT_EQ(said(readFront(workspace)), "nothing");

  workspace.setUntoldWindows("the compositor's own windows are untold");
  workspace.setUntoldFrontWindow(reader);
  EXPECT_EQ(said(readFront(workspace)), "nothing");
  // The focus on no X window: the reader's window is the one.
  focusNoXWindow();
  EXPECT_EQ(said(readFront(workspace)), "window 4242 :1.7 /w1");
}

} // namespace
} // namespace vesk::platform

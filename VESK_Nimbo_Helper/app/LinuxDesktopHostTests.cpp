// The real program on this computer's desktop: a private X display with a
// window manager and a test window, driven by the controller tool. Effects
// are read back from X itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <png.h>

#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "VESK_Nimbo_Helper/app/HostStop.h"
#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"
#include "VESK_Nimbo_Helper/testing/InstalledTestAdapter.h"
#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "core/Base64.h"
#include "domain/PairedControllerRecord.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/BuildPaths.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host::linux_desktop_host_tests {

using Payload = wire::ControllerWirePayload;
using platform::testing::eventually;
using platform::testing::TestWindowProcess;
using platform::testing::XvfbDisplay;
using testing::LinuxDesktopHost;
using testing::payloadLine;

// The window's width as X reports it (without the window manager's frame).
int widthOf(const XvfbDisplay &display, xcb_window_t window) {
  auto info = display.run({"xwininfo", "-id", std::to_string(window)});
  auto at = info.text.find("Width: ");
  return at == std::string::npos ? -1 : std::stoi(info.text.substr(at + 7));
}

bool recorded(const TestWindowProcess &window, const std::string &line) {
  return eventually([&] {
    auto lines = window.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
}

// Tiles the focused window as the joystick's option `optionID`, which the
// host answers with `detail`: the work area it tiles in, as the display
// tells it; empty when the host did not answer.
std::vector<std::uint32_t> tileFocusedWindow(LinuxDesktopHost &host, const XvfbDisplay &display,
                                             const std::string &optionID, const std::string &detail) {
  auto tiled = host.sendMacAction("mac.joystick", testing::selecting(optionID));
  if (!tiled) {
    ADD_FAILURE() << "no answer to " << optionID;
    return {};
  }
  EXPECT_TRUE(tiled->success) << tiled->detail.value_or("");
  EXPECT_EQ(tiled->detail, detail);
  return display.rootCardinals("_NET_WORKAREA");
}

TEST(LinuxDesktopHost, TheJoystickMovesTheXPointerKeysReachTheFocusedWindowAndATileMovesIt) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  auto window = TestWindowProcess::start(**display, "Notes");
  ASSERT_TRUE(window) << window.error();
  vesk::testing::TemporaryDirectory home;
  LinuxDesktopHost host(home.path(), {.display = **display});
  EXPECT_EQ(host.waitForLine("Desktop: "), "this computer's");
  EXPECT_EQ(host.waitForLine("Input: "), "X11 with XTest on " + (*display)->displayName());
  EXPECT_EQ(host.waitForLine("Windows: "), "EWMH on " + (*display)->displayName());
  ASSERT_TRUE(host.pair("phone-X", "X Phone"));

  // The joystick pushed right moves the pointer right until released.
  const auto start = (*display)->pointer();
  const int startX = start.first;
  const int startY = start.second;
  domain::ClientInteraction push;
  push.type = domain::ClientInteractionType::joystickMove;
  push.x = 1;
  push.y = 0;
  // As the phone does while the stick is held, the push is sent again and
  // again (every 50 ms here): the host applies realtime input only while it
  // is young (a quarter of a second) and stops a motion that no input
  // renewed, so on a loaded machine a lone push may arrive too old to move
  // anything.
  int polls = 0;
  EXPECT_TRUE(eventually([&] {
    if (polls++ % 5 == 0)
      host.sendMacRealtime("mac.joystick.pointer", push);
    return (*display)->pointer().first > startX + 20;
  }));
  domain::ClientInteraction release;
  release.type = domain::ClientInteractionType::joystickRelease;
  host.sendMacRealtime("mac.joystick.pointer", release);
  EXPECT_EQ((*display)->pointer().second, startY);

  // Return reaches the focused window, named as the workspace knows it.
  auto returned = host.sendMacAction("mac.return");
  ASSERT_TRUE(returned);
  EXPECT_TRUE(returned->success) << returned->detail.value_or("");
  EXPECT_TRUE(recorded(**window, "Return"));
  // An arrow of the joystick's arrows reaches it too.
  host.sendMacRealtime("mac.joystick.arrows", testing::selecting("up"));
  EXPECT_TRUE(recorded(**window, "Up"));
  host.sendMacRealtime("mac.joystick.arrows", release);

  // Tiled left: the left half of the work area, which the dock shortens.
  const auto workArea = tileFocusedWindow(host, **display, "tileLeft", "Window tiled left");
  ASSERT_GE(workArea.size(), 4u);
  const int halfWidth = static_cast<int>(workArea[2]) / 2;
  EXPECT_TRUE(eventually([&] {
    const auto position = (*display)->rootPosition((*window)->window());
    const int x = position.first;
    const int y = position.second;
    const int width = widthOf(**display, (*window)->window());
    // The frame's borders take a few pixels of the half.
    return x >= static_cast<int>(workArea[0]) && x < static_cast<int>(workArea[0] + 20) &&
           y >= static_cast<int>(workArea[1]) && y < static_cast<int>(workArea[1] + 40) && width <= halfWidth &&
           width > halfWidth - 20;
  })) << widthOf(**display, (*window)->window()) << " of " << halfWidth;

  // Spotlight is not the focused window's shortcut here: a sentence says so.
  domain::ClientInteraction activate;
  auto spotlight = host.sendMacAction("mac.spotlight", activate);
  ASSERT_TRUE(spotlight);
  EXPECT_FALSE(spotlight->success);
  EXPECT_EQ(spotlight->detail, "Spotlight is not available: this desktop has no equivalent");
  const auto lines = (*window)->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Control+space"), 0);

  EXPECT_TRUE(host.quit());
}

void writeFile(const std::filesystem::path &path, const std::string &text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One colour, as a PNG made with libpng's simplified writer.
void writeSolidPNG(const std::filesystem::path &path, std::uint32_t side, std::array<std::uint8_t, 4> colour) {
  std::filesystem::create_directories(path.parent_path());
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t index = 0; index < side * side; ++index)
    pixels.insert(pixels.end(), colour.begin(), colour.end());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = side;
  image.height = side;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

std::optional<std::array<std::uint8_t, 4>> centreOfPNG(const core::Data &png, std::uint32_t side) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.bytes.data(), png.bytes.size()))
    return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (image.width != side || image.height != side || !png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
    return std::nullopt;
  const std::size_t at = (std::size_t{side / 2} * side + side / 2) * 4;
  return std::array<std::uint8_t, 4>{pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

// The top-level windows whose WM_CLASS class is `className`.
std::vector<std::string> windowsOfClass(const XvfbDisplay &display, const std::string &className) {
  auto found = display.run({"xdotool", "search", "--class", "^" + className + "$"});
  std::vector<std::string> windows;
  std::istringstream lines(found.text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty())
      windows.push_back(line);
  return windows;
}

TEST(LinuxDesktopHost, TheDesktopEntriesAreTheCatalogueTheirIconsAreServedAndOpenStartsOrActivatesThem) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory home;
  const auto user = home / "data", system = home / "system";
  auto windowEntry = [&](const std::string &name, const std::string &className, const std::string &keys) {
    return "[Desktop Entry]\nType=Application\nName=" + name +
           "\nExec=" + std::string(vesk::testing::buildPath("VESK_TEST_WINDOW")) + " --title " + className +
           " --class " + className + " --record " + (home / (className + ".log")).string() + "\n" + keys;
  };
  writeFile(user / "applications/vesk-red.desktop", windowEntry("Red Window", "VeskRed", "Icon=vesk-red\n"));
  writeFile(user / "applications/tools/green.desktop", windowEntry("green tool", "VeskGreen", "Icon=vesk-green\n"));
  writeFile(user / "applications/vesk-hidden.desktop", windowEntry("Hidden", "VeskHidden", "Hidden=true\n"));
  writeFile(user / "applications/vesk-quiet.desktop", windowEntry("Quiet", "VeskQuiet", "NoDisplay=true\n"));
  writeFile(system / "applications/vesk-red.desktop", windowEntry("Shadowed Red", "VeskShadow", ""));
  writeFile(system / "applications/vesk-kde.desktop", windowEntry("KDE Only", "VeskKde", "OnlyShowIn=KDE;\n"));
  writeFile(system / "applications/alpha.desktop", windowEntry("Alpha", "VeskAlpha", "NotShowIn=KDE;\n"));
  writeFile(system / "applications/vesk-tryexec.desktop",
            windowEntry("Not Installed", "VeskNone", "TryExec=/nonexistent/vesk-program\n"));
  writeFile(user / "icons/hicolor/index.theme", "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,scalable/apps\n"
                                                "[48x48/apps]\nSize=48\nType=Fixed\n"
                                                "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
  writeSolidPNG(user / "icons/hicolor/48x48/apps/vesk-red.png", 48, {255, 0, 0, 255});
  writeFile(user / "icons/hicolor/scalable/apps/vesk-green.svg",
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><rect width=\"10\" height=\"10\" "
            "fill=\"#00ff00\"/></svg>");

  LinuxDesktopHost host(home.path(), {.display = **display,
                                      .environment = {"XDG_DATA_HOME=" + user.string(),
                                                      "XDG_DATA_DIRS=" + system.string(),
                                                      "XDG_CONFIG_HOME=" + (home / "config").string(),
                                                      "XDG_CURRENT_DESKTOP=GNOME"}});
  // Read in the background: the line at start says so, and the line of
  // the reading says what the catalogue shows and why the rest is not.
  EXPECT_EQ(host.waitForLine("Applications: "),
            "desktop entries (being read), launched through GIO, icons from the icon themes");
  EXPECT_EQ(host.waitForLine("Applications: ", 2),
            "3 of 5 desktop entries shown (1 marked NoDisplay, 1 only for other desktops); 1 more is hidden by its "
            "entry (Hidden=true); launched through GIO, icons from the icon themes");
  auto state = host.pair("phone-A", "A Phone");
  ASSERT_TRUE(state);
  auto &device = host.device();

  // Exactly the visible entries, by name whatever the case, beside the host.
  std::vector<std::pair<std::string, std::string>> listed;
  std::map<std::string, std::string> tokens;
  for (const auto &resource : state->resources) {
    listed.emplace_back(resource.id, resource.title);
    tokens[resource.id] = resource.iconToken.value_or("");
  }
  std::erase_if(listed, [](const auto &entry) { return entry.first == "com.tarnel.vesknimbo.helper"; });
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"alpha.desktop", "Alpha"},
                                                                      {"tools-green.desktop", "green tool"},
                                                                      {"vesk-red.desktop", "Red Window"}}));
  // The token's date is the entry file's.
  const auto modified = std::filesystem::last_write_time(user / "applications/vesk-red.desktop");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(modified).time_since_epoch());
  EXPECT_EQ(tokens["vesk-red.desktop"], "vesk-red.desktop:" + std::to_string(seconds.count()));

  // Icons at the catalogue's size, from a PNG and from an SVG alone.
  for (const auto &[id, colour] : {std::pair{"vesk-red.desktop", std::array<std::uint8_t, 4>{255, 0, 0, 255}},
                                   std::pair{"tools-green.desktop", std::array<std::uint8_t, 4>{0, 255, 0, 255}}}) {
    const auto seen = testing::envelopesOf(device.lines.values()).size();
    device.writeLine(payloadLine(Payload::ClientAssetRequest{{domain::ClientID::mac(), tokens[id]}}));
    auto asset = testing::waitForPayload<Payload::ClientAsset>(device, seen, [](const auto &) { return true; });
    ASSERT_TRUE(asset) << id;
    EXPECT_EQ(asset->mediaType, "image/png");
    EXPECT_EQ(centreOfPNG(asset->data, 64), colour) << id;
  }

  // Opening starts the entry's program, whose window comes to the front.
  auto open = [&] {
    domain::ClientAction action;
    action.clientID = domain::ClientID::mac();
    action.behaviorID = "resource.open";
    action.targetID = "vesk-red.desktop";
    return testing::sendAction(device, action);
  };
  auto opened = open();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->success) << opened->detail.value_or("");
  EXPECT_EQ(opened->detail, "Opened Red Window");
  auto red = windowsOfClass(**display, "VeskRed");
  ASSERT_EQ(red.size(), 1u);
  auto active = (*display)->activeWindow();
  auto redPid = (*display)->cardinals(static_cast<xcb_window_t>(std::stoul(red.front())), "_NET_WM_PID");
  ASSERT_EQ(redPid.size(), 1u);
  ASSERT_TRUE(active);
  EXPECT_EQ((*display)->cardinals(*active, "_NET_WM_PID"), redPid);

  // Another window takes the front; opening again brings the running one
  // back instead of starting a second.
  auto other = TestWindowProcess::start(**display, "Other");
  ASSERT_TRUE(other) << other.error();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success) << again->detail.value_or("");
  EXPECT_EQ(again->detail, "Opened Red Window");
  EXPECT_EQ(windowsOfClass(**display, "VeskRed").size(), 1u);
  active = (*display)->activeWindow();
  ASSERT_TRUE(active);
  EXPECT_EQ((*display)->cardinals(*active, "_NET_WM_PID"), redPid);

  EXPECT_TRUE(host.quit());
  // The window's program was started by the host, through GIO, not by the
  // test: it ends here.
  ::kill(static_cast<pid_t>(redPid.front()), SIGTERM);
}

// An application installed after the start (its entry written in place,
// or renamed into the folder as a package manager does) reaches the
// phone's list: the next catalogue the controller receives holds it, and
// one removed leaves it. So does the first per-user install of a fresh
// account, whose entry folder did not exist at the start, and an install
// after that folder was deleted and made again.
TEST(LinuxDesktopHost, AnEntryWrittenAfterTheStartIsInTheNextCatalogueTheControllerReceives) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory home;
  // The program's data folder (its own journal is there) without an
  // "applications" folder yet.
  const auto user = home / "data", system = home / "system";
  auto entry = [](const std::string &name) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/true\n";
  };
  writeFile(system / "applications/early.desktop", entry("Early"));
  LinuxDesktopHost host(home.path(), {.display = **display, .environment = {"XDG_DATA_DIRS=" + system.string()}});
  EXPECT_EQ(host.waitForLine("Applications: ", 2),
            "1 of 1 desktop entry shown; launched through GIO, icons from the icon themes");
  ASSERT_FALSE(std::filesystem::exists(user / "applications"));
  ASSERT_TRUE(host.pair("phone-L", "L Phone"));
  auto &device = host.device();
  // The ids of the applications in the Mac states received after the
  // first `seen` envelopes, until one satisfies `accept`.
  auto nextListing = [&](std::size_t seen, const std::function<bool(const std::set<std::string> &)> &accept) {
    std::set<std::string> ids;
    auto found = testing::waitForPayload<Payload::ClientState>(device, seen, [&](const auto &state) {
      if (state.clientID != domain::ClientID::mac())
        return false;
      ids.clear();
      for (const auto &resource : state.resources)
        if (resource.id != "com.tarnel.vesknimbo.helper")
          ids.insert(resource.id);
      return accept(ids);
    });
    return found ? ids : std::set<std::string>{};
  };
  auto holds = [](std::string id) {
    return [id](const std::set<std::string> &ids) { return ids.count(id) == 1; };
  };

  // The first per-user install: the folders are made, then the entry.
  auto seen = testing::envelopesOf(device.lines.values()).size();
  writeFile(user / "applications/late.desktop", entry("Late"));
  EXPECT_EQ(nextListing(seen, holds("late.desktop")), (std::set<std::string>{"early.desktop", "late.desktop"}));
  seen = testing::envelopesOf(device.lines.values()).size();
  writeFile(home / "staged.desktop", entry("Moved In"));
  std::filesystem::rename(home / "staged.desktop", system / "applications/moved.desktop");
  EXPECT_EQ(nextListing(seen, holds("moved.desktop")),
            (std::set<std::string>{"early.desktop", "late.desktop", "moved.desktop"}));
  seen = testing::envelopesOf(device.lines.values()).size();
  std::filesystem::remove(user / "applications/late.desktop");
  EXPECT_EQ(nextListing(seen, [](const auto &ids) { return ids.count("late.desktop") == 0; }),
            (std::set<std::string>{"early.desktop", "moved.desktop"}));
  // The user's entry folder deleted, then made again by the next install.
  std::filesystem::remove_all(user / "applications");
  seen = testing::envelopesOf(device.lines.values()).size();
  writeFile(user / "applications/again.desktop", entry("Again"));
  EXPECT_EQ(nextListing(seen, holds("again.desktop")),
            (std::set<std::string>{"again.desktop", "early.desktop", "moved.desktop"}));
  EXPECT_TRUE(host.quit());
}

// A user whose inotify instances are used up (here a user namespace's own
// limit, set to none): the host starts all the same, and says once that
// the entry folders cannot be watched, and why.
TEST(LinuxDesktopHost, WithNoInotifyInstanceLeftTheStartSaysOnceThatInstallsAreNotSeen) {
  if (testing::ProgramProcess({"/usr/bin/unshare", "-Ur", "/bin/true"}, std::filesystem::temp_directory_path())
          .waitForExit() != 0)
    GTEST_SKIP() << "Needs a user namespace of its own (unshare -Ur)";
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory home;
  // The program in a user namespace whose inotify instances are none.
  const auto program = home / "host-without-inotify";
  writeFile(program, "#!/bin/sh\nexec /usr/bin/unshare -Ur /bin/sh -c "
                     "'echo 0 > /proc/sys/user/max_inotify_instances && exec \"$0\" \"$@\"' '" +
                         std::string(vesk::testing::buildPath("VESK_HOST_PROGRAM")) + "' \"$@\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string programPath = program.string();
  LinuxDesktopHost host(home.path(), {.display = **display,
                                      .environment = {"XDG_DATA_DIRS=" + (home / "system").string()},
                                      .program = programPath.c_str()});
  const std::string said = "Applications installed from now on are not seen until the next start: ";
  EXPECT_EQ(host.waitForLine(said),
            "the entry folders cannot be watched (Too many open files: this user's inotify instances "
            "(fs.inotify.max_user_instances) may be used up)");
  // It serves on; by the time it is paired, it has said it once.
  ASSERT_TRUE(host.pair("phone-I", "I Phone"));
  const auto lines = host.lines.values();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) { return line.starts_with(said); }),
            1);
  EXPECT_TRUE(host.quit());
}

TEST(LinuxDesktopHost, TheApplicationsLineSaysHowManyAreShownAndWhyTheRestAreNot) {
  struct Case {
    platform::DesktopApplicationsRead read;
    std::string line;
  };
  const std::string launched = "; launched through GIO, icons from the icon themes";
  const Case cases[] = {
      {{.entries = 1, .shown = 1}, "Applications: 1 of 1 desktop entry shown" + launched},
      {{.entries = 11, .shown = 8, .noDisplay = 2, .otherDesktops = 1},
       "Applications: 8 of 11 desktop entries shown (2 marked NoDisplay, 1 only for other desktops)" + launched},
      {{.entries = 3, .shown = 3, .hidden = 2, .skipped = 1},
       "Applications: 3 of 3 desktop entries shown; 2 more are hidden by their entries (Hidden=true); 1 more is "
       "skipped, past the host's bounds (the error output names each)" +
           launched},
      {{.skipped = 300},
       "Applications: 0 of 0 desktop entries shown; 300 more are skipped, past the host's bounds (the error "
       "output names each)" +
           launched},
  };
  for (const auto &entry : cases)
    EXPECT_EQ(desktopApplicationsLine(entry.read), entry.line);
}

TEST(LinuxDesktopHost, ThousandsOfDesktopEntriesBesideAFolderLinkLoopDoNotHoldUpThePairingCode) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  const std::string shim = vesk::testing::buildPath("VESK_FOLDER_HOLD_SHIM");
  ASSERT_FALSE(shim.empty()) << "no shim in this build";
  vesk::testing::TemporaryDirectory folder, home;
  const auto applications = std::filesystem::canonical(folder.path()) / "many/applications";
  for (int index = 0; index < 5000; ++index)
    writeFile(applications / ("entry-" + std::to_string(index) + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=Entry " + std::to_string(index) + "\nExec=true\n");
  // A folder link back to the folder itself: walked without end by
  // whatever follows folder links.
  std::filesystem::create_directory_symlink(".", applications / "loop");

  // The folder's reading is held, as on a slow disk, until the test lets
  // it go: the pairing code comes all the same, and the applications'
  // line once the reading could go on.
  const auto release = folder / "release", reached = folder / "reached";
  LinuxDesktopHost host(home.path(), {.display = **display,
                                      .environment = {"XDG_DATA_DIRS=" + (folder / "many").string(),
                                                      "LD_PRELOAD=" + shim,
                                                      "VESK_TEST_HELD_FOLDER=" + applications.string(),
                                                      "VESK_TEST_HOLD_RELEASE=" + release.string(),
                                                      "VESK_TEST_HOLD_REACHED=" + reached.string()}});
  // Let go before the host is ended, whatever failed.
  struct Release {
    std::filesystem::path file;
    ~Release() { writeFile(file, ""); }
  } releasedAtTheEnd{release};
  EXPECT_NE(host.waitForLine("Pairing code: "), "");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(reached); }))
      << "the reading never came to the folder";
  const auto applicationsLines = [&] {
    const auto lines = host.lines.values();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string &line) { return line.starts_with("Applications: "); });
  };
  // The first is the service's start line; the second is the reading's.
  EXPECT_EQ(applicationsLines(), 1) << "the entries were read past the hold";
  writeFile(release, "");
  EXPECT_EQ(host.waitForLine("Applications: ", 2),
            "5000 of 5000 desktop entries shown; launched through GIO, icons from the icon themes");
  EXPECT_TRUE(host.quit());
}

TEST(LinuxDesktopHost, LosingTheDisplayStopsTheHostInOrderWithStatusZero) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory home;
  testing::InstalledTestAdapter adapter(
      home.path(), {{"methods", {{"adapter.refresh", {{"result", testing::testAdapterSnapshot(1, "Ready")}}}}}});
  // Qt on the display, as on a desktop: its X11 plugin ends the process
  // when the connection breaks.
  LinuxDesktopHost host(home.path(), {.display = **display, .windowOnDisplay = true});
  const std::filesystem::path journal = host.waitForLine("Diagnostics journal: ");
  ASSERT_TRUE(host.pair("phone-D", "D Phone"));
  ASSERT_TRUE(eventually([&] { return !adapters::testing::adapterProcesses(adapter.dataDirectory()).empty(); }));

  (*display)->killServer();
  EXPECT_TRUE(host.waitForLineContaining({displayLostLine}));
  const auto status = host.waitForExit(vesk::testing::eventBound);
  ASSERT_TRUE(status) << "the host still runs";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // The core stopped as on SIGTERM: its last line follows the journal's
  // flush, and the adapter was ended with it. The line may still be on its
  // way through the pipe after the program has ended.
  EXPECT_TRUE(host.lines.waitFor([](const std::vector<std::string> &lines) {
    return std::find(lines.begin(), lines.end(), "Stopped.") != lines.end();
  }));
  EXPECT_EQ(adapters::testing::adapterProcesses(adapter.dataDirectory()), std::vector<pid_t>{});
  // The journal says why it stopped.
  EXPECT_NE(vesk::testing::readWholeFile(journal).find("\"host.stop.displayLost.line"), std::string::npos);
}

// Another client grabs the whole server (as a screen locker or a hung
// program may) while the host's window is on it: SIGTERM still ends the
// host within 3 s, its stop done (the journal written with why it stopped,
// the pairing in the settings), whether the grab ends once the host says it
// stopped or never while it runs.

TEST(LinuxDesktopHost, SigtermEndsTheHostWithin3sWhileAnotherClientGrabsTheServer) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  enum class Release { onceStopped, never };
  for (const auto release : {Release::onceStopped, Release::never}) {
    SCOPED_TRACE(release == Release::onceStopped ? "released once stopped" : "never released");
    vesk::testing::TemporaryDirectory home;
    LinuxDesktopHost host(home.path(), {.display = **display, .windowOnDisplay = true});
    const std::filesystem::path journal = host.waitForLine("Diagnostics journal: ");
    const std::filesystem::path settings = host.waitForLine("Settings: ");
    ASSERT_TRUE(host.pair("phone-G", "G Phone"));
    // Qt is up, with its window managed on the display.
    ASSERT_TRUE(eventually([&] { return (*display)->clientWindowOf(host.pid()).has_value(); }))
        << "the window never showed";

    auto grab = platform::testing::ServerGrab::hold(**display);
    ASSERT_TRUE(grab) << grab.error();
    const auto stop = testing::stopTimed(host, SIGTERM, [&] {
      if (release == Release::onceStopped)
        (*grab)->release();
    });
    grab->reset();
    ASSERT_TRUE(stop.status) << "the host still runs";
    EXPECT_TRUE(WIFEXITED(*stop.status) && WEXITSTATUS(*stop.status) == 0) << "wait status " << *stop.status;
    ASSERT_TRUE(stop.stopped) << "no \"Stopped.\"";
    std::cout << "SIGTERM to \"Stopped.\": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*stop.stopped).count()
              << " ms, to the end: " << std::chrono::duration_cast<std::chrono::milliseconds>(stop.ended).count()
              << " ms\n";
    EXPECT_LT(stop.ended, std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(stop.ended).count() << " ms";

    EXPECT_NE(vesk::testing::readWholeFile(journal).find(R"("failureCode":"host.stop.signal")"), std::string::npos);
    auto document = nlohmann::json::parse(vesk::testing::readWholeFile(settings), nullptr, false);
    ASSERT_TRUE(document.is_object() && document.contains(domain::pairedControllersKey)) << document.dump();
    auto paired = core::base64Decode(document[std::string(domain::pairedControllersKey)].get<std::string>());
    ASSERT_TRUE(paired);
    EXPECT_NE(std::string(paired->begin(), paired->end()).find("\"phone-G\""), std::string::npos);
  }
}

// Starting the host again brings its window in front, as opening it from
// the controller's list does, however it went out of sight: after the
// phone's "Show desktop" the window manager has taken it out of view,
// which Qt does not see (and the desktop is no longer shown after); under
// another window that took the focus, it is still in view as Qt sees it.
TEST(LinuxDesktopHost, ASecondStartBringsTheWindowInFrontAfterShowDesktopAndFromUnderAnotherWindow) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory home;
  const testing::LinuxDesktopFixtures fixtures{.display = **display, .windowOnDisplay = true};
  LinuxDesktopHost host(home.path(), fixtures);
  ASSERT_TRUE(host.pair("phone-O", "O Phone"));
  std::optional<xcb_window_t> window;
  ASSERT_TRUE(eventually([&] {
    window = (*display)->clientWindowOf(host.pid());
    return window && (*display)->viewable(*window);
  }));
  auto showingDesktop = [&] {
    auto showing = (*display)->rootCardinals("_NET_SHOWING_DESKTOP");
    return !showing.empty() && showing.front() == 1;
  };
  std::size_t starts = 0;
  auto startAgain = [&] {
    LinuxDesktopHost second(home.path(), fixtures);
    EXPECT_EQ(second.waitForLine("Already running: "), "asked the running host to show its window.");
    EXPECT_EQ(second.waitForExit(), 0);
    ++starts;
    EXPECT_TRUE(host.lines.waitFor([&](const std::vector<std::string> &all) {
      return static_cast<std::size_t>(std::count(all.begin(), all.end(), "Reopen requested")) == starts;
    }));
  };
  // In view, and the active window, which the manager keeps in front.
  auto inFront = [&] {
    return eventually([&] {
      return (*display)->viewable(*window) && (*display)->activeWindow() == window && !showingDesktop();
    });
  };

  auto shown = host.sendMacAction("mac.showDesktop");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->success) << shown->detail.value_or("");
  ASSERT_TRUE(eventually([&] { return showingDesktop() && !(*display)->viewable(*window); }));
  startAgain();
  EXPECT_TRUE(inFront()) << "viewable " << (*display)->viewable(*window) << ", showing the desktop "
                         << showingDesktop() << ", the active window " << (*display)->activeWindow().value_or(0)
                         << " rather than " << *window;

  auto cover = TestWindowProcess::start(**display, "Cover");
  ASSERT_TRUE(cover) << cover.error();
  ASSERT_TRUE(eventually([&] { return (*display)->activeWindow() == (*cover)->window(); }));
  ASSERT_TRUE((*display)->viewable(*window));
  startAgain();
  EXPECT_TRUE(inFront()) << "the active window " << (*display)->activeWindow().value_or(0) << " rather than "
                         << *window << " (the cover is " << (*cover)->window() << ")";
  EXPECT_TRUE(host.quit());
}

// The host is listed and opened under its one identity, with its name and
// icon. Programs that set no _NET_WM_PID (xmessage) or never take the focus
// (xclock) open and come to the front as any other; the window in front
// tiles; a program that opens no window says so.
TEST(LinuxDesktopHost, TheHostAndEntriesWhoseWindowsHaveNoPidOrNeverTakeTheFocusOpenAndTile) {
  auto display = XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory home;
  const auto user = home / "data";
  writeFile(user / "applications/org.example.Clock.desktop",
            "[Desktop Entry]\nType=Application\nName=Wall Clock\nExec=xclock\n");
  writeFile(user / "applications/org.example.Message.desktop",
            "[Desktop Entry]\nType=Application\nName=Message Box\nExec=xmessage Hello\n");
  writeFile(user / "applications/org.example.Nothing.desktop",
            "[Desktop Entry]\nType=Application\nName=Nothing\nExec=true\n");
  LinuxDesktopHost host(home.path(), {.display = **display,
                                      .environment = {"XDG_DATA_HOME=" + user.string(),
                                                      "XDG_DATA_DIRS=" + (home / "system").string(),
                                                      "XDG_CONFIG_HOME=" + (home / "config").string()}});
  auto state = host.pair("phone-B", "B Phone");
  ASSERT_TRUE(state);
  auto open = [&](const std::string &id) {
    domain::ClientAction action;
    action.clientID = domain::ClientID::mac();
    action.behaviorID = "resource.open";
    action.targetID = id;
    return testing::sendAction(host.device(), action);
  };

  // The host itself: one identity, with its name and its icon.
  const std::string self = "com.tarnel.vesknimbo.helper";
  auto listed = std::find_if(state->resources.begin(), state->resources.end(),
                             [&](const auto &resource) { return resource.id == self; });
  ASSERT_NE(listed, state->resources.end());
  EXPECT_EQ(listed->title, "VESK Nimbo Host");
  {
    auto &device = host.device();
    const auto seen = testing::envelopesOf(device.lines.values()).size();
    device.writeLine(payloadLine(Payload::ClientAssetRequest{{domain::ClientID::mac(), listed->iconToken.value_or("")}}));
    auto asset = testing::waitForPayload<Payload::ClientAsset>(device, seen, [](const auto &) { return true; });
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->mediaType, "image/png");
    EXPECT_FALSE(asset->data.bytes.empty());
  }
  auto opened = open(self);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->success) << opened->detail.value_or("");
  EXPECT_EQ(opened->detail, "Opened VESK Nimbo Host");
  for (const auto &[id, name] : {std::pair<std::string, std::string>{"org.example.Clock.desktop", "Wall Clock"},
                                 {"org.example.Message.desktop", "Message Box"}}) {
    auto launched = open(id);
    ASSERT_TRUE(launched) << id;
    EXPECT_TRUE(launched->success) << launched->detail.value_or("");
    EXPECT_EQ(launched->detail, "Opened " + name);
  }

  // The message box is in front and takes the tile.
  const auto message = windowsOfClass(**display, "Xmessage");
  ASSERT_EQ(message.size(), 1u);
  const auto messageWindow = static_cast<xcb_window_t>(std::stoul(message.front()));
  const auto workArea = tileFocusedWindow(host, **display, "tileRight", "Window tiled right");
  ASSERT_GE(workArea.size(), 4u);
  const int middle = static_cast<int>(workArea[0] + workArea[2] / 2);
  EXPECT_TRUE(eventually([&] {
    const int x = (*display)->rootPosition(messageWindow).first;
    return x >= middle && x < middle + 20;
  })) << (*display)->rootPosition(messageWindow).first << " for " << middle;

  // A program that opens no window is not reported as the generic failure.
  auto nothing = open("org.example.Nothing.desktop");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->success);
  EXPECT_EQ(nothing->detail, "Nothing did not open a window within 3 seconds");

  EXPECT_TRUE(host.quit());
  // The programs the host started through GIO hold its output open; they
  // end with their display.
  (*display)->killServer();
}

} // namespace vesk::host::linux_desktop_host_tests

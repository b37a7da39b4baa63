// The program with and without a display: without one it serves as
// before and says so; under a virtual X server it maps its window, which
// a screenshot can be taken of, and SIGTERM ends it promptly; a display
// that does not let it in ends its start in one sentence.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "platform/testing/FixtureChild.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/BuildPaths.h"
#include "test_support/Eventually.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

using testing::ChildProcess;
using testing::HostProcess;
using testing::portOf;

// A command's standard output and exit status.
struct CommandResult {
  int status = -1;
  std::string output;
};

CommandResult runCommand(const std::string &command) {
  CommandResult result;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe)
    return result;
  char buffer[512];
  while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe))
    result.output.append(buffer, got);
  result.status = pclose(pipe);
  return result;
}

bool haveTool(const char *name) { return runCommand(std::string("command -v ") + name + " >/dev/null 2>&1").status == 0; }

TEST(HostProgramDisplay, WithoutADisplayItServesAndSaysSo) {
  vesk::testing::TemporaryDirectory home;
  HostProcess host(home.path());
  EXPECT_EQ(host.waitForLine("No display: "),
            std::string(noDisplayLine).substr(std::string("No display: ").size()));
  EXPECT_NE(portOf(host.waitForLine("Listening on port ")), 0);
  int status = host.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(host.waitForLine("Stopped."), "");
}

TEST(HostProgramDisplay, UnderAVirtualDisplayItMapsItsWindowAndEndsOnSigterm) {
  for (const char *tool : {"xvfb-run", "xwininfo", "import"})
    if (!haveTool(tool))
      GTEST_SKIP() << tool << " is not installed";
  vesk::testing::TemporaryDirectory home;
  // Says which display xvfb-run chose and which process the host is.
  auto script = home / "announce.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"Display: $DISPLAY\"\necho \"Authority: $XAUTHORITY\"\n"
                           "echo \"Host: $$\"\nexec \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The sanitized build's leak suppressions (system libraries' own) reach
  // the program too.
  std::vector<std::string> environment;
  if (const char *leaks = std::getenv("LSAN_OPTIONS"))
    environment.push_back(std::string("LSAN_OPTIONS=") + leaks);
  ChildProcess run({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x800x24", script.string(),
                    vesk::testing::buildPath("VESK_HOST_PROGRAM"), "--bind", "127.0.0.1", "--no-advertise",
                    "--simulated-desktop"},
                   home.path(), environment);
  const std::string display = run.waitForLine("Display: ");
  const std::string authority = run.waitForLine("Authority: ");
  const std::string host = run.waitForLine("Host: ");
  ASSERT_FALSE(display.empty());
  ASSERT_FALSE(host.empty());
  // xvfb-run waits for the host, which holds the output: a failed check
  // still ends it.
  struct EndsTheHost {
    pid_t pid;
    bool ended = false;
    ~EndsTheHost() {
      if (!ended)
        kill(pid, SIGKILL);
    }
  } hostProcess{static_cast<pid_t>(std::stoi(host))};
  const std::string x = "DISPLAY=" + display + " XAUTHORITY='" + authority + "' ";
  ASSERT_NE(portOf(run.waitForLine("Listening on port ")), 0);
  // That line comes first, before the port, when it comes at all.
  for (const auto &line : run.lines.values())
    EXPECT_NE(line, noDisplayLine);

  // X has no event for a test outside it: ask until the window is mapped.
  CommandResult info;
  vesk::testing::eventually([&] {
    info = runCommand(x + "xwininfo -name 'VESK Nimbo Host' 2>/dev/null");
    return info.status == 0 && info.output.find("IsViewable") != std::string::npos;
  });
  ASSERT_EQ(info.status, 0) << "no window titled \"VESK Nimbo Host\"";
  EXPECT_NE(info.output.find("Map State: IsViewable"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Width: 780"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("Height: 620"), std::string::npos) << info.output;
  auto idAt = info.output.find("Window id: ");
  ASSERT_NE(idAt, std::string::npos);
  std::string id = info.output.substr(idAt + 11, info.output.find(' ', idAt + 11) - idAt - 11);
  auto shot = home / "window.png";
  ASSERT_EQ(runCommand(x + "import -window " + id + " '" + shot.string() + "' 2>&1").status, 0);
  auto bytes = vesk::testing::readWholeFile(shot);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  if (const char *keep = std::getenv("VESK_KEEP_SCREENSHOT"); keep && *keep)
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(hostProcess.pid, SIGTERM), 0);
  EXPECT_EQ(run.waitForLine("Stopped."), "");
  hostProcess.ended = true;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  std::cout << "SIGTERM to \"Stopped.\": " << took.count() << " ms\n";
  RecordProperty("stopMilliseconds", static_cast<int>(took.count()));
  // xvfb-run ends with the host (signal 0 only waits).
  int status = run.stop(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// An authority file's entry for every display (family "wild", no
// number) holding an MIT-MAGIC-COOKIE-1 `cookie`.
std::string wildAuthorityEntry(const std::string &cookie) {
  auto field = [](const std::string &bytes) {
    return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xff)} + bytes;
  };
  return std::string("\xff\xff", 2) + field("") + field("") + field("MIT-MAGIC-COOKIE-1") + field(cookie);
}

// A private Xvfb that lets in only the clients that show its cookie: it
// is started with -auth, without which every local client gets in. Its
// number is the one it finds free (-displayfd); it ends, by its pid, with
// the object.
struct CookieXvfb {
  vesk::testing::TemporaryDirectory folder;
  platform::testing::FixtureProcess server;
  std::string display;
  std::string cookie = std::string("0123456789abcdef");

  std::optional<std::string> start() {
    std::ofstream(folder / "server.auth", std::ios::binary) << wildAuthorityEntry(cookie);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      return "no pipe for the display's number";
    const int target = ends[1] == 9 ? 10 : 9;
    auto pid = platform::testing::spawnChild({"Xvfb", "-displayfd", std::to_string(target), "-auth",
                                              (folder / "server.auth").string(), "-nolisten", "tcp", "-screen",
                                              "0", "640x480x24"},
                                             {"PATH=/usr/bin:/bin", "HOME=" + folder.path().string()},
                                             folder / "xvfb.log", -1, ends[1], target);
    ::close(ends[1]);
    if (!pid) {
      ::close(ends[0]);
      return pid.error();
    }
    server = platform::testing::FixtureProcess(*pid, folder / "xvfb.log");
    std::string number;
    const auto until = std::chrono::steady_clock::now() + vesk::testing::eventBound;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd readable{ends[0], POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0)
        continue;
      char buffer[32];
      const auto count = ::read(ends[0], buffer, sizeof buffer);
      if (count <= 0)
        break;
      number.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(ends[0]);
    if (number.find('\n') == std::string::npos)
      return "Xvfb did not say its display: " + server.log();
    display = ":" + number.substr(0, number.find('\n'));
    return std::nullopt;
  }

  // Whether a client showing `shown` gets in.
  bool letsIn(const std::string &shown) const {
    std::string name = "MIT-MAGIC-COOKIE-1";
    std::string data = shown;
    xcb_auth_info_t auth{static_cast<int>(name.size()), name.data(), static_cast<int>(data.size()), data.data()};
    int screen = 0;
    xcb_connection_t *connection = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, &screen);
    const bool in = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return in;
  }
};

// A display number no server answers on: none listens on its socket, and
// none holds its lock.
std::string displayWithoutServer() {
  for (int number = 93; number < 400; ++number) {
    const std::string name = ":" + std::to_string(number);
    if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
      continue;
    int screen = 0;
    xcb_connection_t *connection = xcb_connect(name.c_str(), &screen);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error == XCB_CONN_ERROR)
      return name;
  }
  ADD_FAILURE() << "every display from :93 to :399 has a server";
  return ":93";
}

// DISPLAY naming no server (a typo, an ssh session whose forwarded display
// went, a compositor restarted with a new authority file) and a wrong
// XAUTHORITY: the program says which display and why in one line, and
// ends with the status of a start it could not make, not Qt's abort.
TEST(HostProgramDisplay, ADisplayThatDoesNotLetTheHostInEndsTheStartInOneSentence) {
  if (!platform::testing::programOnPath("Xvfb"))
    GTEST_SKIP() << "Xvfb is not installed";
  CookieXvfb xvfb;
  if (auto failed = xvfb.start())
    FAIL() << *failed;
  ASSERT_TRUE(xvfb.letsIn(xvfb.cookie)) << "the right cookie is refused: " << xvfb.server.log();
  ASSERT_FALSE(xvfb.letsIn("fedcba9876543210")) << "the server lets in any cookie";
  std::ofstream(xvfb.folder / "wrong.auth", std::ios::binary) << wildAuthorityEntry("fedcba9876543210");

  const std::string noServer = displayWithoutServer();
  const std::string unset = "); unset DISPLAY to run without a window (on GNOME Wayland, input still works without it)";
  const std::string refused = "the X server refused the connection: ";
  struct Case {
    const char *what;
    std::vector<std::string> environment;
    std::string display;
    // The reason, or how it begins where the server's own words follow.
    std::string reason;
  };
  for (const Case &c : {
           Case{"no server", {"DISPLAY=" + noServer}, noServer, "no X server answers there"},
           Case{"a cookie the server does not hold",
                {"DISPLAY=" + xvfb.display, "XAUTHORITY=" + (xvfb.folder / "wrong.auth").string()}, xvfb.display,
                refused},
           Case{"no authority file",
                {"DISPLAY=" + xvfb.display, "XAUTHORITY=" + (xvfb.folder / "missing.auth").string()}, xvfb.display,
                refused},
       }) {
    SCOPED_TRACE(c.what);
    vesk::testing::TemporaryDirectory home;
    HostProcess host(home.path(), c.environment, HostProcess::Desktop::simulated,
                     vesk::testing::buildPath("VESK_HOST_PROGRAM"), HostProcess::StandardError::recorded);
    const auto status = host.waitForExit(vesk::testing::eventBound);
    ASSERT_TRUE(status) << "the host still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == cannotStartStatus) << "wait status " << *status;
    // The line may still be on its way through the pipe.
    host.errorLines.waitFor([](const std::vector<std::string> &lines) { return !lines.empty(); });
    const auto said = host.errorLines.values();
    ASSERT_EQ(said.size(), 1u) << (said.empty() ? "nothing" : said.back());
    const std::string begins = "Cannot start: the display " + c.display + " cannot be reached (" + c.reason;
    const std::string ends =
        "); unset DISPLAY to run without a window (on GNOME Wayland, input still works without it)";
    EXPECT_TRUE(said[0].starts_with(begins)) << said[0];
    EXPECT_TRUE(said[0].ends_with(ends)) << said[0];
    // Where the server refused, its own words say why.
    if (c.reason == refused) {
      EXPECT_GT(said[0].size(), begins.size() + ends.size()) << said[0];
    }
    EXPECT_EQ(host.lines.values(), std::vector<std::string>{});
  }
}

} // namespace
} // namespace vesk::host

// The program with and without a display: without one it serves as
// before and says so; under a virtual X server it maps its window, which
// a screenshot can be taken of, and SIGTERM ends it promptly; a display
// that does not let it in ends its start in one sentence.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include "VESK_Nimbo_Helper/testing/ProcessTree.h"
#include "platform/x11/X11DisplayProbe.h"
#include "platform/testing/FixtureChild.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/BuildPaths.h"
#include "test_support/Eventually.h"
#include "test_support/Files.h"
#include "test_support/Recorder.h"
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
// went, a compositor restarted with a new authority file), a wrong
// XAUTHORITY, and an XAUTHORITY naming a fifo, which the X library waits
// on without end: the program says which display or file and why in one
// line, and ends with the status of a start it could not make, not Qt's
// abort.
TEST(HostProgramDisplay, ADisplayThatDoesNotLetTheHostInEndsTheStartInOneSentence) {
  if (!platform::testing::programOnPath("Xvfb"))
    GTEST_SKIP() << "Xvfb is not installed";
  CookieXvfb xvfb;
  if (auto failed = xvfb.start())
    FAIL() << *failed;
  ASSERT_TRUE(xvfb.letsIn(xvfb.cookie)) << "the right cookie is refused: " << xvfb.server.log();
  ASSERT_FALSE(xvfb.letsIn("fedcba9876543210")) << "the server lets in any cookie";
  std::ofstream(xvfb.folder / "wrong.auth", std::ios::binary) << wildAuthorityEntry("fedcba9876543210");
  const auto fifo = xvfb.folder / "fifo.auth";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const std::string noServer = displayWithoutServer();
  const std::string unset = "); unset DISPLAY to run without a window (on GNOME Wayland, input still works without it)";
  const std::string refused = "the X server refused the connection: ";
  struct Case {
    const char *what;
    std::vector<std::string> environment;
    // How the line begins and ends; where the server's own words follow
    // `begins`, the line is longer than both.
    std::string begins;
    std::string ends;
    bool serversWords = false;
  };
  const auto unreachable = [&](const std::string &display, const std::string &reason) {
    return "Cannot start: the display " + display + " cannot be reached (" + reason;
  };
  for (const Case &c : {
           Case{"no server", {"DISPLAY=" + noServer}, unreachable(noServer, "no X server answers there"), unset},
           Case{"a cookie the server does not hold",
                {"DISPLAY=" + xvfb.display, "XAUTHORITY=" + (xvfb.folder / "wrong.auth").string()},
                unreachable(xvfb.display, refused), unset, true},
           Case{"no authority file",
                {"DISPLAY=" + xvfb.display, "XAUTHORITY=" + (xvfb.folder / "missing.auth").string()},
                unreachable(xvfb.display, refused), unset, true},
           Case{"an authority file that is a fifo",
                {"DISPLAY=" + xvfb.display, "XAUTHORITY=" + fifo.string()},
                "Cannot start: the authority file " + fifo.string() +
                    " is not a regular file: reading it for the display " + xvfb.display + " did not end within 5 s",
                "; point XAUTHORITY at the display's authority file"},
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
    EXPECT_TRUE(said[0].starts_with(c.begins)) << said[0];
    EXPECT_TRUE(said[0].ends_with(c.ends)) << said[0];
    // Where the server refused, its own words say why.
    if (c.serversWords) {
      EXPECT_GT(said[0].size(), c.begins.size() + c.ends.size()) << said[0];
    }
    EXPECT_EQ(host.lines.values(), std::vector<std::string>{});
  }
}

// Something that listens on loopback where an X display of its own number
// would (TCP port 6000 + number): it takes each connection and either
// keeps it without a word, as a display across a network that never
// answers, or floods it with bytes that are no X server's: from the first
// byte, or after a setup that reads as an X server's (one 640x480 screen
// of depth 24).
class LoopbackDisplay {
public:
  enum class Answer { nothing, flood, setupThenFlood };

  explicit LoopbackDisplay(Answer answer) : answer_(answer) {
    for (int number = 150; number < 1000 && listener_ < 0; ++number) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
      if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0) {
        listener_ = fd;
        display_ = "127.0.0.1:" + std::to_string(number);
      } else {
        ::close(fd);
      }
    }
    if (listener_ >= 0)
      server_ = std::thread([this] { serve(); });
  }
  ~LoopbackDisplay() {
    ending_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // A flood still under way ends with its connection.
    for (int fd : taken.values())
      ::shutdown(fd, SHUT_RDWR);
    if (server_.joinable())
      server_.join();
    for (int fd : taken.values())
      ::close(fd);
    if (listener_ >= 0)
      ::close(listener_);
  }

  const std::string &display() const { return display_; }
  // The connections taken so far.
  vesk::testing::Recorder<int> taken;

private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || ending_) {
        if (fd >= 0)
          ::close(fd);
        return;
      }
      taken.add(fd);
      if (answer_ == Answer::nothing)
        continue;
      if (answer_ == Answer::setupThenFlood) {
        // The client's setup request, then the server's, in the client's
        // byte order (little-endian here).
        char request[256];
        if (::recv(fd, request, sizeof request, 0) <= 0)
          continue;
        const std::string setup = x11Setup();
        (void)::send(fd, setup.data(), setup.size(), MSG_NOSIGNAL);
      }
          const std::string bytes(4096, '\x01');
      while (!ending_ && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0) {
      }
    }
  }

  // An X server's answer to a client's setup request, little-endian: one
  // screen, one depth, one visual.
  static std::string x11Setup() {
    std::string body;
    auto put = [&body](std::uint64_t value, int bytes) {
      for (int index = 0; index < bytes; ++index)
        body += static_cast<char>((value >> (8 * index)) & 0xff);
    };
    const std::string vendor = "test";
    put(1, 4);          // release
    put(0x200000, 4);   // resource id base
    put(0x1fffff, 4);   // resource id mask
    put(0, 4);          // motion buffer size
    put(vendor.size(), 2);
    put(0xffff, 2);     // maximum request length
    put(1, 1);          // screens
    put(1, 1);          // pixmap formats
    put(0, 1);          // image byte order
    put(0, 1);          // bitmap bit order
    put(32, 1);         // scanline unit
    put(32, 1);         // scanline pad
    put(8, 1);          // minimum keycode
    put(255, 1);        // maximum keycode
    put(0, 4);
    body += vendor;
    put(24, 1);         // format: depth, bits per pixel, scanline pad
    put(32, 1);
    put(32, 1);
    put(0, 5);
    put(0x100, 4);      // screen: root, colormap, white, black, event masks
    put(0x20, 4);
    put(0xffffff, 4);
    put(0, 4);
    put(0, 4);
    put(640, 2);        // size in pixels and millimetres
    put(480, 2);
    put(200, 2);
    put(150, 2);
    put(1, 2);          // installed colormaps, least and most
    put(1, 2);
    put(0x21, 4);       // root visual
    put(0, 1);          // backing stores, save unders
    put(0, 1);
    put(24, 1);         // root depth
    put(1, 1);          // depths
    put(24, 1);         // depth 24 with one visual
    put(0, 1);
    put(1, 2);
    put(0, 4);
    put(0x21, 4);       // the visual: TrueColor, 8 bits per primary
    put(4, 1);
    put(8, 1);
    put(256, 2);
    put(0xff0000, 4);
    put(0xff00, 4);
    put(0xff, 4);
    put(0, 4);
    std::string setup;
    setup += '\x01';
    setup += '\0';
    setup += std::string("\x0b\0\0\0", 4); // protocol 11.0
    setup += static_cast<char>((body.size() / 4) & 0xff);
    setup += static_cast<char>((body.size() / 4) >> 8);
    return setup + body;
  }

  Answer answer_;
  int listener_ = -1;
  std::string display_;
  std::atomic<bool> ending_{false};
  std::thread server_;
};

// The display probe of a host, by its option, while it runs.
std::optional<pid_t> displayProbeOf(pid_t host) {
  for (const pid_t child : testing::descendantsOf(host))
    if (auto line = testing::readProcFile("/proc/" + std::to_string(child) + "/cmdline");
        line && line->find(std::string(platform::displayProbeOption)) != std::string::npos)
      return child;
  return std::nullopt;
}

// A display that never answers holds only the host's probe, which holds
// nothing of the host's: SIGTERM as the probe waits ends the host at once,
// with no child left behind, and the next start of the same data folder
// serves (a leftover holding the reopen socket refused it, as "stuck").
TEST(HostProgramDisplay, AStopDuringTheDisplayCheckEndsTheProbeAndTheNextStartServes) {
  LoopbackDisplay silent(LoopbackDisplay::Answer::nothing);
  ASSERT_FALSE(silent.display().empty()) << "no free port for a display on loopback";
  vesk::testing::TemporaryDirectory home;
  std::optional<pid_t> probe;
  {
    HostProcess host(home.path(), {"DISPLAY=" + silent.display()}, HostProcess::Desktop::simulated,
                     vesk::testing::buildPath("VESK_HOST_PROGRAM"), HostProcess::StandardError::recorded);
    // The probe is in: it waits for the display's setup.
    ASSERT_TRUE(silent.taken.waitFor([](const std::vector<int> &taken) { return !taken.empty(); }));
    probe = displayProbeOf(host.pid());
    ASSERT_TRUE(probe) << "no probe below the host";
    // Its input, output and error output, and its connection to the
    // display: nothing else.
    std::error_code error;
    std::vector<std::string> descriptors;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(*probe) + "/fd", error))
      descriptors.push_back(entry.path().filename().string() + " " +
                            std::filesystem::read_symlink(entry.path(), error).string());
    EXPECT_LE(descriptors.size(), 4u) << ::testing::PrintToString(descriptors);

    const auto stop = testing::stopTimed(host, SIGTERM);
    ASSERT_TRUE(stop.status) << "the host still runs";
    EXPECT_TRUE(WIFEXITED(*stop.status) && WEXITSTATUS(*stop.status) == 0) << "wait status " << *stop.status;
    EXPECT_TRUE(stop.stopped) << "no \"Stopped.\"";
    EXPECT_EQ(host.errorLines.values(), std::vector<std::string>{});
  }
  EXPECT_FALSE(testing::isRunning(*probe)) << "the probe outlived the host";

  HostProcess next(home.path(), {}, HostProcess::Desktop::simulated, vesk::testing::buildPath("VESK_HOST_PROGRAM"),
                   HostProcess::StandardError::recorded);
  EXPECT_NE(portOf(next.waitForLine("Listening on port ")), 0) << ::testing::PrintToString(next.errorLines.values());
  const auto stopped = testing::stopTimed(next, SIGTERM);
  EXPECT_TRUE(stopped.status && WIFEXITED(*stopped.status) && WEXITSTATUS(*stopped.status) == 0);
}

// SIGCHLD ignored is kept across exec, as some launchers and supervisors
// leave it: the kernel then reaps a child unasked, and the display check
// could read no status of its probe. The host sets it back first thing,
// so that a display with no server is said as it is; and the check, where
// its probe's end cannot be read, says so rather than take it for a way
// in (Qt would then abort on that display).
TEST(HostProgramDisplay, WithSigchldIgnoredAnUnreachableDisplayIsSaidNotTakenForAWayIn) {
  if (runCommand("/usr/bin/env --ignore-signal=CHLD true 2>/dev/null").status != 0)
    GTEST_SKIP() << "env cannot start a program with a signal ignored";
  const std::string noServer = displayWithoutServer();
  vesk::testing::TemporaryDirectory home;
  auto arguments = HostProcess::arguments(HostProcess::Desktop::simulated);
  arguments.insert(arguments.begin(), {"/usr/bin/env", "--ignore-signal=CHLD"});
  ChildProcess host(arguments, home.path(), HostProcess::withRuntimeFolder(home.path(), {"DISPLAY=" + noServer}),
                    ChildProcess::StandardError::recorded);
  const auto status = host.waitForExit(vesk::testing::eventBound);
  ASSERT_TRUE(status) << "the host still runs";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == cannotStartStatus) << "wait status " << *status;
  host.errorLines.waitFor([](const std::vector<std::string> &lines) { return !lines.empty(); });
  EXPECT_EQ(host.errorLines.values(),
            std::vector<std::string>{"Cannot start: " + unreachableDisplayReason(noServer, "no X server answers there")});
}

TEST(HostProgramDisplay, ACheckWhoseProbeCannotBeWaitedForCannotTell) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string noServer = displayWithoutServer();
  EXPECT_EXIT(
      {
        ::signal(SIGCHLD, SIG_IGN);
        ::setenv("DISPLAY", noServer.c_str(), 1);
        auto reached = platform::probeDisplay({.program = vesk::testing::buildPath("VESK_HOST_PROGRAM")});
        const bool untold = !reached && reached.error().kind == platform::DisplayProbeRefusal::Kind::untold;
        if (untold)
          std::cerr << reached.error().reason << "\n";
        std::_Exit(untold ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "how trying it ended could not be read: No child processes");
}

// What answers on the display's port with bytes that are no X server's
// (endless 0x01, which reads as a successful setup's first byte), or with a
// setup that reads but then no answer to a request, is said in one
// sentence with the status of a start that could not be made: Qt, given
// such a connection, aborts the process.
TEST(HostProgramDisplay, ADisplayThatAnswersWithGarbageEndsTheStartInOneSentence) {
  struct Case {
    const char *what;
    LoopbackDisplay::Answer answer;
    std::string reason;
  };
  for (const Case &c : {
           Case{"bytes from the first", LoopbackDisplay::Answer::flood,
                "what answers there is not an X server (its setup does not read)"},
           Case{"bytes after a setup", LoopbackDisplay::Answer::setupThenFlood,
                "what answers there is not an X server (it did not answer a request as one)"},
       }) {
    SCOPED_TRACE(c.what);
    LoopbackDisplay display(c.answer);
    ASSERT_FALSE(display.display().empty()) << "no free port for a display on loopback";
    vesk::testing::TemporaryDirectory home;
    HostProcess host(home.path(), {"DISPLAY=" + display.display()}, HostProcess::Desktop::simulated,
                     vesk::testing::buildPath("VESK_HOST_PROGRAM"), HostProcess::StandardError::recorded);
    const auto status = host.waitForExit(vesk::testing::eventBound);
    ASSERT_TRUE(status) << "the host still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == cannotStartStatus) << "wait status " << *status;
    host.errorLines.waitFor([](const std::vector<std::string> &lines) { return !lines.empty(); });
    EXPECT_EQ(host.errorLines.values(),
              std::vector<std::string>{"Cannot start: the display " + display.display() + " cannot be reached (" +
                                       c.reason +
                                       "); unset DISPLAY to run without a window (on GNOME Wayland, input still "
                                       "works without it)"});
    EXPECT_EQ(host.lines.values(), std::vector<std::string>{});
  }
}

} // namespace
} // namespace vesk::host

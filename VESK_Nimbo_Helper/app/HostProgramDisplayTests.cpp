// The program with and without a display: without one it serves as
// before and says so; under a virtual X server it maps its window, which
// a screenshot can be taken of, and SIGTERM ends it promptly.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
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

} // namespace
} // namespace vesk::host

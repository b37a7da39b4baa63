// The host run as a user with too few processes left: the program built to
// refuse the queues its environment names, as the system refuses a thread,
// and the program itself on this computer's desktop with one of the
// threads its own code makes refused. At start a refusal ends the start in
// one sentence, the settings as they were (a bus or the sound server the
// host can go without is unavailable instead); later it fails the one
// feature that needed the thread.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VESK_Nimbo_Helper/app/HostLoops.h"
#include "VESK_Nimbo_Helper/testing/HostProgramSupport.h"
#include "VESK_Nimbo_Helper/testing/InstalledTestAdapter.h"
#include "VESK_Nimbo_Helper/testing/LinuxDesktopHost.h"
#include "VESK_Nimbo_Helper/testing/ProgramProcess.h"
#include "adapters/testing/AdapterTestSupport.h"
#include "automation/testing/AutomationTestSupport.h"
#include "platform/testing/PrivateDBus.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/testing/XvfbDisplay.h"
#include "test_support/BuildPaths.h"
#include "test_support/Eventually.h"
#include "test_support/Files.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HostProcess;
using testing::ProgramProcess;

constexpr const char *refusedLine =
    "Cannot start: the system refused a new thread (Resource temporarily unavailable); too many processes for this "
    "user?";

// Every file below `folder` with its bytes.
std::map<fs::path, std::string> filesBelow(const fs::path &folder) {
  std::map<fs::path, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), folder)] = vesk::testing::readWholeFile(entry.path());
  return files;
}

TEST(ThreadRefusalHost, AStartWhoseThreadIsRefusedSaysSoInOneSentenceAndLeavesTheSettingsAsTheyWere) {
  struct Case {
    const char *name;
    const char *refused;
    // One of the host's own queues, made before the settings are read: they
    // stay as they were, byte for byte. A client's is made as the host is
    // built, after they were read (a killed write's leftover cleared, the
    // host's id written): what the user set stays.
    bool ownQueue;
  };
  // The first queue the host makes, the last of its own, and one of each
  // client's.
  for (const Case &c : {Case{"every queue", "*", true}, Case{"the adapter store's", "com.tarnel.vesknimbo.adapters", true},
                        Case{"Codex's app-server client's", "com.tarnel.vesknimbo.codex-app-server", false},
                        Case{"Claude's session store's", "com.tarnel.vesknimbo.claude-session-store", false},
                        Case{"Cursor's logs'", "com.tarnel.vesknimbo.cursor-lifecycle-log", false}}) {
    SCOPED_TRACE(c.name);
    vesk::testing::TemporaryDirectory home;
    const fs::path settings = home.path() / "config" / "vesk-nimbo";
    fs::create_directories(settings);
    adapters::testing::writeBytes(settings / "com.tarnel.vesknimbo.helper.json",
                             json({{"externalAdapters.enabledClientIDs", json::array()}}).dump());
    // A write a killed host left: a start that goes on clears it.
    adapters::testing::writeBytes(settings / ".com.tarnel.vesknimbo.helper.json.Ab12Cd", "{}");
    const auto before = filesBelow(settings);

    std::vector<std::string> environment = {std::string("VESK_TEST_REFUSED_QUEUES=") + c.refused};
    if (const char *leaks = std::getenv("LSAN_OPTIONS"))
      environment.push_back(std::string("LSAN_OPTIONS=") + leaks);
    ProgramProcess host(
        HostProcess::arguments(HostProcess::Desktop::simulated, vesk::testing::buildPath("VESK_HOST_REFUSING_QUEUES")),
        home.path(), HostProcess::withRuntimeFolder(home.path(), environment));
    const auto status = host.waitForExit(vesk::testing::eventBound);
    ASSERT_TRUE(status) << "the host still runs";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), cannotStartStatus);
    EXPECT_TRUE(host.errorLines.waitForValue(refusedLine));
    int said = 0;
    for (const auto &line : host.errorLines.values()) {
      said += line.starts_with("Cannot start");
      EXPECT_EQ(line.find("terminate called"), std::string::npos) << line;
    }
    EXPECT_EQ(said, 1);
    for (const auto &line : host.lines.values())
      EXPECT_FALSE(line.starts_with("Running")) << line;
    if (c.ownQueue) {
      EXPECT_EQ(filesBelow(settings), before);
    } else {
      auto stored = json::parse(vesk::testing::readWholeFile(settings / "com.tarnel.vesknimbo.helper.json"));
      EXPECT_EQ(stored["externalAdapters.enabledClientIDs"], json::array()) << stored.dump();
    }
  }
}

// On this computer's desktop the desktop entries' queues are made as the
// desktop opens: one refused ends the start in one sentence, as on the
// simulated desktop.
TEST(ThreadRefusalHost, OnThisComputersDesktopARefusedQueueOfTheDesktopEntriesEndsTheStart) {
  auto display = platform::testing::XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  vesk::testing::TemporaryDirectory home;
  testing::LinuxDesktopHost host(home.path(),
                                 testing::LinuxDesktopFixtures{.display = **display,
                                                               .environment = {"VESK_TEST_REFUSED_QUEUES=desktop icons"},
                                                               .program = vesk::testing::buildPath("VESK_HOST_REFUSING_QUEUES"),
                                                               .recordErrors = true});
  const auto status = host.waitForExit(vesk::testing::eventBound);
  ASSERT_TRUE(status) << "the host still runs";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), cannotStartStatus);
  EXPECT_TRUE(host.errorLines.waitForValue(refusedLine));
  for (const auto &line : host.lines.values())
    EXPECT_FALSE(line.starts_with("Running")) << line;
}

// An adapter whose process queue the system refuses fails to launch, said
// on the console and journalled as a launch failure; the host serves on and
// stops as usual.
TEST(ThreadRefusalHost, AnAdapterWhoseThreadIsRefusedFailsToLaunchAndTheHostServesOn) {
  vesk::testing::TemporaryDirectory home;
  json scenario = {{"methods", {{"adapter.refresh", {{"result", testing::testAdapterSnapshot(1, "Ready")}}}}}};
  testing::InstalledTestAdapter adapter(home.path(), scenario);
  HostProcess host(home.path(), {"VESK_TEST_REFUSED_QUEUES=external adapter " + adapter.clientID()},
                   HostProcess::Desktop::simulated, vesk::testing::buildPath("VESK_HOST_REFUSING_QUEUES"));
  auto device = testing::pairedControllerTool(host, home.path(), "phone-1", "Phone");
  ASSERT_TRUE(device);
  const std::string code = adapter.clientID() + ":adapter.launchFailed";
  EXPECT_TRUE(automation::testing::eventually(
      [&] { return testing::hostJournalText(home.path()).find(code) != std::string::npos; }))
      << testing::hostJournalText(home.path());
  EXPECT_TRUE(host.lines.waitForValue("The adapter could not launch: the system refused a new thread (Resource "
                                      "temporarily unavailable); too many processes for this user? (" +
                                      adapter.clientID() + ")"));
  EXPECT_TRUE(testing::answersPing(*device));
  EXPECT_TRUE(adapter.launchedProcessIDs().empty());
  EXPECT_EQ(WEXITSTATUS(host.stop(SIGTERM)), 0);
}

// The numbers of the threads the shim counted (the host's own), the first
// it refused, if any, and the thread id of each that ran, from its log.
struct ThreadsCounted {
  long made = 0;
  std::optional<long> refused;
  std::map<long, long> threadIDs;
};

ThreadsCounted threadsIn(const fs::path &log) {
  ThreadsCounted counted;
  std::istringstream lines(vesk::testing::readWholeFile(log));
  for (std::string line; std::getline(lines, line);) {
    counted.made = std::max(counted.made, std::atol(line.c_str()));
    if (line.ends_with(" refused") && !counted.refused)
      counted.refused = std::atol(line.c_str());
    if (const auto tid = line.find(" tid "); tid != std::string::npos)
      counted.threadIDs[std::atol(line.c_str())] = std::atol(line.c_str() + tid + 5);
  }
  return counted;
}

// The number of the running program's counted thread named `name`, as
// /proc names its threads; none when no such thread runs.
std::optional<long> threadNamed(pid_t program, const ThreadsCounted &counted, const std::string &name) {
  for (const auto &[number, tid] : counted.threadIDs) {
    const auto comm = fs::path("/proc") / std::to_string(program) / "task" / std::to_string(tid) / "comm";
    std::error_code error;
    if (fs::exists(comm, error) && vesk::testing::readWholeFile(comm) == name + "\n")
      return number;
  }
  return std::nullopt;
}

// The program on this computer's desktop (a display with its window
// manager, a sound server, a session and a system bus) with one thread of
// its own code refused, as a user whose process count runs out at that
// moment meets it: the first, one in the middle of the start, the last
// before "Running", and the first after it. Each ends with status 3 and
// one sentence, or serves on, and stops as asked; none ends by a signal.
// And the desktop entries' first queue's, made once the buses are up,
// with every thread of GLib's refused from then on, as a count used up
// stays used up: the start ends as well, within the bound, though its
// unwind closes the buses, which GLib would flush with a thread of its
// pool. In a sanitized build the shim is reached through the sanitizer's
// own pthread_create.
TEST(ThreadRefusalHost, OnThisComputersDesktopARefusedThreadEndsTheStartInOneSentenceOrTheHostServesOn) {
  auto display = platform::testing::XvfbDisplay::start();
  if (!display)
    VESK_SKIP_OR_FAIL_XVFB(display.error());
  auto sound = platform::testing::PulseAudioServer::start();
  if (!sound)
    VESK_SKIP_OR_FAIL_SOUND(sound.error());
  auto buses = platform::testing::SessionBuses::start({.logind = true});
  if (!buses)
    VESK_SKIP_OR_FAIL_DBUS(buses.error());
  const std::string shim = vesk::testing::buildPath("VESK_THREAD_REFUSAL_SHIM");
  ASSERT_FALSE(shim.empty()) << "no shim in this build";

  struct Run {
    vesk::testing::TemporaryDirectory home;
    std::unique_ptr<testing::LinuxDesktopHost> host;
    fs::path log() const { return home / "threads"; }
  };
  auto start = [&](std::optional<long> refused, bool glibToo = false, bool fromThenOn = false) {
    auto run = std::make_unique<Run>();
    std::vector<std::string> environment = {"LD_PRELOAD=" + shim, "VESK_TEST_THREAD_LOG=" + run->log().string()};
    if (refused)
      environment.push_back((fromThenOn ? "VESK_TEST_REFUSED_THREADS_FROM=" : "VESK_TEST_REFUSED_THREAD=") +
                            std::to_string(*refused));
    if (glibToo)
      environment.push_back("VESK_TEST_REFUSE_GLIB_AFTER=1");
    run->host = std::make_unique<testing::LinuxDesktopHost>(
        run->home.path(), testing::LinuxDesktopFixtures{.display = **display,
                                                        .sound = sound->get(),
                                                        .sessionBus = buses->session.get(),
                                                        .systemBus = buses->system.get(),
                                                        .environment = environment,
                                                        .recordErrors = true});
    return run;
  };

  // Counted without a refusal: the threads made until "Running", and one
  // at least after it.
  long beforeRunning = 0;
  std::optional<long> entriesQueue;
  {
    auto counting = start(std::nullopt);
    ASSERT_TRUE(counting->host->lines.waitForValue("Running; press Ctrl-C to quit.")) << "the host never ran";
    beforeRunning = threadsIn(counting->log()).made;
    entriesQueue = threadNamed(counting->host->pid(), threadsIn(counting->log()), "desktop icons");
    ASSERT_TRUE(counting->host->pair("phone-T", "T Phone"));
    EXPECT_TRUE(vesk::testing::eventually([&] { return threadsIn(counting->log()).made > beforeRunning; }))
        << "no thread of the host's own after \"Running\"";
    EXPECT_TRUE(counting->host->quit());
  }
  ASSERT_GT(beforeRunning, 2);
  ASSERT_TRUE(entriesQueue) << "no thread of the desktop entries' queue";

  // With `fromThenOn` every thread of the host's own from that one on is
  // refused, as a count used up at that moment stays used up: from the
  // first on, the console's writer for the start's first line, the start
  // ends in its sentence, written by the thread that says it, within the
  // stop's bound and without a signal, in each of several runs.
  struct Row {
    long refused;
    bool glibToo;
    bool fromThenOn = false;
  };
  for (const Row row : {Row{1L, false}, Row{beforeRunning / 2, false}, Row{beforeRunning, false},
                        Row{beforeRunning + 1, false}, Row{*entriesQueue, true}, Row{1L, false, true},
                        Row{1L, false, true}, Row{1L, false, true}}) {
    const long refused = row.refused;
    SCOPED_TRACE("the thread refused: " + std::to_string(refused) + (row.fromThenOn ? " and every one after it" : "") +
                 " of " + std::to_string(beforeRunning) + " before \"Running\"" +
                 (row.glibToo ? ", and GLib's after it" : ""));
    const auto started = std::chrono::steady_clock::now();
    auto run = start(refused, row.glibToo, row.fromThenOn);
    auto &host = *run->host;
    // Until the start ended, or the host runs with the thread refused.
    std::optional<int> ended;
    ASSERT_TRUE(vesk::testing::eventually([&] {
      if (!ended)
        ended = host.waitForExit(std::chrono::milliseconds(0));
      const auto lines = host.lines.values();
      const bool running = std::find(lines.begin(), lines.end(), "Running; press Ctrl-C to quit.") != lines.end();
      return ended || (running && threadsIn(run->log()).refused);
    }));
    EXPECT_EQ(threadsIn(run->log()).refused, refused);
    if (row.glibToo || row.fromThenOn) {
      EXPECT_TRUE(ended) << "the start did not end";
    }
    if (row.fromThenOn && ended) {
      // The stop's 3 s, and a sanitized build's leak check on top.
      EXPECT_LT(std::chrono::steady_clock::now() - started,
                std::chrono::seconds(vesk::testing::underAddressSanitizer ? 6 : 3));
    }
    if (!ended) {
      // Serves on: a controller pairs and is answered, and the host stops
      // as asked.
      ASSERT_TRUE(host.pair("phone-T", "T Phone"));
      EXPECT_TRUE(testing::answersPing(host.device()));
      EXPECT_TRUE(host.quit());
    } else {
      ASSERT_TRUE(WIFEXITED(*ended)) << "ended by signal " << WTERMSIG(*ended);
      EXPECT_EQ(WEXITSTATUS(*ended), cannotStartStatus);
      EXPECT_TRUE(host.errorLines.waitForValue(refusedLine));
      for (const auto &line : host.lines.values())
        EXPECT_FALSE(line.starts_with("Running")) << line;
    }
    int said = 0;
    for (const auto &line : host.errorLines.values()) {
      said += line.starts_with("Cannot start");
      EXPECT_EQ(line.find("terminate called"), std::string::npos) << line;
      EXPECT_EQ(line.find("AddressSanitizer"), std::string::npos) << line;
    }
    EXPECT_EQ(said, ended ? 1 : 0);
  }
}

} // namespace
} // namespace vesk::host

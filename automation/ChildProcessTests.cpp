// The orphans the host adopts as a child subreaper (an unconfined adapter's
// leftovers) and ends. Becoming a subreaper lasts as long as the process,
// so the adopting runs in a child of the test binary's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>

#include <unistd.h>

#include "automation/ChildProcess.h"
#include "platform/processes/ProcessList.h"
#include "test_support/ChildTestRun.h"
#include "test_support/Eventually.h"
#include "test_support/TemporaryDirectory.h"

namespace vesk::automation {
namespace {

// The live processes whose parent is `parent`.
std::vector<pid_t> liveChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto &process : platform::listProcesses())
    if (process.parent == parent && !process.ended)
      children.push_back(process.pid);
  return children;
}

// A shell that ignores SIGTERM, started in the background by one that
// leaves at once, comes to this process with a sleep of its own below it.
// Ending the shell makes its sleep an orphan too, which comes to this
// process only as the shell ends: one look at this process's children
// before the kill could not see it.
TEST(AdoptedProcesses, AnAdoptedProcessIsEndedWithTheChildrenItLeavesInTheChild) {
  if (!std::getenv("VESK_ADOPTED_PROCESSES_CHILD"))
    GTEST_SKIP() << "runs in a child process";
  becomeChildSubreaper();
  // Whatever the test leaves is killed as it ends, passed or not.
  struct EndLeftChildren {
    ~EndLeftChildren() {
      for (const pid_t child : liveChildrenOf(::getpid()))
        ::kill(child, SIGKILL);
    }
  } endLeftChildren;
  const std::string entry = "VESK_ADOPTED_PROCESSES_MARK=" + std::to_string(::getpid());
  ASSERT_EQ(std::system((entry + " sh -c 'sh -c \"trap \\\"\\\" TERM; sleep 300; true\" &'").c_str()), 0);
  pid_t shell = 0;
  ASSERT_TRUE(vesk::testing::eventually([&] {
    const auto adopted = liveChildrenOf(::getpid());
    if (adopted.size() != 1)
      return false;
    shell = adopted.front();
    return liveChildrenOf(shell).size() == 1;
  })) << "the shell adopted, with its sleep below it";

  endAdopted(entry);
  EXPECT_EQ(liveChildrenOf(::getpid()), std::vector<pid_t>{}) << "the shell's sleep, adopted as the shell ended";
  EXPECT_EQ(liveChildrenOf(shell), std::vector<pid_t>{});
}

TEST(AdoptedProcesses, AnAdoptedProcessIsEndedWithTheChildrenItLeaves) {
  vesk::testing::expectTestPassesInChild("VESK_ADOPTED_PROCESSES_CHILD=1",
                                         "AdoptedProcesses.AnAdoptedProcessIsEndedWithTheChildrenItLeavesInTheChild");
}

// An orphan killed just before the look, whose memory (its environment with
// it) is already let go of while it has not ended yet: the sleep it leaves
// comes to this process after the look, and is ended all the same.
TEST(AdoptedProcesses, AnOrphanCaughtEndingIsWaitedForAndWhatItLeavesEndedInTheChild) {
  if (!std::getenv("VESK_ADOPTED_PROCESSES_CHILD"))
    GTEST_SKIP() << "runs in a child process";
  becomeChildSubreaper();
  // Whatever the test leaves is killed as it ends, passed or not: the sleep
  // by its id too, as it may come to this process only after that.
  struct EndLeftChildren {
    pid_t sleep = 0;
    ~EndLeftChildren() {
      for (const pid_t child : liveChildrenOf(::getpid()))
        ::kill(child, SIGKILL);
      if (sleep > 0)
        ::kill(sleep, SIGKILL);
    }
  } endLeftChildren;
  vesk::testing::TemporaryDirectory folder;
  const auto ready = folder.path() / "ready";
  const std::string entry = "VESK_ADOPTED_PROCESSES_MARK=" + std::to_string(::getpid());
  // A quarter of a gibibyte takes the ending process some tens of
  // milliseconds to let go of, long enough to be caught at it.
  ::setenv("VESK_ORPHAN_SCRIPT",
           "if (!fork) { exec q(sleep), 300 } $memory = q(a) x (256 << 20); "
           "open(my $ready, q(>), $ENV{VESK_ORPHAN_READY}); close $ready; sleep 300",
           1);
  ::setenv("VESK_ORPHAN_READY", ready.c_str(), 1);
  ASSERT_EQ(std::system((entry + " sh -c 'perl -e \"$VESK_ORPHAN_SCRIPT\" &'").c_str()), 0);
  pid_t orphan = 0;
  ASSERT_TRUE(vesk::testing::eventually([&] {
    const auto adopted = liveChildrenOf(::getpid());
    if (adopted.size() != 1 || !std::filesystem::exists(ready))
      return false;
    orphan = adopted.front();
    const auto below = liveChildrenOf(orphan);
    endLeftChildren.sleep = below.size() == 1 ? below.front() : 0;
    return below.size() == 1;
  })) << "the orphan adopted, its memory filled, with its sleep below it";

  ::kill(orphan, SIGKILL);
  auto environmentGone = [&] {
    std::ifstream environ("/proc/" + std::to_string(orphan) + "/environ");
    return environ.peek() == std::ifstream::traits_type::eof();
  };
  bool caught = false;
  while (!caught && liveChildrenOf(::getpid()) == std::vector<pid_t>{orphan})
    caught = environmentGone();
  ASSERT_TRUE(caught) << "the orphan ended before it was seen ending";
  endAdopted(entry);
  EXPECT_EQ(liveChildrenOf(::getpid()), std::vector<pid_t>{}) << "the orphan's sleep, adopted as the orphan ended";
}

TEST(AdoptedProcesses, AnOrphanCaughtEndingIsWaitedForAndWhatItLeavesEnded) {
  vesk::testing::expectTestPassesInChild(
      "VESK_ADOPTED_PROCESSES_CHILD=1",
      "AdoptedProcesses.AnOrphanCaughtEndingIsWaitedForAndWhatItLeavesEndedInTheChild");
}

} // namespace
} // namespace vesk::automation

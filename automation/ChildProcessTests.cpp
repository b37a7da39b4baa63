// The orphans the host adopts as a child subreaper (an unconfined adapter's
// leftovers) and ends. Becoming a subreaper lasts as long as the process,
// so the adopting runs in a child of the test binary's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <csignal>

#include <unistd.h>

#include "automation/ChildProcess.h"
#include "platform/processes/ProcessList.h"
#include "test_support/ChildTestRun.h"
#include "test_support/Eventually.h"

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

} // namespace
} // namespace vesk::automation

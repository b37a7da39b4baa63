#include "platform/processes/ProcessList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk::platform {
namespace {

std::optional<ListedProcess> listed(pid_t pid) {
  auto processes = listProcesses();
  auto found = std::find_if(processes.begin(), processes.end(), [pid](const auto &process) { return process.pid == pid; });
  if (found == processes.end())
    return std::nullopt;
  return *found;
}

// A child that names itself `name` and waits until it is told to end; it
// has named itself once this returns.
pid_t startChildNamed(const char *name) {
  int ready[2];
  if (::pipe(ready) != 0)
    return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name);
    char byte = 1;
    (void)::write(ready[1], &byte, 1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  (void)::read(ready[0], &byte, 1);
  ::close(ready[0]);
  return pid;
}

TEST(ProcessList, ListsAChildWithItsParentUntilItHasBeenWaitedFor) {
  const auto self = listed(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_FALSE(self->ended);

  const pid_t child = startChildNamed("vesk-listed");
  ASSERT_GT(child, 0);
  EXPECT_EQ(listed(child), (ListedProcess{child, ::getpid(), false}));

  // Ended and not yet waited for: still listed, as ended.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(listed(child), (ListedProcess{child, ::getpid(), true}));

  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(listed(child), std::nullopt);
}

// A process may name itself anything: the parent is still read right when
// the name holds spaces and parentheses that look like the fields after it.
TEST(ProcessList, ReadsTheParentPastANameThatLooksLikeFields) {
  const pid_t child = startChildNamed("x) Z 1 (y");
  ASSERT_GT(child, 0);
  EXPECT_EQ(listed(child), (ListedProcess{child, ::getpid(), false}));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

} // namespace
} // namespace vesk::platform

/*
 * Opens a pidfd and polls it with a zero timeout; it turns readable once the process exits, even
 * before it is reaped.
 */
#include "test_support/ProcessEnded.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::testing {

bool processHasEnded(pid_t pid) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0)
    return errno == ESRCH; // already reaped
  pollfd entry{pidfd, POLLIN, 0};
  int ready = ::poll(&entry, 1, 0);
  ::close(pidfd);
  return ready == 1;
}

} // namespace vesk::testing

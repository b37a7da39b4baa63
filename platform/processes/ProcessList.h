#pragma once

// The processes of this machine as /proc lists them, each with its parent:
// for finding what a process started (its descendants, the orphans a
// subreaper adopted) when those are no children of the caller's.

#include <sys/types.h>

#include <vector>

namespace vesk::platform {

struct ListedProcess {
  pid_t pid = 0;
  pid_t parent = 0;
  // A zombie: it has ended, and its parent has not yet waited for it.
  bool ended = false;

  friend bool operator==(const ListedProcess &, const ListedProcess &) = default;
};

// Every process /proc shows now, in no particular order. A process that
// ends while the list is read may be left out; one whose state cannot be
// read is.
std::vector<ListedProcess> listProcesses();

} // namespace vesk::platform

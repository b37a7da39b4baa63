#pragma once

#include <sys/types.h>

namespace vesk::testing {

// Whether the process `pid` has ended: it has exited (reaped or not), or
// no process has that id any more. Asks once, without waiting.
bool processHasEnded(pid_t pid);

} // namespace vesk::testing

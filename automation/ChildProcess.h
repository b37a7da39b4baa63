#pragma once

// What the command runner and the stdio channel share about children: owned
// descriptors, close-on-exec pipes, the launch itself, exit statuses, and
// writes that fail instead of raising SIGPIPE in the host.

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "automation/AutomationError.h"
#include "core/Executor.h"
#include "platform/files/UniqueFd.h"

namespace vesk::automation {

using platform::UniqueFd;

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// Both ends close on exec; the launch hands the child its own copies.
AutomationResult<Pipe> makePipe();

// A regular file (links followed) that this user may execute.
bool isExecutableFile(const std::filesystem::path &path);

// Whether every text can cross into a child unchanged: arguments and values
// without NUL, variable names non-empty and without "=" or NUL. Anything
// else would be cut or reinterpreted by the system.
bool isPassableToChild(const std::vector<std::string> &arguments,
                       const std::map<std::string, std::string> &environment);

struct ChildLaunch {
  std::filesystem::path executable;
  std::vector<std::string> arguments; // without the program name
  std::map<std::string, std::string> environment; // the child's whole environment
  std::optional<std::filesystem::path> currentDirectory;
  int standardInput = -1; // -1 gives the child /dev/null
  int standardOutput = -1;
  int standardError = -1;
  // Given to the child as its descriptor 3 (a launcher's status pipe); -1
  // for none.
  int passedDescriptor = -1;
  bool ownProcessGroup = false;
};

struct LaunchedChild {
  pid_t pid = -1;
  UniqueFd exitDescriptor; // a pidfd, readable once the child has ended
};

// Starts the child with default signal dispositions, an empty signal mask
// and no descriptors beyond its three standard ones. A failure carries the
// system's text alone.
AutomationResult<LaunchedChild> launchChild(const ChildLaunch &launch);

// The child's termination status when it has ended, without reaping it, so
// its process id (and process group id) stay reserved until reap(). The
// status is the exit code, or the signal number when a signal ended it.
std::optional<int> endedStatus(int exitDescriptor);
// Waits for and removes an ended (or killed) child.
void reap(pid_t pid);

// Makes this process the child subreaper of its descendants: an orphan
// below it comes to it instead of to init, where endAdopted can find it.
// Once per process; later calls do nothing.
void becomeChildSubreaper();
// Ends and reaps what this process adopted as a subreaper and did not
// launch itself: each such child whose environment holds `environmentEntry`
// ("NAME=value") gets SIGKILL and is reaped, and any other that has ended
// is reaped; the children a killed one leaves come to this process as it
// ends, and are ended the same way (at most 64 looks). Blocks for the
// kills' reaping, and for a child caught ending, whose environment is gone
// before it can be reaped, up to a second in all.
void endAdopted(const std::string &environmentEntry);

// Writes what it can of `bytes` to `fd`. A reader that has gone away gives
// EPIPE, never a SIGPIPE that would end the host. Returns the count written
// or -1 with errno set.
ssize_t writeWithoutSigpipe(int fd, const void *bytes, std::size_t size);

// Lets callbacks that may outlive a component (timers of an injected
// executor) post to that component's queue until it closes the mailbox.
class QueueMailbox {
public:
  explicit QueueMailbox(core::Executor &queue) : queue_(&queue) {}
  void post(core::Work task);
  void close();

private:
  std::mutex mutex_;
  core::Executor *queue_;
};

} // namespace vesk::automation

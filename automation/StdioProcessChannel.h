#pragma once

// One long-lived child spoken to over its standard streams. The channel
// carries bytes only; framing is the caller's business.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/AutomationError.h"
#include "core/Base64.h"
#include "core/Executor.h"
#include "core/QueueFactory.h"
#include "platform/files/UniqueFd.h"

namespace vesk::core {
class SerialQueue;
}

namespace vesk::automation {

// A non-empty chunk of standard output, as read. Its bytes count against
// the channel's output backlog until the chunk (its lease, in any copy or
// move) is gone: a consumer that hands chunks to another thread keeps them
// alive until it has processed them, and the channel stops reading while
// too many are held. A handler taking `core::Data` gets the bytes only and
// releases the chunk when it returns.
struct StdioOutputChunk {
  core::Data bytes;
  std::shared_ptr<void> lease;
  operator core::Data() && { return std::move(bytes); }
};
using StdioOutputHandler = std::function<void(StdioOutputChunk)>;
// Called once on the channel's queue: the bytes were all written, or why
// not.
using StdioWriteCompletion = std::function<void(AutomationResult<void>)>;
// The termination status (exit code, or the signal that ended the child)
// and the child's standard error, decoded as UTF-8 and trimmed.
using StdioTerminationHandler = std::function<void(std::int32_t, std::string)>;

class StdioProcessChannel {
public:
  static constexpr std::int64_t maximumStderrLimit = 1'048'576;
  // The tail of standard error kept beside its head: enough for the last
  // lines of a crash report, small enough to show in a window.
  static constexpr std::size_t standardErrorTailBytes = 4096;
  // One write: a line protocol's message of 1 MiB with its line feed.
  static constexpr std::size_t maximumWriteBytes = 1'048'577;
  // Bytes written and not yet taken by the child. Past it a write fails at
  // once: a child that stops reading must not make the host keep
  // everything meant for it.
  static constexpr std::size_t maximumQueuedWriteBytes = 4 << 20;
  // Bytes of output handed out and not yet released. Reading stops at it
  // until the consumer catches up, so a child that writes faster than its
  // consumer reads waits on its full pipe instead of filling the host's
  // memory; sixteen reads of 64 KiB.
  static constexpr std::size_t maximumOutputBacklogBytes = 1 << 20;
  // How long standard output is still read after the child has ended, for
  // descendants that hold it open.
  static constexpr core::Nanoseconds outputDrainAfterExit = std::chrono::seconds(1);
  // After stop's SIGTERM, the child's process group gets SIGKILL this long
  // after, so a child that ignores SIGTERM cannot hold off a restart.
  static constexpr core::Nanoseconds killGrace = std::chrono::seconds(1);

  // The drain after exit and the grace after stop follow the channel's own
  // queue, on the steady clock; `makeQueue` makes that queue. While the
  // system refuses it its thread, `start` fails with `creationFailed` and
  // why.
  StdioProcessChannel(std::filesystem::path executable, std::vector<std::string> arguments,
                      std::map<std::string, std::string> environment,
                      std::optional<std::filesystem::path> currentDirectory,
                      std::int64_t maximumStderrBytes, const core::QueueFactory &makeQueue = core::systemQueues());
  // The drain after exit and the grace after stop follow `deadlines`, which
  // must outlive the channel.
  StdioProcessChannel(std::filesystem::path executable, std::vector<std::string> arguments,
                      std::map<std::string, std::string> environment,
                      std::optional<std::filesystem::path> currentDirectory,
                      std::int64_t maximumStderrBytes, core::Executor &deadlines,
                      const core::QueueFactory &makeQueue = core::systemQueues());
  // Runs on `queue`, a serial queue of its owner's, instead of one of its
  // own: the pipes are read and written there, and the handlers and the
  // completions run there. An owner that lives on that queue then takes
  // each chunk and hands over each write without waking another thread,
  // twice a round trip. `start` is called on the queue; the destructor may
  // be too. `queue` and `deadlines` must outlive the channel.
  StdioProcessChannel(std::filesystem::path executable, std::vector<std::string> arguments,
                      std::map<std::string, std::string> environment,
                      std::optional<std::filesystem::path> currentDirectory,
                      std::int64_t maximumStderrBytes, core::Executor &deadlines, core::SerialQueue &queue);
  // Stops the child; neither handler nor any write's completion is called
  // afterwards. The child must be reaped before the channel goes, so here
  // the grace is waited on the steady clock: a child that ignores SIGTERM is
  // killed, with its group, after a second. Must not be called from a
  // handler.
  ~StdioProcessChannel();
  StdioProcessChannel(const StdioProcessChannel &) = delete;
  StdioProcessChannel &operator=(const StdioProcessChannel &) = delete;

  std::string executablePath() const;
  // True from a successful start until the termination has been reported.
  bool isRunning() const;
  // The head of the child's standard error kept so far (up to the limit
  // given at construction), as bytes; the last child's once it has ended.
  std::string standardError() const;
  // The last bytes of the child's standard error (up to
  // standardErrorTailBytes), where a crash leaves its last words; the last
  // child's once it has ended.
  std::string standardErrorTail() const;

  // For a child that launches the program it serves (a sandbox) instead of
  // being it. Set before start.
  struct Launcher {
    // Given to the child as its descriptor 3 (the launcher's status pipe).
    platform::UniqueFd passed;
    // Sends stop's SIGTERM, given the child's process id, where it must go
    // instead of the child's group: a launcher that ends at once on SIGTERM
    // would cut its program's grace short. SIGKILL after the grace still
    // goes to the child's group.
    std::function<void(pid_t)> terminate;
  };
  void setLauncher(Launcher launcher);
  // When the child ends, its process group gets SIGTERM at once and SIGKILL
  // when the end is reported, so that descendants it leaves behind do not
  // live on. Set before start.
  void setEndsGroupAtExit(bool ends);

  // Launches the child in a process group of its own. Both handlers run on
  // the channel's queue, never at the same time: every output chunk, then
  // the termination report, once.
  AutomationResult<void> start(StdioOutputHandler output, StdioTerminationHandler termination);
  // Queues all of `bytes` for the child's standard input and returns at
  // once; the channel's queue writes them through its non-blocking pipe as
  // the child reads, each write whole and after the ones before it. Fails
  // at once (and `completion` is never called) when no child runs, its
  // input is closed, `bytes` exceeds maximumWriteBytes, or the writes
  // waiting would exceed maximumQueuedWriteBytes. Otherwise `completion`,
  // if any, is called once on the channel's queue: success when the child
  // has all the bytes; a failure when its input refuses them (a child that
  // closed it), or when stop or the child's end comes first.
  AutomationResult<void> write(std::string bytes, StdioWriteCompletion completion = nullptr);
  // Calls `report` on the channel's queue once the writes asked for before
  // it have been tried, with how many bytes the running child has taken in
  // all (none runs: 0). A caller compares it with what it has written to
  // tell a child that reads slowly from one that stopped reading.
  void reportTakenBytes(std::function<void(std::uint64_t)> report);
  // How many bytes of its input the running child has read in all: those
  // written less those its pipe still holds. None once its input is closed
  // or while no child runs. Only for an owner whose queue the channel runs
  // on, and only there: a child that has closed its input (under a
  // launcher that keeps the pipe open) read up to here and no further.
  std::optional<std::uint64_t> inputBytesRead() const;
  // Asks a running child to terminate (SIGTERM to its process group) and
  // closes its input, failing the writes still waiting. If the child has not
  // ended `killGrace` later, the group gets SIGKILL. The termination is still
  // reported when it ends. Never fails.
  void stop();

private:
  struct Core;
  struct Session;
  void configure(std::filesystem::path executable, std::vector<std::string> arguments,
                 std::map<std::string, std::string> environment, std::optional<std::filesystem::path> currentDirectory,
                 std::int64_t maximumStderrBytes, core::Executor *deadlines, core::SerialQueue *queue);
  std::shared_ptr<Core> core_;
};

} // namespace vesk::automation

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

namespace vesk::automation {

// Each non-empty chunk of standard output, as read.
using StdioOutputHandler = std::function<void(core::Data)>;
// The termination status (exit code, or the signal that ended the child)
// and the child's standard error, decoded as UTF-8 and trimmed.
using StdioTerminationHandler = std::function<void(std::int32_t, std::string)>;

class StdioProcessChannel {
public:
  static constexpr std::int64_t maximumStderrLimit = 1'048'576;
  static constexpr std::size_t maximumWriteBytes = 1'048'576;
  // How long standard output is still read after the child has ended, for
  // descendants that hold it open.
  static constexpr core::Nanoseconds outputDrainAfterExit = std::chrono::seconds(1);
  // After stop's SIGTERM, the child's process group gets SIGKILL this long
  // after, so a child that ignores SIGTERM cannot hold off a restart.
  static constexpr core::Nanoseconds killGrace = std::chrono::seconds(1);

  // The drain after exit and the grace after stop follow the channel's own
  // queue, on the steady clock.
  StdioProcessChannel(std::filesystem::path executable, std::vector<std::string> arguments,
                      std::map<std::string, std::string> environment,
                      std::optional<std::filesystem::path> currentDirectory,
                      std::int64_t maximumStderrBytes);
  // The drain after exit and the grace after stop follow `deadlines`, which
  // must outlive the channel.
  StdioProcessChannel(std::filesystem::path executable, std::vector<std::string> arguments,
                      std::map<std::string, std::string> environment,
                      std::optional<std::filesystem::path> currentDirectory,
                      std::int64_t maximumStderrBytes, core::Executor &deadlines);
  // Stops the child; neither handler is called afterwards. The child must be
  // reaped before the channel goes, so here the grace is waited on the
  // steady clock: a child that ignores SIGTERM is killed, with its group,
  // after a second. Must not be called from a handler.
  ~StdioProcessChannel();
  StdioProcessChannel(const StdioProcessChannel &) = delete;
  StdioProcessChannel &operator=(const StdioProcessChannel &) = delete;

  std::string executablePath() const;
  // True from a successful start until the termination has been reported.
  bool isRunning() const;

  // Launches the child in a process group of its own. Both handlers run on
  // the channel's queue, never at the same time: every output chunk, then
  // the termination report, once.
  AutomationResult<void> start(StdioOutputHandler output, StdioTerminationHandler termination);
  // Writes all of `bytes` to the child's standard input, blocking while the
  // pipe is full. A child that has closed its input gives an error result.
  AutomationResult<void> write(std::string_view bytes);
  // Asks a running child to terminate (SIGTERM to its process group) and
  // closes its input. If the child has not ended `killGrace` later, the group
  // gets SIGKILL. The termination is still reported when it ends. Never
  // fails.
  void stop();

private:
  struct Core;
  struct Session;
  std::shared_ptr<Core> core_;
};

} // namespace vesk::automation

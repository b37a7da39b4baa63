#pragma once

// Runs one external program to completion with a bounded time, bounded
// output and exactly the environment it is given. There is no shell: the
// program gets its argument vector as is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "automation/AutomationError.h"
#include "core/Base64.h"
#include "core/Executor.h"
#include "core/QueueFactory.h"

namespace vesk::automation {

struct CommandRequest {
  std::filesystem::path executable;
  std::vector<std::string> arguments; // without the program name
  // The child's whole environment; nothing is inherited from the host.
  std::map<std::string, std::string> environment;
  // Written to standard input, which is then closed. Absent: the child's
  // standard input is /dev/null.
  std::optional<core::Data> input;
  double timeout = 0;                 // seconds, 0 < timeout <= 30
  std::int64_t maximumOutputBytes = 0; // 1...1 MiB, both streams together

  friend bool operator==(const CommandRequest &, const CommandRequest &) = default;
};

struct CommandResult {
  // The exit code, or the signal number when a signal ended the child.
  std::int32_t terminationStatus = 0;
  core::Data stdout;
  core::Data stderr;

  friend bool operator==(const CommandResult &, const CommandResult &) = default;
};

using CommandCompletion = std::function<void(AutomationResult<CommandResult>)>;

class CommandRunner {
public:
  static constexpr double maximumTimeout = 30.0;
  static constexpr std::int64_t maximumOutputLimit = 1'048'576;
  // After the time limit (or a cancellation) the child's process group gets
  // SIGTERM, and SIGKILL this long after.
  static constexpr core::Nanoseconds killGrace = std::chrono::seconds(1);

  // Time limits follow the runner's own queue, on the steady clock;
  // `makeQueue` makes that queue, at the first run.
  explicit CommandRunner(core::QueueFactory makeQueue = core::systemQueues());
  // Time limits follow `deadlines` (a ManualExecutor in tests), which must
  // outlive the runner.
  explicit CommandRunner(core::Executor &deadlines, core::QueueFactory makeQueue = core::systemQueues());
  // Children still running are killed and reaped; their completions are
  // not called. Must not be called from a completion.
  ~CommandRunner();
  CommandRunner(const CommandRunner &) = delete;
  CommandRunner &operator=(const CommandRunner &) = delete;

  // Starts one run; runs may overlap. `completion` is called once, on the
  // runner's queue, after the child has ended. Requesting `stop` ends the
  // child as the time limit does and fails the run with `cancelled`. The
  // queue's thread is made by the first run: while the system refuses it,
  // `completion` is called at once, on the caller's thread, with
  // `creationFailed` and why, and the next run asks again.
  void run(CommandRequest request, CommandCompletion completion, std::stop_token stop = {});

private:
  struct Core;
  struct Run;
  std::shared_ptr<Core> core_;
};

} // namespace vesk::automation

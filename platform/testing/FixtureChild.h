#pragma once

// Starting a fixture's server or helper: `arguments` (the program first,
// found on PATH) with exactly `environment`, standard input from
// /dev/null, standard output to `outputFd` (or the log) and standard error
// to `log`; `extraFd` is given to the child as `extraTarget` when set. The
// child dies with the thread that started it, so a crashed test binary
// leaves nothing running.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/Expected.h"

namespace vesk::platform::testing {

core::Expected<pid_t, std::string> spawnChild(const std::vector<std::string> &arguments,
                                              const std::vector<std::string> &environment,
                                              const std::filesystem::path &log, int outputFd = -1,
                                              int extraFd = -1, int extraTarget = -1);

// The same with a pipe at either end: `input` written to its standard
// input, which is then closed (none: /dev/null), and with `pipeOutput` its
// standard output to a pipe whose read end the caller gets and closes.
struct ChildPipes {
  std::optional<std::string> input;
  bool pipeOutput = false;
};
struct PipedChild {
  pid_t pid = -1;
  int output = -1;
};
core::Expected<PipedChild, std::string> spawnChild(const std::vector<std::string> &arguments,
                                                   const std::vector<std::string> &environment,
                                                   const std::filesystem::path &log, const ChildPipes &pipes);

} // namespace vesk::platform::testing

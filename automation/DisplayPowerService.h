#pragma once

// Puts the displays to sleep by running the system's power-management
// program. Which program, with which arguments and environment, is a
// setting, so that a system without it (or a test) can name another.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "automation/CommandRunner.h"

namespace vesk::automation {

struct DisplaySleepCommand {
  std::filesystem::path program = "/usr/bin/pmset";
  std::vector<std::string> arguments{"displaysleepnow"};
  // The program's whole environment.
  std::map<std::string, std::string> environment;
};

class DisplayPowerService {
public:
  // True when the command exited with status 0.
  using Completion = std::function<void(bool)>;

  explicit DisplayPowerService(DisplaySleepCommand command = {});
  // A command still running is killed; its completion is not called. Must
  // not be called from a completion.
  ~DisplayPowerService() = default;
  DisplayPowerService(const DisplayPowerService &) = delete;
  DisplayPowerService &operator=(const DisplayPowerService &) = delete;

  // Runs the command without waiting for it. `completion` is called once,
  // on the service's own queue (callers hop to their executor), after the
  // program has ended: true when it exits with status 0; false when it
  // cannot be started, fails, or outlives the command runner's longest time
  // limit.
  void sleepDisplays(Completion completion);

  const DisplaySleepCommand &command() const { return command_; }

private:
  DisplaySleepCommand command_;
  CommandRunner runner_;
};

} // namespace vesk::automation

#pragma once

// Puts the displays to sleep by running the system's power-management
// program. Which program, with which arguments and environment, is a
// setting, so that a system without it (or a test) can name another.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vesk::automation {

struct DisplaySleepCommand {
  std::filesystem::path program = "/usr/bin/pmset";
  std::vector<std::string> arguments{"displaysleepnow"};
  // The program's whole environment.
  std::map<std::string, std::string> environment;
};

class DisplayPowerService {
public:
  explicit DisplayPowerService(DisplaySleepCommand command = {});

  // Runs the command and waits for it: true when it exits with status 0;
  // false when it cannot be started, fails, or outlives the command
  // runner's longest time limit.
  bool sleepDisplays() const;

  const DisplaySleepCommand &command() const { return command_; }

private:
  DisplaySleepCommand command_;
};

} // namespace vesk::automation

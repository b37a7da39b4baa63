#include "platform/processes/ProcessList.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace vesk::platform {

namespace {

// "pid (name) state ppid ...": the name may hold anything, spaces and ')'
// included, so the fields are read after its last ')'.
std::optional<ListedProcess> readStat(pid_t pid, const std::filesystem::path &path) {
  std::ifstream file(path);
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size())
    return std::nullopt;
  const auto parentStart = close + 4;
  const auto parentEnd = stat.find(' ', parentStart);
  const std::string parent =
      stat.substr(parentStart, parentEnd == std::string::npos ? std::string::npos : parentEnd - parentStart);
  if (parent.empty() || parent.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return ListedProcess{pid, static_cast<pid_t>(std::stol(parent)), stat[close + 2] == 'Z'};
}

} // namespace

std::vector<ListedProcess> listProcesses() {
  std::vector<ListedProcess> processes;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (auto process = readStat(static_cast<pid_t>(std::stol(name)), entry.path() / "stat"))
      processes.push_back(*process);
  }
  return processes;
}

} // namespace vesk::platform

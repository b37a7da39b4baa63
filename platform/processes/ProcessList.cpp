#include "platform/processes/ProcessList.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace vesk::platform {

namespace {

// "pid (name) state ppid ...": the name may hold anything, spaces and ')'
// included, so the fields are read after its last ')'.
std::optional<ListedProcess> readStat(pid_t pid, const std::filesystem::path &path) {
  // One read: the line is a few hundred bytes. A process that ends in
  // between fails the read (ESRCH), which a stream would throw for.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::array<char, 4096> buffer;
  const ssize_t count = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (count <= 0)
    return std::nullopt;
  const std::string stat(buffer.data(), static_cast<std::size_t>(count));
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

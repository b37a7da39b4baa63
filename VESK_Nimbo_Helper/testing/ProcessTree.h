#pragma once

// A running program's processes as the platform's process listing shows
// them: its descendants and whether one still runs; and the processor time
// they have used, from each one's /proc stat line. For the end-to-end tests
// and benchmarks of the host program, whose children (adapters, runtimes)
// are no children of the test's.

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/processes/ProcessList.h"

namespace vesk::host::testing {

// A /proc file's text; none when it cannot be read. A process or thread
// that ends while it is read makes the read fail (ESRCH), which a stream
// would throw from.
inline std::optional<std::string> readProcFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The fields of /proc/PID/stat after the command name, from the state (the
// 3rd field) on; none once the process is gone. For the time fields, which
// the process listing does not read.
inline std::optional<std::vector<std::string>> processStatFields(pid_t pid) {
  const auto read = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!read)
    return std::nullopt;
  const std::string &text = *read;
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size())
    return std::nullopt;
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; in >> field;)
    fields.push_back(field);
  return fields;
}

// Field `number` (from 1, as proc(5) counts) of a stat line's fields.
inline const std::string &statField(const std::vector<std::string> &fields, std::size_t number) {
  static const std::string none;
  return number >= 3 && number - 3 < fields.size() ? fields[number - 3] : none;
}

// Whether `pid` names a process that has not ended: a zombie has.
inline bool isRunning(pid_t pid) {
  for (const auto &process : platform::listProcesses())
    if (process.pid == pid)
      return !process.ended;
  return false;
}

// Every live process below `root`, children before grandchildren.
inline std::vector<pid_t> descendantsOf(pid_t root) {
  const auto processes = platform::listProcesses();
  std::vector<pid_t> found;
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    std::vector<pid_t> next;
    for (const auto &process : processes)
      for (auto of : frontier)
        if (process.parent == of && !process.ended)
          next.push_back(process.pid);
    found.insert(found.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  return found;
}

// A size of the process `pid` that /proc/PID/status gives in kB, by its
// field ("VmRSS:"), in bytes; 0 where it cannot be read.
inline std::int64_t statusBytes(pid_t pid, const std::string &field) {
  std::istringstream status(readProcFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field))
      return std::stoll(line.substr(field.size())) * 1024;
  return 0;
}
// The resident size of the process `pid`, and the most it has held
// resident so far, in bytes.
inline std::int64_t residentBytes(pid_t pid) { return statusBytes(pid, "VmRSS:"); }
inline std::int64_t peakResidentBytes(pid_t pid) { return statusBytes(pid, "VmHWM:"); }

// The processor time `pid` has used on all its threads, user and system,
// with that of its children that it has waited for, in seconds; -1 once it
// is gone. Its own time comes from its processor-time clock, to the
// nanosecond: /proc's figures count in clock ticks (10 ms), as much as an
// idle program uses in a few seconds. Its waited-for children's time is
// known only in ticks.
inline double processorSeconds(pid_t pid) {
  auto fields = processStatFields(pid);
  if (!fields || fields->size() < 15)
    return -1;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double children = 0;
  for (std::size_t number : {16, 17}) // cutime, cstime
    children += std::stod(statField(*fields, number));
  clockid_t clock{};
  timespec used{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &used) == 0)
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9 + children / tick;
  double own = 0;
  for (std::size_t number : {14, 15}) // utime, stime
    own += std::stod(statField(*fields, number));
  return (own + children) / tick;
}

// The same for `pid` and every live process below it.
inline double treeProcessorSeconds(pid_t pid) {
  double total = processorSeconds(pid);
  if (total < 0)
    return -1;
  for (auto child : descendantsOf(pid))
    if (double used = processorSeconds(child); used > 0)
      total += used;
  return total;
}

} // namespace vesk::host::testing

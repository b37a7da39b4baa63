#pragma once

// Helpers of the automation tests: small shell scripts standing in for
// external programs and rendezvous through FIFOs, so that a test waits on
// the real event (a child saying it is ready) rather than on the clock.
// test_support/PumpedExecutor.h says when a component arms its deadline.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "test_support/Eventually.h"
#include "test_support/Recorder.h"

namespace vesk::automation::testing {

inline constexpr std::chrono::seconds realEventBound = vesk::testing::eventBound;

inline std::filesystem::path writeScript(const std::filesystem::path &path, const std::string &body,
                                         mode_t mode = 0755) {
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
  return path;
}

inline void writeFile(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readWholeFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// For what no event announces (a process's state, a file another process
// writes): test_support/Eventually.h.
using vesk::testing::eventually;

// Whether the process sits blocked in a write to its standard output, as
// /proc tells (the system call and its first argument while it waits;
// "running" otherwise).
inline bool blockedWritingItsOutput(pid_t pid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  std::string descriptor;
  call >> number >> descriptor;
  return number == std::to_string(SYS_write) && descriptor == "0x1";
}

// A FIFO that a child writes a line to once it is ready.
class ReadySignal {
public:
  explicit ReadySignal(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0)
      ADD_FAILURE() << "mkfifo failed";
    // Opened now, without blocking, so the child's open for writing
    // rendezvouses with it.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~ReadySignal() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  const std::filesystem::path &path() const { return path_; }

  // Waits for the child's line; none when it did not come within the bound.
  std::optional<std::string> wait() {
    std::string line;
    auto until = std::chrono::steady_clock::now() + realEventBound;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char buffer[64];
      ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got > 0)
        line.append(buffer, static_cast<std::size_t>(got));
      else if (got == 0 && !line.empty())
        break;
    }
    return line;
  }

private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// A FIFO that a child blocks on (`read line < path`) until the test lets it
// go. The test holds both ends, so neither side's open ever blocks.
class ReleaseSignal {
public:
  explicit ReleaseSignal(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0)
      ADD_FAILURE() << "mkfifo failed";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~ReleaseSignal() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  const std::filesystem::path &path() const { return path_; }
  void release() { EXPECT_EQ(::write(fd_, "go\n", 3), 3); }

private:
  std::filesystem::path path_;
  int fd_ = -1;
};

template <class T>
T waitFor(std::future<T> &future) {
  if (future.wait_for(realEventBound) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within the bound";
    std::abort();
  }
  return future.get();
}

} // namespace vesk::automation::testing

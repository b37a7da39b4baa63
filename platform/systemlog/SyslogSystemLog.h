#pragma once

// The Linux system log: one datagram per line to the local syslog socket, in
// the traditional BSD form "<priority>Mmm dd hh:mm:ss tag[pid]: message",
// facility user. journald and rsyslog both read it from /dev/log.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/Time.h"
#include "platform/systemlog/SystemLog.h"

namespace vesk::platform {

class SyslogSystemLog final : public SystemLog {
public:
  static constexpr std::string_view defaultSocketPath = "/dev/log";

  explicit SyslogSystemLog(
      std::filesystem::path socketPath = std::filesystem::path(defaultSocketPath),
      core::WallClock clock = core::systemWallClock());
  ~SyslogSystemLog() override;
  SyslogSystemLog(const SyslogSystemLog &) = delete;
  SyslogSystemLog &operator=(const SyslogSystemLog &) = delete;

  // Sends without waiting: when the log's queue is full, the socket is
  // missing or the daemon is gone, the line is dropped. A system call each
  // time: the host's center writes through a QueuedSystemLog, off its core
  // loop.
  void write(std::string_view tag, SystemLogLevel level, std::string_view message) override;

private:
  std::filesystem::path socketPath_;
  core::WallClock clock_;
  // Taken once: getpid is a system call, and the program never forks
  // without exec.
  std::string pid_;
  int socket_ = -1;
};

} // namespace vesk::platform

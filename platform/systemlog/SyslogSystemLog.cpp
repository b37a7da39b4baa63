#include "platform/systemlog/SyslogSystemLog.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk::platform {

namespace {

// Facility "user" (1), shifted as the priority value wants it.
constexpr int userFacility = 1 << 3;

// The BSD timestamp, "Mmm dd hh:mm:ss" in local time. Month names are fixed
// English abbreviations whatever the locale, as log readers expect.
std::string timestamp(core::Date date) {
  static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  double seconds = std::floor(core::secondsSince1970(date));
  // A clock far outside time_t's range would overflow the conversion.
  constexpr double limit = 4.0e18;
  std::time_t time = seconds > -limit && seconds < limit ? static_cast<std::time_t>(seconds) : 0;
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr)
    local = std::tm{};
  char text[32];
  std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", months[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// The syslog severity of each level: debug 7, info 6, notice 5, error 3 and
// critical 2.
int severity(SystemLogLevel level) {
  switch (level) {
  case SystemLogLevel::debug:
    return 7;
  case SystemLogLevel::info:
    return 6;
  case SystemLogLevel::defaultLevel:
    return 5;
  case SystemLogLevel::error:
    return 3;
  case SystemLogLevel::fault:
    return 2;
  }
  return 5;
}

} // namespace

SyslogSystemLog::SyslogSystemLog(std::filesystem::path socketPath, core::WallClock clock)
    : socketPath_(std::move(socketPath)), clock_(std::move(clock)),
      pid_(std::to_string(::getpid())) {
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

SyslogSystemLog::~SyslogSystemLog() {
  if (socket_ >= 0)
    ::close(socket_);
}

void SyslogSystemLog::write(std::string_view tag, SystemLogLevel level, std::string_view message) {
  const std::string &path = socketPath_.native();
  sockaddr_un address{};
  if (socket_ < 0 || path.empty() || path.size() >= sizeof address.sun_path)
    return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());

  std::string line;
  line.reserve(48 + tag.size() + message.size());
  line += '<';
  line += std::to_string(userFacility | severity(level));
  line += '>';
  line += timestamp(clock_());
  line += ' ';
  line += tag;
  line += '[';
  line += pid_;
  line += "]: ";
  line += message;
  // Not connected, so that a restarted log daemon is found again by the next
  // line; never waiting, so that the main executor is not held by a busy log.
  (void)::sendto(socket_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

} // namespace vesk::platform

#pragma once

// A system log in memory, for tests and for runs without a log daemon. It
// keeps every line it is given, up to a limit, and can be told to refuse
// lines, as a full or absent log would.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/systemlog/SystemLog.h"

namespace vesk::platform {

class SimulatedSystemLog final : public SystemLog {
public:
  struct Line {
    std::string tag;
    SystemLogLevel level;
    std::string message;
    friend bool operator==(const Line &, const Line &) = default;
  };

  // The oldest lines are forgotten beyond `capacity`, so a long run cannot
  // grow without bound.
  explicit SimulatedSystemLog(std::size_t capacity = 10'000);

  void write(std::string_view tag, SystemLogLevel level, std::string_view message) override;

  std::vector<Line> lines() const;
  void clear();
  // While refusing, lines are dropped as the real log drops them.
  void setRefusing(bool refusing);

private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  bool refusing_ = false;
  std::deque<Line> lines_;
};

} // namespace vesk::platform

#pragma once

// The system log: where each structured event leaves one short line that
// the user's own log tools can show. A line is written under a tag (the
// application's identifier and the area that wrote it) at one of five
// levels. Writing never blocks and never fails the caller: a line the log
// cannot take at once is dropped.

#include <string_view>

namespace vesk::platform {

// The five types a system log offers, from least to most serious.
// `defaultLevel` is the log's ordinary type (the syslog level "notice").
enum class SystemLogLevel { debug, info, defaultLevel, error, fault };

class SystemLog {
public:
  virtual ~SystemLog() = default;
  // Safe from any thread.
  virtual void write(std::string_view tag, SystemLogLevel level, std::string_view message) = 0;
};

} // namespace vesk::platform

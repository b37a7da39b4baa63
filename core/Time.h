#pragma once

// Time for the whole host. Dates are wall-clock instants with fractional
// seconds (the wire and the journal write them as milliseconds since 1970);
// instants are monotonic and drive timers. Components take their clocks as
// functions so that tests run on a virtual clock and never sleep.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vesk::core {

using Seconds = std::chrono::duration<double>;
using Date = std::chrono::time_point<std::chrono::system_clock, Seconds>;
using Instant = std::chrono::steady_clock::time_point;
using Nanoseconds = std::chrono::nanoseconds;

using WallClock = std::function<Date()>;
using MonotonicClock = std::function<Instant()>;

WallClock systemWallClock();
MonotonicClock systemMonotonicClock();

inline Date dateFromMillisecondsSince1970(double milliseconds) {
  return Date(Seconds(milliseconds / 1000.0));
}
inline double millisecondsSince1970(Date date) {
  return date.time_since_epoch().count() * 1000.0;
}
inline Date dateFromSecondsSince1970(double seconds) { return Date(Seconds(seconds)); }
inline double secondsSince1970(Date date) { return date.time_since_epoch().count(); }
// The reference date of stored documents that count seconds from
// 2001-01-01T00:00:00Z (the paired controllers' "pairedAt", the Claude
// status journal's "updatedAt"), as seconds since 1970.
inline constexpr double referenceDateSecondsSince1970 = 978'307'200.0;
inline Date dateFromSecondsSinceReferenceDate(double seconds) {
  return Date(Seconds(seconds + referenceDateSecondsSince1970));
}
inline double secondsSinceReferenceDate(Date date) {
  return date.time_since_epoch().count() - referenceDateSecondsSince1970;
}
// A fixed date before any real one (0001-01-01T00:00:00Z): an expiry that has
// long passed, or the time of something that has no time of its own.
inline Date distantPast() { return dateFromSecondsSince1970(-62'135'596'800.0); }

// Converts seconds to a timer delay, saturating instead of overflowing and
// treating NaN and negatives as zero.
Nanoseconds toNanoseconds(Seconds seconds);

// A virtual wall and monotonic clock that only moves when told to.
class ManualClock {
public:
  explicit ManualClock(Date start = dateFromSecondsSince1970(1'767'225'600.0)); // 2026-01-01
  Date wallNow() const;
  Instant monotonicNow() const;
  void advance(Nanoseconds by);
  void setWall(Date date);
  WallClock wallClock() const;
  MonotonicClock monotonicClock() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace vesk::core

#pragma once

// The host's stops, one row each: its cause, the journal's code for it,
// the sentence the Diagnostics page shows for it, and whether someone
// asked for it. The program journals a stop by this code (HostStop.h in
// the host program), and the page reads the same row back, so that a cause
// is named once.
//
// A stop someone asked for (a signal, the tray's Quit, the desktop session
// ending) is no failure: it is journalled as an ordinary event of the host
// that succeeded, its code the cause. The display going away, and a start
// that could not be made, are asked for by no one: the program reports
// them as a component does ("host.stop.displayLost.line<n>.warning").

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace vesk::observability {

enum class HostStopCause {
  // SIGTERM.
  signal,
  // SIGINT, Ctrl-C.
  interrupt,
  // SIGHUP: the terminal the host was started from closed.
  hangUp,
  // The tray's Quit.
  quit,
  // Qt's loop ended by itself, with no stop asked for: the desktop session
  // ended (a session manager's end of session).
  sessionEnded,
  // The display went away.
  displayLost,
  // The core returned from a start it could not make.
  startFailed,
};

struct HostStop {
  HostStopCause cause;
  std::string_view code;
  std::string_view sentence;
  bool askedFor;
};

inline constexpr HostStop hostStops[] = {
    {HostStopCause::signal, "host.stop.signal", "Stopped on SIGTERM", true},
    {HostStopCause::interrupt, "host.stop.interrupt", "Stopped on SIGINT (Ctrl-C)", true},
    {HostStopCause::hangUp, "host.stop.hangUp", "Stopped as its terminal closed (SIGHUP)", true},
    {HostStopCause::quit, "host.stop.quit", "Stopped from the tray's Quit", true},
    {HostStopCause::sessionEnded, "host.stop.sessionEnded", "Stopped as the desktop session ended", true},
    {HostStopCause::displayLost, "host.stop.displayLost", "The display went away, and the host stopped", false},
    {HostStopCause::startFailed, "host.stop.startFailed", "The host could not start, and stopped", false},
};

// The rows are in the causes' order, one each.
static_assert([] {
  for (std::size_t index = 0; index < std::size(hostStops); ++index)
    if (static_cast<std::size_t>(hostStops[index].cause) != index)
      return false;
  return std::size(hostStops) == static_cast<std::size_t>(HostStopCause::startFailed) + 1;
}());

// The row of `cause`.
constexpr const HostStop &hostStop(HostStopCause cause) { return hostStops[static_cast<std::size_t>(cause)]; }

// The row whose code is `code`; none for any other code.
constexpr std::optional<HostStop> hostStopOfCode(std::string_view code) {
  for (const auto &stop : hostStops)
    if (stop.code == code)
      return stop;
  return std::nullopt;
}

} // namespace vesk::observability

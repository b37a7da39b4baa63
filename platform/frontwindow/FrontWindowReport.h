#pragma once

// What the front-window program (vesk-nimbo-front-window, which reads the
// accessibility bus's registry through libatspi) answers each ask with: one
// line of JSON. The program is the host's own, but what it carries (names
// and titles) comes from every application on the bus, so the host reads
// the line as it reads any other program's output: bounded first, then
// parsed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"
#include "core/JsonFwd.h"

namespace vesk::platform {

// The active window of one application.
struct FrontWindowReportWindow {
  std::int64_t processIdentifier = 0;
  // The application's name on the bus.
  std::string application;
  // The application's connection to the bus and the window's object path:
  // together, the window.
  std::string owner;
  std::string path;
  std::string title;
};
VESK_JSON_CODABLE(FrontWindowReportWindow);

// An application that did not answer a call within the program's bound,
// by its connection to the bus: passed over until its pause ends, and
// paused for `nextPause` if it fails again then.
struct FrontWindowReportHung {
  std::string owner;
  // From the report on; below zero once the pause has ended.
  std::int64_t askAgainInMilliseconds = 0;
  std::int64_t nextPauseMilliseconds = 0;
};
VESK_JSON_CODABLE(FrontWindowReportHung);

struct FrontWindowReport {
  // How many applications the registry listed; absent where the window
  // found active the time before was asked alone and still is.
  std::optional<std::int64_t> applications;
  // The active window; absent when none of them has one.
  std::optional<FrontWindowReportWindow> front;
  // Why nothing could be read; absent when the reading was made.
  std::optional<std::string> failure;
  // Where no window was found: the application the walk did not ask, or
  // that did not answer it, which may hold the window in front (the one
  // whose window was last named, or one that answered a moment before), by
  // the name it gives itself (else its connection's). Absent when the walk
  // asked every application that could.
  std::optional<std::string> unanswered;
  // The applications the program passes over or has lately paused: a
  // program started again is given them, so that an application that hangs
  // costs a new program no more than it cost the one before.
  std::vector<FrontWindowReportHung> hung;
};
VESK_JSON_CODABLE(FrontWindowReport);

// A line is at most this long: the program cuts each name and title to
// `maximumNameBytes`, so a real line is well under a kilobyte; a longer
// one is not read.
inline constexpr std::size_t maximumReportBytes = 16 * 1024;
inline constexpr std::size_t maximumNameBytes = 512;
// At most this many hung applications are reported, those asked again
// last, each by a connection's name of at most `maximumOwnerBytes` (the
// bus's own names are ":1.123"): a line stays well under its bound, and
// a new program's arguments short.
inline constexpr std::size_t maximumHungReported = 32;
inline constexpr std::size_t maximumOwnerBytes = 64;

// The report of one line (without its line feed), or why it cannot be
// read. A window must name its process (a positive id) and itself; a hung
// application its connection, within the bounds above, with pauses of at
// most a minute either way; an unanswered application a name of at most
// `maximumNameBytes`, and only where no window is named.
core::Expected<FrontWindowReport, std::string> readFrontWindowReport(std::string_view line);

// The GApplication id a window's object path carries, where its toolkit
// names its objects below the application's own path (GTK 4:
// "/org/example/Editor/a11y/…" for "org.example.Editor"); none otherwise.
std::optional<std::string> applicationIdFromPath(std::string_view path);

} // namespace vesk::platform

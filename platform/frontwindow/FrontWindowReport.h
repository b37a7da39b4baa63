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

struct FrontWindowReport {
  // How many applications the registry listed; absent where the window
  // found active the time before was asked alone and still is.
  std::optional<std::int64_t> applications;
  // The active window; absent when none of them has one.
  std::optional<FrontWindowReportWindow> front;
  // Why nothing could be read; absent when the reading was made.
  std::optional<std::string> failure;
};
VESK_JSON_CODABLE(FrontWindowReport);

// A line is at most this long: the program cuts each name and title to
// `maximumNameBytes`, so a real line is well under a kilobyte; a longer
// one is not read.
inline constexpr std::size_t maximumReportBytes = 16 * 1024;
inline constexpr std::size_t maximumNameBytes = 512;

// The report of one line (without its line feed), or why it cannot be
// read. A window must name its process (a positive id) and itself.
core::Expected<FrontWindowReport, std::string> readFrontWindowReport(std::string_view line);

// The GApplication id a window's object path carries, where its toolkit
// names its objects below the application's own path (GTK 4:
// "/org/example/Editor/a11y/…" for "org.example.Editor"); none otherwise.
std::optional<std::string> applicationIdFromPath(std::string_view path);

} // namespace vesk::platform

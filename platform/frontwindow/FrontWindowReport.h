#pragma once

// What the front-window program (vesk-nimbo-front-window, which follows the
// accessibility bus through libatspi) tells the host: one line of JSON for
// each thing it has to tell, as it comes. The program is the host's own,
// but what it carries (names and titles) comes from every application on
// the bus, so the host reads each line as it reads any other program's
// output: bounded first, then parsed.
//
// A line is one of:
// - `said`: a window said it became active, or that it no longer is (its
//   application's own event, as it came);
// - `gone`: an application left the bus (its connection's name is never
//   given again);
// - `walk`: the answer to the host's "walk": the windows every
//   application, asked at once, says are active and showing, and those
//   that did not answer within the program's bound of a call (or, where
//   the host said not to wait for them, before the others had answered);
// - `heard`: an application that a walk did not wait for answered whole
//   after the walk's answer: it answers again, with its windows found
//   active and showing;
// - `synced`: the answer to the host's "sync", numbered (the program's
//   first answers 1): every event the bus gave the program before it was
//   told first;
// - `asked`: the answer to the host's "ask", numbered by the host: the
//   states the application's main loop gave, the error it or the bus
//   answered, or none within the ask's bound (`silent`); told as it
//   comes, not after lines that wait for a walk;
// - `failure`: why the program cannot go on (it ends after it).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Expected.h"
#include "core/JsonFwd.h"

namespace vesk::platform {

// One window of one application.
struct FrontWindowReportWindow {
  // Its application's process; 0 where it was not asked (a window that
  // said it is no longer active).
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

struct FrontWindowReportSaid {
  FrontWindowReportWindow window;
  bool active = false;
};
VESK_JSON_CODABLE(FrontWindowReportSaid);

// An application that did not answer: its connection, the name it gave
// itself before (else its program's), and its process where the bus told
// it (0: not known), by which the host names it as it names the others.
struct FrontWindowReportSilent {
  std::string owner;
  std::string application;
  std::int64_t processIdentifier = 0;
};
VESK_JSON_CODABLE(FrontWindowReportSilent);

struct FrontWindowReportWalk {
  // How many applications the registry listed.
  std::int64_t applications = 0;
  std::vector<FrontWindowReportWindow> active;
  std::vector<FrontWindowReportSilent> silent;
};
VESK_JSON_CODABLE(FrontWindowReportWalk);

struct FrontWindowReportHeard {
  std::string owner;
  std::vector<FrontWindowReportWindow> active;
};
VESK_JSON_CODABLE(FrontWindowReportHeard);

struct FrontWindowReportAsked {
  std::int64_t number = 0;
  // "answered", "refused" or "silent".
  std::string answer;
  // The error's name, where refused.
  std::string error;
  std::vector<std::uint32_t> states;
};
VESK_JSON_CODABLE(FrontWindowReportAsked);

struct FrontWindowReport {
  std::optional<FrontWindowReportSaid> said;
  std::optional<std::string> gone;
  std::optional<FrontWindowReportWalk> walk;
  std::optional<FrontWindowReportHeard> heard;
  std::optional<std::int64_t> synced;
  std::optional<FrontWindowReportAsked> asked;
  std::optional<std::string> failure;
};
VESK_JSON_CODABLE(FrontWindowReport);

// A line is at most this long: the program cuts each name and title to
// `maximumNameBytes` and lists at most `maximumWalkWindows` windows and
// `maximumWalkSilent` silent applications, so a real line is well under
// it; a longer one is not read.
inline constexpr std::size_t maximumReportBytes = 64 * 1024;
inline constexpr std::size_t maximumNameBytes = 512;
inline constexpr std::size_t maximumOwnerBytes = 64;
inline constexpr std::size_t maximumWalkWindows = 16;
inline constexpr std::size_t maximumWalkSilent = 32;
// The bus's states are two words today; a few more are room to grow.
inline constexpr std::size_t maximumStateWords = 4;

// The report of one line (without its line feed), or why it cannot be
// read. It holds exactly one of its seven; a sync's and an ask's number
// are positive, an ask's answer one of its three words with at most
// `maximumStateWords`; a window names itself (its connection of at most
// `maximumOwnerBytes`, and a path), and an active one its process (a
// positive id); an application heard tells its own windows alone; names
// within their bounds.
core::Expected<FrontWindowReport, std::string> readFrontWindowReport(std::string_view line);

// The GApplication id a window's object path carries, where its toolkit
// names its objects below the application's own path (GTK 4:
// "/org/example/Editor/a11y/…" for "org.example.Editor"); none otherwise.
std::optional<std::string> applicationIdFromPath(std::string_view path);

} // namespace vesk::platform

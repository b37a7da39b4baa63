/*
 * Reads one line of JSON into a report, or gives back a text that says why it was refused. The
 * checks go from coarse to fine: the line's length, the parse under a cap on values, the mapping
 * onto the structs, that exactly one kind is held, and last that kind's own rules. The first check
 * that fails ends the reading, so a caller gets a whole report or an error, not a part of one. The
 * lookup of an application's id in an object path stands apart and shares no state with the
 * reading.
 */
#include "platform/frontwindow/FrontWindowReport.h"

#include <climits>

#include "core/JsonCoding.h"

namespace vesk::platform {

VESK_JSON_FIELDS(FrontWindowReportWindow, processIdentifier, application, owner, path, title)
VESK_JSON_FIELDS(FrontWindowReportSaid, window, active)
VESK_JSON_FIELDS(FrontWindowReportSilent, owner, application, processIdentifier)
VESK_JSON_FIELDS(FrontWindowReportWalk, applications, active, silent)
VESK_JSON_FIELDS(FrontWindowReportHeard, owner, active)
VESK_JSON_FIELDS(FrontWindowReportAsked, number, answer, error, states)
VESK_JSON_FIELDS(FrontWindowReport, said, gone, walk, heard, synced, asked, failure)

namespace {

// A walk's line holds at most `maximumWalkWindows` windows (some twelve
// values each) and `maximumWalkSilent` applications (seven each); the bound
// keeps a line of "[[[[…" or of thousands of members from building a tree
// many times its size.
constexpr std::size_t maximumReportValues = 64 + 16 * maximumWalkWindows + 8 * maximumWalkSilent;

bool ownerInBounds(const std::string &owner) { return !owner.empty() && owner.size() <= maximumOwnerBytes; }

// Whether a window names itself whole; `active` ones their process too.
bool windowInBounds(const FrontWindowReportWindow &window, bool active) {
  // The application's name and the title may be empty and are bounded only from above; the owner
  // and the path must be there.
  if (!ownerInBounds(window.owner) || window.path.empty() || window.path.size() > maximumNameBytes ||
      window.application.size() > maximumNameBytes || window.title.size() > maximumNameBytes)
    return false;
  // The field is 64 bits wide and a process id is an int, so a larger number would change when
  // narrowed: 4294967296 would become 0, which stands for a process not known.
  if (window.processIdentifier < 0 || window.processIdentifier > INT_MAX)
    return false;
  return !active || window.processIdentifier > 0;
}

} // namespace

core::Expected<FrontWindowReport, std::string> readFrontWindowReport(std::string_view line) {
  if (line.size() > maximumReportBytes)
    return core::Unexpected("the report is longer than " + std::to_string(maximumReportBytes) + " bytes");
  // With the header's bounds the cap is 64 + 16 * 16 + 8 * 32 = 576 values, and it grows with
  // either of the walk's bounds.
  auto tree = json::parse(line, maximumReportValues);
  if (!tree)
    return core::Unexpected("the report is not JSON: " + tree.error().message());
  auto report = json::fromValue<FrontWindowReport>(*tree);
  if (!report)
    return core::Unexpected("the report cannot be read: " + report.error().message());
  // Counts what is present, whatever its value: {"synced":0} counts as one thing here and is
  // refused by the sync's own check below.
  const int held = int(report->said.has_value()) + int(report->gone.has_value()) + int(report->walk.has_value()) +
                   int(report->heard.has_value()) + int(report->synced.has_value()) +
                   int(report->asked.has_value()) + int(report->failure.has_value());
  if (held != 1)
    return core::Unexpected(std::string("the report holds ") + (held ? "more than one thing" : "nothing"));
  if (report->said && !windowInBounds(report->said->window, report->said->active))
    return core::Unexpected(std::string("the report's window does not name itself whole"));
  if (report->gone && !ownerInBounds(*report->gone))
    return core::Unexpected(std::string("the report's gone application is out of bounds"));
  if (report->walk) {
    const auto &walk = *report->walk;
    // The number of applications is not compared with the lists: two applications, none active and
    // none silent, is a valid walk.
    if (walk.applications < 0 || walk.active.size() > maximumWalkWindows ||
        walk.silent.size() > maximumWalkSilent)
      return core::Unexpected(std::string("the report's walk is out of bounds"));
    for (const auto &window : walk.active)
      if (!windowInBounds(window, true))
        return core::Unexpected(std::string("the report's window does not name itself whole"));
    for (const auto &silent : walk.silent)
      if (!ownerInBounds(silent.owner) || silent.application.size() > maximumNameBytes ||
          silent.processIdentifier < 0 || silent.processIdentifier > INT_MAX)
        return core::Unexpected(std::string("the report's silent application is out of bounds"));
  }
  if (report->heard) {
    const auto &heard = *report->heard;
    if (!ownerInBounds(heard.owner) || heard.active.size() > maximumWalkWindows)
      return core::Unexpected(std::string("the report's heard application is out of bounds"));
    // The rule files every window of a late answer under the one owner that heard names, so a
    // window of another connection would be held for the wrong application.
    for (const auto &window : heard.active)
      if (!windowInBounds(window, true) || window.owner != heard.owner)
        return core::Unexpected(std::string("the report's window does not name itself whole"));
  }
  if (report->synced && *report->synced <= 0)
    return core::Unexpected(std::string("the report's sync is not a positive number"));
  if (report->asked) {
    const auto &asked = *report->asked;
    // The error and the states are only bounded, not matched to the answer's word: "refused" with
    // an empty error is read.
    if (asked.number <= 0 || (asked.answer != "answered" && asked.answer != "refused" && asked.answer != "silent") ||
        asked.error.size() > maximumNameBytes || asked.states.size() > maximumStateWords)
      return core::Unexpected(std::string("the report's answer is out of bounds"));
  }
  if (report->failure && report->failure->size() > maximumNameBytes)
    return core::Unexpected(std::string("the report's failure is out of bounds"));
  return std::move(*report);
}

std::optional<std::string> applicationIdFromPath(std::string_view path) {
  constexpr std::string_view marker = "/a11y/";
  const auto at = path.find(marker);
  if (at == std::string_view::npos || at == 0 || path.front() != '/')
    return std::nullopt;
  // For "/org/example/Editor/a11y/1" the marker is at 19, so the 18 characters after the first
  // slash are taken and become "org.example.Editor". For "/org/a11y/atspi/accessible/12" only
  // "org" is left, which the check for a dot turns away.
  std::string id(path.substr(1, at - 1));
  for (char &c : id)
    if (c == '/')
      c = '.';
  // An id has at least two elements.
  if (id.find('.') == std::string::npos)
    return std::nullopt;
  return id;
}

} // namespace vesk::platform

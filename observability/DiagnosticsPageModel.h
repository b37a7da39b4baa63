#pragma once

// What the window's Diagnostics page shows, without the widgets: its texts,
// which operations are listed for the chosen area and search text, and what
// each row says. The page keeps one model, copies the center's events into
// `eventSnapshot` as they change, binds `domain` and `query` to its Filter
// menu and search field, and draws `visibleOperations()` through `row()`.
// Everything here is a pure function of the model's state; the model is
// used on the page's thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DateFormat.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "observability/DiagnosticsOperation.h"
#include "observability/HostStops.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "observability/vocabulary/ObservabilityVocabulary.h"

namespace vesk::observability {

// One entry of the Filter menu: no domain is "All Areas".
struct DiagnosticsFilterOption {
  std::optional<ObservabilityDomain> domain;
  std::string title;

  friend bool operator==(const DiagnosticsFilterOption &, const DiagnosticsFilterOption &) = default;
};

// An outcome as the page writes it: orange when it is a problem, else in the
// secondary style.
struct DiagnosticsOutcomeText {
  std::string text;
  bool isProblem = false;

  friend bool operator==(const DiagnosticsOutcomeText &, const DiagnosticsOutcomeText &) = default;
};

// The second line of a row's label, in caption size.
struct DiagnosticsRowDetail {
  enum class Kind {
    metrics,      // the last search's metrics line: digits of equal width, secondary style
    failureCode,  // the failure code in words, which the page may say better: orange
    failureCause, // why it failed, as recorded with it: orange
    subtitle,     // secondary style
  };
  Kind kind = Kind::subtitle;
  std::string text;

  friend bool operator==(const DiagnosticsRowDetail &, const DiagnosticsRowDetail &) = default;
};

// One event inside an expanded row: time (tertiary style), title, outcome,
// why it failed where that was recorded with it, else its failure code,
// which the page may say in a sentence.
struct DiagnosticsEventLine {
  core::Uuid id;
  std::string time;
  std::string title;
  std::optional<DiagnosticsOutcomeText> outcome;
  std::optional<std::string> failureCode = std::nullopt;
  std::optional<std::string> failureCause = std::nullopt;

  friend bool operator==(const DiagnosticsEventLine &, const DiagnosticsEventLine &) = default;
};

// The texts of one operation's row, identified by the operation's id.
struct DiagnosticsOperationRowModel {
  std::string id;
  // The label's first line: time of day (digits of equal width, secondary
  // style), title, and the domain (caption size, secondary style).
  std::string time;
  std::string title;
  std::string domain;
  // The label's second line: the last metrics entry, else why it failed
  // (the cause recorded with it, else the failure code in words), else a
  // non-empty subtitle; none when nothing applies.
  std::optional<DiagnosticsRowDetail> detail;
  // The value column: the outcome, when the operation has one, and the
  // longest duration ("40 ms"), when one was recorded.
  std::optional<DiagnosticsOutcomeText> outcome;
  std::optional<std::string> duration;
  // The operation's events, oldest first.
  std::vector<DiagnosticsEventLine> events;

  // One event is a plain labelled row; more are a disclosure group with the
  // labelled row as its label, collapsed at first, listing `events`.
  bool hasDisclosure() const { return events.size() > 1; }

  friend bool operator==(const DiagnosticsOperationRowModel &, const DiagnosticsOperationRowModel &) = default;
};

class DiagnosticsPageModel {
public:
  static constexpr std::string_view title = "Diagnostics";
  static constexpr std::string_view filterTitle = "Filter";
  static constexpr std::string_view allAreasTitle = "All Areas";
  static constexpr std::string_view clearTitle = "Clear"; // a destructive button
  static constexpr std::string_view exportTitle = "Export";
  static constexpr std::string_view footer =
      "Stored on this computer for seven days. Never includes task titles, transcripts, or credentials.";
  static constexpr std::string_view noMatchesText = "No matching diagnostics.";
  static constexpr std::string_view noDiagnosticsText = "No diagnostics yet.";
  static constexpr std::string_view exportFileName = "vesk-nimbo-host-diagnostics.jsonl";
  // The list never holds more, so a long journal costs only the grouping
  // and the operations examined.
  static constexpr std::size_t maximumVisibleOperations = 100;
  // The locale's time of day: its hour cycle and day period, minutes and
  // seconds, no date.
  static constexpr std::string_view timeOfDaySkeleton = "jmmss";

  // `locale` is the window's ICU locale id ("en_US"): it writes times of day
  // and decides how the search ignores case. `timeZone` is a zone id, empty
  // for the system's; an unknown one falls back to the system's.
  DiagnosticsPageModel(std::string locale, std::string timeZone);

  // The page's state. No domain is all areas; the query is used as typed,
  // never trimmed.
  std::optional<ObservabilityDomain> domain;
  std::string query;
  ObservabilityEventList eventSnapshot;

  // The Filter menu, "Clear" and "Export" are enabled only while there are
  // events.
  bool controlsEnabled() const { return !eventSnapshot.empty(); }
  // Shown in place of rows when none is visible: it looks at the query
  // alone, so an area that hides everything still says there are none yet.
  std::string_view emptyText() const { return query.empty() ? noDiagnosticsText : noMatchesText; }

  // The snapshot grouped, newest first, kept in order while it `matches`,
  // stopping at maximumVisibleOperations.
  std::vector<DiagnosticsOperation> visibleOperations() const;
  // With an area, some event of the operation (not only its last) is in
  // it; with a query, the operation's search text contains it ignoring case
  // by the locale's rules. An operation without events never matches.
  bool matches(const DiagnosticsOperation &operation) const;

  DiagnosticsOperationRowModel row(const DiagnosticsOperation &operation) const;
  // A time of day in the model's locale and zone: "3:04:05 PM" in en_US
  // (ICU puts a narrow no-break space before the day period).
  std::string timeOfDay(core::Date date) const;

  // "All Areas", then every domain capitalised, in declaration order.
  static std::vector<DiagnosticsFilterOption> filterOptions();

private:
  std::string locale_;
  std::optional<core::DateFormat> timeOfDay_;
};

// A failure code as the list shows it: a sentence, while the code itself
// stays in the events (the journal, the export and the search read it).
// A component's report "<component>.line<n>.<severity>" says who reported
// what ("Mac Applications reported an error"), or what happened where the
// call site or the component is known (the display going away, from any
// line: "The display went away, and the host stopped", its row of
// HostStops.h), as is such a component's code journalled with no line (the
// keyring taking keys again, an event that succeeded); any other code is its
// words ("Codex Composer Missing").
std::string failureSentence(std::string_view code);

// A stop of the host that someone asked for is an ordinary event of the
// host that succeeded, its cause its code; its row says that cause
// (HostStops.h: "host.stop.signal" reads "Stopped on SIGTERM",
// "host.stop.sessionEnded" "Stopped as the desktop session ended") as its
// title, and the search finds it by those words too. None for any other
// code.
std::optional<std::string_view> hostStopSentence(std::string_view code);

// "selector: outcome, 12 visited, 30 reads, 0 failures, 1 attempt": only
// "attempt" takes a plural; ", budget exhausted" ends it when set. Counts are
// plain digits.
std::string metricsLine(const ObservabilityAccessibilityMetrics &metrics);
// "40 ms", in plain digits.
std::string durationText(std::int64_t milliseconds);

} // namespace vesk::observability

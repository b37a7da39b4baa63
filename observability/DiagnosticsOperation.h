#pragma once

// The Diagnostics page lists operations, not single events: every event of
// one trace (a command received, its technique started and finished, its
// result sent) forms one operation, and an event without a trace is an
// operation of its own. This file groups events into operations and gives
// the texts the page shows for them. Everything here is a pure function of
// its inputs: no clock, no file, no executor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"
#include "observability/vocabulary/ObservabilityEvent.h"
#include "observability/vocabulary/ObservabilityVocabulary.h"

namespace vesk::observability {

struct DiagnosticsOperation {
  // "trace-" and the trace id, or "event-" and the untraced event's id, each
  // in upper-case UUID form.
  std::string id;
  // A traced operation's events oldest first; an untraced one's single event.
  // Never empty: every summary below reads the last event.
  std::vector<ObservabilityEvent> events;

  // Groups events given in any order. Untraced operations come first in the
  // order walked, then one operation per trace in the order its first event
  // was met (so equal dates always list the same way); the whole list is
  // then sorted newest first by latest date. Only a strictly later date goes
  // first, so an untraced operation stays ahead of a traced one with the
  // same latest date. No events give no operations.
  static std::vector<DiagnosticsOperation> group(const ObservabilityEventList &events);
  static std::vector<DiagnosticsOperation> group(const std::vector<ObservabilityEvent> &events);

  const ObservabilityEvent &latestEvent() const;
  core::Date latestDate() const;
  // The last event's.
  ObservabilityDomain domain() const;
  // The first event's that has one.
  const ObservabilityTraceContext *trace() const;
  // The largest of the events'.
  std::optional<std::int64_t> durationMilliseconds() const;
  // Every event's that has them, in event order.
  std::vector<ObservabilityAccessibilityMetrics> accessibilityMetrics() const;
  // The last event's that has one.
  std::optional<ObservabilityIdentifier> failureCode() const;
  // Why it failed, in words: the last event's that has a cause (none in
  // journals written before causes were kept).
  std::optional<std::string> failureCause() const;
  // The newest outcome that is not `started`; else the last event's outcome
  // (`started` or none).
  std::optional<ObservabilityOutcome> outcome() const;

  // From the trace: its behaviour id in words, else its control id in words
  // (each skipped when "invalid"); else the last event's name in words.
  std::string title() const;
  // From the trace: the client id capitalised, the control id in words and
  // "Trace " with the first 8 characters of the trace id, joined with ", ";
  // empty without a traced event.
  std::string subtitle() const;
  // What the page's search looks in: the title, the subtitle (even empty),
  // then each event's words (raw values, ids and its failure's cause),
  // joined by single spaces.
  std::string searchText() const;

  friend bool operator==(const DiagnosticsOperation &, const DiagnosticsOperation &) = default;
};

// An identifier in words: "." and "-" become spaces, a space goes before
// each upper-case letter that does not follow white space or start the text,
// and every word is capitalised ("composer.togglePlanMode" gives "Composer
// Toggle Plan Mode", "acrylic0" gives "Acrylic0").
std::string humanizedIdentifier(std::string_view identifier);
// An event name in words: "commandReceived" gives "Command Received".
std::string nameInWords(ObservabilityEventName name);

// The page's title of an event, by its name.
std::string title(ObservabilityEventName name);
std::string title(const ObservabilityEvent &event);
// The raw value capitalised: "Dictation", "Succeeded".
std::string title(ObservabilityDomain domain);
std::string title(ObservabilityOutcome outcome);
// Failed, blocked and unavailable are problems; started, succeeded and
// cancelled are not.
bool isProblem(ObservabilityOutcome outcome);

} // namespace vesk::observability

/*
 * Groups events into operations and derives the texts and summaries shown for them. Both group
 * overloads run the same template, which leaves a trace's events oldest first, and the summaries
 * lean on that order: latestEvent takes the back, and the failure and outcome lookups walk
 * backwards from it. Titles, subtitles and search text are built on those summaries and on the
 * word-splitting helpers, and nothing is cached, so a change to the events shows in the next call.
 */
#include "observability/DiagnosticsOperation.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <map>
#include <utility>

#include "core/EnumNames.h"
#include "core/Unicode.h"

namespace vesk::observability {

namespace {

// Walks the events once, giving each untraced event its own operation and collecting the others
// per trace, then sorts twice. Events of trace X at 5, trace Y at 7 and trace X at 9 give X with 5
// and 9, then Y, because X's latest date is 9.
template <class Events>
std::vector<DiagnosticsOperation> groupEvents(const Events &events) {
  std::vector<DiagnosticsOperation> untraced;
  std::vector<DiagnosticsOperation> traced;
  // Holds positions in `traced` and not pointers, because the vector may move its elements as it
  // grows.
  std::map<core::Uuid, std::size_t> bucketOfTrace;
  for (const ObservabilityEvent &event : events) {
    if (!event.trace) {
      untraced.push_back({"event-" + event.id.string(), {event}});
      continue;
    }
    // The current size is the position the push_back below will fill, so a new trace's slot is
    // right as soon as it is added. For a known trace try_emplace changes nothing and returns the
    // old slot.
    auto [slot, isNew] = bucketOfTrace.try_emplace(event.trace->traceID, traced.size());
    if (isNew)
      traced.push_back({"trace-" + event.trace->traceID.string(), {}});
    traced[slot->second].events.push_back(event);
  }
  // Must come before the sort of the operations, whose latestDate reads the last event and would
  // otherwise see the last one walked. Being stable, it keeps events of equal date in walking
  // order.
  for (DiagnosticsOperation &operation : traced)
    std::stable_sort(operation.events.begin(), operation.events.end(),
                     [](const ObservabilityEvent &a, const ObservabilityEvent &b) { return a.date < b.date; });

  std::vector<DiagnosticsOperation> operations = std::move(untraced);
  operations.reserve(operations.size() + traced.size());
  std::move(traced.begin(), traced.end(), std::back_inserter(operations));
  // Stability lets the order built above settle equal dates: untraced operations first, then
  // traces as they were first met.
  std::stable_sort(operations.begin(), operations.end(),
                   [](const DiagnosticsOperation &a, const DiagnosticsOperation &b) {
                     return a.latestDate() > b.latestDate();
                   });
  return operations;
}

// Appends `word` to `text`, one space apart.
void appendWord(std::string &text, std::string_view word) {
  if (!text.empty())
    text += ' ';
  text += word;
}

// The raw value of a vocabulary enumeration, capitalised.
template <core::NamedEnum E> std::string capitalizedName(E value) {
  return core::unicode::capitalizedWords(core::enumName(value));
}

// The words of one event in a fixed order, with absent fields skipped. Domain and name are there
// for every event, so the text never starts empty. Durations are not included.
std::string eventSearchWords(const ObservabilityEvent &event) {
  std::string words(core::enumName(event.domain));
  appendWord(words, core::enumName(event.name));
  if (event.stage)
    appendWord(words, core::enumName(*event.stage));
  if (event.outcome)
    appendWord(words, core::enumName(*event.outcome));
  if (event.technique)
    appendWord(words, core::enumName(*event.technique));
  if (event.failureCode)
    appendWord(words, event.failureCode->rawValue());
  if (event.failureCause)
    appendWord(words, event.failureCause->text());
  if (event.trace) {
    // Points at the optional ids to avoid copying them; the first dereference gives the optional,
    // the second its identifier.
    for (const auto *id : {&event.trace->clientID, &event.trace->controlID, &event.trace->behaviorID})
      if (*id)
        appendWord(words, (*id)->rawValue());
    appendWord(words, event.trace->traceID.string());
  }
  if (event.accessibilityMetrics) {
    appendWord(words, event.accessibilityMetrics->selectorID.rawValue());
    appendWord(words, event.accessibilityMetrics->searchOutcome.rawValue());
  }
  return words;
}

} // namespace

std::vector<DiagnosticsOperation> DiagnosticsOperation::group(const ObservabilityEventList &events) {
  return groupEvents(events);
}

std::vector<DiagnosticsOperation> DiagnosticsOperation::group(const std::vector<ObservabilityEvent> &events) {
  return groupEvents(events);
}

const ObservabilityEvent &DiagnosticsOperation::latestEvent() const {
  // The assertion is gone when NDEBUG is defined, and back() on an empty vector is undefined, so
  // whoever fills an operation by hand must give it an event.
  assert(!events.empty());
  return events.back();
}

core::Date DiagnosticsOperation::latestDate() const { return latestEvent().date; }

ObservabilityDomain DiagnosticsOperation::domain() const { return latestEvent().domain; }

// The pointer leads into `events`, so it is valid only while this operation lives and its events
// are not changed. Null means that no event has a trace.
const ObservabilityTraceContext *DiagnosticsOperation::trace() const {
  for (const ObservabilityEvent &event : events)
    if (event.trace)
      return &*event.trace;
  return nullptr;
}

// Tests for presence and not for a value above zero, so a duration of 0 counts; none is returned
// only when no event has one.
std::optional<std::int64_t> DiagnosticsOperation::durationMilliseconds() const {
  std::optional<std::int64_t> longest;
  for (const ObservabilityEvent &event : events)
    if (event.durationMilliseconds && (!longest || *event.durationMilliseconds > *longest))
      longest = event.durationMilliseconds;
  return longest;
}

std::vector<ObservabilityAccessibilityMetrics> DiagnosticsOperation::accessibilityMetrics() const {
  std::vector<ObservabilityAccessibilityMetrics> metrics;
  for (const ObservabilityEvent &event : events)
    if (event.accessibilityMetrics)
      metrics.push_back(*event.accessibilityMetrics);
  return metrics;
}

std::optional<ObservabilityIdentifier> DiagnosticsOperation::failureCode() const {
  for (auto event = events.rbegin(); event != events.rend(); ++event)
    if (event->failureCode)
      return event->failureCode;
  return std::nullopt;
}

std::optional<std::string> DiagnosticsOperation::failureCause() const {
  // A cause with empty text is passed over in favour of an older one that says something.
  for (auto event = events.rbegin(); event != events.rend(); ++event)
    if (event->failureCause && !event->failureCause->text().empty())
      return event->failureCause->text();
  return std::nullopt;
}

std::optional<ObservabilityOutcome> DiagnosticsOperation::outcome() const {
  // A late `started` must not hide a result: failed, then started, gives failed. When the walk
  // finds nothing else, the last event decides, so started followed by an event without outcome
  // gives none.
  for (auto event = events.rbegin(); event != events.rend(); ++event)
    if (event->outcome && *event->outcome != ObservabilityOutcome::started)
      return event->outcome;
  return latestEvent().outcome;
}

std::string DiagnosticsOperation::title() const {
  if (const ObservabilityTraceContext *context = trace()) {
    if (context->behaviorID && !context->behaviorID->isInvalid())
      return humanizedIdentifier(context->behaviorID->rawValue());
    if (context->controlID && !context->controlID->isInvalid())
      return humanizedIdentifier(context->controlID->rawValue());
  }
  // Uses the plain words of the name, not the sentences of the free title function: resultSent
  // reads "Result Sent" here, not "Host returned result".
  return nameInWords(latestEvent().name);
}

std::string DiagnosticsOperation::subtitle() const {
  const ObservabilityTraceContext *context = trace();
  if (!context)
    return {};
  std::vector<std::string> parts;
  if (context->clientID)
    parts.push_back(core::unicode::capitalizedWords(context->clientID->rawValue()));
  // Unlike title(), this does not skip an invalid control id, so it shows up in the subtitle.
  if (context->controlID)
    parts.push_back(humanizedIdentifier(context->controlID->rawValue()));
  parts.push_back("Trace " + context->traceID.string().substr(0, 8));
  std::string text;
  for (const std::string &part : parts) {
    if (!text.empty())
      text += ", ";
    text += part;
  }
  return text;
}

std::string DiagnosticsOperation::searchText() const {
  // Title and subtitle are joined even when the subtitle is empty, which
  // leaves two spaces in a row.
  std::string text = title() + " " + subtitle();
  for (const ObservabilityEvent &event : events) {
    text += ' ';
    text += eventSearchWords(event);
  }
  return text;
}

// Works on Unicode scalars and not on bytes, so an accented capital also starts a new word.
std::string humanizedIdentifier(std::string_view identifier) {
  std::vector<char32_t> words;
  for (char32_t scalar : core::unicode::scalars(identifier)) {
    // Done before the test for capitals, so that a capital after "." finds a space behind it and
    // gets no second one: "x.Yes" becomes "X Yes".
    if (scalar == U'.' || scalar == U'-')
      scalar = U' ';
    // The check for an empty list prevents a leading space and also guards the call to back().
    if (core::unicode::isUppercase(scalar) && !words.empty() &&
        !core::unicode::isRegularExpressionWhitespace(words.back()))
      words.push_back(U' ');
    words.push_back(scalar);
  }
  return core::unicode::capitalizedWords(core::unicode::fromScalars(words));
}

std::string nameInWords(ObservabilityEventName name) {
  std::string words;
  for (char c : core::enumName(name)) {
    // Only ASCII capitals split here, and each one gets a space, even one at the very start.
    if (c >= 'A' && c <= 'Z')
      words += ' ';
    words += c;
  }
  return core::unicode::capitalizedWords(words);
}

std::string title(ObservabilityEventName name) {
  using E = ObservabilityEventName;
  switch (name) {
  case E::controlRouted:
    return "Controller routed command";
  case E::controlBlocked:
    return "Controller blocked command";
  case E::commandSent:
    return "Controller sent command";
  case E::commandReceived:
    return "Host received command";
  case E::techniqueStarted:
    return "Client execution started";
  case E::techniqueCompleted:
    return "Client execution finished";
  case E::verificationCompleted:
    return "Client verification finished";
  case E::resultSent:
    return "Host returned result";
  case E::resultReceived:
    return "Controller received result";
  // Names without a sentence of their own fall back to their words, so a new enumerator still gets
  // a title, such as "Pairing Completed".
  default:
    return nameInWords(name);
  }
}

std::string title(const ObservabilityEvent &event) { return title(event.name); }

std::string title(ObservabilityDomain domain) { return capitalizedName(domain); }

std::string title(ObservabilityOutcome outcome) { return capitalizedName(outcome); }

// Lists the problems, so an outcome added later counts as no problem until it is named here.
bool isProblem(ObservabilityOutcome outcome) {
  return outcome == ObservabilityOutcome::failed || outcome == ObservabilityOutcome::blocked ||
         outcome == ObservabilityOutcome::unavailable;
}

} // namespace vesk::observability

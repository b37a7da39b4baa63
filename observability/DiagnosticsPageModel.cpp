#include "observability/DiagnosticsPageModel.h"

#include <algorithm>
#include <utility>

#include "core/Unicode.h"

namespace vesk::observability {

namespace {

std::optional<DiagnosticsOutcomeText> outcomeText(std::optional<ObservabilityOutcome> outcome) {
  if (!outcome)
    return std::nullopt;
  return DiagnosticsOutcomeText{title(*outcome), isProblem(*outcome)};
}

// The cause of a stop someone asked for, where the operation is one: an
// untraced event that succeeded with a stop's code.
std::optional<std::string_view> askedStop(const DiagnosticsOperation &operation) {
  if (operation.events.empty() || operation.trace() || operation.outcome() != ObservabilityOutcome::succeeded)
    return std::nullopt;
  const auto code = operation.failureCode();
  return code ? hostStopSentence(code->rawValue()) : std::nullopt;
}

} // namespace

DiagnosticsPageModel::DiagnosticsPageModel(std::string locale, std::string timeZone)
    : locale_(std::move(locale)) {
  auto format = core::DateFormat::makeFromSkeleton(timeOfDaySkeleton, {.locale = locale_, .timeZone = timeZone});
  if (!format && format.error().kind == core::DateFormatFailure::unknownTimeZone)
    format = core::DateFormat::makeFromSkeleton(timeOfDaySkeleton, {.locale = locale_, .timeZone = ""});
  if (format)
    timeOfDay_.emplace(std::move(*format));
}

std::vector<DiagnosticsOperation> DiagnosticsPageModel::visibleOperations() const {
  std::vector<DiagnosticsOperation> visible;
  for (DiagnosticsOperation &operation : DiagnosticsOperation::group(eventSnapshot)) {
    if (visible.size() == maximumVisibleOperations)
      break;
    if (matches(operation))
      visible.push_back(std::move(operation));
  }
  return visible;
}

bool DiagnosticsPageModel::matches(const DiagnosticsOperation &operation) const {
  if (operation.events.empty())
    return false;
  if (domain && std::none_of(operation.events.begin(), operation.events.end(),
                             [this](const ObservabilityEvent &event) { return event.domain == *domain; }))
    return false;
  if (query.empty() || core::unicode::containsIgnoringCase(operation.searchText(), query, locale_))
    return true;
  const auto stop = askedStop(operation);
  return stop && core::unicode::containsIgnoringCase(*stop, query, locale_);
}

DiagnosticsOperationRowModel DiagnosticsPageModel::row(const DiagnosticsOperation &operation) const {
  DiagnosticsOperationRowModel row;
  row.id = operation.id;
  if (operation.events.empty())
    return row;
  row.time = timeOfDay(operation.latestDate());
  row.title = operation.title();
  row.domain = observability::title(operation.domain());

  std::vector<ObservabilityAccessibilityMetrics> metrics = operation.accessibilityMetrics();
  if (auto stop = askedStop(operation)) {
    // Its code is its cause, which the title says; no failure to show.
    row.title = std::string(*stop);
  } else if (!metrics.empty()) {
    row.detail = DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::metrics, metricsLine(metrics.back())};
  } else if (auto cause = operation.failureCause()) {
    row.detail = DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::failureCause, std::move(*cause)};
  } else if (auto code = operation.failureCode()) {
    row.detail = DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::failureCode, failureSentence(code->rawValue())};
  } else if (std::string subtitle = operation.subtitle(); !subtitle.empty()) {
    row.detail = DiagnosticsRowDetail{DiagnosticsRowDetail::Kind::subtitle, std::move(subtitle)};
  }

  row.outcome = outcomeText(operation.outcome());
  if (auto milliseconds = operation.durationMilliseconds())
    row.duration = durationText(*milliseconds);

  for (const ObservabilityEvent &event : operation.events) {
    std::optional<std::string> code;
    if (event.failureCode)
      code = event.failureCode->rawValue();
    std::optional<std::string> cause;
    if (event.failureCause && !event.failureCause->text().empty())
      cause = event.failureCause->text();
    row.events.push_back({event.id, timeOfDay(event.date), observability::title(event), outcomeText(event.outcome),
                          std::move(code), std::move(cause)});
  }
  return row;
}

std::string DiagnosticsPageModel::timeOfDay(core::Date date) const {
  return timeOfDay_ ? timeOfDay_->format(date) : std::string();
}

std::vector<DiagnosticsFilterOption> DiagnosticsPageModel::filterOptions() {
  std::vector<DiagnosticsFilterOption> options{{std::nullopt, std::string(allAreasTitle)}};
  for (ObservabilityDomain domain : allCases<ObservabilityDomain>())
    options.push_back({domain, observability::title(domain)});
  return options;
}

std::string failureSentence(std::string_view code) {
  // Call sites whose numbers are fixed constants, not source lines.
  struct Known {
    std::string_view site;
    std::string_view sentence;
  };
  static constexpr Known known[] = {
      {"codex.integration.line153", "The Codex keyboard shortcuts could not be installed"},
      {"codex.integration.line518", "The Codex runtime was not found"},
      {"codex.integration.line521", "The Codex runtime could not be started"},
  };
  // Components whose every report says the same, from whichever line.
  static constexpr Known components[] = {
      {"keychain.fileReadInPart", "Part of the key file does not read and was left out; its keys are used"},
      {"keychain.removalsIgnored", "Removals owed to the keyring in the key file do not read and are not carried out"},
      {"keychain.fileUnreadable", "The key file does not read; its keys are not used"},
      {"keychain.fileNotWritten", "A change to the key file could not be written; the file holds what it held"},
      {"keychain.itemsPassedOver",
       "Items of the host's in the keyring that do not open were passed over; the keys beside them are used"},
      {"keychain.file", "Keys go to the key file: the keyring does not take them now"},
      {"keychain.nowhere", "No key can be stored: the keyring takes none now, and the key file cannot be written"},
      // Journalled as an event that succeeded, with no line.
      {"keychain.secretService", "Keys go to the keyring: it takes them now"},
  };
  for (const auto &entry : components)
    if (entry.site == code)
      return std::string(entry.sentence);
  const auto severityAt = code.rfind('.');
  const auto lineAt = severityAt == std::string_view::npos ? std::string_view::npos : code.rfind(".line", severityAt);
  if (lineAt == std::string_view::npos || lineAt == 0)
    return humanizedIdentifier(code);
  const std::string_view digits = code.substr(lineAt + 5, severityAt - lineAt - 5);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return humanizedIdentifier(code);
  const std::string_view site = code.substr(0, severityAt);
  for (const auto &entry : known)
    if (entry.site == site)
      return std::string(entry.sentence);
  for (const auto &entry : components)
    if (entry.site == code.substr(0, lineAt))
      return std::string(entry.sentence);
  // A stop nobody asked for (the display going away), from any line.
  if (const auto stop = hostStopOfCode(code.substr(0, lineAt)); stop && !stop->askedFor)
    return std::string(stop->sentence);
  const std::string_view severity = code.substr(severityAt + 1);
  const std::string_view what = severity == "error"   ? "an error"
                                : severity == "fault" ? "a fault"
                                : severity == "warning" ? "a warning"
                                                        : "a problem";
  return humanizedIdentifier(code.substr(0, lineAt)) + " reported " + std::string(what);
}

std::optional<std::string_view> hostStopSentence(std::string_view code) {
  if (const auto stop = hostStopOfCode(code); stop && stop->askedFor)
    return stop->sentence;
  return std::nullopt;
}

std::string metricsLine(const ObservabilityAccessibilityMetrics &metrics) {
  std::string line = metrics.selectorID.rawValue() + ": " + metrics.searchOutcome.rawValue() + ", " +
                     std::to_string(metrics.visitedCount) + " visited, " +
                     std::to_string(metrics.attributeReadCount) + " reads, " +
                     std::to_string(metrics.attributeFailureCount) + " failures, " +
                     std::to_string(metrics.attempts) + " attempt";
  if (metrics.attempts != 1)
    line += 's';
  if (metrics.budgetExhausted)
    line += ", budget exhausted";
  return line;
}

std::string durationText(std::int64_t milliseconds) { return std::to_string(milliseconds) + " ms"; }

} // namespace vesk::observability

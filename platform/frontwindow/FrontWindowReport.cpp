#include "platform/frontwindow/FrontWindowReport.h"

#include <climits>

#include "core/JsonCoding.h"

namespace vesk::platform {

VESK_JSON_FIELDS(FrontWindowReportWindow, processIdentifier, application, owner, path, title)
VESK_JSON_FIELDS(FrontWindowReportHung, owner, askAgainInMilliseconds, nextPauseMilliseconds)

// `hung` is left out where it is empty.
void encodeJson(json::Value &out, const FrontWindowReport &value) {
  json::ObjectWriter writer(out);
  writer.field("applications", value.applications).field("front", value.front).field("failure", value.failure);
  if (value.unanswered)
    writer.field("unanswered", value.unanswered);
  if (!value.hung.empty())
    writer.field("hung", value.hung);
}
void decodeJson(const json::Value &in, FrontWindowReport &value) {
  json::ObjectReader reader(in);
  reader.field("applications", value.applications).field("front", value.front).field("failure", value.failure);
  reader.fieldIfPresent("unanswered", value.unanswered);
  reader.fieldIfPresent("hung", value.hung);
}

namespace {

// A report holds one object with one window (some twenty values) and the
// hung applications (seven each: an object, three members and their
// values). The bound keeps a line of "[[[[…" or of thousands of members
// from building a tree many times its size.
constexpr std::size_t maximumReportValues = 64 + 8 * maximumHungReported;
// A pause is at most seconds long; a minute either way is room enough.
constexpr std::int64_t maximumPauseMilliseconds = 60'000;

} // namespace

core::Expected<FrontWindowReport, std::string> readFrontWindowReport(std::string_view line) {
  if (line.size() > maximumReportBytes)
    return core::Unexpected("the report is longer than " + std::to_string(maximumReportBytes) + " bytes");
  auto tree = json::parse(line, maximumReportValues);
  if (!tree)
    return core::Unexpected("the report is not JSON: " + tree.error().message());
  auto report = json::fromValue<FrontWindowReport>(*tree);
  if (!report)
    return core::Unexpected("the report cannot be read: " + report.error().message());
  if (report->front) {
    const auto &window = *report->front;
    if (window.processIdentifier <= 0 || window.processIdentifier > INT_MAX)
      return core::Unexpected("the report's window names no process");
    if (window.owner.empty() || window.path.empty())
      return core::Unexpected("the report's window names no window");
  }
  if (report->unanswered && (report->front || report->unanswered->empty() ||
                             report->unanswered->size() > maximumNameBytes))
    return core::Unexpected(std::string("the report's unanswered application is out of bounds"));
  if (report->hung.size() > maximumHungReported)
    return core::Unexpected("the report names more than " + std::to_string(maximumHungReported) +
                            " hung applications");
  for (const auto &hung : report->hung)
    if (hung.owner.empty() || hung.owner.size() > maximumOwnerBytes ||
        hung.askAgainInMilliseconds < -maximumPauseMilliseconds ||
        hung.askAgainInMilliseconds > maximumPauseMilliseconds || hung.nextPauseMilliseconds < 0 ||
        hung.nextPauseMilliseconds > maximumPauseMilliseconds)
      return core::Unexpected(std::string("the report's hung application is out of bounds"));
  return std::move(*report);
}

std::optional<std::string> applicationIdFromPath(std::string_view path) {
  constexpr std::string_view marker = "/a11y/";
  const auto at = path.find(marker);
  if (at == std::string_view::npos || at == 0 || path.front() != '/')
    return std::nullopt;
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

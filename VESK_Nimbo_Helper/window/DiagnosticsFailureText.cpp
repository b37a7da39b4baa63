#include "VESK_Nimbo_Helper/window/DiagnosticsFailureText.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "adapters/AdapterProcessError.h"
#include "clients/mac/MacClientAdapter.h"
#include "core/Error.h"
#include "core/EnumNames.h"
#include "core/Unicode.h"
#include "domain/ClientAction.h"
#include "domain/ControllerActionResult.h"
#include "observability/DiagnosticsPageModel.h"

namespace vesk::host::window {

namespace {

constexpr std::string_view adapterCodePrefix = "adapter.";
constexpr std::string_view exitedKindPrefix = "exited.";

// Input the desktop would not take then: the desktop may have none (no
// display, no XTest, a Wayland session without GNOME's remote-desktop
// service), or its service may have refused it or its session been ended
// by the user; the failure's cause, where it was recorded, says which.
constexpr std::string_view noInputSentence = "The input could not be sent to the desktop";

// The Mac controls' report sites ("<component>.line<n>"), whose numbers are
// fixed constants, and what failed there.
std::string macControlSentence(std::string_view site) {
  using domain::ControllerActionFailure;
  using domain::describe;
  struct Known {
    std::string_view site;
    std::string_view sentence;
  };
  const Known known[] = {
      // The desktop may have refused, or no service may hold the computer
      // awake at all: the report does not tell which.
      {"mac.keepAwake.line275", "Keep Awake could not be turned on"},
      {"mac.keepAwake.line281", "The earlier Keep Awake could not be released"},
      {"mac.keepAwake.line313", "Keep Awake could not be turned off"},
      {"mac.keepAwake.line326", "Keep Awake could not be released when its time ran out"},
      {"mac.joystick.line55", noInputSentence},
      {"mac.joystick.line77", noInputSentence},
      {"mac.return.line50", noInputSentence},
      {"mac.siri.line106", noInputSentence},
      {"mac.return.line54", describe(ControllerActionFailure::focusedApplicationUnavailable)},
      {"mac.dictation.line54", describe(ControllerActionFailure::focusedApplicationUnavailable)},
      {"mac.return.line58", describe(ControllerActionFailure::keyEventUnavailable)},
      {"mac.siri.line111", describe(ControllerActionFailure::keyEventUnavailable)},
      {"mac.siri.line122", describe(ControllerActionFailure::keyEventUnavailable)},
      {"mac.applications.line173", describe(ControllerActionFailure::applicationMissing)},
      {"mac.applications.line192", "The application could not be opened"},
      {"mac.applications.line200", "The application was opened but is not running"},
      // Both a launch whose window did not come forward and one that showed
      // no window report here; the launch's own row says which.
      {"mac.applications.line245", "The application opened but did not come to the front"},
      // Answered opened: no window could be named in front.
      {"mac.applications.line246",
       "An application was opened; whether its window came forward cannot be seen on this desktop"},
      // Journals written before the cause was kept in words said a launch
      // that opened no window by a code of its own.
      {"mac.applications.noWindow.line245", "The application opened no window within 3 seconds"},
  };
  for (const auto &entry : known)
    if (entry.site == site)
      return std::string(entry.sentence);
  return {};
}

// The host's own reports whose every site says the same: the pairings it
// refused for a cause of its own.
std::string componentSentence(std::string_view site) {
  struct Known {
    std::string_view component;
    std::string_view sentence;
  };
  static constexpr Known known[] = {
      {"pairing.keyNotStored", "A pairing was refused: the controller's key could not be stored"},
      {"pairing.tooManyWaiting", "A pairing was refused: too many pairings waited while a key was stored"},
  };
  const auto lineAt = site.rfind(".line");
  if (lineAt == std::string_view::npos)
    return {};
  for (const auto &entry : known)
    if (site.substr(0, lineAt) == entry.component)
      return std::string(entry.sentence);
  return {};
}

// A Mac control that failed because the service its sentence names could
// not act then: "Mute was not available", "Media keys were not available".
std::optional<std::string> macUnavailableSentence(std::string_view code) {
  if (!code.starts_with(clients::macUnavailableCausePrefix))
    return std::nullopt;
  auto subject = clients::macUnavailableSubject(code);
  if (!subject)
    return std::nullopt;
  std::string sentence = core::notAvailableSentence(*subject, {});
  for (auto [now, then] : {std::pair<std::string_view, std::string_view>{" is not available", " was not available"},
                           {" are not available", " were not available"}})
    if (sentence.ends_with(now))
      return sentence.substr(0, sentence.size() - now.size()) + std::string(then);
  return sentence;
}

bool isDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An adapter's failure: "<client id>:adapter.<kind>[:<where>]", or
// "adapter.<kind>[:<where>]" when the client id did not fit an identifier.
// The kind is read from the left, so a place that holds ":" or "adapter."
// itself stays the place. None for a code of another form or kind.
std::optional<std::string> adapterSentence(std::string_view code) {
  std::string_view client;
  std::string_view rest = code;
  if (!rest.starts_with(adapterCodePrefix)) {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return std::nullopt;
    client = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
    if (!rest.starts_with(adapterCodePrefix))
      return std::nullopt;
  }
  rest.remove_prefix(adapterCodePrefix.size());
  const auto placeAt = rest.find(':');
  const std::string_view kind = rest.substr(0, placeAt);
  const std::string_view place = placeAt == std::string_view::npos ? std::string_view() : rest.substr(placeAt + 1);

  std::string sentence;
  if (kind.starts_with(exitedKindPrefix) && isDecimal(kind.substr(exitedKindPrefix.size())) && place.empty()) {
    sentence = "The adapter exited with status " + std::string(kind.substr(exitedKindPrefix.size()));
  } else if (auto known = core::enumFromName<adapters::AdapterProcessFailure>(kind)) {
    sentence = std::string(adapters::describe(*known));
    if (!place.empty())
      sentence += ": " + std::string(place);
  } else {
    return std::nullopt;
  }
  if (!client.empty())
    sentence += " (" + std::string(client) + ")";
  return sentence;
}

} // namespace

std::optional<std::string> diagnosticsCauseText(std::string_view code) {
  if (auto sentence = adapterSentence(code))
    return sentence;
  // A behaviour the client does not declare, refused before it reached
  // the client: its kind's words ("Unsupported Action") would not say so.
  if (code == core::enumName(domain::ClientActionFailure::unsupportedAction))
    return std::string(domain::describe(domain::ClientActionFailure::unsupportedAction));
  if (auto sentence = macUnavailableSentence(code))
    return sentence;
  if (const auto severityAt = code.rfind('.'); severityAt != std::string_view::npos) {
    const std::string_view site = code.substr(0, severityAt);
    if (std::string sentence = macControlSentence(site); !sentence.empty())
      return sentence;
    if (std::string sentence = componentSentence(site); !sentence.empty())
      return sentence;
  }
  return std::nullopt;
}

std::string diagnosticsFailureText(std::string_view code) {
  if (auto sentence = diagnosticsCauseText(code))
    return *sentence;
  return observability::failureSentence(code);
}

namespace {

// Sites that report an optional client not installed on this computer: a
// fact of the computer, not a failure of the host.
constexpr std::string_view absentClientSites[] = {"codex.integration.line518"};

bool reportsAbsentClient(std::string_view code) {
  const auto severityAt = code.rfind('.');
  if (severityAt == std::string_view::npos)
    return false;
  const std::string_view site = code.substr(0, severityAt);
  return std::find(std::begin(absentClientSites), std::end(absentClientSites), site) != std::end(absentClientSites);
}

} // namespace

void presentDiagnosticsRow(const observability::DiagnosticsOperation &operation,
                           observability::DiagnosticsOperationRowModel &row, const DiagnosticsClientName &clientName) {
  using Detail = observability::DiagnosticsRowDetail;
  const auto code = operation.failureCode();
  if (row.detail && row.detail->kind == Detail::Kind::failureCode && code)
    row.detail->text = diagnosticsFailureText(code->rawValue());
  const auto *trace = operation.trace();
  if (trace && trace->behaviorID && code &&
      (code->rawValue() == core::enumName(domain::ClientActionFailure::unsupportedAction) ||
       code->rawValue() == core::enumName(domain::ClientActionFailure::invalidRequest)))
    row.title = trace->behaviorID->rawValue();
  if (trace && trace->clientID && row.detail && row.detail->kind == Detail::Kind::subtitle) {
    const std::string &id = trace->clientID->rawValue();
    const std::string asWords = core::unicode::capitalizedWords(id);
    auto name = clientName ? clientName(id) : std::nullopt;
    if (!name && id.find('.') != std::string::npos)
      name = id;
    if (name && row.detail->text.starts_with(asWords))
      row.detail->text = *name + row.detail->text.substr(asWords.size());
  }
  if (code && reportsAbsentClient(code->rawValue())) {
    row.outcome = observability::DiagnosticsOutcomeText{"Not installed", false};
    if (row.detail && row.detail->kind != Detail::Kind::metrics)
      row.detail->kind = Detail::Kind::subtitle;
  }
}

} // namespace vesk::host::window

#include "VESK_Nimbo_Helper/window/DiagnosticsFailureText.h"

#include "adapters/AdapterProcessError.h"
#include "core/EnumNames.h"
#include "domain/ControllerActionResult.h"
#include "observability/DiagnosticsPageModel.h"

namespace vesk::host::window {

namespace {

constexpr std::string_view adapterCodePrefix = "adapter.";

// Input that X11 lacks (no display, no XTest, or a Wayland session).
constexpr std::string_view noInputSentence = "There is no X11 input to drive the desktop with";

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
      {"mac.keepAwake.line275", "The desktop refused to keep the computer awake"},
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
      {"mac.applications.line245", "The application did not come to the front"},
  };
  for (const auto &entry : known)
    if (entry.site == site)
      return std::string(entry.sentence);
  return {};
}

} // namespace

std::string diagnosticsFailureText(std::string_view code) {
  // "<client id>:adapter.<kind>", or the code alone when the two were too
  // long for an identifier.
  const auto colon = code.rfind(':');
  const std::string_view client = colon == std::string_view::npos ? std::string_view() : code.substr(0, colon);
  const std::string_view own = colon == std::string_view::npos ? code : code.substr(colon + 1);
  if (own.starts_with(adapterCodePrefix))
    if (auto kind = core::enumFromName<adapters::AdapterProcessFailure>(own.substr(adapterCodePrefix.size()))) {
      std::string sentence(adapters::describe(*kind));
      if (!client.empty())
        sentence += " (" + std::string(client) + ")";
      return sentence;
    }
  if (const auto severityAt = code.rfind('.'); severityAt != std::string_view::npos)
    if (std::string sentence = macControlSentence(code.substr(0, severityAt)); !sentence.empty())
      return sentence;
  return observability::failureSentence(code);
}

} // namespace vesk::host::window

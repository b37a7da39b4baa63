/*
 * Turns a desktop failure into up to three effects, in order: the keep-awake state is corrected,
 * the sentence goes to the error output, and a warning with a built code goes to the journal; a
 * service's return is only printed.
 */
#include "VESK_Nimbo_Helper/app/HostDesktopFailures.h"

#include "VESK_Nimbo_Helper/app/HostConsole.h"

namespace vesk::host {

std::string desktopFailureCode(const platform::DesktopFailure &failure) {
  std::string code = std::string("desktop.") + platform::desktopServiceName(failure.service);
  // A failure that names no request leaves its part out, dot included: "desktop.keepAwake.failed".
  if (!failure.request.empty())
    code += "." + failure.request;
  return code + ".failed";
}

platform::DesktopFailures::Observer desktopFailureRecorder(std::weak_ptr<observability::ObservabilityCenter> center,
                                                           clients::MacKeepAwakeController &keepAwake,
                                                           automation::KeepAwakeRefusals &adapterKeepAwake,
                                                           std::weak_ptr<clients::MacClientAdapter> macClient) {
  return [center = std::move(center), &keepAwake, &adapterKeepAwake, macClient = std::move(macClient)](
             const platform::DesktopFailure &failure, bool repeated) {
    // Every refusal counts for what is held, repeated or not: the Mac's
    // keep-awake or an adapter's.
    if (failure.assertion) {
      // True means the Mac's controller took the refusal as its own; otherwise the assertion is
      // passed on to the adapters' side.
      if (keepAwake.assertionRefused(*failure.assertion)) {
        if (auto adapter = macClient.lock())
          adapter->refresh();
      } else {
        adapterKeepAwake.refused(*failure.assertion);
      }
    }
    // Must stay below the assertion handling: a repeat skips only the printed sentence and the
    // journal entry.
    if (repeated)
      return;
    sayError(failure.sentence);
    // With the centre already gone, the sentence above has still been said.
    if (auto recorder = center.lock())
      recorder->record(observability::ObservabilityEventName::diagnostic, observability::ObservabilityDomain::mac,
                       observability::ObservabilitySeverity::warning, std::nullopt,
                       observability::ObservabilityStage::client, observability::ObservabilityOutcome::failed,
                       std::nullopt, desktopFailureCode(failure));
  };
}

platform::DesktopFailures::BackObserver desktopServiceBackPrinter() {
  return [](const std::string &line) { sayLine(line); };
}

} // namespace vesk::host

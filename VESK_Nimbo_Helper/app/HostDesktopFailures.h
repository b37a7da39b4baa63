#pragma once

// What the host does with a failure its desktop's services report after
// they answered (a refused volume, inhibitor, lock, brightness or media
// key): a warning in the diagnostics journal under the code
// "desktop.<service>.<request>.failed" (the journal holds no free text;
// the sentence goes to the program's error output beside it), once per
// cause until the request works again; and where the Mac state shows the
// thing, the Mac state is made true at once (a refused inhibitor means
// keep-awake is off); an adapter's keep-awake service whose assertion was
// refused drops it. The sound's own state needs nothing here: its copy
// is read again after a refusal, and the Mac state's poll shows that.

#include <memory>
#include <string>

#include "automation/KeepAwakeService.h"
#include "clients/mac/MacClientAdapter.h"
#include "clients/mac/MacKeepAwakeController.h"
#include "observability/ObservabilityCenter.h"
#include "platform/failures/DesktopFailures.h"

namespace vesk::host {

// "desktop.keepAwake.Inhibit.failed".
std::string desktopFailureCode(const platform::DesktopFailure &failure);

// `keepAwake` and `adapterKeepAwake` must outlive the observer (the
// assembly stops observing before they go); the centre and the Mac client
// are held weakly.
platform::DesktopFailures::Observer desktopFailureRecorder(std::weak_ptr<observability::ObservabilityCenter> center,
                                                           clients::MacKeepAwakeController &keepAwake,
                                                           automation::KeepAwakeRefusals &adapterKeepAwake,
                                                           std::weak_ptr<clients::MacClientAdapter> macClient);

// A service that answers again goes to the program's output as its line
// at start does ("Volume: PulseAudio server at ... (back)"); the Mac
// state's next refresh publishes it.
platform::DesktopFailures::BackObserver desktopServiceBackPrinter();

} // namespace vesk::host

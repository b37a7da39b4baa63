#pragma once

// A failure code as the Diagnostics page writes it where no cause was
// recorded with it: a failure's cause is kept in words beside its code
// (ObservabilityEvent::failureCause) and the page shows that first; what
// follows reads journals written before, and the reports whose site says
// it all. The code stays in the events (the journal, the export and the
// search read it); the page shows the sentence the host has for that
// failure, where the code names one it knows: an adapter's failure reads
// as the adapter layer's sentence, then where it happened and the
// adapter's id ("com.example.tool:adapter.timeout:adapter.refresh" reads
// "The adapter request timed out: adapter.refresh (com.example.tool)",
// "…:adapter.exited.15" "The adapter exited with status 15 (…)"), and a
// Mac control's report ("mac.keepAwake.line275.error") as what went wrong
// there; a Mac control that failed because its service could not act, as
// journals written before held it ("mac.unavailable.displaySleep"), as
// that service ("Display sleep was not available"); a pairing the host
// refused for a cause of its own ("pairing.keyNotStored.line270.error") as
// that cause. Any other code reads as observability::failureSentence
// writes it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "observability/DiagnosticsOperation.h"
#include "observability/DiagnosticsPageModel.h"

namespace vesk::host::window {

std::string diagnosticsFailureText(std::string_view code);
// The sentence alone, for a code the host knows; none for any other (whose
// words the row already shows), so that an event's line in a disclosure
// says what happened only where there is more to say than its code.
std::optional<std::string> diagnosticsCauseText(std::string_view code);

// The name of a client by its id, where the window knows one (an adapter's
// manifest's); none otherwise.
using DiagnosticsClientName = std::function<std::optional<std::string>(std::string_view clientID)>;

// The page model's row as the page shows it, where the model's words would
// read raw: a failure recorded without its cause as the host knows its
// code; a behaviour the client does not declare by its id as sent, not
// read as a title ("loadwatch.bogus", not "Loadwatch Bogus"); an adapter
// by its name, not its id read as words ("Load Watch", not
// "Org.example.loadwatch"); and an optional client that is not installed
// (the Codex runtime) as absent, not as a failure, its code kept in the
// events.
void presentDiagnosticsRow(const observability::DiagnosticsOperation &operation,
                           observability::DiagnosticsOperationRowModel &row, const DiagnosticsClientName &clientName);

} // namespace vesk::host::window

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

#include <optional>
#include <string>
#include <string_view>

namespace vesk::host::window {

std::string diagnosticsFailureText(std::string_view code);
// The sentence alone, for a code the host knows; none for any other (whose
// words the row already shows), so that an event's line in a disclosure
// says what happened only where there is more to say than its code.
std::optional<std::string> diagnosticsCauseText(std::string_view code);

} // namespace vesk::host::window

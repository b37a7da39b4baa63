#pragma once

// A failure code as the Diagnostics page writes it. The code stays in the
// events (the journal, the export and the search read it); the page shows
// the sentence the host has for that failure, where the code names one it
// knows: an adapter's failure ("org.example.tool:adapter.malformedMessage"
// or "adapter.timeout") reads as the adapter layer's sentence with the
// adapter's id, and a Mac control's report ("mac.keepAwake.line275.error")
// as what went wrong there. Any other code reads as
// observability::failureSentence writes it.

#include <string>
#include <string_view>

namespace vesk::host::window {

std::string diagnosticsFailureText(std::string_view code);

} // namespace vesk::host::window

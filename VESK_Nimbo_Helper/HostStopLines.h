#pragma once

// What the program says of its stop, for the program and for the tests
// and benchmarks that read it.

namespace vesk::host {

// The core has stopped with everything of the user's saved.
inline constexpr const char *stoppedLine = "Stopped.";
// What the watchdog says as it ends the process at the stop's deadline.
inline constexpr const char *stopDeadlineLine = "The stop's deadline has come: the process ends now.";

} // namespace vesk::host

#pragma once

// Whether the X display that $DISPLAY names lets a client in, asked once
// before a toolkit that cannot live without it connects: Qt's X11 platform
// aborts the process when its connection fails, after a message that does
// not say which display or why.
//
// The connection is tried in a child process of its own: libxcb writes the
// server's refusal ("Authorization required, but no authorization protocol
// specified", "Invalid MIT-MAGIC-COOKIE-1 key") straight to standard
// error, which the child hands back through a pipe, and a display across
// a network that never answers holds only the child, which is ended at
// the bound. The child does nothing but connect and end.

#include <chrono>
#include <string>

#include "core/Expected.h"

namespace vesk::platform {

// How long the display has to let the child in. A local server answers in
// milliseconds; a forwarded one over a slow link in well under a second.
inline constexpr std::chrono::seconds displayProbeBound{5};

// Nothing when a client got in; otherwise why not, in words ("no X server
// answers there", "the X server refused the connection: Invalid
// MIT-MAGIC-COOKIE-1 key", "it did not answer within 5 s").
core::Expected<void, std::string> probeDisplay(std::chrono::milliseconds bound = displayProbeBound);

} // namespace vesk::platform

#pragma once

// Whether the host runs apart from the desktop session it was started
// from: started through sudo or pkexec (SUDO_UID, PKEXEC_UID naming
// another user than the one it runs as), or on a display whose runtime
// folder (XDG_RUNTIME_DIR, or the X display's socket) belongs to another
// user. Such a host reaches the display but not that user's session bus,
// sound server or keyring, and says so once at its start, where it would
// otherwise only say, service by service, that each is unavailable. A root
// with no other user's desktop (a headless machine, a build machine) is
// told nothing.

#include <optional>
#include <string>

namespace vesk::host {

// The start's line, or none where the host runs as the session's own
// user. Reads the environment and the folders' owners.
std::optional<std::string> anotherUsersSessionLine();

} // namespace vesk::host

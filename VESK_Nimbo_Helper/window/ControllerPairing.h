#pragma once

// What the Controller page shows and does about pairing that needs no
// window: the code's display form, the countdown's text, and the action
// of every "Generate new code" button.

#include <string>
#include <string_view>

#include "core/Time.h"

namespace vesk::host {
class HelperServer;
}

namespace vesk::window {

// A code of exactly six characters (Unicode scalars, not bytes) as two
// groups of three ("123 456"); any other code unchanged.
std::string formatPairingCode(std::string_view code);

// The time left until `expiresAt`, as minutes and two-digit seconds
// ("4:59"), rounded up to the whole second, never below "0:00".
std::string pairingCountdownText(core::Date expiresAt, core::Date now);

// A new code: opens pairing, copies the pairing state into the server's
// mirrors, and restarts the listener, only when one is running, so that it
// accepts the new code's key. On the server's executor.
void regeneratePairingCode(host::HelperServer &server);

} // namespace vesk::window

#pragma once

// The Controller page: the paired controllers with their versions, whether
// the locked keyring keeps a controller's key from the host, and a way to
// forget each, the pairing code while a controller can pair, and
// what must be updated while the host and a controller cannot work
// together. It shows the snapshot; its actions are requests to the core
// loop, and "Check for Updates…" runs the window's update check.

#include <optional>
#include <string>
#include <string_view>

#include "VESK_Nimbo_Helper/window/FormModel.h"
#include "VESK_Nimbo_Helper/window/HostWindowEnvironment.h"

namespace vesk::host::window {

class HostWindowState;

// The row of the live countdown, which the window's 1 s timer sets in
// place.
inline constexpr std::string_view pairingCountdownRowID = "expiresIn";

// The countdown's text now, while a code is available; none otherwise.
std::optional<std::string> pairingCountdown(const HostWindowEnvironment &environment);

// `state`, when given, answers "Check for Updates…", which is shown only
// then.
FormModel controllerPage(const HostWindowEnvironment &environment, const HostWindowState *state = nullptr);

} // namespace vesk::host::window

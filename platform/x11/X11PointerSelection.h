#pragma once

// One event per move of the pointer over a window, where a client selected
// the window's XInput 2 pointer events for every device: the server then
// sends each motion twice, once as the master pointer's (the pointer the
// desktop shows) and once as the device's that moved it (the slave: a
// mouse, a touchpad, or XTest's own device for every program's fake
// input, the joystick's included). Qt selects its windows' events so, to
// see a slave's button release during a move or resize the window manager
// makes, and drops every other slave event unread; with the joystick over
// one of the host's windows, that second motion was half of what the X
// server wrote to the host at each tick (bench/X11InputBenchmarks.cpp).

#include <xcb/xcb.h>

namespace vesk::platform {

// On `window`, takes motion out of what this client selected through
// XInput 2 for every device and selects it for the master pointers
// instead, everything else as it was: the master's motion (which names the
// device that moved it as its source) still arrives, during a drag too,
// and so do every device's presses, releases, touches, crossings and the
// rest. Nothing changes where the all-devices selection has no motion.
// False when the server has no XInput 2 for this client, the window has
// gone, or the server refused the change. Any thread (xcb serialises the
// requests); it waits for the server twice, so it belongs where a window
// is made, not on a hot path.
bool leavePointerMotionToMasterDevices(xcb_connection_t &connection, xcb_window_t window);

} // namespace vesk::platform

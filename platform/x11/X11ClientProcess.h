#pragma once

// Which process made a window, as the X server knows it: the local client
// pid of the X-Resource extension (1.2). For the windows whose program does
// not say it with _NET_WM_PID (xmessage, xev, many Xt and Motif programs),
// as window managers find them.
//
// Connection thread only: it waits for the server's reply.

#include <sys/types.h>
#include <xcb/xcb.h>

namespace vesk::platform {

// Whether the server can tell a client's process (X-Resource 1.2 or later).
bool x11ServerTellsClientProcesses(xcb_connection_t &connection);

// The process of the client that made `window`; 0 when the server cannot
// say (no X-Resource 1.2, a client over the network, a window gone).
// Safe on a server without the extension: it is then not asked.
pid_t x11ClientProcess(xcb_connection_t &connection, xcb_window_t window);

} // namespace vesk::platform

#pragma once

// The window in front where the desktop tells other programs nothing of its
// own windows (XWayland under GNOME) and no window the workspace names is
// in front: what a reader of the accessibility bus (FrontWindow.h) read
// makes of it. One rule for every workspace that has such windows:
//
// - a window the reader names is that window, its application named by
//   `named`, keyed by the reader's name for it in the series of its bus;
// - a reading that failed while the bus was there, or that left out an
//   application that may hold the window in front, cannot tell it;
// - no window named, the bus missing, or no reader at all: a window is in
//   front that nothing names (keys and the desktop's shortcuts reach it
//   through the focus).
//
// Where the desktop says that no window has the focus, nothing is in front
// whatever the reader read; that is the caller's to ask first.

#include <functional>

#include "platform/frontwindow/FrontWindow.h"
#include "platform/workspace/Workspace.h"

namespace vesk::platform {

// `read` is none where there is no reader.
FrontReading untoldFrontReading(const std::optional<FrontWindowRead> &read,
                                const std::function<RunningApplication(const FrontWindow &front)> &named);

} // namespace vesk::platform

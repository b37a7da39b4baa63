#pragma once

// GNOME's own shortcuts for the window in front, as its settings keep
// them: tile left and right (org.gnome.mutter.keybindings
// toggle-tiled-left, toggle-tiled-right), maximise, restore and minimise
// (org.gnome.desktop.wm.keybindings maximize, unmaximize, minimize). Sent
// as keys through GNOME's remote-desktop service they act on the focused
// window of every kind, a Wayland one too, which no other program can
// move. The first binding of each that the host can press is the one sent.
//
// Read at each use, so a binding the user changed or removed counts from
// the next action on: a removed one leaves its action unavailable, the
// sentence naming the setting.
//
// Threads: any; each read asks GSettings (its dconf database, in memory).

#include <string>

#include "core/Expected.h"
#include "platform/input/GtkAccelerator.h"

namespace vesk::platform {

enum class WindowShortcut { tileLeft, tileRight, maximize, unmaximize, minimize };

// The shortcut of `shortcut` as the user's settings have it now, or why
// there is none ("org.gnome.mutter.keybindings toggle-tiled-left: the
// shortcut is removed").
core::Expected<GtkAccelerator, std::string> readGnomeWindowShortcut(WindowShortcut shortcut);

} // namespace vesk::platform

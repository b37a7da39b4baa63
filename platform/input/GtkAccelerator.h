#pragma once

// A keyboard shortcut as GNOME's settings keep it: GTK's accelerator
// syntax, the modifiers in angle brackets and then the key's name
// ("<Super>Left", "<Primary><Shift>h", "<Control><Alt>Delete"). The
// window manager's bindings (org.gnome.desktop.wm.keybindings,
// org.gnome.mutter.keybindings) are lists of these, which the user edits:
// the text is outside input, read bounded.
//
// The key is the one at its place on a US keyboard, as the host's key
// codes are (X11InputEvents.h): a name GTK knows that no such key bears
// is refused with the reason, as is a modifier GNOME has no key for here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/Expected.h"

namespace vesk::platform {

// The modifiers a shortcut holds.
namespace acceleratorModifiers {
inline constexpr std::uint32_t shift = 1;
inline constexpr std::uint32_t control = 2;
inline constexpr std::uint32_t alt = 4;
inline constexpr std::uint32_t super = 8;
} // namespace acceleratorModifiers

struct GtkAccelerator {
  std::uint32_t modifiers = 0;
  // The key, by the host's key code (a macOS virtual key code's place).
  std::uint16_t keyCode = 0;
  friend bool operator==(const GtkAccelerator &, const GtkAccelerator &) = default;
};

// A setting's value longer than this is no shortcut: the longest GTK
// writes ("<Primary><Shift><Alt><Super>Page_Down") is a few dozen bytes.
inline constexpr std::size_t maximumAcceleratorBytes = 256;

// The shortcut `text` names, or why it names none ("the key Foo is not on
// this keyboard"); an empty text or "disabled" is a binding removed.
core::Expected<GtkAccelerator, std::string> parseGtkAccelerator(std::string_view text);

} // namespace vesk::platform

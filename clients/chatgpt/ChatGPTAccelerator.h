#pragma once

// The accelerator language of the ChatGPT desktop application's keybindings
// ("CmdOrCtrl+Alt+Shift+P"): parsing a text into a virtual key code and
// modifier flags, and the identity under which two texts name the same
// stroke. Pure: the keyboard layout is a function the caller may give.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::clients {

// A parsed accelerator: a Mac virtual key code and the event flags.
struct Shortcut {
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;
  friend bool operator==(const Shortcut &, const Shortcut &) = default;
};

namespace shortcutFlags {
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t shift = 0x20000;
} // namespace shortcutFlags

// The keyboard layout: the text a key-down of `keyCode` types under the
// modifier key state (2 for Shift, else 0), none when it types nothing.
using KeyTranslation =
    std::function<std::optional<std::string>(std::uint16_t keyCode, std::uint32_t modifierState)>;
inline constexpr std::uint32_t shiftModifierState = 2;

// The US (ANSI) layout, unshifted and shifted, from a fixed table.
std::optional<std::string> usANSIKeyTranslation(std::uint16_t keyCode, std::uint32_t modifierState);

// Splits at every "+" keeping empty parts; the last part is the key, each
// other part a modifier (case ignored). The key is a named key or exactly
// one character, found as the first key code from 0 to 127 that types it
// (case ignored). Only Shift enters that lookup: Option with a letter
// types a symbol on the Mac layouts, yet the accelerator still means the
// letter's key. None when the text is not an accelerator.
std::optional<Shortcut> parseAccelerator(std::string_view text);
std::optional<Shortcut> parseAccelerator(std::string_view text, const KeyTranslation &layout);

// "<flags>:<key code>" in decimal when the text parses under the default
// layout, else the text without spaces in lower case. Equal identities
// conflict.
std::string acceleratorIdentity(std::string_view text);

} // namespace vesk::clients

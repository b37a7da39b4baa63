/*
 * Turns one accelerator string into a modifier mask and a host key code. Leading bracketed names
 * are looked up one by one and ORed into the mask; what remains is taken whole as a key name,
 * mapped to a keysym and from there to the key code at that place. The lookups share no state, and
 * the first step that fails ends the parse with a sentence giving the reason.
 */
#include "platform/input/GtkAccelerator.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "platform/input/X11InputEvents.h"

namespace vesk::platform {

namespace {

// The casts matter for bytes above 127: a plain char may hold them as negative numbers, for which
// tolower is undefined.
bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// GTK's modifier names, as gtk_accelerator_parse takes them.
std::optional<std::uint32_t> modifierNamed(std::string_view name) {
  using namespace acceleratorModifiers;
  // Several spellings share a bit, so "<Primary><Ctrl>h" asks for Control once.
  constexpr std::array<std::pair<std::string_view, std::uint32_t>, 9> names{{
      {"shift", shift},
      {"control", control},
      {"ctrl", control},
      {"ctl", control},
      {"primary", control},
      {"alt", alt},
      {"mod1", alt},
      {"super", super},
      {"mod4", super},
  }};
  for (const auto &[known, bit] : names)
    if (sameLetters(name, known))
      return bit;
  return std::nullopt;
}

// The keysym of a key name GNOME's bindings use: a letter or digit by
// itself, else X's name of the key.
std::optional<std::uint32_t> keysymNamed(std::string_view name) {
  // Letters are lowered because the host's key table holds unshifted keysyms: "H" gives the key of
  // "h" and adds no Shift. For these characters the keysym equals the character's code.
  if (name.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(name.front());
    if (std::isalpha(c))
      return static_cast<std::uint32_t>(std::tolower(c));
    if (std::isdigit(c))
      return static_cast<std::uint32_t>(c);
  }
  constexpr std::array<std::pair<std::string_view, std::uint32_t>, 39> names{{
      {"Left", XK_Left},         {"Right", XK_Right},       {"Up", XK_Up},
      {"Down", XK_Down},         {"Home", XK_Home},         {"End", XK_End},
      {"Page_Up", XK_Page_Up},   {"Prior", XK_Prior},       {"Page_Down", XK_Page_Down},
      {"Next", XK_Next},         {"Return", XK_Return},     {"Escape", XK_Escape},
      {"Tab", XK_Tab},           {"space", XK_space},       {"BackSpace", XK_BackSpace},
      {"Delete", XK_Delete},     {"minus", XK_minus},       {"equal", XK_equal},
      {"comma", XK_comma},       {"period", XK_period},     {"slash", XK_slash},
      {"semicolon", XK_semicolon}, {"apostrophe", XK_apostrophe}, {"grave", XK_grave},
      {"bracketleft", XK_bracketleft}, {"bracketright", XK_bracketright}, {"backslash", XK_backslash},
      {"F1", XK_F1},             {"F2", XK_F2},             {"F3", XK_F3},
      {"F4", XK_F4},             {"F5", XK_F5},             {"F6", XK_F6},
      {"F7", XK_F7},             {"F8", XK_F8},             {"F9", XK_F9},
      {"F10", XK_F10},           {"F11", XK_F11},           {"F12", XK_F12},
  }};
  for (const auto &[known, keysym] : names)
    if (sameLetters(name, known))
      return keysym;
  return std::nullopt;
}

// Searches the code-to-keysym table backwards, so both directions rest on one table. XK_Left is
// first met at code 123; a code without a key yields an empty optional, which equals no keysym.
std::optional<std::uint16_t> keyCodeFor(std::uint32_t keysym) {
  // The host's key codes are below 128.
  for (std::uint16_t code = 0; code < 128; ++code)
    if (x11KeysymForMacKeyCode(code) == keysym)
      return code;
  return std::nullopt;
}

} // namespace

core::Expected<GtkAccelerator, std::string> parseGtkAccelerator(std::string_view text) {
  if (text.size() > maximumAcceleratorBytes)
    return core::Unexpected(std::string("the shortcut is longer than any GTK writes"));
  // Tested before the loop eats any modifier, so that "" reads as removed while "<Super>" reaches
  // the later check and names no key.
  if (text.empty() || text == "disabled")
    return core::Unexpected(std::string("the shortcut is removed"));
  GtkAccelerator accelerator;
  while (!text.empty() && text.front() == '<') {
    const auto close = text.find('>');
    if (close == std::string_view::npos)
      return core::Unexpected(std::string("the shortcut has a modifier without its closing bracket"));
    // For "<Super>Left" the bracket closes at 6: the name is the 5 bytes from 1, and 7 bytes are
    // dropped to leave "Left".
    const auto name = text.substr(1, close - 1);
    const auto bit = modifierNamed(name);
    if (!bit)
      return core::Unexpected("the shortcut's modifier <" + std::string(name) + "> has no key the host can press");
    accelerator.modifiers |= *bit;
    text.remove_prefix(close + 1);
  }
  if (text.empty())
    return core::Unexpected(std::string("the shortcut names no key"));
  const auto keysym = keysymNamed(text);
  // An unknown name and a known keysym with no place on the host's keyboard end in the same
  // refusal.
  const auto code = keysym ? keyCodeFor(*keysym) : std::nullopt;
  if (!code)
    return core::Unexpected("the shortcut's key " + std::string(text) + " is not one the host can press");
  accelerator.keyCode = *code;
  return accelerator;
}

} // namespace vesk::platform

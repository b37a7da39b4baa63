/*
 * Parses a "+"-separated shortcut text into a virtual key code and modifier flags. The parts
 * before the last become flag bits; the last is tried against the fixed key names and then, if it
 * is one character, searched for in a layout function that is asked code by code what it types.
 * acceleratorIdentity parses under the built-in US table, so its result does not vary with the
 * user's keyboard. The tables are constant and nothing is kept between calls.
 */
#include "clients/chatgpt/ChatGPTAccelerator.h"

#include <array>
#include <vector>

#include "core/Unicode.h"

namespace vesk::clients {

namespace {

// One key's code and the text it types without and with Shift. Lookup goes by keyCode, so a code
// must not appear twice: the second entry would not be reached.
struct LayoutKey {
  std::uint16_t keyCode;
  const char *plain;
  const char *shifted;
};

// The keys of the US layout that type text; the keypad follows the main
// block, so a digit or symbol resolves to the main block's key.
constexpr std::array usANSIKeys{
    LayoutKey{0, "a", "A"},   LayoutKey{1, "s", "S"},   LayoutKey{2, "d", "D"},
    LayoutKey{3, "f", "F"},   LayoutKey{4, "h", "H"},   LayoutKey{5, "g", "G"},
    LayoutKey{6, "z", "Z"},   LayoutKey{7, "x", "X"},   LayoutKey{8, "c", "C"},
    LayoutKey{9, "v", "V"},   LayoutKey{11, "b", "B"},  LayoutKey{12, "q", "Q"},
    LayoutKey{13, "w", "W"},  LayoutKey{14, "e", "E"},  LayoutKey{15, "r", "R"},
    LayoutKey{16, "y", "Y"},  LayoutKey{17, "t", "T"},  LayoutKey{18, "1", "!"},
    LayoutKey{19, "2", "@"},  LayoutKey{20, "3", "#"},  LayoutKey{21, "4", "$"},
    LayoutKey{22, "6", "^"},  LayoutKey{23, "5", "%"},  LayoutKey{24, "=", "+"},
    LayoutKey{25, "9", "("},  LayoutKey{26, "7", "&"},  LayoutKey{27, "-", "_"},
    LayoutKey{28, "8", "*"},  LayoutKey{29, "0", ")"},  LayoutKey{30, "]", "}"},
    LayoutKey{31, "o", "O"},  LayoutKey{32, "u", "U"},  LayoutKey{33, "[", "{"},
    LayoutKey{34, "i", "I"},  LayoutKey{35, "p", "P"},  LayoutKey{36, "\r", "\r"},
    LayoutKey{37, "l", "L"},  LayoutKey{38, "j", "J"},  LayoutKey{39, "'", "\""},
    LayoutKey{40, "k", "K"},  LayoutKey{41, ";", ":"},  LayoutKey{42, "\\", "|"},
    LayoutKey{43, ",", "<"},  LayoutKey{44, "/", "?"},  LayoutKey{45, "n", "N"},
    LayoutKey{46, "m", "M"},  LayoutKey{47, ".", ">"},  LayoutKey{48, "\t", "\t"},
    LayoutKey{49, " ", " "},  LayoutKey{50, "`", "~"},  LayoutKey{65, ".", "."},
    LayoutKey{67, "*", "*"},  LayoutKey{69, "+", "+"},  LayoutKey{75, "/", "/"},
    LayoutKey{78, "-", "-"},  LayoutKey{81, "=", "="},  LayoutKey{82, "0", "0"},
    LayoutKey{83, "1", "1"},  LayoutKey{84, "2", "2"},  LayoutKey{85, "3", "3"},
    LayoutKey{86, "4", "4"},  LayoutKey{87, "5", "5"},  LayoutKey{88, "6", "6"},
    LayoutKey{89, "7", "7"},  LayoutKey{91, "8", "8"},  LayoutKey{92, "9", "9"},
};

struct KeyName {
  std::string_view name;
  std::uint16_t keyCode;
};

// Names are stored in lower case because the parser lowers the key before comparing. Synonyms
// share a code, so "Return" and "Enter" parse to equal shortcuts.
constexpr std::array keyNames{
    KeyName{"return", 36},    KeyName{"enter", 36},     KeyName{"tab", 48},
    KeyName{"space", 49},     KeyName{"backspace", 51}, KeyName{"delete", 51},
    KeyName{"escape", 53},    KeyName{"esc", 53},       KeyName{"left", 123},
    KeyName{"leftarrow", 123}, KeyName{"right", 124},   KeyName{"rightarrow", 124},
    KeyName{"down", 125},     KeyName{"downarrow", 125}, KeyName{"up", 126},
    KeyName{"uparrow", 126},
};

// Maps one modifier word, in whatever case, to its flag. An empty part matches no word, which is
// how "+A" and "Cmd++P" come to be rejected.
std::optional<std::uint64_t> modifierFlag(std::string_view part) {
  std::string name = core::unicode::lowercased(part);
  if (name == "cmdorctrl" || name == "command" || name == "cmd" || name == "super")
    return shortcutFlags::command;
  if (name == "control" || name == "ctrl")
    return shortcutFlags::control;
  if (name == "option" || name == "alt")
    return shortcutFlags::option;
  if (name == "shift")
    return shortcutFlags::shift;
  return std::nullopt;
}

// Inverts the layout by trying the codes in ascending order, so the lowest match wins: under the
// US table "." is typed by 47 and 65 and gives 47. Both sides are lowered, so "P" finds code 35
// with or without Shift.
std::optional<std::uint16_t> layoutKeyCode(std::string_view character, std::uint64_t flags,
                                           const KeyTranslation &layout) {
  // Calling an empty std::function would throw, so a missing layout counts as no match.
  if (!layout)
    return std::nullopt;
  const std::uint32_t state = (flags & shortcutFlags::shift) != 0 ? shiftModifierState : 0;
  const std::string wanted = core::unicode::lowercased(character);
  for (std::uint16_t keyCode = 0; keyCode < 128; ++keyCode) {
    auto typed = layout(keyCode, state);
    if (!typed || typed->empty())
      continue;
    if (core::unicode::lowercased(*typed) == wanted)
      return keyCode;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> usANSIKeyTranslation(std::uint16_t keyCode, std::uint32_t modifierState) {
  for (const auto &key : usANSIKeys)
    if (key.keyCode == keyCode)
      return std::string((modifierState & shiftModifierState) != 0 ? key.shifted : key.plain);
  return std::nullopt;
}

std::optional<Shortcut> parseAccelerator(std::string_view text) {
  static const KeyTranslation usANSI = usANSIKeyTranslation;
  return parseAccelerator(text, usANSI);
}

std::optional<Shortcut> parseAccelerator(std::string_view text, const KeyTranslation &layout) {
  // Outside input: a file anyone may edit. A valid UTF-8 text is needed
  // for case folding, and no accelerator is anywhere near this long.
  constexpr std::size_t maximumLength = 256;
  // The limit is in bytes and is tested first, so an overlong text is not scanned for UTF-8.
  if (text.size() > maximumLength || !core::unicode::isValidUtf8(text))
    return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  std::string_view key = parts.back();
  // Empty text and a text ending in "+" both arrive here with an empty key.
  if (key.empty())
    return std::nullopt;
  Shortcut shortcut;
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
    auto flag = modifierFlag(parts[index]);
    if (!flag)
      return std::nullopt;
    // Combining with OR makes order and repetition irrelevant: "Cmd+Super+P" equals "Cmd+P".
    shortcut.flags |= *flag;
  }
  const std::string keyName = core::unicode::lowercased(key);
  // Names go before the layout, so they resolve even when no layout is given. Escape, backspace
  // and the arrows need this, since the US table has no entry for them.
  for (const auto &named : keyNames) {
    if (named.name == keyName) {
      shortcut.keyCode = named.keyCode;
      return shortcut;
    }
  }
  // Counts graphemes, not bytes, so a non-ASCII letter may be a key while "F1", with two, is
  // refused.
  if (core::unicode::graphemeCount(key) != 1)
    return std::nullopt;
  auto keyCode = layoutKeyCode(key, shortcut.flags, layout);
  if (!keyCode)
    return std::nullopt;
  shortcut.keyCode = *keyCode;
  return shortcut;
}

// "CmdOrCtrl+Alt+Shift+P" gives 0x100000 + 0x80000 + 0x20000 and key 35, so "1703936:35".
std::string acceleratorIdentity(std::string_view text) {
  if (auto shortcut = parseAccelerator(text))
    return std::to_string(shortcut->flags) + ":" + std::to_string(shortcut->keyCode);
  std::string compact;
  for (char c : text)
    if (c != ' ')
      compact += c;
  // Checked again on the compacted text, since the parse may have failed for bad UTF-8 and
  // lowering needs valid input.
  if (!core::unicode::isValidUtf8(compact))
    return compact;
  return core::unicode::lowercased(compact);
}

} // namespace vesk::clients

#pragma once

// The ChatGPT desktop application's user keybindings, "keybindings.json" in
// the Codex home folder: a JSON array of {"command", "key"} objects that the
// application binds when it starts. The host adds entries for the commands
// it presses; it never rewrites what is there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/chatgpt/ChatGPTKeyboardShortcutError.h"
#include "core/JsonFwd.h"

namespace vesk::clients {

struct ChatGPTKeybinding {
  std::string command;
  // The accelerator; an entry without one unbinds the command.
  std::optional<std::string> key;
  friend bool operator==(const ChatGPTKeybinding &, const ChatGPTKeybinding &) = default;
};
VESK_JSON_CODABLE(ChatGPTKeybinding);

namespace codexCommands {
inline constexpr std::string_view togglePlanMode = "composer.togglePlanMode";
inline constexpr std::string_view navigateBack = "navigateBack";
inline constexpr std::string_view navigateForward = "navigateForward";
inline constexpr std::string_view realtimeVoice = "realtimeVoice";
inline constexpr std::string_view toggleSidebar = "toggleSidebar";
} // namespace codexCommands

struct ChatGPTKeybindingCommand {
  std::string_view name;
  // What the host may install, in order of preference.
  std::vector<std::string_view> candidates;
  // What the application binds by itself while the file names the command
  // nowhere.
  std::optional<std::string_view> builtInDefault;
};

// Every command the host knows, in ascending order of name.
const std::vector<ChatGPTKeybindingCommand> &codexKeybindingCommands();
const ChatGPTKeybindingCommand *codexKeybindingCommand(std::string_view name);

// "CODEX_HOME" when set and not empty, else ".codex" in the home folder.
// Read from the environment at each call: callers work it out once.
std::filesystem::path codexHomeDirectory();
std::filesystem::path codexKeymapPath(const std::filesystem::path &codexHome);

// A keymap larger than this is refused unread: a hand-edited list of
// shortcuts is a few kilobytes.
inline constexpr std::size_t maximumKeymapBytes = 1 << 20;

// Zero bytes is an empty list; otherwise a JSON array of entries, each an
// object with a string "command" and a string, null or missing "key".
std::optional<std::vector<ChatGPTKeybinding>> decodeKeymap(std::string_view bytes);

struct ChatGPTKeymapContents {
  // As read: the entries' other members live only here.
  std::string bytes;
  std::vector<ChatGPTKeybinding> entries;
};
// A missing file is empty; a file that cannot be read or decoded is
// invalidKeymap.
core::Expected<ChatGPTKeymapContents, ChatGPTKeyboardShortcutFault>
readKeymapContents(const std::filesystem::path &path);
core::Expected<std::vector<ChatGPTKeybinding>, ChatGPTKeyboardShortcutFault>
readKeymap(const std::filesystem::path &path);

// Replaces the file with these entries, pretty-printed with one line feed
// at the end, creating its folder first.
core::Expected<void, platform::FileError> writeKeymap(const std::filesystem::path &path,
                                                      const std::vector<ChatGPTKeybinding> &entries);
// Writes `current` back with `added` appended: the text of the entries
// already there (a condition, nested values, a number past 64 bits) is kept
// byte for byte. A link is written through to its target, whose mode is
// kept; a dangling link gets its target created, never replaced by a file.
core::Expected<void, platform::FileError> appendToKeymap(const std::filesystem::path &path,
                                                         const ChatGPTKeymapContents &current,
                                                         const std::vector<ChatGPTKeybinding> &added);
// The text of a keymap whose bytes are `bytes` with `added` appended to its
// array, everything before the closing bracket unchanged; none when the
// bytes are not a JSON array (or hold a NUL, where the JSON library stops).
std::optional<std::string> keymapTextWithAdded(std::string_view bytes, const std::vector<ChatGPTKeybinding> &added);
// The file a write of `path` replaces: the end of its chain of links (at
// most 40, as the system allows), which need not exist; `path` itself when
// it is no link.
core::Expected<std::filesystem::path, platform::FileError> resolvedKeymapPath(const std::filesystem::path &path);
// Run at start, before the keymap is written: removes the temporary files
// that a write killed midway left beside `path` and beside its link's
// target. Gives how many were removed.
std::size_t removeStaleKeymapTemporaries(const std::filesystem::path &path);

// What the application binds to the command: with entries for it, their
// keys in file order, or nothing when any of them has no key; without, the
// built-in default.
std::vector<std::string> boundAccelerators(const std::vector<ChatGPTKeybinding> &entries,
                                           std::string_view command);
core::Expected<std::vector<std::string>, ChatGPTKeyboardShortcutFault>
boundAccelerators(const std::filesystem::path &path, std::string_view command);

} // namespace vesk::clients

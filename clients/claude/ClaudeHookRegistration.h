#pragma once

// The command hook through which Claude Code reports what its sessions do.
// Claude Code runs a registered command for each hook event and pipes the
// event's JSON to its standard input. The host's command is a small shell
// script, "ClaudeStatusHook.sh" in the host's support folder, that turns
// each event into one complete file in the private folder "Claude Hook
// Events" beside it; the status observer takes those files in
// (ClaudeHookEventIntake.h).
//
// Registering means adding, to Claude Code's user settings
// (".claude/settings.json" in the home folder), one entry per hook event
// under "hooks". The settings file is the user's own: it is written only
// when an event lacks the host's entry, every other member keeps its value,
// and an invalid file is never overwritten.
//
// Everything here touches files, so it runs on the observer's serial queue.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clients/claude/ClaudeHookError.h"

namespace vesk::clients {

inline constexpr std::string_view claudeHookScriptName = "ClaudeStatusHook.sh";
inline constexpr std::string_view claudeHookEventFolderName = "Claude Hook Events";

// The hook events the host registers for, in the order they are added.
inline constexpr std::array<std::string_view, 10> claudeHookEventNames{
    "SessionStart", "UserPromptSubmit", "PermissionRequest", "PermissionDenied", "Elicitation",
    "ElicitationResult", "Notification", "Stop", "StopFailure", "SessionEnd"};

// Claude Code's settings are a file a person edits, some kilobytes; a
// larger one is refused unread rather than held (and parsed, at some 30
// times its size) in memory.
inline constexpr std::size_t maximumClaudeSettingsBytes = 16 << 20;

// The script: eight lines joined by line feeds, no line feed after the
// last. The third names the event folder (without a trailing slash) in the
// shell's single-quoted form. It writes every event to a hidden temporary
// file and renames it to "event.<pid>.<six characters>.json", so the intake
// never sees half an event; it prints nothing and always exits 0, so it
// never fails or answers a hook.
std::string claudeHookScriptText(const std::filesystem::path &eventFolder);

// The registered command: the script's path in the shell's single-quoted
// form, compared character for character with what the settings hold.
std::string claudeHookCommand(const std::filesystem::path &script);

// The settings with the host's entry added to every hook event that lacks
// it. `settings` is the file's bytes, or none when there is no file (an
// empty object then). Gives the whole new document (pretty-printed, keys
// sorted, every "/" written as "\/", a line feed at the end), or none when
// every event already holds the command. Fails with settingsTooLarge past
// maximumClaudeSettingsBytes, settingsInvalid for anything but JSON (an
// empty file included, and a NUL byte, after which the JSON library would
// stop reading and a rewrite lose the rest) and settingsCorrupt when the
// top level is not an object.
//
// An event holds the command when one of its entries is an object whose
// "hooks" is an array of objects, one with a string "command" equal to it.
// Otherwise {"hooks":[{"type":"command","command":…}]} is appended to the
// event's entries, after those already there; a "hooks" that is not an
// object, or an event whose value is not an array, is replaced.
ClaudeHookResult<std::optional<std::string>> mergeClaudeHookRegistration(
    std::optional<std::string_view> settings, std::string_view command);

// Writes the script for `eventFolder` unless the file already holds exactly
// its bytes, then sets its mode to 0700 either way.
ClaudeHookResult<void> writeClaudeHookScript(const std::filesystem::path &script,
                                             const std::filesystem::path &eventFolder);

// Registers `command` in the settings file at `settings`; gives whether the
// file was written. Its folder is made when missing. Only a missing file
// (ENOENT) counts as empty: any other read error fails, and so does a file
// mergeClaudeHookRegistration refuses, before anything is written. A file
// that is a symbolic link stays one: its target is replaced, in the
// target's own folder, keeping its mode (0644 for a new file). Just before
// the write the file is read again, and when another program changed it
// meanwhile the merge is made once more from the new bytes, so its change
// is kept. `beforeRereading`, when set, runs between the first merge and
// that second read (for tests: a change made there is one Claude Code
// could make).
ClaudeHookResult<bool> registerClaudeHook(const std::filesystem::path &settings,
                                          std::string_view command,
                                          const std::function<void()> &beforeRereading = {});

// The event folder must be a real folder (a link to one does not count),
// owned by the effective user; its mode is set to 0700 when it is another.
// Checked at install and before every intake: the script writes whatever a
// hook hands it there, and the intake reads what is there.
ClaudeHookResult<void> checkClaudeHookEventFolder(const std::filesystem::path &folder);

} // namespace vesk::clients

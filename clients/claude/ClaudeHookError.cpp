/*
 * Maps each hook failure kind to a fixed English sentence, without the path, errno or parser text
 * that a ClaudeHookError carries separately.
 */
#include "clients/claude/ClaudeHookError.h"

namespace vesk::clients {

// The views point at string literals, so callers may keep them for any length of time.
std::string_view describe(ClaudeHookFailure failure) {
  switch (failure) {
  case ClaudeHookFailure::eventFolderUnavailable:
    return "The Claude hook event folder is unavailable";
  case ClaudeHookFailure::eventFolderNotPrivate:
    return "The Claude hook event folder is not private to this user";
  case ClaudeHookFailure::scriptUnwritable:
    return "The Claude hook script could not be written";
  case ClaudeHookFailure::settingsUnreadable:
    return "The Claude Code settings could not be read";
  case ClaudeHookFailure::settingsTooLarge:
    return "The Claude Code settings file is too large";
  case ClaudeHookFailure::settingsInvalid:
    return "The Claude Code settings are not valid JSON";
  case ClaudeHookFailure::settingsCorrupt:
    return "The Claude Code settings are not a JSON object";
  case ClaudeHookFailure::settingsUnwritable:
    return "The Claude Code settings could not be written";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; with no default case,
  // compilers can warn when a new kind lacks its text.
  return "The Claude hook could not be installed";
}

} // namespace vesk::clients

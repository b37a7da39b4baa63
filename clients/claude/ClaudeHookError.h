#pragma once

// The errors of the Claude Code hook: writing its script, registering it in
// Claude Code's settings, and checking the folder its events arrive in.

#include <string>
#include <string_view>

#include "core/Error.h"
#include "core/Expected.h"

namespace vesk::clients {

enum class ClaudeHookFailure {
  eventFolderUnavailable, // missing, or not a folder (a link counts as not one)
  eventFolderNotPrivate,  // owned by another user, or its mode could not be set
  scriptUnwritable,
  settingsUnreadable,     // any read error but a missing file
  settingsTooLarge,
  settingsInvalid,        // not JSON; the detail is the parser's
  settingsCorrupt,        // JSON, but its top level is not an object
  settingsUnwritable,
};

std::string_view describe(ClaudeHookFailure failure);

struct ClaudeHookError : core::Error<ClaudeHookFailure> {
  ClaudeHookError() = default;
  ClaudeHookError(ClaudeHookFailure failure, std::string detail = {}, int number = 0)
      : core::Error<ClaudeHookFailure>(failure, std::move(detail)), errorNumber(number) {}
  int errorNumber = 0; // errno, when the system refused
};

template <class T>
using ClaudeHookResult = core::Expected<T, ClaudeHookError>;

} // namespace vesk::clients

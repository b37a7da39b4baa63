#pragma once

// The intake of the event files that the hook script leaves in the event
// folder (ClaudeHookRegistration.h): which files are taken, in which order,
// and that every one of them is deleted, used or not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clients/claude/ClaudeHookError.h"
#include "core/JsonFwd.h"
#include "core/Time.h"

namespace vesk::clients {

// A hook event is a few hundred bytes of JSON; anything past this is no
// event of Claude Code's and is deleted unread.
inline constexpr std::size_t maximumClaudeHookEventBytes = 1 << 20;
// What one intake takes at most; the rest waits in the folder for the
// next, a second later at the latest (the service's refresh). Claude Code
// writes a few events a second per session, a few hundred bytes each (a
// permission request with a large tool input some hundred kilobytes), so a
// pass stays far below these, while a flood of files costs the host a
// bounded amount of memory and of main-executor time per pass.
inline constexpr std::size_t maximumClaudeHookEventsPerPass = 256;
inline constexpr std::size_t maximumClaudeHookEventBytesPerPass = 4 << 20;
static_assert(maximumClaudeHookEventBytes <= maximumClaudeHookEventBytesPerPass, "a pass must take any one event");

// A hidden ".event.*" file is the script's temporary; one this old belongs
// to a run that died before its rename and is deleted at intake.
inline constexpr std::chrono::seconds staleClaudeHookTemporaryAge{600};

// One entry of the event folder as the intake orders it.
struct ClaudeHookEventFile {
  std::string name;
  // Seconds and nanoseconds since 1970, exactly as the file system keeps
  // them; none when the file's status could not be read.
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;
};

// Whether `a` is taken before `b`: by modification time, oldest first, a
// file without one before any that has one; equal times by name, in byte
// order.
bool claudeHookEventFileOrder(const ClaudeHookEventFile &a, const ClaudeHookEventFile &b);

// Whether the intake takes an entry of this name: not hidden, and an
// extension of exactly "json".
bool isClaudeHookEventFileName(std::string_view name);

// Takes in the event folder once. The folder is checked first
// (checkClaudeHookEventFolder: a real folder of this user's, mode 0700); a
// failed check takes nothing. Then the event files, in
// claudeHookEventFileOrder, are read (regular files only, no link followed,
// at most maximumClaudeHookEventBytes), parsed, and handed to `apply` when
// their top level is an object; and deleted in every case. One pass takes
// at most the oldest maximumClaudeHookEventsPerPass files, and stops before
// a file that would take what it read past
// maximumClaudeHookEventBytesPerPass; what it leaves stays for the next. Files of other names stay, except
// stale temporaries, which are deleted. Gives how many events were handed
// to `apply`.
ClaudeHookResult<std::size_t> takeClaudeHookEvents(const std::filesystem::path &folder, core::Date now,
                                                   const std::function<void(const json::Value &)> &apply);

} // namespace vesk::clients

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
// failed check takes nothing. Then every event file, in
// claudeHookEventFileOrder, is read (regular files only, no link followed,
// at most maximumClaudeHookEventBytes), parsed, and handed to `apply` when
// its top level is an object; and deleted in every case. Files of other
// names stay, except stale temporaries, which are deleted. Gives how many
// events were handed to `apply`.
ClaudeHookResult<std::size_t> takeClaudeHookEvents(const std::filesystem::path &folder, core::Date now,
                                                   const std::function<void(const json::Value &)> &apply);

} // namespace vesk::clients

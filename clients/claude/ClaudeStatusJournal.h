#pragma once

// The Claude status observer's journal: one compact JSON document,
// "ClaudeStatusJournal.json" in the host's support folder, that keeps the
// observed phases, the open permission requests and the read cursor in
// Claude Desktop's main.log across restarts. It is rewritten whole after
// every change; older versions are migrated when loaded (the observer does
// that, ClaudeStatusEventObserver.h).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "clients/claude/ClaudeObservedState.h"
#include "core/Expected.h"
#include "core/JsonFwd.h"

namespace vesk::clients {

inline constexpr std::string_view claudeStatusJournalFileName = "ClaudeStatusJournal.json";
// The version this build writes; a journal without one, or below it, is
// migrated.
inline constexpr std::int64_t claudeStatusJournalVersion = 2;
// A larger file counts as unreadable (16 MiB): the journal holds a few
// hundred sessions at most, and it is read on the main executor.
inline constexpr std::size_t claudeStatusJournalMaximumBytes = 16 * 1024 * 1024;

// The document. Reading is strict: a missing or null "localStates" or
// "cliStates", a member of another type, a phase outside the six, or a
// negative or fractional file number or offset fails the whole document.
// Members it does not know are ignored.
struct ClaudeStatusJournal {
  std::optional<std::int64_t> version;
  std::map<std::string, ClaudeObservedState> localStates;
  std::map<std::string, ClaudeObservedState> cliStates;
  // Absent or null in a journal from before the table was kept; always
  // written.
  std::optional<std::map<std::string, ClaudePendingPermission>> pendingPermissions;
  std::optional<std::uint64_t> mainLogFileNumber;
  std::optional<std::uint64_t> mainLogOffset;
  friend bool operator==(const ClaudeStatusJournal &, const ClaudeStatusJournal &) = default;
};
VESK_JSON_CODABLE(ClaudeStatusJournal);

core::Expected<ClaudeStatusJournal, json::CodingError> decodeClaudeStatusJournal(std::string_view text);
// Compact, without line breaks or indent.
core::Expected<std::string, json::CodingError> encodeClaudeStatusJournal(const ClaudeStatusJournal &journal);

} // namespace vesk::clients

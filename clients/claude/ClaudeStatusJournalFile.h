#pragma once

// The status journal's file (ClaudeStatusJournal.h): read back whole and
// strictly, written whole and atomically, never past the size it is read
// back with. The phases it holds are the model's (ClaudeStatusPhases.h);
// when to read and write it is the observer's.

#include <filesystem>
#include <optional>

#include "clients/claude/ClaudeStatusJournal.h"

namespace vesk::clients {

class ClaudeStatusPhases;

// The journal at `url`, read bounded to claudeStatusJournalMaximumBytes;
// none when it cannot be read or decoded (the file stays as it is).
std::optional<ClaudeStatusJournal> readClaudeStatusJournal(const std::filesystem::path &url);

// Writes `journal` to `url`, making `supportFolder` (0700) when needed.
// Failures are silent: the next change tries again. A journal whose text
// would not be read back (past claudeStatusJournalMaximumBytes) is written
// without its oldest entries until it fits: first the states of sessions
// `phases` finds no record naming, then the open permission requests, then
// the rest; one that cannot be made to fit leaves the file as it was.
void writeClaudeStatusJournal(const std::filesystem::path &supportFolder, const std::filesystem::path &url,
                              ClaudeStatusJournal journal, const ClaudeStatusPhases &phases);

} // namespace vesk::clients

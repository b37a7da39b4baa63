#pragma once

// Files as Claude Desktop and Claude Code leave them, for the session
// store's and the status observer's tests and benchmarks.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clients/claude/ClaudeDesktopSessionStore.h"

namespace vesk::clients::claude::testing {

// Writes `bytes` to `path`, making the folders it needs.
void writeClaudeTestFile(const std::filesystem::path &path, std::string_view bytes);

// A record with the required fields and a CLI session id when given.
ClaudeDesktopSessionRecord claudeSessionRecord(std::string sessionID, double lastActivityMilliseconds,
                                               std::optional<std::string> cliSessionID = std::nullopt);
// The record as Claude Desktop writes it, compact JSON.
std::string claudeSessionRecordText(const ClaudeDesktopSessionRecord &record);
// The same with a "padding" string member that brings it to exactly
// `totalBytes` (at least the unpadded size plus 13).
std::string claudeSessionRecordText(const ClaudeDesktopSessionRecord &record, std::size_t totalBytes);

} // namespace vesk::clients::claude::testing

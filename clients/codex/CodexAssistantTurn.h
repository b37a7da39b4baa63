#pragma once

// The preview of a Codex task: the agent's latest answer with the times its
// turn started and ended, read from the end of the thread's session log.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/codex/CodexSessionLog.h"
#include "core/Time.h"

namespace vesk::clients {

struct CodexAssistantTurnSnapshot {
  std::optional<std::string> text;
  std::optional<core::Date> startedAt;
  std::optional<core::Date> completedAt;
  friend bool operator==(const CodexAssistantTurnSnapshot &, const CodexAssistantTurnSnapshot &) = default;
};

struct CodexAssistantMessage {
  std::string phase; // "commentary" or "final_answer"
  std::string text;  // never empty
};

inline constexpr std::size_t codexAssistantTurnChunkBytes = 256 * 1024;

// The line's top-level "timestamp", in the internet date-time form.
std::optional<core::Date> codexSessionTimestamp(const json::Value &line);

// The shown text of an assistant message's content items: the output texts
// joined by line feeds, without memory citations, trimmed.
std::string codexAssistantMessageText(const json::Value &content);

// The newest final answer, else every commentary oldest first; `newestFirst`
// holds the messages newest first.
std::optional<std::string> codexSelectAssistantText(const std::vector<CodexAssistantMessage> &newestFirst);

CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>
codexLatestAssistantTurn(CodexSessionLogSource &source, std::uint64_t end, CodexSessionLogReading reading = {
    codexAssistantTurnChunkBytes, CodexSessionLogReading::defaultMaximumLineBytes, {}});
CodexSessionLogResult<std::optional<CodexAssistantTurnSnapshot>>
codexLatestAssistantTurn(const std::filesystem::path &path, CodexSessionLogReading reading = {
    codexAssistantTurnChunkBytes, CodexSessionLogReading::defaultMaximumLineBytes, {}});

} // namespace vesk::clients

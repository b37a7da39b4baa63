#pragma once

// What a Codex thread is doing, as its session log tells: read forward as
// the log grows, or backward from the end of a log that already exists.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "clients/codex/CodexSessionLog.h"

namespace vesk::clients {

enum class CodexObservedPhaseKind { active, waitingForInput, waitingForApproval, completed, failed, idle };

struct CodexObservedPhase {
  CodexObservedPhaseKind kind = CodexObservedPhaseKind::idle;
  std::optional<std::string> turnID; // none for idle
  std::string callID;                // for the two waiting kinds only

  static CodexObservedPhase active(std::optional<std::string> turn) {
    return {CodexObservedPhaseKind::active, std::move(turn), {}};
  }
  static CodexObservedPhase waitingForInput(std::optional<std::string> turn, std::string call) {
    return {CodexObservedPhaseKind::waitingForInput, std::move(turn), std::move(call)};
  }
  static CodexObservedPhase waitingForApproval(std::optional<std::string> turn, std::string call) {
    return {CodexObservedPhaseKind::waitingForApproval, std::move(turn), std::move(call)};
  }
  static CodexObservedPhase completed(std::optional<std::string> turn) {
    return {CodexObservedPhaseKind::completed, std::move(turn), {}};
  }
  static CodexObservedPhase failed(std::optional<std::string> turn) {
    return {CodexObservedPhaseKind::failed, std::move(turn), {}};
  }
  static CodexObservedPhase idle() { return {}; }

  // The same kind with the same payload; an absent turn id equals only an
  // absent one.
  friend bool operator==(const CodexObservedPhase &, const CodexObservedPhase &) = default;
};

// Whether a function the agent calls asks for an approval or a permission.
bool isCodexApprovalCall(std::string_view name);

class CodexSessionLifecycleParser {
public:
  // Starts where the backward reading left off: a waiting phase's call is
  // pending, so the answer that follows makes the thread active again.
  explicit CodexSessionLifecycleParser(CodexObservedPhase phase);

  // One line of the log without its line feed. Returns the new phase when
  // the line changed it.
  std::optional<CodexObservedPhase> consume(std::string_view line);

  const CodexObservedPhase &phase() const { return phase_; }
  const std::optional<std::string> &currentTurnID() const { return currentTurnID_; }
  const std::set<std::string> &pendingInputCallIDs() const { return pendingInputCallIDs_; }
  const std::set<std::string> &pendingApprovalCallIDs() const { return pendingApprovalCallIDs_; }

private:
  CodexObservedPhase phase_;
  std::optional<std::string> currentTurnID_;
  std::set<std::string> pendingInputCallIDs_;
  std::set<std::string> pendingApprovalCallIDs_;
};

inline constexpr std::size_t codexInitialPhaseChunkBytes = 1024 * 1024;

// The phase at the log's first `end` bytes, read backward until the last
// turn's decisive event.
CodexSessionLogResult<CodexObservedPhase> codexInitialPhase(CodexSessionLogSource &source, std::uint64_t end,
                                                            const CodexSessionLogReading &reading = {});
// The same for the whole file at `path`.
CodexSessionLogResult<CodexObservedPhase> codexInitialPhase(const std::filesystem::path &path,
                                                            const CodexSessionLogReading &reading = {});

} // namespace vesk::clients

#pragma once

// What the dictation service and the Claude client share about Claude
// Desktop's composer: which composer a transcript is meant for, and what a
// paste into it left there.

#include <optional>
#include <string>
#include <utility>

namespace vesk::dictation {

// The composer Claude Desktop shows: the composer of an existing task
// (`session`, with the task's session id) or the composer of a task not
// created yet (`newTask`). Two new-task targets are equal, and two session
// targets are equal when their ids are.
class ClaudeComposerTarget {
public:
  static ClaudeComposerTarget newTask() { return ClaudeComposerTarget(std::nullopt); }
  static ClaudeComposerTarget session(std::string sessionID) { return ClaudeComposerTarget(std::move(sessionID)); }

  bool isNewTask() const { return !sessionID_; }
  // The task's session id; none for the new-task composer.
  const std::optional<std::string> &sessionID() const { return sessionID_; }

  friend bool operator==(const ClaudeComposerTarget &, const ClaudeComposerTarget &) = default;

private:
  explicit ClaudeComposerTarget(std::optional<std::string> sessionID) : sessionID_(std::move(sessionID)) {}

  std::optional<std::string> sessionID_;
};

// A transcript put into Claude's composer: the text the composer should
// now show, and whether reading it back confirmed the insertion.
struct ClaudeTranscriptPreparation {
  std::string expectedComposerText;
  bool isVerified = false;

  friend bool operator==(const ClaudeTranscriptPreparation &, const ClaudeTranscriptPreparation &) = default;
};

} // namespace vesk::dictation

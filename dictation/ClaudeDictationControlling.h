#pragma once

// What the dictation service and the Claude client share about Claude
// Desktop's composer: which composer a transcript is meant for, what a paste
// into it left there, and the four operations through which the dictation
// service reaches the Claude client.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/Expected.h"
#include "core/Task.h"
#include "domain/DictationAction.h"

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

// Where a Claude dictation goes, frozen when it starts: the composer, the
// name the controller shows for it, and the mapping revision of the
// snapshot it was read from.
struct ClaudeDictationTarget {
  ClaudeComposerTarget composerTarget = ClaudeComposerTarget::newTask();
  std::string title;
  std::uint64_t mappingRevision = 0;

  friend bool operator==(const ClaudeDictationTarget &, const ClaudeDictationTarget &) = default;
};

template <class T>
using ClaudeDictationResult = core::Expected<T, domain::DictationActionError>;

// Main executor only; the three asynchronous operations end there too.
class ClaudeDictationControlling {
public:
  virtual ~ClaudeDictationControlling() = default;

  // Once the actions the controller sent before have run, brings Claude
  // Desktop to the front and freezes the composer it shows. Fails with
  // `unavailable`, activating nothing, while Claude Desktop is missing or
  // failed.
  virtual core::Task<ClaudeDictationResult<ClaudeDictationTarget>> captureDictationTarget() = 0;
  // Pastes the transcript into the composer in front, unsent, bringing
  // nothing forward: Claude Desktop must still be in front.
  virtual core::Task<ClaudeDictationResult<ClaudeTranscriptPreparation>>
  insertDictationTranscript(std::string transcript) = 0;
  // Sends the composer in front once the selection is still the frozen
  // target's (`targetChanged` otherwise, nothing pressed).
  virtual core::Task<ClaudeDictationResult<void>> submitDictationTranscript(ClaudeComposerTarget target) = 0;
  // Whether the selected session is this one; none: no session is
  // selected.
  virtual bool isSelectedSession(const std::optional<std::string> &sessionID) const = 0;
};

} // namespace vesk::dictation

#pragma once

// How the dictation service reaches the Codex client: it runs a Codex
// dictation action in the client's own action order, and asks whether a
// composer submission it saw sent the transcript the client pasted.

#include <optional>
#include <string>
#include <variant>

#include "core/Expected.h"
#include "core/Task.h"
#include "core/Uuid.h"
#include "dictation/LocalTranscriptionService.h"
#include "domain/CodexAction.h"
#include "domain/CodexActionResult.h"

namespace vesk::dictation {

// An error of a Codex collaborator that is none of the others.
struct CodexDictationOtherError {
  std::string description;
  friend bool operator==(const CodexDictationOtherError &, const CodexDictationOtherError &) = default;
};

// What a Codex dictation action fails with, exactly as the Codex client's
// action work failed: a cancelled wait, a failure with or without its own
// message, the engine's error, or another error.
using CodexDictationError = std::variant<core::TaskError, domain::CodexActionMessageError, domain::CodexActionFailure,
                                         LocalTranscriptionError, CodexDictationOtherError>;

class CodexDictationControlling {
public:
  virtual ~CodexDictationControlling() = default;

  // Runs one of the six recording and delivery actions behind every action
  // queued before it; its success message. Any other action fails with
  // `internalFailure` and is not queued.
  virtual core::Task<core::Expected<std::string, CodexDictationError>>
  performDictationAction(domain::CodexAction action, core::Uuid requestID) = 0;
  // Whether the submission (none: a brand-new task) sent the pasted
  // transcript; when it did, the hand-off ends.
  virtual bool consumeComposerSubmission(const std::optional<std::string> &threadID) = 0;
};

} // namespace vesk::dictation
